// Tagging blocks with supertags and the supertag templates a new tag copies
// under its block.
//
// create_block_with_meta makes a new block that carries a supertag from the
// start; attach_supertag records a tag on a block (optionally rewriting the
// block's text under an optimistic check) and, on the first attachment,
// creates the supertag's template blocks below it; remove_supertag takes the tag off with
// the block's values of the supertag's own fields and its inline anchors;
// preview_supertag_removal_from_block counts what a removal would touch.
// Template fields are in db/supertags/template_fields.h, traits in
// db/traits/traits.h.
//
// Errors follow db/supertags/supertags.h: the operations' own refusals are
// "Invalid parameter name: " + message, an unknown block or supertag is the
// database's no-row or foreign-key error, other failures keep SQLite's text.
// Every operation runs on the caller's connection and locks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::supertags {

// Registers create_block_with_meta, attach_supertag, remove_supertag,
// preview_supertag_removal_from_block and the two template field commands.
void register_tagging_commands(commands::CommandRegistry& r);

// The meta key that marks blocks created from a supertag's template; its
// value is the supertag id.
inline constexpr std::string_view kFromSupertagTemplate = "fromSupertagTemplate";

// What remove_supertag would touch on one block.
struct SupertagRemovalPreview {
  std::string block_id;
  std::string supertag_id;
  int64_t field_value_count = 0;         // the block's values of the supertag's own fields
  bool has_inline_anchor = false;        // the text holds "@@[<supertag id>]"
  int64_t template_child_count = 0;      // direct children created from this supertag's template
  bool retain_template_children = true;  // removal always keeps them

  bool operator==(const SupertagRemovalPreview&) const = default;
};

// One item of the "templates" list of a supertag configuration: an object
// {"content": text, "heading": i32 (0 when absent)} or an array [content] /
// [content, heading].
struct TemplateDef {
  std::string content;
  int32_t heading = 0;

  bool operator==(const TemplateDef&) const = default;
};

// Creates a block at the end of its group tagged with `supertag_id`, with
// the supertag's template blocks below it and the given field values (a
// later pair for the same field wins), in one immediate transaction. Links
// are not indexed. The returned `block` is the bare row (no supertags or
// values loaded). Text a block cannot hold is refused before the
// transaction (the content first, then each value); an unknown supertag or
// field is "FOREIGN KEY constraint failed".
Result<blocks::BlockWithTemplateBlocks> create_block_with_meta(
    db::Database& db, std::string_view page_id, const std::optional<std::string>& parent_id, std::string_view content,
    std::string_view supertag_id, const std::vector<std::pair<std::string, std::string>>& field_values);

// Records the tag on the block. When `expected_content` is given it must
// equal the stored text byte for byte ("Block content changed; refresh and
// retry attaching the tag"); a given `new_content` is written (with
// updated_at) before the tag, also when the tag is already there. Returns
// the template blocks created under the block: none when the tag was
// already on it, when its meta marks a page property
// ("is_page_property":true with no or one space after the colon, searched
// as text) or when the supertag has no template. All in one transaction.
Result<std::vector<blocks::Block>> attach_supertag(db::Database& db, std::string_view block_id,
                                                   std::string_view supertag_id,
                                                   const std::optional<std::string>& expected_content,
                                                   const std::optional<std::string>& new_content);

// Removes the tag and the block's values of the fields defined on this very
// supertag (inherited fields, relation targets, workflow history and
// template children stay). The new text is `new_content` when given, else
// the stored text with every inline anchor of the supertag removed, runs of
// spaces and tabs folded to one space and spaces and tabs trimmed at both
// ends (only when an anchor was there); it is written only when it differs.
// A stale `expected_content` is refused ("Block content changed; refresh and
// retry removing the tag"). Removing a tag the block does not carry is not
// an error. All in one transaction.
Status remove_supertag(db::Database& db, std::string_view block_id, std::string_view supertag_id,
                       const std::optional<std::string>& expected_content,
                       const std::optional<std::string>& new_content);

// Reads only. An unknown supertag or block is the no-row error.
Result<SupertagRemovalPreview> preview_supertag_removal_from_block(db::Database& db, std::string_view block_id,
                                                                   std::string_view supertag_id);

// ---- Templates ----

// Creates the supertag's template blocks under the tagged block, on its
// page, all with one creation time and the meta key kFromSupertagTemplate.
// The source is the configuration's "templates" list when the config text
// parses, holds the key, and every item reads as a TemplateDef (one block
// per item at positions 1, 2, ...); otherwise the template page ("sttpl:" +
// supertag id) copied whole: its top-level blocks at positions 1, 2, ...
// under the tagged block, deeper blocks under the copies of their parents
// (shallower first, page order within a depth), with content, collapsed,
// heading and the meta object kept. A config over kMaxSupertagConfigBytes
// is cleared to "{}" with a warning line and the page is used. Runs inside
// the caller's transaction and never ends it; returns the created blocks as
// get_block reads them (config items in list order, page copies in
// creation order). An unknown supertag is the no-row error.
Result<std::vector<blocks::Block>> instantiate_supertag_template(db::Database& db, std::string_view block_id,
                                                                 std::string_view page_id,
                                                                 std::string_view supertag_id);

// The template list of a configuration text, or none when the text does not
// yield one (see instantiate_supertag_template). Pure.
std::optional<std::vector<TemplateDef>> read_template_list(std::string_view config_text);

}  // namespace tavrin::supertags

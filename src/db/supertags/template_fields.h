// Template fields: a field of type "template" whose options are the
// top-level blocks of its option page ("stfieldtpl:" + field id). Selecting
// options for a block copies each newly chosen option's tree under the block
// (marked with the generation marks of db/supertags/fields.h) and stores the
// selections as the block's value of the field; withdrawing a selection
// deletes the tree it generated, only once the caller confirms.
//
// list_template_field_options reports database-layer errors (its refusal is
// "Invalid parameter name: Field is not a template field");
// set_template_field_value reports plain texts (its refusals carry no
// prefix; database failures keep SQLite's text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/supertags/field_values.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::supertags {

// One option of a template field.
struct TemplateFieldOption {
  std::string id;     // the option block
  std::string label;  // its text, trimmed (Unicode white space)

  bool operator==(const TemplateFieldOption&) const = default;
};

// One chosen option of one block.
struct TemplateFieldSelection {
  std::string template_block_id;        // exactly as the caller gave it
  std::string label;                    // the option's trimmed text when its tree was generated
  std::string generated_root_block_id;  // the root of the generated copy

  bool operator==(const TemplateFieldSelection&) const = default;
};

// A block's stored value of a template field; written as compact JSON text
// with its keys in member order ({"version":1,"selections":[...]}).
struct TemplateFieldStoredValue {
  uint32_t version = 1;
  std::vector<TemplateFieldSelection> selections;

  bool operator==(const TemplateFieldStoredValue&) const = default;
};

struct TemplateFieldChangeResult {
  FieldValue field_value;
  std::vector<blocks::Block> created_blocks;  // tree by tree, each breadth first
  std::vector<std::string> deleted_root_block_ids;
  uint64_t deleted_root_count = 0;
};

// The field's options ordered by position, then id. An unknown field is the
// no-row error; a field of another type is refused.
Result<std::vector<TemplateFieldOption>> list_template_field_options(db::Database& db, std::string_view field_id);

// Sets the block's selections. Checks, before anything is written, in this
// order: the field exists and is a template field ("Field is not a template
// field"); one of the block's supertags is the field's supertag or lies
// below it ("Template field does not apply to this block"); every id is
// non-blank and none repeats ("Template selections must be non-empty and
// unique"); a "single" field (also one without a string cardinality) takes
// at most one ("Single template field accepts at most one selection");
// given expected ids equal the stored selections' ids in order ("Template
// field value changed; refresh and retry"); withdrawing stored selections
// needs `confirm_delete` ("Template field change requires confirmation to
// delete N generated root(s)"). Then, in one savepoint: the withdrawn
// selections' roots that still sit directly under the block and carry this
// field's mark are deleted with their subtrees; every newly selected option
// (it must be a top-level block of the option page: "Template option must be
// a root block of this field's template page") is copied breadth first
// (siblings by position in IEEE total order, then id) with fresh ids and
// one generation id, its root placed after the block's last child; kept
// selections stay as they are; the new value is stored. A stored value that
// does not read counts as no selections.
Result<TemplateFieldChangeResult> set_template_field_value(db::Database& db, std::string_view block_id,
                                                           std::string_view field_id,
                                                           const std::vector<std::string>& selected_ids,
                                                           const std::optional<std::vector<std::string>>& expected_ids,
                                                           bool confirm_delete);

// The stored value in its written form, and read back (none when the text
// does not read as a stored value).
std::string template_field_value_text(const TemplateFieldStoredValue& value);
std::optional<TemplateFieldStoredValue> read_template_field_value(std::string_view text);

}  // namespace tavrin::supertags

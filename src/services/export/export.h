// The export collector: turns an export scope (which part of the workspace,
// and what to take along) into one payload that describes it: a header,
// the pages with their blocks, the supertags with their template-field
// blocks, the supertag views, the annotations, the field values and the
// attachment files the blocks reference (names, sizes and digests, never
// their contents).
//
// The collector only reads, on the caller's locked connection, with no
// enclosing transaction; a failing read ends the collection with that
// read's text ("Query returned no rows" for an unknown page, block or
// asset) and no payload.
//
// Every read is the owning area's: pages and blocks from the note store,
// supertags with their effective fields and the field values (stored and
// computed) from supertags, views from supertag_views, annotations from
// annotations, assets from assets. Each read by block ids runs once per
// collection, never once per block.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/annotations/annotations.h"
#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertags/supertags.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::exporting {

enum class ExportScopeKind { kWorkspace, kPages, kSupertag, kQueryResult, kSelectedBlocks };

// Inclusive bounds, compared as text with the first ten characters (the
// date) of a page's times.
struct DateRange {
  std::string from;
  std::string to;
};

struct ExportScope {
  ExportScopeKind kind = ExportScopeKind::kWorkspace;
  std::optional<std::vector<std::string>> page_ids;
  std::optional<std::string> supertag_id;
  std::optional<std::vector<std::string>> block_ids;
  bool include_annotations = false;
  bool include_attachments = false;
  bool include_views = false;
  bool include_supertags = false;
  std::optional<DateRange> date_range;
};

struct WorkspaceMeta {
  std::string name = "Tavrin";
  std::string exported_at;
  std::string version = "0.2.0";
};

struct ExportedPage {
  pages::Page page;
  std::vector<blocks::Block> blocks;
  std::map<std::string, std::string> properties;  // always empty
};

struct ExportedSupertag {
  supertags::SupertagWithFields supertag;
  // Template field id -> the blocks of its option page "stfieldtpl:<id>".
  std::map<std::string, std::vector<blocks::Block>> field_template_blocks;
};

struct ExportedAnnotation {
  annotations::Annotation annotation;
  std::string block_id;
  std::string page_id;
};

// From a catalogued asset (id, relative path, size, digest, media type) or
// from an "![...](attachments/<name>)" link (id and filename the name, the
// rest null).
struct ExportAttachment {
  std::string id;
  std::string filename;
  std::vector<std::string> used_by;  // block ids, once per reference
  std::optional<int64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<std::string> mime_type;
};

struct ExportedFieldValue {
  std::string block_id;
  std::string field_name;
  std::string field_type;
  std::string value;
};

struct ExportPayload {
  WorkspaceMeta workspace;
  std::vector<ExportedPage> pages;
  std::vector<ExportedSupertag> supertags;
  std::vector<supertag_views::SupertagView> views;
  std::vector<ExportedAnnotation> annotations;
  std::vector<ExportAttachment> attachments;
  std::vector<ExportedFieldValue> field_values;
};

// Registers collect_export_payload.
void register_commands(commands::CommandRegistry& r);

// What each kind collects:
//   Workspace        every exportable page (narrowed by date_range), all
//                    their blocks; supertags, views and annotations as the
//                    include flags say
//   Pages            the pages of page_ids (order and repeats kept; narrowed
//                    by date_range, which then orders them most recently
//                    updated first); as Workspace otherwise
//   Supertag         the tagged blocks on their pages; that supertag and the
//                    annotations always, views never ("Missing supertag_id")
//   QueryResult      the listed blocks (repeats kept) on their pages; the
//                    supertags on them and the annotations always, views
//                    never ("The selected export scope contains no blocks")
//   SelectedBlocks   as QueryResult, with each listed block's subtree, each
//                    block once
// Attachments follow include_attachments; field values are those of the
// collected supertags' fields.
Result<ExportPayload> collect_export_payload(db::Database& db, const ExportScope& scope, std::string_view now);
// Template field id -> the blocks of its option page, for the fields whose
// type is exactly "template".
Result<std::map<std::string, std::vector<blocks::Block>>> collect_field_template_blocks(
    db::Database& db, const std::vector<supertags::FieldDefinition>& fields);
// The attachments the pages' blocks reference, in the order first met;
// empty without include_attachments. A mentioned asset id without a
// catalogue row fails with "Query returned no rows".
Result<std::vector<ExportAttachment>> collect_attachment_refs(db::Database& db, const std::vector<ExportedPage>& pages,
                                                              bool include_attachments);

}  // namespace tavrin::exporting

// Supertags: typed tags that blocks carry, nested in a forest through their
// parent, each owning field definitions that its descendants inherit.
//
// This header is the manual of the supertag store (records, reading one,
// listing all with their effective fields, create, update with the
// hierarchy checks, delete, instance counts), of the hierarchy (own and
// effective fields, descendants, paths, resolution of a textual reference)
// and of the read-only previews (what a deletion would touch, the person
// search). Field definitions, their configuration rules and the template
// generation marks are in db/supertags/fields.h; JSON forms in
// db/supertags/supertags_json.h.
//
// Every operation runs on the connection its caller holds (the shared one
// under the connection lock, or a task's own) and locks nothing itself.
// Errors:
//  - refusals of the operations themselves are of the invalid-parameter
//    kind, "Invalid parameter name: " + message (db/errors.h), except where
//    a function says its messages are plain;
//  - an id that names no supertag is db::no_rows(), "Query returned no
//    rows";
//  - every other database failure keeps SQLite's text, also where it meets
//    an existence check: only a missing row turns into the check's message.
//
// Walks over the hierarchy end on cyclic parent rows too (rows can arrive by
// sync): each walk stops at an id it has already visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/blocks/blocks.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::supertags {

// Registers the supertag, field-definition and person-search commands.
void register_commands(commands::CommandRegistry& r);

// ---- Records ----

// One `supertags` row. `config` is the stored JSON text, kept and returned
// as text (never parsed here).
struct Supertag {
  std::string id;
  std::string name;  // trimmed, never empty when written here
  std::string description;
  std::string color;
  std::string icon;
  std::string config = "{}";
  std::optional<std::string> parent_id;  // none for a root
  bool pinned = false;
  std::string created_at;

  bool operator==(const Supertag&) const = default;
};

// One `field_definitions` row. `config` is the stored text parsed as JSON;
// how text that does not parse reads is said by each reader (an empty
// object, or null for get_field_definition).
struct FieldDefinition {
  std::string id;
  std::string supertag_id;
  std::string name;        // unique within its supertag
  std::string field_type;  // one of kFieldTypes (fields.h) when written here
  json config;
  int32_t position = 0;  // order within the supertag; gaps after deletions

  bool operator==(const FieldDefinition&) const = default;
};

// A supertag with its effective field definitions (inherited ones
// included, in the order of get_effective_supertag_fields). Its JSON form
// is the nine keys of Supertag plus `fields`.
struct SupertagWithFields : Supertag {
  std::vector<FieldDefinition> fields;

  bool operator==(const SupertagWithFields&) const = default;
};

// A supertag found by name or path during resolution.
struct SupertagCandidate {
  std::string id;
  std::string name;
  std::string path;  // build_supertag_path
  std::optional<std::string> parent_id;

  bool operator==(const SupertagCandidate&) const = default;
};

// What deleting a supertag would touch; all counts, nothing changed.
struct SupertagDeletionPreview {
  std::string id;                   // the id as given
  std::string name;                 // the stored name
  int64_t instance_count = 0;       // blocks carrying it
  int64_t child_count = 0;          // direct child supertags
  int64_t field_count = 0;          // own field definitions (inherited ones not counted)
  int64_t field_value_count = 0;    // stored values of its own fields
  int64_t inline_anchor_count = 0;  // blocks whose text holds its inline anchor (blocks, not occurrences)
  int64_t saved_view_count = 0;     // its supertag views plus the saved views scoped to it
  // Names of direct children that another supertag at the previewed
  // supertag's own level (its parent's children, or the roots) already has.
  std::vector<std::string> child_promote_name_conflicts;

  bool operator==(const SupertagDeletionPreview&) const = default;
};

// The parent part of update_supertag.
struct ParentChange {
  enum class Kind { kKeep, kClear, kSet };
  Kind kind = Kind::kKeep;
  std::string id;  // the new parent, for kSet

  static ParentChange keep() { return {}; }
  static ParentChange clear() { return {Kind::kClear, {}}; }
  static ParentChange set(std::string id) { return {Kind::kSet, std::move(id)}; }
};

// The optional parts of update_supertag; none keeps the stored value.
struct SupertagUpdate {
  std::optional<std::string> name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  ParentChange parent;
  std::optional<std::string> config;
  std::optional<bool> pinned;
};

// The columns of each record, in the order every statement selects them.
// A database from before the pinned flag selects "0 AS pinned" in its place.
inline constexpr db::SqlText kSupertagColumns =
    "id, name, description, color, icon, config, parent_id, pinned, created_at";
inline constexpr db::SqlText kFieldDefinitionColumns = "id, supertag_id, name, field_type, config, position";

inline constexpr std::string_view kDefaultSupertagColor = "#6366f1";
inline constexpr size_t kMaxSupertagConfigBytes = 1000000;

// The hidden pages of a supertag ("stpage:", "sttpl:" holding its template,
// "streserve:", each + supertag id) and of a template field ("stfieldtpl:" +
// field definition id, holding its options). The note store leaves these
// prefixes out of its page lists.
inline constexpr std::string_view kSupertagPagePrefix = "stpage:";
inline constexpr std::string_view kSupertagTemplatePagePrefix = "sttpl:";
inline constexpr std::string_view kSupertagReservePagePrefix = "streserve:";
inline constexpr std::string_view kFieldTemplatePagePrefix = "stfieldtpl:";

// The inline mention of a supertag inside block text: "@@[" + id + "]".
std::string inline_anchor(std::string_view supertag_id);

// ---- The store ----

// Whether `supertags` has the `pinned` column (databases from before it
// lack it; reads then give pinned false). Fails with the pragma's error.
Result<bool> has_pinned_column(db::Database& db);

// The supertag with that id, or db::no_rows().
Result<Supertag> get_supertag_by_id(db::Database& db, std::string_view id);

// All supertags, pinned first, then by name ignoring ASCII case, then by
// creation time, each with its effective fields. A fixed number of
// statements (the table probe, the supertags, the field definitions)
// whatever the number of supertags.
Result<std::vector<SupertagWithFields>> list_supertags(db::Database& db);

// The same list with each stored field definition held once and shared by
// the supertags that inherit it (a large workspace's list copies no
// definition): what list_supertags is built from. The command's reply text
// is read and written without records (read_supertag_listing_text,
// supertags_json.h).
struct SupertagListing {
  std::vector<Supertag> supertags;           // list order
  std::vector<FieldDefinition> definitions;  // every stored definition once
  // Per supertag (same index): its effective fields as indexes into
  // `definitions`, in effective order.
  std::vector<std::vector<size_t>> effective_fields;
};
Result<SupertagListing> read_supertag_listing(db::Database& db);

// Creates a root (no parent) or a child of `parent_id`, with the trimmed
// name and the colour and icon as given (entry points supply
// kDefaultSupertagColor and ""). Refusals: "Supertag name cannot be empty",
// "Parent supertag does not exist: " + parent id. A name taken among the
// roots or among the parent's children fails with SQLite's unique-constraint
// error. Returns the stored row.
Result<Supertag> create_supertag(db::Database& db, std::string_view name, std::string_view color, std::string_view icon,
                                 const std::optional<std::string>& parent_id);

// Merges the given parts over the stored row and writes it in one UPDATE.
// An unknown id is db::no_rows(). Checks, in this order, before anything is
// written: the (trimmed) name is not empty ("Supertag name cannot be
// empty"); the new parent, also a kept one, is not the supertag itself ("A
// supertag cannot be its own parent") and the walk up from it meets neither
// an id twice ("Supertag hierarchy already contains a cycle") nor the
// supertag ("Cannot move a supertag below one of its descendants") nor a
// missing row ("Parent supertag does not exist: " + that id); a config is at
// most kMaxSupertagConfigBytes ("Supertag config is too large: <n> bytes";
// stored without a JSON check). A name taken among the new siblings fails
// with SQLite's unique-constraint error. Returns the stored row.
Result<Supertag> update_supertag(db::Database& db, std::string_view id, const SupertagUpdate& update);

// Deletes the supertag in one transaction: every inline anchor in block
// text becomes "#" + its name (and the block's updated_at now), its template
// fields lose their generation marks and option pages, its own hidden pages
// go, and the foreign keys remove its assignments, field definitions (with
// their values), views and trait attachments and make its children roots.
// An unknown id is db::no_rows(). A child whose name a root already has
// fails the whole deletion with SQLite's unique-constraint error; a block
// whose legacy single-supertag column names it, with the foreign-key error.
Status delete_supertag(db::Database& db, std::string_view id);

// Supertag id -> number of blocks carrying it; supertags without blocks are
// absent. One statement.
Result<std::map<std::string, int64_t>> count_supertag_instances(db::Database& db);

// ---- Hierarchy and resolution (these only read) ----

// The supertag's own field definitions in position order; an unknown id
// gives an empty list. Config text that does not parse reads as {}.
Result<std::vector<FieldDefinition>> list_field_definitions(db::Database& db, std::string_view supertag_id);

// Inherited and own field definitions: the root-most ancestor's first, then
// each nearer ancestor's, then the supertag's own, each level in position
// order. A name defined at several levels keeps only the definition nearest
// to the supertag. An unknown id gives an empty list. Two statements
// whatever the depth; a cyclic parent chain ends at the first repeated id.
Result<std::vector<FieldDefinition>> get_effective_supertag_fields(db::Database& db, std::string_view supertag_id);

// The supertag's id, then all its descendants breadth first, siblings by
// name (byte order) then id; each id once, also on a cycle. An unknown id
// is db::no_rows(). One statement.
Result<std::vector<std::string>> collect_supertag_descendant_ids(db::Database& db, std::string_view supertag_id);

// Without descendants: the blocks carrying the supertag, by page id then
// position (an unknown id gives an empty list). With descendants: the blocks
// of the supertag and of all its descendant supertags, each once, in
// ascending block id; an unknown supertag is db::no_rows(). Enriched.
Result<std::vector<blocks::Block>> get_blocks_by_supertag(db::Database& db, std::string_view supertag_id,
                                                          bool include_descendants);

// The names from the root down to the supertag joined by "/" ("Work/Task"),
// from supertags already read: at most the supertag and 64 ancestors (so a
// cycle ends too), stopping at a parent that is not in the map. An id not in
// the map gives "".
std::string build_supertag_path(std::string_view id, const std::unordered_map<std::string, Supertag>& by_id);

// Splits on "/", trims every part (Unicode white space), drops empty parts
// and joins the rest with "/": " Work / Task/ " gives "Work/Task". Letter
// case stays.
std::string normalize_supertag_path(std::string_view path);

// The supertags whose normalised path equals the normalised reference; when
// there are none, those whose name equals the trimmed reference exactly
// (case-sensitive). In the order the table yields its rows; the table is
// read once.
// Database failures keep their text; no other failure.
Result<std::vector<SupertagCandidate>> find_supertags_by_name_or_path(db::Database& db, std::string_view reference);

// The one supertag a reference names: an exact id first, else a path of
// names from a root ("Parent/Child", blanks around parts ignored), else an
// exact name. Its messages are plain (no prefix): "Supertag reference
// cannot be empty"; "No supertag found for '<ref>'. Use an exact ID, name,
// or path like Parent/Child."; "Ambiguous supertag '<ref>'. Use an exact ID
// or full path. Candidates: <path> (<id>), ..." with the trimmed reference
// and the candidates in table order. Database failures keep their text.
Result<Supertag> resolve_supertag_reference(db::Database& db, std::string_view reference);

// ---- Previews and person search (these only read) ----

// The counts of SupertagDeletionPreview. An unknown id is db::no_rows();
// any failed count is returned as its error. A database without the saved
// views table counts only the supertag's own views.
Result<SupertagDeletionPreview> preview_supertag_deletion(db::Database& db, std::string_view id);

// At most 10 blocks (newest update first) on non-system pages that carry a
// supertag whose name contains "人", "Person" or "person" (ASCII letters in
// either case) and whose text contains `query` (ASCII letters in either
// case; %, _ and \ are plain characters). A block carrying two such
// supertags comes twice. Supertag ids loaded, field values not.
Result<std::vector<blocks::Block>> search_person_blocks(db::Database& db, std::string_view query);

}  // namespace tavrin::supertags

// The collector's own reads of supertags, fields, views, annotations and
// stored field values (see export_internal.h).
#include <unordered_set>

#include "common/json_reader.h"
#include "db/database.h"
#include "db/records.h"
#include "services/export/export_internal.h"
#include "services/export/export_json.h"

namespace tavrin::exporting::internal {

namespace {

// The members are filled by position, so this list has to keep the column order of kListSupertags.
// The `fields` member is not touched here: list_supertags fills it once all supertags and field
// definitions are known.
Status read_supertag(const db::Stmt& row, SupertagWithFields& s) {
  return row.read_row(s.id, s.name, s.description, s.color, s.icon, s.config, s.parent_id, s.pinned, s.created_at);
}

// The field's config text when stored; NULL counts as an empty object.
Status read_field(const db::Stmt& row, FieldDefinition& f) {
  // The member order below follows the columns of kAllFields. The config passes through an
  // optional, so that a NULL column can be told from stored text.
  std::optional<std::string> config;
  TAVRIN_RETURN_IF_ERROR(row.read_row(f.id, f.supertag_id, f.name, f.field_type, config, f.position));
  f.config = config.value_or("{}");
  return Status();
}

// Own fields of the supertag, then those of each ancestor that it does not
// already have by name, placed in front: the root-most ancestor's fields
// come first and the definition nearest to the supertag wins. The walk
// stops at a parent that is not stored, and at a repeated id.
std::vector<FieldDefinition> effective_fields(
    const std::string& id, const std::unordered_map<std::string, std::optional<std::string>>& parents,
    const std::unordered_map<std::string, std::vector<FieldDefinition>>& own) {
  // Returns a copy, which lets the loop below move fields out of the result. `own` has to stay
  // intact, as other supertags with the same ancestor read it later.
  auto own_of = [&](const std::string& sid) {
    auto it = own.find(sid);
    return it == own.end() ? std::vector<FieldDefinition>() : it->second;
  };
  // Traced example: a supertag has fields x and y, its parent y and z, its grandparent z and w.
  // The result starts as [x, y], becomes [z, x, y] after the parent and [w, z, x, y] after the
  // grandparent; the parent's y and the grandparent's z are hidden.
  std::vector<FieldDefinition> result = own_of(id);
  // The starting id counts as visited, so a supertag that is its own parent, or a loop such as A
  // to B to A, ends the walk instead of adding A's fields again.
  std::unordered_set<std::string> visited = {id};
  std::string current = id;
  while (true) {
    auto it = parents.find(current);
    // The tests run in this order because `it` must be valid before its parent is looked at, and
    // the parent must be set before it is dereferenced.
    if (it == parents.end() || !it->second || !parents.contains(*it->second)) break;
    const std::string parent = *it->second;
    if (!visited.insert(parent).second) break;
    // Rebuilt at each level from everything gathered so far, so a nearer ancestor's field also
    // hides a same-named one further up. Names are compared exactly, so "Due" and "due" are two
    // fields.
    std::unordered_set<std::string> names;
    for (const FieldDefinition& f : result) names.insert(f.name);
    std::vector<FieldDefinition> inherited;
    for (FieldDefinition& f : own_of(parent)) {
      if (!names.contains(f.name)) inherited.push_back(std::move(f));
    }
    // Inserting the whole group at the front keeps the ancestor's own position order within it.
    result.insert(result.begin(), std::make_move_iterator(inherited.begin()), std::make_move_iterator(inherited.end()));
    current = parent;
  }
  return result;
}

}  // namespace

// Pinned supertags come first; NOCASE ignores case for ASCII letters only, and creation time
// settles equal names.
constexpr std::string_view kListSupertags =
    "SELECT id, name, description, color, icon, config, parent_id, pinned, created_at FROM supertags "
    "ORDER BY pinned DESC, name COLLATE NOCASE, created_at";
// The order by position carries over into each supertag's vector in list_supertags, and from there
// into the effective fields.
constexpr std::string_view kAllFields =
    "SELECT id, supertag_id, name, field_type, config, position FROM field_definitions "
    "ORDER BY supertag_id, position";

// Works in two phases: both tables are read completely, then the inheritance is resolved. A child
// can sort before its parent, so its fields can't be worked out while the rows are still coming
// in.
Result<std::vector<SupertagWithFields>> list_supertags(db::Database& db) {
  std::vector<SupertagWithFields> out;
  std::unordered_map<std::string, std::optional<std::string>> parents;
  {
    db::Stmt stmt = db.statement(kListSupertags);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      SupertagWithFields s;
      TAVRIN_RETURN_IF_ERROR(read_supertag(stmt, s));
      // Has to come before the move of `s`. Supertags without a parent are entered too, because
      // effective_fields uses the keys of this map to tell whether a parent is stored.
      parents.emplace(s.id, s.parent_id);
      out.push_back(std::move(s));
      return Status();
    }));
  }
  std::unordered_map<std::string, std::vector<FieldDefinition>> own;
  {
    db::Stmt stmt = db.statement(kAllFields);
    TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
      FieldDefinition f;
      TAVRIN_RETURN_IF_ERROR(read_field(stmt, f));
      own[f.supertag_id].push_back(std::move(f));
      return Status();
    }));
  }
  // An inherited field keeps the supertag_id of the ancestor that defines it, so `s.fields` can
  // hold definitions whose supertag_id differs from s.id.
  for (SupertagWithFields& s : out) s.fields = effective_fields(s.id, parents, own);
  return out;
}

constexpr std::string_view kAllViews =
    "SELECT id, supertag_id, name, config, sort_order, created_at, updated_at FROM supertag_views "
    "ORDER BY sort_order ASC, created_at ASC";

Result<std::vector<SupertagView>> list_all_supertag_views(db::Database& db) {
  return db::read_all<SupertagView>(db, kAllViews);
}

// The block ids travel as one JSON array in a single parameter, so the SQL text stays the same for
// any number of blocks. An id given twice doesn't duplicate its rows, since IN only tests
// membership.
constexpr std::string_view kAnnotationsForBlocks =
    "SELECT id, kind, status, block_id, parent_id, content, edit_type, original, suggested, range_start, range_end, "
    "author, batch_id, outdated, created_at, updated_at FROM annotations "
    "WHERE block_id IN (SELECT value FROM json_each(?1)) ORDER BY created_at ASC";

// A block without annotations gets no entry in the map, so callers have to look it up rather than
// expect an empty vector. Each vector is ordered by creation time.
Result<std::unordered_map<std::string, std::vector<Annotation>>> annotations_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::vector<Annotation>> out;
  if (block_ids.empty()) return out;
  db::Stmt stmt = db.statement(kAnnotationsForBlocks);
  stmt.bind(1, block_ids);
  // The null pointer only selects the record_shape overload through its type.
  const auto& shape = record_shape(static_cast<const Annotation*>(nullptr));
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(Annotation a, shape.read_row(stmt));
    out[a.block_id].push_back(std::move(a));
    return Status();
  }));
  return out;
}

// A relation field takes its value from relation_values instead of fv.value: targets b2 at
// position 0 and b1 at position 1 give ["b2","b1"], and no targets give []. The field_values row
// is still needed for the relation to appear at all. The LEFT JOIN keeps values whose definition
// is gone; their field_type is NULL, so they fall to the ELSE branch.
constexpr std::string_view kStoredValues =
    "SELECT fv.block_id, fv.field_def_id, CASE WHEN fd.field_type = 'relation' THEN "
    "(SELECT json_group_array(t.target_block_id) FROM (SELECT rv.target_block_id FROM relation_values rv "
    "WHERE rv.source_block_id = fv.block_id AND rv.field_def_id = fv.field_def_id "
    "ORDER BY rv.position, rv.target_block_id) t) ELSE fv.value END "
    "FROM field_values fv LEFT JOIN field_definitions fd ON fd.id = fv.field_def_id "
    "WHERE fv.block_id IN (SELECT value FROM json_each(?1)) ORDER BY fv.block_id, fv.rowid";

// Each pair holds the field definition's id and the value text, in rowid order within a block.
// Blocks without stored values have no entry.
Result<std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>>> stored_field_values(
    db::Database& db, const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> out;
  if (block_ids.empty()) return out;
  db::Stmt stmt = db.statement(kStoredValues);
  stmt.bind(1, block_ids);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block_id, field_id, value;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(block_id, field_id, value));
    out[block_id].emplace_back(std::move(field_id), std::move(value));
    return Status();
  }));
  return out;
}

}  // namespace tavrin::exporting::internal

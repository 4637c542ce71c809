// Helpers shared by the supertag operation files; not for other areas.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "db/database.h"
#include "db/sql_text.h"
#include "db/supertags/supertags.h"

namespace tavrin::supertags::internal {

// Keys of a field configuration, looked up only in an object (any other
// JSON value has none): the member, the member when it holds a string, and
// when it holds a non-empty string (white space counts).
const json* member(const json& config, std::string_view key);
const std::string* string_member(const json& config, std::string_view key);
const std::string* nonempty_string_member(const json& config, std::string_view key);

// kSupertagColumns for a database from before the pinned flag.
inline constexpr db::SqlText kSupertagColumnsWithoutPinned =
    "id, name, description, color, icon, config, parent_id, 0 AS pinned, created_at";

// `status` unchanged, except that a missing row becomes the refusal
// "Invalid parameter name: " + message: an existence check reports other
// database failures as they are.
Status missing_as(const Status& status, std::string_view message);

// The stored type of field definition `field_id`; a missing definition
// fails as Stmt::step_row reports it.
Result<std::string> read_field_type(db::Database& db, std::string_view field_id);

// Maps every row of a statement that selects kSupertagColumns (or the form
// without pinned) / kFieldDefinitionColumns.
Result<std::vector<Supertag>> read_supertag_rows(db::Stmt& stmt);
Result<std::vector<FieldDefinition>> read_field_rows(db::Stmt& stmt);

// Every supertag: in list order (pinned first, name ignoring case, creation
// time) or in the order the table yields its rows.
enum class Order { kList, kTable };
Result<std::vector<Supertag>> read_all_supertags(db::Database& db, Order order);

// One supertag met on a walk over parent links.
struct ParentLink {
  bool exists = false;                   // a supertags row has this id
  std::optional<std::string> parent_id;  // its parent; none for a root
};
using ParentLinks = std::unordered_map<std::string, ParentLink>;

// `start` and every supertag reachable from it by parent links, each with
// its link, in one statement; ends on cycles.
Result<ParentLinks> read_ancestry(db::Database& db, std::string_view start);

// The ids from `start` upwards: start, its parent, and so on, ending at a
// root, at an id with no row (which is still included) or before an id
// already on the chain.
std::vector<std::string> ancestor_chain(std::string_view start, const ParentLinks& links);

// What inheritance looks at in a field definition; views into the record
// or row text it was taken from.
struct FieldKey {
  std::string_view supertag_id;
  std::string_view name;
  int32_t position = 0;
};
std::vector<FieldKey> field_keys(const std::vector<FieldDefinition>& defs);

// Effective fields from the own fields of each level of an ancestor chain:
// levels[0] holds the indexes (into `defs`, in position order) of the
// supertag's own fields, levels[1] its parent's, and so on. A level's field
// is kept unless a nearer level has its name; the farthest level comes
// first. Returns indexes into `defs`.
std::vector<size_t> merge_effective_fields(const std::vector<FieldKey>& defs,
                                           const std::vector<std::span<const size_t>>& levels);

// Indexes of `defs` grouped by supertag id, each group in position order
// (ties in `defs` order), all in one list.
class FieldGroups {
 public:
  explicit FieldGroups(const std::vector<FieldKey>& defs);
  // The supertag's group; empty when it has no fields.
  std::span<const size_t> of(std::string_view supertag_id) const;

 private:
  std::vector<size_t> order_;
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> ranges_;  // [begin, end) of order_
};

// What inheritance looks at in a supertag; views as in FieldKey.
struct SupertagKey {
  std::string_view id;
  std::optional<std::string_view> parent_id;
};
std::vector<SupertagKey> supertag_keys(const std::vector<Supertag>& tags);

// Per supertag of `tags` (same index), its effective fields as indexes into
// `defs`, worked out in memory over indexes into the list: a walk up the
// parents marks what it visited with its own stamp, so a cycle ends it.
// Fields whose supertag id names no row still count for a parent id that
// names none (rows that a sync left behind).
std::vector<std::vector<size_t>> effective_field_indexes(const std::vector<SupertagKey>& tags,
                                                         const std::vector<FieldKey>& defs);

}  // namespace tavrin::supertags::internal

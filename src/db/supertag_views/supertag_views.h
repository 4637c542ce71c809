// Supertag views: named display configurations (a client's table or board
// of one supertag's blocks), kept per supertag and never interpreted here.
//
// Every operation runs on the connection its caller holds. Failures keep
// SQLite's text: creating a view for a supertag that does not exist is the
// foreign-key error; reading an unknown id is "Query returned no rows";
// updating or deleting an unknown id succeeds and changes nothing. Deleting
// a supertag deletes its views (foreign key). No operation changes
// sort_order, so lists come out in creation order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::supertag_views {

// Registers the four supertag-view commands.
void register_commands(commands::CommandRegistry& r);

// One `supertag_views` row. `config` is the stored text, carried as a JSON
// string and never checked to be JSON.
struct SupertagView {
  std::string id;
  std::string supertag_id;
  std::string name;    // need not be unique; may be empty
  std::string config;  // "{}" by default
  int32_t sort_order = 0;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SupertagView&) const = default;
};

inline constexpr db::SqlText kSupertagViewColumns = "id, supertag_id, name, config, sort_order, created_at, updated_at";

// The supertag's views by sort order, then creation (oldest first); an
// unknown supertag gives an empty list.
Result<std::vector<SupertagView>> list_supertag_views(db::Database& db, std::string_view supertag_id);
// Every view of every supertag in the same order, not grouped by supertag.
Result<std::vector<SupertagView>> list_all_supertag_views(db::Database& db);
Result<SupertagView> get_supertag_view(db::Database& db, std::string_view id);
// A new view (new UUID, sort order 0, both times now) with the name and the
// configuration stored exactly as given.
Result<SupertagView> create_supertag_view(db::Database& db, std::string_view supertag_id, std::string_view name,
                                          std::string_view config);
// A given name is stored together with the given configuration (or the
// stored one); a configuration alone is stored by itself; both set
// updated_at. Neither given: nothing runs and updated_at stays.
Status update_supertag_view(db::Database& db, std::string_view id, const std::optional<std::string>& name,
                            const std::optional<std::string>& config);
Status delete_supertag_view(db::Database& db, std::string_view id);

}  // namespace tavrin::supertag_views

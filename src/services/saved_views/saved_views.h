// Saved views: named, stored queries with the layout their results are
// shown in, kept in `saved_views` and tied to the whole workspace
// ("global") or to one supertag, page or block through scope and scope_id.
//
// The query is carried as an opaque JSON value (normally a query tree's
// JSON form): nothing here parses, checks or runs it. No field is
// validated; any scope and layout text is stored as given. scope_id is not
// checked against any table, so a view outlives the owner it names.
//
// Every operation runs on the connection its caller holds. Failures keep
// SQLite's text (an id taken twice is the unique-constraint error); get_view
// of an unknown id is "Query returned no rows", update_view and delete_view
// of one "SavedView not found: <id>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "common/value_set.h"
#include "db/sql_text.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::saved_views {

// Registers get_view, list_views, save_view, update_view and delete_view.
void register_commands(commands::CommandRegistry& r);

// The scopes and layouts clients use; any other text is stored as given.
inline constexpr std::string_view kViewScopeNames[] = {"global", "supertag", "page", "block"};
inline constexpr jsonr::ValueSet kViewScopes{"saved view scope", kViewScopeNames, "stored as given"};
inline constexpr std::string_view kViewLayoutNames[] = {"list", "table", "board", "calendar", "outline"};
inline constexpr jsonr::ValueSet kViewLayouts{"saved view layout", kViewLayoutNames, "stored as given"};

struct SavedView {
  std::string id;
  std::string name;   // not unique
  std::string scope;  // "global", "supertag", "page", "block", or any text
  std::optional<std::string> scope_id;
  json query_ast;      // stored as compact JSON text; text that does not parse reads as null
  std::string layout;  // "list", "board", ...
  json config;         // display settings, any JSON; null when not given
  int32_t pinned = 0;  // 1 when pinned
  std::string created_at;
  std::string updated_at;

  bool operator==(const SavedView&) const = default;
};

inline constexpr db::SqlText kSavedViewColumns =
    "id, name, scope, scope_id, query_ast, layout, config, pinned, created_at, updated_at";

// The views whose scope and scope_id equal the given ones (each filter
// applies alone when only it is given; the empty text filters for itself),
// pinned first, then the most recently saved first.
Result<std::vector<SavedView>> list_views(db::Database& db, const std::optional<std::string>& scope,
                                          const std::optional<std::string>& scope_id);

Result<SavedView> get_view(db::Database& db, std::string_view id);

// Inserts the view under its own id (a new UUID when empty) and creation
// time (now when empty), with updated_at now. Returns the view as stored.
Result<SavedView> save_view(db::Database& db, const SavedView& view);

// Replaces every field but id and created_at (those of `view` are ignored)
// of the row `id`, sets updated_at to now, and returns the row read back;
// a failed read-back undoes the change.
Result<SavedView> update_view(db::Database& db, std::string_view id, const SavedView& view);

Status delete_view(db::Database& db, std::string_view id);

}  // namespace tavrin::saved_views

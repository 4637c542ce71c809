// Saved-view commands: the view argument is read as the record's JSON form
// (object or positional array), its reader's message answered unchanged.
#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "commands/registry.h"
#include "services/saved_views/saved_views.h"
#include "services/saved_views/saved_views_json.h"

namespace tavrin::saved_views {

namespace {

// Describes the saved-view operations in a constant table and hands that table to the command
// registry. An entry ties a function to its argument names and its help text. Reading, listing and
// deleting call the service functions directly, while saving and updating go through a lambda that
// first turns the raw JSON into a record, so a malformed view fails before any SQL runs.
constexpr jsonr::ArgNote kViewNotes[] = {
    {.key = "view", .text = "also taken as an array of the members in this order", .doc = &jsonr::shape_doc<SavedView>},
};
constexpr jsonr::ArgNote kListNotes[] = {{.key = "scope", .values = kViewScopes}};

// The names stand in the order of the function's parameters after the database; "?" goes with the
// std::optional ones and ":json" with the raw JSON ones.
constexpr ops::OperationEntry kSavedViewCalls[] = {
    ops::call_with<&get_view, "id">({.name = "get_view", .summary = "Read one saved view.", .read_only = true}),
    ops::call_with<&list_views, "?scope", "?scopeId">({
        .name = "list_views",
        .summary = "List saved views, optionally of one scope or scope id; pinned first, newest first.",
        .read_only = true,
        .notes = kListNotes,
    }),
    ops::call_with<&delete_view, "id">({.name = "delete_view", .summary = "Delete a saved view."}),
    ops::call_with<[](db::Database& db, const json& view) -> Result<SavedView> {
      TAVRIN_ASSIGN_OR_RETURN(SavedView read, parse_saved_view_value(view));
      return save_view(db, read);
    }, "view:json">({.name = "save_view", .summary = "Store a new saved view.", .notes = kViewNotes}),
    // The id is read before the view.
    ops::call_with<[](db::Database& db, const std::string& id, const json& view) -> Result<SavedView> {
      TAVRIN_ASSIGN_OR_RETURN(SavedView read, parse_saved_view_value(view));
      // The id argument alone picks the row: a view holding "id":"b" sent with the id "a" replaces
      // the row "a".
      return update_view(db, id, read);
    }, "id", "view:json">({.name = "update_view", .summary = "Replace a saved view.", .notes = kViewNotes}),
};

}  // namespace

void register_commands(commands::CommandRegistry& r) {
  commands::add_operations(r, kSavedViewCalls);
}

}  // namespace tavrin::saved_views

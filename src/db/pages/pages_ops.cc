// The page operations declared once for their commands, tools and actions:
// argument records, the facts of each door, the bodies.
#include "db/pages/pages_ops.h"

#include <nlohmann/json.hpp>

#include "commands/forward.h"
#include "common/json_reader.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"

namespace tavrin::pages {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

// Binds the page functions to named operations. An entry made with declare pairs a shape function,
// which ties JSON keys to the members of an argument record, with a body that hands those members
// to one page function; an entry made with call_with names the page function and its argument keys
// directly. Title checks, cycle checks and transactions stay in the page functions, so the bodies
// add none. The finished table leaves through operations(), which register_commands adds to the
// command registry.
constexpr std::string_view kPagesEntity = "pages";

struct NewPageArgs {
  std::string title;
};

// Built on the first call and kept for the life of the program. The table takes the address of
// this function, not of the shape, so the table can be constexpr while the shape is made at run
// time.
const RecordShape<NewPageArgs>& new_page_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NewPageArgs>("struct CreatePageArgs");
    s->field<&NewPageArgs::title>("title", Presence::kRequired);
    return s;
  }();
  return *s;
}

// Returns the row as read back after the insert, so the caller gets the new id and both times. A
// title with invalid UTF-8 or a NUL fails before anything is written.
Result<Page> new_page_body(db::Database& db, const NewPageArgs& a) {
  return create_page(db, a.title);
}

struct RetitleArgs {
  std::string id;
  std::string title;
};

const RecordShape<RetitleArgs>& retitle_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<RetitleArgs>("struct UpdatePageArgs");
    s->field<&RetitleArgs::id>("id", Presence::kRequired).field<&RetitleArgs::title>("title", Presence::kRequired);
    return s;
  }();
  return *s;
}

// An equal title succeeds without touching updated_at; an unknown id fails, because rename_page
// must first read the old title to find the link texts.
Status retitle_body(db::Database& db, const RetitleArgs& a) {
  return rename_page(db, a.id, a.title);
}

// Unlike a rename, deleting an unknown id succeeds and changes nothing.
Status remove_page_body(db::Database& db, const PageIdArgs& a) {
  return delete_page(db, a.id);
}

// A page's place among its siblings: the parent (none for a root page)
// and, for the position, the sort order.
struct PlaceArgs {
  std::string id;
  // None is written as a NULL parent: a call that leaves the parent out moves the page to the top
  // level, it does not keep the current parent.
  std::optional<std::string> parent_id;
  double sort_order = 0;
};

// Holds the two fields that both placing operations share. The result is not const, so a caller
// can add fields, and each call allocates a new shape, so callers keep it in a static.
RecordShape<PlaceArgs>* place_shape(std::string_view expected) {
  auto* s = new RecordShape<PlaceArgs>(expected);
  s->field<&PlaceArgs::id>("id", Presence::kRequired).field<&PlaceArgs::parent_id>("parentId", Presence::kOptional);
  return s;
}

// Has no sortOrder field: sort_order stays 0 in the record, and move_body does not pass it on, so
// the stored order is kept.
const RecordShape<PlaceArgs>& page_move_shape() {
  static const auto* s = place_shape("struct MovePageArgs");
  return *s;
}

const RecordShape<PlaceArgs>& page_position_shape() {
  // The address is that of the shape place_shape allocated, which field() returns by reference, so
  // it outlives this statement.
  static const auto* s =
      &place_shape("struct UpdatePagePositionArgs")->field<&PlaceArgs::sort_order>("sortOrder", Presence::kRequired);
  return *s;
}

Status move_body(db::Database& db, const PlaceArgs& a) {
  return move_page(db, a.id, a.parent_id);
}

// Writes parent and order in one update. With parentId absent and sortOrder 2.5, the page goes to
// the top level with order 2.5.
Status position_body(db::Database& db, const PlaceArgs& a) {
  return update_page_position(db, a.id, a.parent_id, a.sort_order);
}

// The agent's create_page and update_page do more (journal pages, moves),
// so only deletion has a tool here.
constexpr ops::OperationEntry kPageOperations[] = {
    declare<&new_page_shape, &new_page_body>({
        .name = "create_page",
        .summary = "Create a page with a new id.",
        .action_id = "pages.create",
        .action_title = "创建页面",
        .action_description = "Create a page.",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kPagesEntity,
    }),
    declare<&retitle_shape, &retitle_body>({
        .name = "update_page",
        .summary = "Retitle a page and the link texts that name it.",
        .action_id = "pages.update",
        .action_title = "更新页面",
        .action_description = "Rename a page.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kPagesEntity,
        .entity_key = "id",
    }),
    // The tool answers what it deleted: it keeps a body of its own over
    // this record.
    declare<&page_id_shape, &remove_page_body>({
        .name = "delete_page",
        .summary = "Delete a page with its blocks.",
        .tool_description = "Delete a page through the page deletion business path. This also deletes blocks owned "
                            "by the page and may cascade related workspace records according to database foreign "
                            "keys. Read get_page_details(includeBlocks=true) first and use ask_user if deletion "
                            "scope is ambiguous. Requires user confirmation.",
        .mutates = true,
        .tool_groups = "pages_navigation",
        .preview = {.kind = "delete_page"},
        .action_id = "pages.delete",
        .action_title = "删除页面",
        .action_description = "Delete a page.",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kPagesEntity,
        .entity_key = "id",
    }),
    declare<&page_move_shape, &move_body>({
        .name = "move_page",
        .summary = "Set a page's parent page.",
        .action_id = "pages.move",
        .action_title = "移动页面",
        .action_description = "Move a page under another page.",
        .action_effect = ActionEffect::kChanged,
        .action_entity = kPagesEntity,
        .entity_key = "id",
    }),
    declare<&page_position_shape, &position_body>({
        .name = "update_page_position",
        .summary = "Set a page's parent page and sort order.",
    }),
    ops::call_with<&list_pages>({
        .name = "list_pages",
        .summary = "List the user's pages (hidden and journal pages left out).",
        .read_only = true,
    }),
    ops::call_with<&get_journal_dates>({
        .name = "get_journal_dates",
        .summary = "Dates of the journal pages that hold blocks.",
        .read_only = true,
    }),
    ops::call_with<&search_pages, "query">({
        .name = "search_pages",
        .summary = "Pages whose title contains the text (at most 10).",
        .read_only = true,
    }),
    ops::call_with<&ensure_journal, "date">({
        .name = "ensure_journal",
        .summary = "The journal page of a date, created when missing.",
    }),
};

}  // namespace

const RecordShape<PageIdArgs>& page_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<PageIdArgs>("struct PageIdArgs");
    // The tool takes this id under the key "pageId", while "id" remains the record's ordinary key
    // and the entity_key of the delete entry.
    s->field<&PageIdArgs::id>("id", Presence::kRequired).tool_key("pageId");
    return s;
  }();
  return *s;
}

// The span points into the constexpr table, which has static storage, so callers may keep it.
std::span<const ops::OperationEntry> operations() {
  return kPageOperations;
}

}  // namespace tavrin::pages

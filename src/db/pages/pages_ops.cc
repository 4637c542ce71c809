// The page operations declared once for their commands and actions:
// argument records, the facts of each door, the bodies.
#include "db/pages/pages_ops.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/pages/pages.h"
#include "db/pages/pages_json.h"

namespace tavrin::pages {

namespace {

using jsonr::Presence;
using jsonr::RecordShape;
using ops::ActionEffect;
using ops::declare;

constexpr std::string_view kPagesEntity = "pages";

struct NewPageArgs {
  std::string title;
};

const RecordShape<NewPageArgs>& new_page_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<NewPageArgs>("struct CreatePageArgs");
    s->field<&NewPageArgs::title>("title", Presence::kRequired);
    return s;
  }();
  return *s;
}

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

Status retitle_body(db::Database& db, const RetitleArgs& a) {
  return rename_page(db, a.id, a.title);
}

struct PageIdArgs {
  std::string id;
};

const RecordShape<PageIdArgs>& page_id_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<PageIdArgs>("struct PageIdArgs");
    s->field<&PageIdArgs::id>("id", Presence::kRequired);
    return s;
  }();
  return *s;
}

Status remove_page_body(db::Database& db, const PageIdArgs& a) {
  return delete_page(db, a.id);
}

// The action pages.update stays with the hand-written arms: it names the
// page by the id it read and answers no data, which no declared effect
// reports.
const ops::OperationEntry kPageOperations[] = {
    declare<&new_page_shape, &new_page_body>({
        .name = "create_page",
        .summary = "Create a page with a new id.",
        .action_id = "pages.create",
        .action_effect = ActionEffect::kCreated,
        .action_entity = kPagesEntity,
    }),
    declare<&retitle_shape, &retitle_body>({
        .name = "update_page",
        .summary = "Retitle a page and the link texts that name it.",
    }),
    declare<&page_id_shape, &remove_page_body>({
        .name = "delete_page",
        .summary = "Delete a page with its blocks.",
        .action_id = "pages.delete",
        .action_effect = ActionEffect::kDeleted,
        .action_entity = kPagesEntity,
        .entity_key = "id",
    }),
};

}  // namespace

std::span<const ops::OperationEntry> operations() {
  return kPageOperations;
}

}  // namespace tavrin::pages

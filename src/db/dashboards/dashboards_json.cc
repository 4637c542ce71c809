// The dashboard records (members, keys, columns) and their JSON forms.
#include "db/dashboards/dashboards_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/pages/pages_json.h"

namespace tavrin::dashboards {

using jsonr::Presence;

// Ties the dashboard structs to their JSON keys and database columns, and writes the created pair
// as JSON. The record_shape overloads are told apart by their pointer parameter alone, which is
// unnamed and never read. Each builds its shape on the first call and returns the same object
// afterwards; it is never deleted, so references to it stay good until the process ends.
const jsonr::RecordShape<Dashboard>& record_shape(const Dashboard*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Dashboard>("struct Dashboard");
    s->field<&Dashboard::id>("id", Presence::kRequired)
        .field<&Dashboard::page_id>("pageId", Presence::kRequired)
        .field<&Dashboard::created_at>("createdAt", Presence::kRequired)
        .field<&Dashboard::updated_at>("updatedAt", Presence::kRequired)
        .columns(kDashboardColumns.view());
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<DashboardSummary>& record_shape(const DashboardSummary*) {
  static const auto* shape = [] {
    auto* s =
        new jsonr::RecordShape<DashboardSummary>("struct DashboardSummary");
    // The member page_title is pageTitle in JSON but title in the row, because the list query
    // selects p.title; column() gives that differing name. The text passed to columns() has to
    // follow that query's select list.
    s->field<&DashboardSummary::id>("id", Presence::kRequired)
        .field<&DashboardSummary::page_id>("pageId", Presence::kRequired)
        .field<&DashboardSummary::page_title>("pageTitle", Presence::kRequired)
        .column("title")
        .field<&DashboardSummary::updated_at>("updatedAt", Presence::kRequired)
        .columns("id, page_id, title, updated_at");
    return s;
  }();
  return *shape;
}

const jsonr::RecordShape<DashboardView>& record_shape(const DashboardView*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<DashboardView>("struct DashboardView");
    s->field<&DashboardView::id>("id", Presence::kRequired)
        .field<&DashboardView::dashboard_id>("dashboardId", Presence::kRequired)
        .field<&DashboardView::name>("name", Presence::kRequired)
        .field<&DashboardView::config>("config", Presence::kRequired)
        .field<&DashboardView::sort_order>("sortOrder", Presence::kRequired)
        .field<&DashboardView::created_at>("createdAt", Presence::kRequired)
        .field<&DashboardView::updated_at>("updatedAt", Presence::kRequired)
        .columns(kDashboardViewColumns.view());
    return s;
  }();
  return *shape;
}

void to_json(json& j, const CreatedDashboard& c) {
  // The order is fixed, page first and dashboard second, since readers tell the two apart only by
  // position.
  j = json::array({json(c.page), json(c.dashboard)});
}

}  // namespace tavrin::dashboards

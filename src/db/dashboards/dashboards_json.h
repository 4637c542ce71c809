// JSON forms of dashboards: Dashboard {createdAt, id, pageId, updatedAt},
// DashboardSummary {id, pageId, pageTitle, updatedAt}, DashboardView
// {config (the stored text as a string), createdAt, dashboardId, id, name,
// sortOrder, updatedAt}; a created dashboard is the two-element array
// [page, dashboard].
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/dashboards/dashboards.h"

namespace tavrin::dashboards {

// The records: members, keys and rows (kDashboardColumns, the list's four
// selected columns, kDashboardViewColumns).
const jsonr::RecordShape<Dashboard>& record_shape(const Dashboard*);
const jsonr::RecordShape<DashboardSummary>& record_shape(const DashboardSummary*);
const jsonr::RecordShape<DashboardView>& record_shape(const DashboardView*);

void to_json(json& j, const CreatedDashboard& c);

}  // namespace tavrin::dashboards

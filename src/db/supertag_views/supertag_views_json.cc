// The supertag view record (members, keys, row) and its JSON form.
#include "db/supertag_views/supertag_views_json.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::supertag_views {

using jsonr::Presence;

// Ties each member of the view record to its camelCase JSON key, and the record to its table
// columns. The shape is built on the first call and never freed, so the returned reference stays
// valid until the process ends. The unnamed pointer parameter carries no data; its type picks the
// overload.
const jsonr::RecordShape<SupertagView>& record_shape(const SupertagView*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<SupertagView>("struct SupertagView");
    s->field<&SupertagView::id>("id", Presence::kRequired)
        .field<&SupertagView::supertag_id>("supertagId", Presence::kRequired)
        .field<&SupertagView::name>("name", Presence::kRequired)
        .field<&SupertagView::config>("config", Presence::kRequired)
        .field<&SupertagView::sort_order>("sortOrder", Presence::kRequired)
        .field<&SupertagView::created_at>("createdAt", Presence::kRequired)
        .field<&SupertagView::updated_at>("updatedAt", Presence::kRequired)
        .columns(kSupertagViewColumns.view());
    return s;
  }();
  return *shape;
}

}  // namespace tavrin::supertag_views

// JSON form of a supertag view: {config (a string holding the stored text),
// createdAt, id, name, sortOrder, supertagId, updatedAt}.
#pragma once

#include "common/json.h"
#include "db/supertag_views/supertag_views.h"

namespace tavrin::jsonr {
template <class T>
class RecordShape;
}

namespace tavrin::supertag_views {

const jsonr::RecordShape<SupertagView>& record_shape(const SupertagView*);

void to_json(json& j, const SupertagView& v);

}  // namespace tavrin::supertag_views

// JSON form of a supertag view: {config (a string holding the stored text),
// createdAt, id, name, sortOrder, supertagId, updatedAt}.
#pragma once

#include "common/json.h"
#include "common/record_shape.h"
#include "db/supertag_views/supertag_views.h"

namespace tavrin::supertag_views {

const jsonr::RecordShape<SupertagView>& record_shape(const SupertagView*);

}  // namespace tavrin::supertag_views

// The five saved views every workspace starts with, created at each start
// when no view of the same name exists (so a deleted one comes back and an
// edited one is left as the user made it).
#pragma once

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::saved_views {

// Requires: the caller holds the connection lock of `db`. Creates each
// missing default view in order; a failure stops at that view and returns
// the database error (views created before it stay).
Status seed_default_saved_views(db::Database& db);

// As above, also giving the number of views created (0 to 5).
Result<int> seed_default_saved_views_counted(db::Database& db);

}  // namespace tavrin::saved_views

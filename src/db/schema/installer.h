// The ordered, repeatable schema installer: every table, index and trigger
// of the system, run on every open; it decides by probing the file.
#pragma once

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::schema {

Status install_schema(Database& db);

}  // namespace tavrin::db::schema

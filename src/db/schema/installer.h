// The ordered, repeatable schema installer: every table, index and trigger
// of the system, run on every open; it decides by probing the file.
#pragma once

#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::db::schema {

// Installs the table catalogue (db/table_classes.h), then creates every
// missing table, index and trigger, upgrades older layouts in
// place, restores the derived rows that are missing (relation targets,
// built-in traits, relation types and chain template, chain pages,
// workbench memory and thought profiles), installs the sync capture
// triggers and stamps user_version 3. A current file is only read.
//
// Returns SQLite's error of the first failing step, unchanged; a group of
// steps that fails is rolled back, and the next open runs the list again.
// Requires: `db` is in autocommit mode and no other statement runs on it.
Status install_schema(Database& db);

// Hands the table catalogue's rows to db (db/table_classes.h). install_schema
// does so itself; a process that reads a workspace file without opening it
// through the installer (a test reading a server's file) calls this first.
void install_table_classes();

// Samples the tables of Database::statistics_tables() and their indexes
// into SQLite's statistics (sqlite_stat1), so that its planner knows how
// many rows each condition leaves, and gives every table's size the floor
// of db/planner_statistics.h: a workspace grows from empty, and statistics
// left from when it was small mislead more than none. Fails with SQLite's
// text, storing nothing.
Status refresh_planner_statistics(Database& db);

}  // namespace tavrin::db::schema

// Opening the shared database at start-up: the data directory, the file,
// the schema and this device's sync row, behind one DatabaseHandle.
#pragma once

#include <filesystem>
#include <memory>

#include "common/status.h"
#include "db/handle.h"

namespace tavrin::db::schema {

// Creates the data directory, opens the file, installs or upgrades the
// schema and registers this device's sync row. On failure nothing is kept
// open and the database error's text is returned.
Result<std::shared_ptr<DatabaseHandle>> open_database(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& db_file);

}  // namespace tavrin::db::schema

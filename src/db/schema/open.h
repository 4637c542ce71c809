// Opening the shared database at start-up: the data directory, the file,
// the schema and this device's sync row, behind one DatabaseHandle; and the
// start-up sweep of what interrupted work left in the folders the server
// writes.
#pragma once

#include <cstddef>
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

// Removes, inside `data_dir` only and only under the names the server
// itself writes:
//   - the temporary files of attachment files in the `assets` tree (of
//     atomic replacement, ".<name>.tmpXXXXXX", and the bootstrap import's
//     copies), once platform::kStaleTemporaryFileAge old;
//   - in sync-bootstrap/, temporary archives, archives that are not whole,
//     and archives past their lifetime (remove_stale_bootstrap_archives);
//   - every staging folder under sync-bootstrap-staging/.
// Never follows a link: an `assets` or sync folder that is a link, and any
// link inside them, are left alone. Best effort: what cannot be removed
// stays. Call before the server serves. The number of files and folders
// removed. (config.json's own temporary files go when the configuration is
// loaded, see config::load_local_config.)
size_t remove_interrupted_work(const std::filesystem::path& data_dir);

}  // namespace tavrin::db::schema

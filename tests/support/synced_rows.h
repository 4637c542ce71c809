// Reads of a workspace file for tests that compare servers after sync:
// the rows of its synced tables, read through a read-only connection of
// their own (what the server has committed).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_server.h"

namespace tavrin::testing {

// Every synced table of the file, each as its sorted rows, and each table
// of `also` (local tables the caller wants beside them).
DatabaseRows synced_table_rows(const std::filesystem::path& db_file, const std::vector<std::string>& also = {});

}  // namespace tavrin::testing

// The folder where a bootstrap from a peer downloads its archive, one
// folder per snapshot, and the sweep of what interrupted bootstraps left
// there (at start-up and whenever a bootstrap starts or resumes).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tavrin::db::sync {

// <data>/sync-bootstrap-staging/<snapshot id>/bootstrap.zip.
inline constexpr std::string_view kBootstrapStagingFolder = "sync-bootstrap-staging";

// Removes the staging folders under <data_dir>/sync-bootstrap-staging, all
// but the one named `keep` when given. Only folders (a file or link there is
// not one a bootstrap made), and nothing when the staging folder itself is
// a link. Best effort; the number of folders removed.
size_t remove_bootstrap_staging(const std::filesystem::path& data_dir, std::optional<std::string_view> keep);

}  // namespace tavrin::db::sync

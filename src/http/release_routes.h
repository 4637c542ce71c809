// Desktop updates and downloads from the `releases` folder of the data
// directory (written by whoever publishes a release, never by the server),
// and prepared sync bootstrap archives from `sync-bootstrap`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "http/response.h"

namespace tavrin::http {

// releases/latest.json parsed as one JSON text of any type; "No desktop
// release has been published" when it cannot be read, else the parser's text.
Result<json> find_latest_release(const std::filesystem::path& data_dir);

// Three numbers from a version text: leading "v"s removed, split at ".",
// "-" and "+", the first three pieces read as unsigned decimal numbers (a
// piece that does not read, or a missing one, is 0).
std::array<uint64_t, 3> parse_version_triple(std::string_view version);

// GET /api/desktop/latest: 200 with latest.json, 404 with the error text.
HttpResponse serve_latest_release(const std::filesystem::path& data_dir);

// GET /api/desktop/update/<...>/<current version>: 200 with the update
// manifest when the release is newer than the text after the last "/";
// 204 otherwise; 500 when a newer release has no signature. The manifest's
// `url` begins with `download_base_url`.
HttpResponse serve_update_manifest(const std::filesystem::path& data_dir, std::string_view version_rest_of_path,
                                   std::string_view download_base_url);
// As above with the base address from TAVRIN_UPDATE_BASE_URL, or
// kDefaultUpdateBaseUrl when that is unset or empty.
HttpResponse serve_update_manifest(const std::filesystem::path& data_dir, std::string_view version_rest_of_path);
inline constexpr std::string_view kDefaultUpdateBaseUrl = "http://127.0.0.1:1428";

// GET /downloads/tavrin-latest.msi (zipped false) or .msi.zip (true), as an
// attachment; 404 "File not found" when the file is missing.
HttpResponse serve_installer_download(const std::filesystem::path& data_dir, bool zipped);

// GET /api/sync/bootstrap/<snapshot id>. Requires: the caller has already
// checked the bearer token (401) and the sync feature gate (403). 400 with
// "Invalid bootstrap snapshot id" for an id that is not a UUID; 404 "File
// not found" when no such archive was prepared.
HttpResponse serve_bootstrap_archive(const std::filesystem::path& data_dir, std::string_view snapshot_id_rest_of_path);

// The download header block: status line, content type, length, an
// optional attachment file name, and the fixed tail.
std::string build_attachment_head(std::string_view content_type, uint64_t length,
                                  std::optional<std::string_view> file_name);

}  // namespace tavrin::http

// Release manifest, update check, installer and bootstrap downloads.
#include "http/release_routes.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "db/sync/bootstrap_archive.h"
#include "http/static_files.h"
#include "platform/files.h"

namespace tavrin::http {

namespace {

// Answers the desktop release and download requests from files under the data directory. The
// release routes all start at find_latest_release, which reads and parses latest.json afresh on
// each call, so nothing is cached between requests. The update route then compares versions and
// builds a manifest, while the installer and bootstrap routes pass a path to attachment, which
// resolves it, reads it whole and writes a header block of its own. Failures become replies here
// rather than being passed on to the caller.
constexpr size_t kMaxReleaseDepth = 128;

std::filesystem::path releases_dir(const std::filesystem::path& data_dir) {
  return data_dir / "releases";
}

HttpResponse no_update() {
  return text_response(204, "text/plain; charset=utf-8", "");
}

// An empty piece, a non-digit anywhere and an overflow all give 0, so the caller cannot tell them
// from a real 0: "12" gives 12, "12a" gives 0.
uint64_t parse_piece(std::string_view piece) {
  if (piece.empty()) return 0;
  uint64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// The pointer leads into `release` itself, so it holds only while that value lives unchanged. A
// missing member, another type and an empty string all give null.
const std::string* non_empty_string(const json& release, const char* member) {
  if (!release.is_object()) return nullptr;
  auto it = release.find(member);
  if (it == release.end() || !it->is_string()) return nullptr;
  const std::string& s = it->get_ref<const std::string&>();
  return s.empty() ? nullptr : &s;
}

json member_or_null(const json& release, const char* member) {
  if (!release.is_object()) return nullptr;
  auto it = release.find(member);
  return it == release.end() ? json(nullptr) : *it;
}

// The whole file as the body of a download; 404 unless `path` resolves to a
// regular file (inside `root` when given). A file that vanished or cannot be
// read between the check and the read closes the connection.
HttpResponse attachment(const std::filesystem::path& path, const std::optional<std::filesystem::path>& root,
                        std::string_view content_type, std::optional<std::string_view> file_name) {
  auto real = platform::resolve_regular_file(path, root);
  if (!real.ok()) return error_response(404, "File not found");
  auto body = platform::read_whole_file(*real, platform::ReadOptions{.no_follow = true, .regular_only = true});
  if (!body.ok()) return close_without_reply();
  HttpResponse r{200, std::string(content_type), std::move(*body), std::nullopt};
  // Built after the body has moved into the reply, so the announced length is that of the bytes
  // actually read. ReplyWriter sends this head in place of the one it would build.
  r.head = build_attachment_head(content_type, r.body.size(), file_name);
  return r;
}

}  // namespace

Result<json> find_latest_release(const std::filesystem::path& data_dir) {
  auto text =
      platform::read_whole_file(releases_dir(data_dir) / "latest.json", platform::ReadOptions{.regular_only = true});
  if (!text.ok()) return Status::not_found("No desktop release has been published");
  auto release = jsonr::parse_json_text(*text, kMaxReleaseDepth);
  if (!release.ok()) return Status::invalid_argument(release.status().message());
  return release;
}

std::array<uint64_t, 3> parse_version_triple(std::string_view version) {
  while (version.starts_with('v')) version.remove_prefix(1);
  std::array<uint64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    // Without a separator `cut` is npos and substr takes all that is left. "v1.4.0-beta.2" gives
    // {1, 4, 0}, "1.x.5" gives {1, 0, 5} and "2" gives {2, 0, 0}.
    size_t cut = version.find_first_of(".-+");
    out[i] = parse_piece(version.substr(0, cut));
    if (cut == std::string_view::npos) break;
    version.remove_prefix(cut + 1);
  }
  return out;
}

HttpResponse serve_latest_release(const std::filesystem::path& data_dir) {
  auto release = find_latest_release(data_dir);
  if (!release.ok()) return error_response(404, release.status().message());
  return json_response(200, *release);
}

HttpResponse serve_update_manifest(const std::filesystem::path& data_dir, std::string_view version_rest_of_path,
                                   std::string_view download_base_url) {
  auto release = find_latest_release(data_dir);
  // An unreadable or unparsable latest.json reads as "no update" here, whereas
  // serve_latest_release reports the same failure as a 404.
  if (!release.ok()) return no_update();
  size_t slash = version_rest_of_path.rfind('/');
  std::string_view current =
      slash == std::string_view::npos ? version_rest_of_path : version_rest_of_path.substr(slash + 1);
  const std::string* version = non_empty_string(*release, "version");
  if (version == nullptr) return no_update();
  // Arrays compare from the first number on, so 1.10.0 is newer than 1.9.3, which a comparison of
  // texts would get wrong. Only three numbers count: 2.0.0-beta equals 2.0.0 and is not offered
  // over it.
  if (parse_version_triple(*version) <= parse_version_triple(current)) return no_update();
  const std::string* signature = non_empty_string(*release, "signature");
  if (signature == nullptr) return error_response(500, "Desktop update signature is missing");

  json manifest = json::object();
  // An absent member becomes null, so the manifest has the same five keys whatever the release
  // leaves out.
  manifest["notes"] = member_or_null(*release, "notes");
  manifest["pub_date"] = member_or_null(*release, "pubDate");
  manifest["signature"] = *signature;
  manifest["url"] = std::string(download_base_url) + "/downloads/tavrin-latest.msi.zip";
  manifest["version"] = *version;
  return json_response(200, manifest);
}

HttpResponse serve_update_manifest(const std::filesystem::path& data_dir, std::string_view version_rest_of_path) {
  const char* env = std::getenv("TAVRIN_UPDATE_BASE_URL");
  std::string_view base = env != nullptr && *env != '\0' ? std::string_view(env) : kDefaultUpdateBaseUrl;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The base has lost its trailing slashes by now, because the other overload joins it to a path
  // that begins with one.
  return serve_update_manifest(data_dir, version_rest_of_path, base);
}

HttpResponse serve_installer_download(const std::filesystem::path& data_dir, bool zipped) {
  if (zipped) {
    return attachment(releases_dir(data_dir) / "tavrin-latest.msi.zip", std::nullopt, "application/zip",
                      "tavrin-latest.msi.zip");
  }
  return attachment(releases_dir(data_dir) / "tavrin-latest.msi", std::nullopt, "application/x-msi",
                    "tavrin-latest.msi");
}

HttpResponse serve_bootstrap_archive(const std::filesystem::path& data_dir, std::string_view snapshot_id_rest_of_path) {
  // The id comes from the request, so it must pass this check before the resulting path is used to
  // look for a file.
  auto path = db::sync::sync_bootstrap_archive_path(data_dir, snapshot_id_rest_of_path);
  if (!path.ok()) return error_response(400, path.status().message());
  // An archive that is a link leading out of its folder counts as missing.
  return attachment(*path, data_dir / "sync-bootstrap", "application/zip", std::nullopt);
}

std::string build_attachment_head(std::string_view content_type, uint64_t length,
                                  std::optional<std::string_view> file_name) {
  std::string h = "HTTP/1.1 200 OK\r\ncontent-type: ";
  h += content_type;
  h += "\r\ncontent-length: ";
  h += std::to_string(length);
  h += "\r\n";
  if (file_name) {
    h += "content-disposition: attachment; filename=\"";
    h += *file_name;
    h += "\"\r\n";
  }
  h += "access-control-allow-origin: *\r\nx-content-type-options: nosniff\r\nconnection: close\r\n\r\n";
  return h;
}

}  // namespace tavrin::http

// Static web files, read whole per request (no cache, no ranges).
#include "http/static_files.h"

#include <string>

#include "platform/files.h"

namespace tavrin::http {

std::string_view content_type_for(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot + 1);
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "json") return "application/json; charset=utf-8";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate) {
  return platform::resolve_within(root, candidate);
}

HttpResponse serve_static(const std::optional<std::filesystem::path>& web_dir, std::string_view raw_path) {
  if (!web_dir) return error_response(404, "No web directory configured");

  std::string_view rel = raw_path.substr(0, raw_path.find('?'));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty()) rel = "index.html";

  std::filesystem::path target = *web_dir;
  std::string name;
  // No file name holds a NUL byte; the system calls would read the name
  // only up to it and find some other file.
  bool names_nothing = false;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A parent step, a backslash or a colon could name something outside
    // the web directory on some file system: refuse outright.
    if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos) {
      return close_without_reply();
    }
    if (seg.find('\0') != std::string_view::npos) names_nothing = true;
    target /= std::string(seg);
    name = seg;
  }

  Result<std::filesystem::path> real = Status::not_found("No file name");
  if (!name.empty() && !names_nothing) real = platform::resolve_regular_file(target, *web_dir);
  if (!real.ok()) {
    // Anything that is not a regular file inside the web directory gets the
    // page itself, which must also lie inside.
    name = "index.html";
    real = platform::resolve_regular_file(*web_dir / "index.html", *web_dir);
    if (!real.ok()) return close_without_reply();
  }
  auto body = platform::read_whole_file(*real, platform::ReadOptions{.no_follow = true, .regular_only = true});
  if (!body.ok()) return close_without_reply();
  return HttpResponse{200, std::string(content_type_for(name)), std::move(*body), std::nullopt};
}

}  // namespace tavrin::http

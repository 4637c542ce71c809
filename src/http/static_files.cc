// Static web files, sent from the file per request (no cache, no ranges).
// Every request gets an answer: what cannot be served is 404, never a
// silent close, so a browser shows why instead of a network error.
#include "http/static_files.h"

#include <atomic>
#include <string>

#include <sys/stat.h>

#include "platform/files.h"

namespace tavrin::http {

namespace {

// Files held open by replies being sent; past this many, a file is read
// whole and closed at once, so slow readers of large files cannot take the
// descriptors the database and outbound calls need.
constexpr int kMaxFilesBeingSent = 512;
std::atomic<int> g_files_being_sent{0};

HttpResponse not_found() {
  return error_response(404, "File not found");
}

HttpResponse file_response(platform::RegularFile found, std::string_view content_type) {
  HttpResponse r{200, std::string(content_type), std::string(), std::nullopt};
  if (g_files_being_sent.fetch_add(1) >= kMaxFilesBeingSent) {
    g_files_being_sent.fetch_sub(1);
    auto bytes = found.file.read_at(0, found.size);
    if (!bytes.ok()) return not_found();
    r.body = std::move(*bytes);
    return r;
  }
  r.file = std::shared_ptr<const FileBody>(new FileBody{std::move(found.file), found.size}, [](const FileBody* body) {
    delete body;
    g_files_being_sent.fetch_sub(1);
  });
  return r;
}

}  // namespace

WebDir::WebDir(std::filesystem::path dir, std::chrono::milliseconds look_every)
    : dir_(std::move(dir)), look_every_(look_every) {
  (void)current();
}

std::shared_ptr<const platform::Directory> WebDir::current() const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  if (now < next_look_) return open_;
  next_look_ = now + look_every_;
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    open_.reset();
    return nullptr;
  }
  if (open_ && open_->device() == static_cast<uint64_t>(st.st_dev) && open_->inode() == static_cast<uint64_t>(st.st_ino)) {
    return open_;
  }
  Result<platform::Directory> dir = platform::Directory::open(dir_);
  if (!dir.ok()) {
    open_.reset();
    return nullptr;
  }
  open_ = std::make_shared<const platform::Directory>(std::move(*dir));
  return open_;
}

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

HttpResponse serve_static(const WebDir* web_dir, std::string_view raw_path) {
  if (web_dir == nullptr) return error_response(404, "No web directory configured");

  std::string_view rel = raw_path.substr(0, raw_path.find('?'));
  while (rel.starts_with('/')) rel.remove_prefix(1);
  if (rel.empty()) rel = "index.html";

  std::filesystem::path target;  // inside the web directory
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
    // the web directory on some file system: refuse outright, whatever the
    // path would come to inside.
    if (seg == ".." || seg.find('\\') != std::string_view::npos || seg.find(':') != std::string_view::npos) {
      return not_found();
    }
    if (seg.find('\0') != std::string_view::npos) names_nothing = true;
    target /= std::string(seg);
    name = seg;
  }

  const std::shared_ptr<const platform::Directory> dir = web_dir->current();
  if (!dir) return not_found();
  Result<platform::RegularFile> found = Status::not_found("No file name");
  if (!name.empty() && !names_nothing) found = platform::open_regular_file_within(*dir, target);
  if (!found.ok() && found.status().code() == StatusCode::kNotFound) {
    // Anything that is not a regular file inside the web directory gets the
    // page itself, which must also lie inside.
    name = "index.html";
    found = platform::open_regular_file_within(*dir, "index.html");
  }
  // Neither can be read; a file there that cannot be opened is not
  // replaced by the page either, since the client asked for that file.
  if (!found.ok()) return not_found();
  return file_response(std::move(*found), content_type_for(name));
}

}  // namespace tavrin::http

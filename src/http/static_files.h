// The browser client: GET paths that no other route takes are mapped to a
// file inside the web directory, with index.html as the fallback for every
// path that names no file there (the page handles its own routes).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "http/response.h"
#include "platform/files.h"

namespace tavrin::http {

// The web directory, held open and looked up again only when its path
// comes to name another directory (a link moved to a new build, say).
// Thread safe.
class WebDir {
 public:
  // How long the path is taken to name the directory found last: a new
  // build behind it is served within this time of its arrival, and a
  // request between two looks costs no look of its own.
  static constexpr std::chrono::milliseconds kLookEvery{100};

  // Opens the directory now when it is there, so that the descriptor it
  // holds is taken at start-up.
  explicit WebDir(std::filesystem::path dir, std::chrono::milliseconds look_every = kLookEvery);
  WebDir(const WebDir&) = delete;
  WebDir& operator=(const WebDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  // The directory the path names now; null when it names none.
  std::shared_ptr<const platform::Directory> current() const;

 private:
  const std::filesystem::path dir_;
  const std::chrono::milliseconds look_every_;
  mutable std::mutex mu_;
  // Guarded by mu_: what the path named at the last look (null: nothing
  // there), and when the next look is due.
  mutable std::shared_ptr<const platform::Directory> open_;
  mutable std::chrono::steady_clock::time_point next_look_{};
};

// Path segments are joined to the web directory one component each, never
// decoded; "..", or a segment holding "\" or ":", refuses the request. A
// name whose real path (symlinks followed) lies outside the web directory,
// or that is not a regular file, counts as missing. The file is sent from
// itself as the reply goes out (HttpResponse::file), its path resolved
// once; while many files are being sent at once, a file is read whole
// instead, so their descriptors stay bounded. 404 "No web directory
// configured" without a web directory (null); 404 "File not found" for a
// refused path, a web directory that is not there, and a file (or the
// fallback page) that cannot be read.
HttpResponse serve_static(const WebDir* web_dir, std::string_view raw_path);

// The content type of a served file, by the text after the last "." of its
// name, compared case-sensitively.
std::string_view content_type_for(std::string_view file_name);

}  // namespace tavrin::http

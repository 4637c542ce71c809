// The browser client: GET paths that no other route takes are mapped to a
// file inside the web directory, with index.html as the fallback for every
// path that names no file there (the page handles its own routes).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "http/response.h"

namespace tavrin::http {

// Path segments are joined to `web_dir` one component each, never decoded;
// "..", or a segment holding "\" or ":", refuses the request. A name whose
// real path (symlinks followed) lies outside the web directory counts as
// missing. 404 "No web directory configured" without a web directory.
HttpResponse serve_static(const std::optional<std::filesystem::path>& web_dir, std::string_view raw_path);

// The content type of a served file, by the text after the last "." of its
// name, compared case-sensitively.
std::string_view content_type_for(std::string_view file_name);

// `candidate` with symlinks resolved when that real path lies inside the
// real path of `root` (or is it); none when it does not, or does not exist.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate);

}  // namespace tavrin::http

// Whole-file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::platform {

// The file's bytes, or none when it cannot be opened or read. With
// `no_follow` a symbolic link at the final component is refused, so a path
// checked beforehand cannot be swapped for a link.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, bool no_follow = false);

}  // namespace tavrin::platform

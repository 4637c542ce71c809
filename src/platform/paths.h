// Per-user folders.
#pragma once

#include <filesystem>
#include <optional>

namespace tavrin::platform {

// The per-user roaming application-data folder: $XDG_DATA_HOME, else
// $HOME/.local/share; none when neither can be determined.
std::optional<std::filesystem::path> roaming_data_folder();

}  // namespace tavrin::platform

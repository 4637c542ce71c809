// Per-user folder lookup.
#include "platform/paths.h"

#include <cstdlib>

namespace tavrin::platform {

std::optional<std::filesystem::path> roaming_data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Counts only when it starts with a slash: a relative or empty value falls through to HOME, just
  // as an unset one does.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

}  // namespace tavrin::platform

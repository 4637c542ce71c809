// Identifiers: random version-4 UUIDs, 36 lower-case hyphenated characters.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

std::string new_uuid_v4();
bool is_uuid(std::string_view text);

}  // namespace tavrin

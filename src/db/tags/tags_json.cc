// Writing plain tags as JSON values.
#include "db/tags/tags_json.h"

#include <nlohmann/json.hpp>

namespace tavrin::tags {

void to_json(json& j, const Tag& t) { j = json{{"id", t.id}, {"name", t.name}, {"color", t.color}}; }

}  // namespace tavrin::tags

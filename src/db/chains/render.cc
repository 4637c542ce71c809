// Parameter placeholders in template documents.
#include "db/chains/render.h"

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace tavrin::chains {

namespace {

constexpr std::string_view kOpen = "{{params.";
constexpr std::string_view kClose = "}}";

std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return jsontext::compact(v);
}

// Replaces left to right without overlap; inserted text is not searched.
void replace_all(std::string& text, const std::string& needle, const std::string& with) {
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    // Stepping past the inserted text keeps a value that contains its own placeholder from being
    // expanded again, which would never end.
    pos += with.size();
  }
}

json render_string(const std::string& s, const json& params) {
  // Without this guard an array would supply values too, since items() names its elements "0", "1"
  // and so on.
  if (!params.is_object()) return s;
  // "{{params.size}}" has 15 characters: less 9 and 2 for the delimiters, the key is the 4 at
  // offset 9. "{{params.a}} {{params.b}}" also passes, but looks up "a}} {{params.b" and, when
  // that is absent, falls through to the replacement below.
  if (s.size() >= kOpen.size() + kClose.size() && s.starts_with(kOpen) && s.ends_with(kClose)) {
    auto it = params.find(s.substr(kOpen.size(), s.size() - kOpen.size() - kClose.size()));
    if (it != params.end()) return *it;
  }
  std::string out = s;
  if (out.find(kOpen) == std::string::npos) return out;
  // The object's members come in ascending byte order of their names.
  for (const auto& [key, v] : params.items()) {
    std::string needle(kOpen);
    needle += key;
    needle += kClose;
    // Searches the text as filled so far: with a = "{{params.b}}" and b = 2, "x {{params.a}}" ends
    // as "x 2". The search also spares serializing values the text does not use.
    if (out.find(needle) != std::string::npos) replace_all(out, needle, value_text(v));
  }
  return out;
}

}  // namespace

json render_template_params(const json& value, const json& params) {
  if (value.is_string()) return render_string(value.get_ref<const std::string&>(), params);
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(render_template_params(item, params));
    return out;
  }
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, v] : value.items()) out[key] = render_template_params(v, params);
    return out;
  }
  return value;
}

}  // namespace tavrin::chains

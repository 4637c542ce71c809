// Template version documents and parameter filling for the hook queue.
#include "db/chains/template_seam.h"

#include <nlohmann/json.hpp>

#include "db/database.h"

namespace tavrin::chains {

constexpr std::string_view kVersionConfig = "SELECT config_json FROM chain_template_versions WHERE id = ?1";

Result<json> load_template_version_config(db::Database& db, std::string_view version_id) {
  db::Stmt stmt = db.statement(kVersionConfig);
  stmt.bind(1, version_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  std::string text;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, text));
  // With exceptions turned off, malformed text yields a discarded value instead of a throw. It is
  // turned into null below, so a caller cannot tell it from a stored JSON null.
  json config = json::parse(text, nullptr, false);
  if (config.is_discarded()) return json(nullptr);
  return config;
}

namespace {

constexpr std::string_view kOpen = "{{params.";
constexpr std::string_view kClose = "}}";

std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Indent -1 gives one line without spaces, and non-ASCII characters stay unescaped. The replace
  // handler puts U+FFFD in place of invalid UTF-8, where the default handler would throw.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The needle must not be empty, or find would match at every position and the loop would not end;
// the one built below has at least the 11 delimiter characters.
void replace_all(std::string& text, const std::string& needle, const std::string& with) {
  size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), with);
    pos += with.size();
  }
}

json render_string(const std::string& s, const json& params) {
  if (!params.is_object()) return s;
  if (s.size() >= kOpen.size() + kClose.size() && s.starts_with(kOpen) && s.ends_with(kClose)) {
    auto it = params.find(s.substr(kOpen.size(), s.size() - kOpen.size() - kClose.size()));
    // A whole-string match returns the value as it is, without rendering it again: placeholders
    // inside that value stay.
    if (it != params.end()) return *it;
  }
  std::string out = s;
  if (out.find(kOpen) == std::string::npos) return out;
  for (const auto& [key, v] : params.items()) {
    replace_all(out, std::string(kOpen) + key + std::string(kClose), value_text(v));
  }
  return out;
}

}  // namespace

// Recurses through arrays and objects, so params reach strings at any depth; the input is left
// untouched.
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

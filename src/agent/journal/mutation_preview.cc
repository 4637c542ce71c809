// The preview frame: builder lookup, guard and fingerprint.
#include "agent/journal/mutation_preview.h"

#include <nlohmann/json.hpp>

namespace tavrin::agent {

Result<json> preview_tool_mutation(db::Database&, std::string_view tool_name, std::string_view) {
  return Status::invalid_argument("No mutation diff adapter for tool: " + std::string(tool_name));
}

Result<std::string> compute_mutation_fingerprint(db::Database& db, std::string_view tool_name,
                                                 std::string_view arguments_json) {
  TAVRIN_ASSIGN_OR_RETURN(json preview, preview_tool_mutation(db, tool_name, arguments_json));
  auto it = preview.find("fingerprint");
  if (it == preview.end() || !it->is_string()) return Status::internal("Mutation preview did not produce a fingerprint");
  return it->get<std::string>();
}

}  // namespace tavrin::agent

// The error text of a failed action or automation tool call, so the model
// can correct its call and try again.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::agent {

// One compact JSON object (keys sorted): ok false, the tool's name, the
// error text whole, retryable true, and the fixed repair instructions and
// automation workflow. Cannot fail.
std::string build_tool_argument_repair_error(std::string_view tool, std::string_view error);

}  // namespace tavrin::agent

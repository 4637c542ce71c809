// Reading and checking the proposed edit actions.
#include "agent/journal/proposed_edits.h"

namespace tavrin::agent {

Result<std::string> parse_propose_edits_args(db::Database&, std::string_view) {
  return Status::invalid_argument("Failed to parse propose_edits arguments: not available");
}

}  // namespace tavrin::agent

// Connection diagnosis: how one block could be tied into the rest of the
// workspace. Two read-only agent runs (a context phase that summarises the
// block's surroundings, then a discovery phase that searches outward and
// answers with JSON), then the answer's recommendations checked against
// the database. Nothing in the workspace is changed.
//
// A diagnosis opens its own connection and provider and releases both when
// it returns; several may run at once. It has no cancellation.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/diagnosis/recommendations.h"
#include "agent/loop/agent_loop.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::commands {
class CommandRegistry;
}
namespace tavrin::config {
class SettingsStore;
}

namespace tavrin::agent {

struct AiTaskState;

struct ConnectionDiagnosis {
  std::string block_id;
  std::string content_fingerprint;
  std::string summary;
  std::vector<DiagnosisRecommendation> recommendations;  // at most 8
};
json serialize_connection_diagnosis(const ConnectionDiagnosis& d);

// SipHash-1-3 under the zero key of the content's bytes followed by 0xFF,
// as 16 lower-case hexadecimal digits.
std::string content_fingerprint(std::string_view content);

// Runs the agent loop once and gives everything the model streamed as
// reply text over all its turns; the loop's own error, else the message of
// the first `error` event (after which nothing more is read), is the failure.
Result<std::string> run_diagnosis_phase(AgentRunContext& context);

// The whole diagnosis of `block_id`, with `draft_content` standing for the
// block's content when given. Blocking (model calls); takes no lock of the
// server's.
Result<ConnectionDiagnosis> run_connection_diagnosis(const std::filesystem::path& db_path,
                                                     config::SettingsStore& settings, const std::string& block_id,
                                                     const std::optional<std::string>& draft_content);

// diagnose_block_connections, start_connection_diagnosis and
// poll_connection_diagnosis; none takes the shared connection lock.
void register_diagnosis_commands(commands::CommandRegistry& r, std::shared_ptr<AiTaskState> state);

}  // namespace tavrin::agent

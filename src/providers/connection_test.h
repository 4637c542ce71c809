// The connection test of an API profile: within one time limit (30 s) it
// checks that the endpoint answers, lists its models, checks that the
// profile's model is among them and, for Gemini, that the model really
// calls functions. It issues its own requests; no ChatProvider is built.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "config/api_profile.h"
#include "providers/settings.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::providers {

struct ConnectionTestResult {
  std::vector<std::string> available_models;  // as listed; empty when not listed
  std::string message;
  uint64_t latency_ms = 0;
  bool reachable = false;
  bool model_available = false;
  std::optional<bool> tool_support;  // null when not checked
};
// {availableModels, latencyMs, message, modelAvailable, reachable, toolSupport}.
void to_json(json& out, const ConnectionTestResult& result);

inline constexpr std::chrono::milliseconds kConnectionTestLimit{30'000};
// The name of the function offered to a Gemini model as the probe.
inline constexpr std::string_view kProbeFunctionName = "tavrin_connection_probe";

// Applies local-only mode's defaults and loopback check (its text is the
// error, before any request), then tests the endpoint, every request
// bounded by one `limit` counted from the start ("Connection timed out
// after 30 seconds" when it runs out). Errors of an endpoint that cannot
// be used at all are the error; anything else is the result.
Result<ConnectionTestResult> run_connection_test(const config::ApiProfile& profile, bool local_only,
                                                 const ProviderSettings& settings,
                                                 std::chrono::milliseconds limit = kConnectionTestLimit);

// The profile to test for what a client sent: the stored profile of the
// same id supplies a placeholder key only while both name the same base
// URL (a changed URL is tested with the key given, or none), and a blank
// provider type.
config::ApiProfile merge_profile_for_test(config::ApiProfile submitted, const std::optional<config::ApiProfile>& stored);

// test_api_profile; runs without the connection lock.
void register_connection_test_commands(commands::CommandRegistry& r);

}  // namespace tavrin::providers

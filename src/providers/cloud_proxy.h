// The cloud-proxy commands: steering a proxy core that runs beside the
// server through its HTTP controller (version, routing mode, selectable
// groups, delay tests), and probing the AI endpoints through the outbound
// proxy. Every command reads the environment afresh and keeps nothing.
//
// Environment: TAVRIN_MIHOMO_CONTROLLER_URL (the controller; plain http on
// localhost, 127.0.0.1 or the proxy core's Docker host only),
// TAVRIN_MIHOMO_CONTROLLER_SECRET (its bearer secret, optional),
// TAVRIN_OUTBOUND_PROXY (the proxy the probes go through).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::providers {

struct CloudProxySettings {
  std::string connectivity_check_url = "https://www.gstatic.com/generate_204";
  std::string gemini_probe_url = "https://generativelanguage.googleapis.com/";
  std::string openai_probe_url = "https://api.openai.com/v1/models";
  std::string deepseek_probe_url = "https://api.deepseek.com/";
  // The proxy core's host name on a Docker network.
  std::string controller_docker_host = "mihomo";
  std::chrono::milliseconds controller_timeout{15'000};
  std::chrono::milliseconds diagnostic_timeout{20'000};
  // The environment; a value that is not valid UTF-8 counts as unset.
  std::function<std::optional<std::string>(const char*)> getenv = read_env;

  static std::optional<std::string> read_env(const char* name);
};

// Runs one of get_cloud_proxy_overview, set_cloud_proxy_mode,
// set_cloud_proxy_group, test_cloud_proxy_candidate, diagnose_cloud_proxy;
// any other name: "Unsupported cloud proxy command: <name>".
Result<json> handle_cloud_proxy_command(std::string_view command, const json& args,
                                        const CloudProxySettings& settings = {});

// The controller's base URL ("http://host[:port]/", user-info kept) from
// the environment, or the refusal.
Result<std::string> resolve_controller_url(const CloudProxySettings& settings);

// The selectable groups (type "Selector") of a controller's proxies
// object, sorted by name byte for byte, each with its options.
json build_proxy_groups(const json& proxies);

// The five commands, all without the connection lock.
void register_cloud_proxy_commands(commands::CommandRegistry& r);

}  // namespace tavrin::providers

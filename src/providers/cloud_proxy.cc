// Cloud-proxy controller client and its five commands.
#include "providers/cloud_proxy.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "platform/http_client.h"
#include "platform/url.h"
#include "providers/limits.h"

namespace tavrin::providers {

namespace {

using Clock = std::chrono::steady_clock;
using platform::HttpMethod;
// Controls a proxy core through its HTTP controller and probes model endpoints through the
// outbound proxy. handle_cloud_proxy_command picks the operation by name. Those that need the
// controller call open_controller, which takes its address from resolve_controller_url, and then
// let Controller build each request. Changes of a group and delay tests first fetch the proxy map
// and check the given names against it. diagnose leaves the controller alone and sends its probes
// straight to the configured targets. The overview and the diagnosis run their requests in
// parallel through run_together.
constexpr std::string_view kCommands[] = {"get_cloud_proxy_overview", "set_cloud_proxy_mode", "set_cloud_proxy_group",
                                          "test_cloud_proxy_candidate", "diagnose_cloud_proxy"};

// Whole milliseconds, cut and not rounded: 1.9 ms gives 1. The steady clock keeps a change of the
// system time from bending the result.
uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// A missing key, a value that is no string and a blank string all give the same error. The trimmed
// value is what callers get, so " rule " arrives as "rule".
Result<std::string> string_arg(const json& args, const char* key) {
  if (const json* v = args::find(args, key); v != nullptr && v->is_string()) {
    std::string value = trim_unicode(v->get_ref<const std::string&>());
    if (!value.empty()) return value;
  }
  return Status::invalid_argument(std::string("Missing argument: ") + key);
}

// The controller: its base URL, options and secret.
struct Controller {
  std::string base;  // ends with "/"
  platform::HttpOptions http;
  // Not owned: the settings must outlive the Controller, since request() reads the secret through
  // this pointer.
  const CloudProxySettings* settings;

  // Drops the base's final slash and puts one before each segment, so no "//" arises. Segments are
  // encoded one by one: {"proxies", "A/B"} ends in /proxies/A%2FB, and a slash inside a proxy name
  // cannot turn into another path level.
  std::string endpoint(std::initializer_list<std::string_view> segments) const {
    std::string url = base;
    if (url.ends_with('/')) url.pop_back();
    for (std::string_view s : segments) url += "/" + platform::encode_path_segment(s);
    return url;
  }

  platform::HttpRequest request(HttpMethod method, std::string url, const json* body = nullptr) const {
    platform::HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    r.options = http;
    // Read anew for each request. An unset or blank secret sends no Authorization header at all,
    // not an empty bearer value.
    std::optional<std::string> secret = settings->getenv("TAVRIN_MIHOMO_CONTROLLER_SECRET");
    if (secret) {
      std::string trimmed = trim_unicode(*secret);
      if (!trimmed.empty()) r.headers.emplace_back("Authorization", "Bearer " + trimmed);
    }
    // A null body means neither a body nor a Content-Type header.
    if (body != nullptr) {
      r.headers.emplace_back("Content-Type", "application/json");
      r.body = body->dump();
    }
    return r;
  }
};

// Fails before any request is made when the configured address is missing or refused. The result
// points to `settings`, which must stay alive as long as it is used.
Result<Controller> open_controller(const CloudProxySettings& settings) {
  TAVRIN_ASSIGN_OR_RETURN(std::string base, resolve_controller_url(settings));
  Controller c{.base = std::move(base), .http = {}, .settings = &settings};
  c.http.proxy = platform::HttpProxy::none();
  c.http.timeout = settings.controller_timeout;
  // Connecting is part of the whole exchange, so its limit is lowered to the controller timeout
  // where that is shorter; a shorter connect limit stays as it is.
  c.http.connect_timeout = std::min(c.http.connect_timeout, settings.controller_timeout);
  return c;
}

// Every failure here is reported as unavailable, whether the exchange failed, the status lies
// outside 200 to 299 or the body is not JSON. The shape of the JSON is left to the caller to
// check.
Result<json> fetch_controller_json(platform::HttpRequest request) {
  auto r = platform::http_fetch(std::move(request));
  if (!r.ok()) return Status::unavailable("Cloud proxy controller is unavailable: " + r.status().message());
  if (r->status < 200 || r->status > 299) {
    return Status::unavailable("Cloud proxy controller rejected the request (" + platform::http_status_text(r->status) +
                               ")");
  }
  auto parsed = jsonr::parse_json_text(r->body, kMaxReplyJsonDepth);
  if (!parsed.ok()) {
    // The base URL may carry user-info from the configuration, so the URL is redacted before it
    // enters the error text.
    return Status::unavailable("Invalid cloud proxy controller response: error decoding response body for url (" +
                               platform::redact_url(r->url) + "): " + parsed.status().message());
  }
  return std::move(*parsed);
}

Result<json> fetch_proxy_map(const Controller& c) {
  TAVRIN_ASSIGN_OR_RETURN(json answer, fetch_controller_json(c.request(HttpMethod::kGet, c.endpoint({"proxies"}))));
  auto proxies = answer.is_object() ? answer.find("proxies") : answer.end();
  // The iterator is compared with end() before it is dereferenced; the order of these tests
  // matters. An answer without a "proxies" object is an error, but an empty object passes.
  if (!answer.is_object() || proxies == answer.end() || !proxies->is_object()) {
    return Status::unavailable("Cloud proxy controller returned no proxy data");
  }
  return std::move(*proxies);
}

// Runs `tasks` at once, each on its own thread. With `stop_at_failure`,
// the first failure to arrive cancels the rest and is returned; otherwise
// every result is kept, in task order.
std::vector<Result<json>> run_together(std::vector<std::function<Result<json>(const platform::CancelToken&)>> tasks,
                                       bool stop_at_failure, std::optional<Status>* first_failure) {
  // Guards `first_failure` and the results, which the threads write. The tasks themselves run
  // outside the lock, so they do not wait for each other.
  std::mutex mu;
  platform::CancelToken cancel;
  // One slot per task, sized before any thread starts: the vector never grows while threads write
  // to it, and results[i] belongs to tasks[i] whatever the order of finishing.
  std::vector<Result<json>> results(tasks.size(), Result<json>(Status::internal("not run")));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < tasks.size(); ++i) {
    // `i` is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds only because every thread is joined before this function returns.
    threads.emplace_back([&, i] {
      Result<json> r = Status::internal("not run");
      // An exception that leaves a thread's function ends the whole process, so it is turned into
      // a failed result here.
      try {
        r = tasks[i](cancel);
      } catch (const std::exception& e) {
        r = Status::internal(std::string("Internal error: ") + e.what());
      }
      std::lock_guard<std::mutex> lock(mu);
      // Only the first failure is recorded. Tasks that fail afterwards because of the cancellation
      // find a value already set and cannot hide the original cause.
      if (!r.ok() && stop_at_failure && first_failure != nullptr && !first_failure->has_value()) {
        *first_failure = r.status();
        cancel.cancel();
      }
      results[i] = std::move(r);
    });
  }
  // Joins all threads even after a failure, so the return waits until the cancelled tasks have
  // come back too.
  for (std::thread& t : threads) t.join();
  return results;
}

Result<json> overview(const CloudProxySettings& settings) {
  TAVRIN_ASSIGN_OR_RETURN(Controller c, open_controller(settings));
  std::vector<std::function<Result<json>(const platform::CancelToken&)>> tasks;
  for (const char* path : {"version", "configs", "proxies"}) {
    // `c` is captured by reference and outlives the tasks, as run_together joins its threads
    // before returning. `path` is a copied pointer to a string literal.
    tasks.push_back([&c, path](const platform::CancelToken& cancel) {
      platform::HttpRequest r = c.request(HttpMethod::kGet, c.endpoint({path}));
      // Ties the request to the shared token; without it a failure of one request would not cut
      // the other two short.
      r.cancel = cancel;
      return fetch_controller_json(std::move(r));
    });
  }
  std::optional<Status> failure;
  std::vector<Result<json>> answers = run_together(std::move(tasks), true, &failure);
  // Has to come before the answers are dereferenced: after a failure at least one of them holds no
  // value.
  if (failure) return *failure;
  // The positions follow the order of the path list above: 0 is version, 1 is configs, 2 is
  // proxies.
  const json& version = *answers[0];
  const json& configs = *answers[1];
  const json& proxies_answer = *answers[2];
  auto proxies = proxies_answer.is_object() ? proxies_answer.find("proxies") : proxies_answer.end();
  if (!proxies_answer.is_object() || proxies == proxies_answer.end() || !proxies->is_object()) {
    return Status::unavailable("Cloud proxy controller returned no proxy data");
  }
  // Stands when the configuration names no mode or one that is not a string. A missing version, by
  // contrast, is reported as null.
  std::string mode = "rule";
  if (configs.is_object() && configs.contains("mode") && configs["mode"].is_string()) {
    mode = configs["mode"].get<std::string>();
  }
  json v = nullptr;
  if (version.is_object() && version.contains("version") && version["version"].is_string()) v = version["version"];
  // Lower-casing gives the spelling that set_mode works with, so "Rule" from the controller is
  // shown as "rule".
  return json{{"available", true}, {"groups", build_proxy_groups(*proxies)}, {"mode", to_lower_ascii(mode)},
              {"version", v}};
}

Result<json> set_mode(const json& args, const CloudProxySettings& settings) {
  TAVRIN_ASSIGN_OR_RETURN(std::string mode, string_arg(args, "mode"));
  // Lower-cased before the check, so "Global" is accepted and sent as "global". An unknown mode is
  // refused before the controller's configuration is even read.
  mode = to_lower_ascii(mode);
  if (mode != "rule" && mode != "global" && mode != "direct") {
    return Status::invalid_argument("Proxy mode must be rule, global, or direct");
  }
  TAVRIN_ASSIGN_OR_RETURN(Controller c, open_controller(settings));
  json body{{"mode", mode}};
  // Uses http_fetch directly because the reply's body is not needed: the status alone decides, and
  // an empty body is no error as it would be in fetch_controller_json.
  auto r = platform::http_fetch(c.request(HttpMethod::kPatch, c.endpoint({"configs"}), &body));
  if (!r.ok()) return Status::unavailable("Cannot change cloud proxy mode: " + r.status().message());
  if (r->status < 200 || r->status > 299) {
    return Status::unavailable("Cloud proxy controller rejected the mode change (" +
                               platform::http_status_text(r->status) + ")");
  }
  // This is the mode that was asked for; it is not read back from the controller.
  return json{{"mode", mode}};
}

Result<json> set_group(const json& args, const CloudProxySettings& settings) {
  TAVRIN_ASSIGN_OR_RETURN(std::string group, string_arg(args, "group"));
  TAVRIN_ASSIGN_OR_RETURN(std::string name, string_arg(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(Controller c, open_controller(settings));
  TAVRIN_ASSIGN_OR_RETURN(json proxies, fetch_proxy_map(c));
  auto rec = proxies.find(group);
  // The tests run from left to right: the record must exist and be an object with a "type" before
  // its type is compared. Only groups of type "Selector" may be switched.
  if (rec == proxies.end() || !rec->is_object() || !rec->contains("type") || (*rec)["type"] != "Selector") {
    return Status::invalid_argument("The requested proxy group is not selectable");
  }
  auto all = rec->find("all");
  // The node must be listed in the group's "all" array, compared exactly and with case. A missing
  // or malformed array counts as having no members.
  bool member = all != rec->end() && all->is_array() &&
                std::any_of(all->begin(), all->end(), [&](const json& e) { return e.is_string() && e == name; });
  if (!member) return Status::invalid_argument("The requested node does not belong to this proxy group");
  json body{{"name", name}};
  // The group goes into the path as an encoded segment, the chosen node into the JSON body.
  auto r = platform::http_fetch(c.request(HttpMethod::kPut, c.endpoint({"proxies", group}), &body));
  if (!r.ok()) return Status::unavailable("Cannot switch cloud proxy node: " + r.status().message());
  if (r->status < 200 || r->status > 299) {
    return Status::unavailable("Cloud proxy controller rejected the node switch (" +
                               platform::http_status_text(r->status) + ")");
  }
  return json{{"group", group}, {"selected", name}};
}

Result<json> test_candidate(const json& args, const CloudProxySettings& settings) {
  TAVRIN_ASSIGN_OR_RETURN(std::string name, string_arg(args, "name"));
  TAVRIN_ASSIGN_OR_RETURN(Controller c, open_controller(settings));
  TAVRIN_ASSIGN_OR_RETURN(json proxies, fetch_proxy_map(c));
  // Looks the name up among all entries of the map, so a group can be tested as well as a single
  // node.
  if (!proxies.contains(name)) return Status::invalid_argument("Unknown proxy candidate");
  // The check URL is encoded as one form value, so an "&" or "?" inside it stays part of the
  // value: "a&b" becomes "a%26b" and does not begin a new query parameter.
  std::string url = c.endpoint({"proxies", name, "delay"}) +
                    "?timeout=10000&url=" + platform::encode_form_value(settings.connectivity_check_url);
  Clock::time_point t0 = Clock::now();
  platform::HttpExchange ex(c.request(HttpMethod::kGet, std::move(url)));
  // From here on a failure is a finding, not an error: the command succeeds and returns
  // "reachable": false with the elapsed time. An exchange that fails to start adds its error text,
  // a status outside 200 to 299 adds that status.
  Status st = ex.start();
  if (!st.ok()) {
    return json{{"delayMs", nullptr}, {"elapsedMs", elapsed_ms(t0)}, {"error", st.message()},
                {"name", name},       {"reachable", false}};
  }
  if (ex.status() < 200 || ex.status() > 299) {
    return json{{"delayMs", nullptr}, {"elapsedMs", elapsed_ms(t0)}, {"name", name},
                {"reachable", false}, {"status", ex.status()}};
  }
  // Stays null when the body cannot be read or parsed, or when its "delay" is missing, negative or
  // fractional. The candidate still counts as reachable, since the status was already accepted.
  json delay = nullptr;
  auto body = ex.read_body();
  if (body.ok()) {
    auto parsed = jsonr::parse_json_text(*body, kMaxReplyJsonDepth);
    if (parsed.ok() && parsed->is_object() && parsed->contains("delay") && (*parsed)["delay"].is_number_unsigned()) {
      delay = (*parsed)["delay"];
    }
  }
  return json{{"delayMs", delay}, {"name", name}, {"reachable", true}};
}

Result<json> diagnose(const CloudProxySettings& settings) {
  std::optional<std::string> raw = settings.getenv("TAVRIN_OUTBOUND_PROXY");
  // An unset variable means the feature is not configured, while a set value that cannot be
  // normalized is reported as an invalid argument.
  if (!raw) return Status::unavailable("Cloud proxy outbound routing is not configured");
  std::optional<std::string> proxy = platform::normalize_proxy_url(trim_unicode(*raw));
  if (!proxy) return Status::invalid_argument("Invalid cloud proxy outbound URL");
  platform::HttpOptions http;
  http.proxy = platform::HttpProxy::via(*proxy);
  // With redirects off, the status reported is that of the target's own first answer and the time
  // covers that one exchange.
  http.redirects = platform::RedirectPolicy::kNone;
  http.timeout = settings.diagnostic_timeout;
  http.connect_timeout = std::min(http.connect_timeout, settings.diagnostic_timeout);
  const std::pair<const char*, const std::string*> targets[] = {{"Gemini API", &settings.gemini_probe_url},
                                                                {"OpenAI API", &settings.openai_probe_url},
                                                                {"DeepSeek API", &settings.deepseek_probe_url}};
  std::vector<std::function<Result<json>(const platform::CancelToken&)>> probes;
  for (const auto& [name, url] : targets) {
    // The pointers are copied into the task and `http` is shared by reference; both stay valid
    // because the threads are joined before diagnose returns. The token goes unused: run_together
    // is called without stop_at_failure here, so it is never cancelled.
    probes.push_back([&http, name = name, url = url](const platform::CancelToken&) -> Result<json> {
      platform::HttpRequest r;
      r.url = *url;
      r.options = http;
      Clock::time_point t0 = Clock::now();
      platform::HttpExchange ex(std::move(r));
      Status st = ex.start();
      if (!st.ok()) {
        return json{{"error", st.message()}, {"latencyMs", elapsed_ms(t0)}, {"name", name},
                    {"reachable", false},    {"status", nullptr}};
      }
      // Any HTTP status counts as reachable, 401 or 500 included: the probe asks whether an answer
      // comes back through the proxy, not whether the request was accepted.
      return json{{"latencyMs", elapsed_ms(t0)}, {"name", name}, {"reachable", true}, {"status", ex.status()}};
    });
  }
  std::vector<Result<json>> results = run_together(std::move(probes), false, nullptr);
  json list = json::array();
  bool ok = true;
  for (Result<json>& r : results) {
    // Read before the next line moves the value out of `r`; the other way round the test would
    // look at a moved-from object. A single unreachable target makes "ok" false.
    ok = ok && r.ok() && (*r)["reachable"] == true;
    // A probe that threw still gets its entry, with the error but without a name; its place in the
    // list follows the order of the targets.
    list.push_back(r.ok() ? std::move(*r) : json{{"error", r.status().message()}, {"reachable", false}});
  }
  return json{{"ok", ok}, {"results", std::move(list)}};
}

}  // namespace

// Unset and not valid UTF-8 both give none, so bad bytes never reach the JSON or the messages. A
// variable set to nothing gives an empty string, which callers treat differently from none.
std::optional<std::string> CloudProxySettings::read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

Result<std::string> resolve_controller_url(const CloudProxySettings& settings) {
  std::optional<std::string> raw = settings.getenv("TAVRIN_MIHOMO_CONTROLLER_URL");
  if (!raw) return Status::unavailable("Cloud proxy control is not configured for this runtime");
  std::string text = trim_unicode(*raw);
  const Status invalid = Status::invalid_argument("Invalid cloud proxy controller URL");
  // A URL begins with its scheme: a letter, then letters, digits, "+", "-"
  // or ".", then ":". Text without one is no absolute URL.
  size_t colon = text.find(':');
  bool has_scheme = colon != std::string::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(text[0])) &&
                    std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](char ch) {
                      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
                    });
  if (!has_scheme) return invalid;
  std::string scheme = to_lower_ascii(text.substr(0, colon));
  auto parsed = platform::parse_url(text);
  // A parse failure is reported as an invalid URL for http and https alone; with another scheme
  // the refusal of the scheme comes first. Past the next check the scheme is http and `parsed` is
  // sure to hold a value.
  if (scheme == "http" && !parsed.ok()) return invalid;
  if (scheme == "https" && !parsed.ok()) return invalid;
  if (scheme != "http") return Status::invalid_argument("Cloud proxy controller must use the private HTTP network");
  const std::string& host = parsed->host;
  // Compares the whole host, not its beginning or end. The parser returns it in lower case, so
  // controller_docker_host must be lower case to match. "[::1]" is not in the list by itself.
  if (host != "localhost" && host != "127.0.0.1" && host != settings.controller_docker_host) {
    return Status::invalid_argument("Cloud proxy controller must stay on the local host or Docker network");
  }
  std::string base = "http://";
  if (!parsed->user_info.empty()) base += parsed->user_info + "@";
  base += host;
  if (parsed->explicit_port && parsed->port != 80) base += ":" + std::to_string(parsed->port);
  return base + "/";
}

// Turns the controller's proxy map into the list of groups a user can switch, each with its
// options and current choice. Input that is no object gives an empty array; fields of the wrong
// type become null or "Unknown" and do not fail the whole list.
json build_proxy_groups(const json& proxies) {
  json groups = json::array();
  if (!proxies.is_object()) return groups;
  std::vector<std::pair<std::string, json>> out;
  for (auto it = proxies.begin(); it != proxies.end(); ++it) {
    const json& rec = it.value();
    // contains() has to come first: on a const json, operator[] with a missing key is undefined
    // behaviour.
    if (!rec.is_object() || !rec.contains("type") || rec["type"] != "Selector") continue;
    json options = json::array();
    auto all = rec.find("all");
    if (all != rec.end() && all->is_array()) {
      for (const json& member : *all) {
        // A member with no entry of its own in the map is left out of the options, though the
        // group's "all" still names it.
        if (!member.is_string() || !proxies.contains(member.get<std::string>())) continue;
        const json& m = proxies[member.get<std::string>()];
        json kind = "Unknown";
        json delay = nullptr;
        if (m.is_object()) {
          if (m.contains("type") && m["type"].is_string()) kind = m["type"];
          auto history = m.find("history");
          if (history != m.end() && history->is_array() && !history->empty()) {
            // Only the last history entry counts. When it has no unsigned "delay" the option shows
            // null; earlier entries are not tried.
            const json& last = history->back();
            if (last.is_object() && last.contains("delay") && last["delay"].is_number_unsigned()) delay = last["delay"];
          }
        }
        options.push_back(json{{"delayMs", delay}, {"kind", kind}, {"name", member}});
      }
    }
    json selected = rec.contains("now") && rec["now"].is_string() ? rec["now"] : json(nullptr);
    out.emplace_back(it.key(), json{{"name", it.key()}, {"options", std::move(options)}, {"selected", selected}});
  }
  // Orders groups by the bytes of their names, so "B" comes before "a". Options keep the order of
  // the group's "all" array.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, g] : out) groups.push_back(std::move(g));
  return groups;
}

// `args` matters only to the commands that take arguments; the overview and the diagnosis ignore
// it. A name outside this list is an invalid argument.
Result<json> handle_cloud_proxy_command(std::string_view command, const json& args,
                                        const CloudProxySettings& settings) {
  if (command == "get_cloud_proxy_overview") return overview(settings);
  if (command == "set_cloud_proxy_mode") return set_mode(args, settings);
  if (command == "set_cloud_proxy_group") return set_group(args, settings);
  if (command == "test_cloud_proxy_candidate") return test_candidate(args, settings);
  if (command == "diagnose_cloud_proxy") return diagnose(settings);
  return Status::invalid_argument("Unsupported cloud proxy command: " + std::string(command));
}

void register_cloud_proxy_commands(commands::CommandRegistry& r) {
  // Created on the first call and never deleted, so the handlers can use it until the process
  // ends, whatever the order in which statics are destroyed.
  static const CloudProxySettings* settings = new CloudProxySettings();
  struct Entry {
    std::string_view name;
    std::string_view summary;
    std::initializer_list<std::string_view> args;
    bool read_only;  // changes nothing here or in the proxy core
  };
  static const Entry kEntries[] = {
      {"get_cloud_proxy_overview", "The proxy core's version, routing mode and selectable groups.", {}, true},
      {"set_cloud_proxy_mode", "Switch the proxy core's routing mode (rule, global, direct).", {"mode"}, false},
      {"set_cloud_proxy_group", "Choose the node a selectable proxy group uses.", {"group", "name"}, false},
      {"test_cloud_proxy_candidate", "Measure the delay of one proxy or group through the proxy core.", {"name"},
       true},
      {"diagnose_cloud_proxy", "Probe the Gemini, OpenAI and DeepSeek endpoints through the outbound proxy.", {},
       true},
  };
  // Compares the number of entries, not their names. A new or renamed command has to be changed in
  // kCommands, in this table and in handle_cloud_proxy_command.
  static_assert(std::size(kEntries) == std::size(kCommands));
  for (const Entry& e : kEntries) {
    // The handler captures its own copy of the name, because it runs long after the loop has
    // ended.
    std::string name(e.name);
    r.add({.name = name,
           .summary = std::string(e.summary),
           .args = commands::ArgList(e.args),
           .read_only = e.read_only,
           .handler = [name](commands::CommandContext&, const json& args) {
             return handle_cloud_proxy_command(name, args, *settings);
           },
           .lock = commands::LockMode::kNone});
  }
}

}  // namespace tavrin::providers

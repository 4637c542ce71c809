// The connection test and test_api_profile.
#include "providers/connection_test.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "common/json_messages.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "config/settings_store.h"
#include "platform/http_client.h"
#include "providers/endpoint_message.h"
#include "providers/factory.h"
#include "providers/gemini.h"
#include "providers/limits.h"

namespace tavrin::providers {

namespace {

using Clock = std::chrono::steady_clock;
// Given in place of whatever error a cut-off request produced, so running out of time reads the
// same for both kinds of profile and at every step.
constexpr std::string_view kTimedOut = "Connection timed out after 30 seconds";
// How early a transfer's own timeout may come and still be put down to the limit: a timeout at
// 29,950 ms of 30,000 counts, since 29,950 + 100 reaches the limit, while one at 20,000 ms does
// not.
constexpr std::chrono::milliseconds kClockSlack{100};

// Runs the test's requests one after another under the shared limit and
// remembers when the limit, not the endpoint, ended one of them.
class Session {
 public:
  // Keeps a reference to `settings`, which must outlive the session. The deadline is a fixed point
  // in time, so a later request gets only what the earlier ones left over.
  Session(platform::HttpOptions http, Clock::time_point deadline, const ProviderSettings& settings)
      : http_(std::move(http)), deadline_(deadline), settings_(settings) {}

  // Sends one request with the endpoint's own transport options and the shared deadline. An HTTP
  // error status is not a failure here: callers check the status after ok(). The error itself is
  // returned unchanged, and timed_out() tells whether the limit was behind it.
  Result<platform::HttpResponse> fetch(platform::HttpMethod method, std::string url,
                                       std::vector<std::pair<std::string, std::string>> headers, std::string body = {}) {
    platform::HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    r.options = http_;
    r.cancel = cancel_;
    r.deadline = deadline_;
    platform::HttpErrorKind kind{};
    auto out = platform::http_fetch(std::move(r), &kind);
    // The transfer's own timer may fire a little before our clock reaches
    // the limit.
    if (!out.ok() && (Clock::now() >= deadline_ ||
                      (kind == platform::HttpErrorKind::kTimeout && Clock::now() + kClockSlack >= deadline_))) {
      // Kept as a flag because the clock may still be just short of the deadline when the caller
      // asks timed_out().
      timed_out_ = true;
    }
    return out;
  }

  // Waits `d` unless the limit would pass first (then it counts as reached).
  bool pause(std::chrono::milliseconds d) {
    // Tested before sleeping, so a wait that cannot be followed by another request is not begun:
    // with 1.5 s left, a 2 s pause returns false at once.
    if (Clock::now() + d >= deadline_) {
      timed_out_ = true;
      return false;
    }
    return settings_.pause(d, cancel_);
  }

  // Looks at the clock as well as the flag, so a request that failed for its own reasons just as
  // the time ran out is also reported as a timeout.
  bool timed_out() const { return timed_out_ || Clock::now() >= deadline_; }

 private:
  platform::HttpOptions http_;
  Clock::time_point deadline_;
  const ProviderSettings& settings_;
  platform::CancelToken cancel_;
  bool timed_out_ = false;
};

// For replies where any unreadable body is handled alike, so the parser's reason is dropped.
// read_model_list parses for itself because it has to report that reason.
std::optional<json> parse_body(const std::string& body) {
  auto parsed = jsonr::parse_json_text(body, kMaxReplyJsonDepth);
  if (!parsed.ok()) return std::nullopt;
  return std::move(*parsed);
}

// The text of a call answered with an error status: the status, and the
// endpoint's own message when its body is an error object.
std::string api_failure(const platform::HttpResponse& r, const std::string& key) {
  return with_endpoint_message("Invalid status code: " + platform::http_status_text(r.status), r.body, key);
}

// GET/POST with the OpenAI library's retry of rate-limited answers, until
// the limit ends it.
Result<platform::HttpResponse> openai_call(Session& s, platform::HttpMethod method, const std::string& url,
                                           const std::string& key, std::string body = {}) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", "Bearer " + key}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  // The waits run 500, 1000, 2000, 4000, 8000, 8000 ms and so on. If the replies take no time, six
  // waits use 23.5 s of a 30 s limit; the seventh 429 then ends the call, as 23.5 + 8 would pass
  // it.
  std::chrono::milliseconds wait{500};
  for (;;) {
    // A transport failure leaves at once and is not retried. The URL, headers and body are passed
    // as copies, so each turn can send them again.
    TAVRIN_ASSIGN_OR_RETURN(platform::HttpResponse r, s.fetch(method, url, headers, body));
    if (r.status != 429) return r;
    // Carries the text of the last 429. When the limit stopped the wait, test_openai replaces this
    // text with the timeout message.
    if (!s.pause(wait)) return Status::unavailable(api_failure(r, key));
    wait = std::min(wait * 2, std::chrono::milliseconds(8000));
  }
}

// Reads an OpenAI model list: an object with `object` and `data`, each
// entry with id, object, created and owned_by. The ids, or the reason.
Result<std::vector<std::string>> read_model_list(const std::string& body) {
  auto parsed = jsonr::parse_json_text(body, kMaxReplyJsonDepth);
  if (!parsed.ok()) return Status::invalid_argument("failed to deserialize api response: " + parsed.status().message());
  const json& v = *parsed;
  auto fail = [](std::string why) { return Status::invalid_argument("failed to deserialize api response: " + why); };
  if (!v.is_object()) return fail(jsonr::invalid_type(jsonr::describe_value(v), "struct ListModelResponse"));
  for (const char* key : {"object", "data"}) {
    // Presence has to be settled first, because operator[] on a const json must not be given a key
    // that is not there.
    if (!v.contains(key)) return fail(jsonr::missing_field(key));
  }
  if (!v["data"].is_array()) return fail(jsonr::invalid_type(jsonr::describe_value(v["data"]), "a sequence"));
  std::vector<std::string> ids;
  for (const json& m : v["data"]) {
    if (!m.is_object()) return fail(jsonr::invalid_type(jsonr::describe_value(m), "struct Model"));
    // One incomplete entry rejects the whole list, and test_openai then falls back to a
    // completion. Only `id` has its type checked; the other three need only be present.
    for (const char* key : {"id", "object", "created", "owned_by"}) {
      if (!m.contains(key)) return fail(jsonr::missing_field(key));
    }
    if (!m["id"].is_string()) return fail(jsonr::invalid_type(jsonr::describe_value(m["id"]), "a string"));
    ids.push_back(m["id"].get<std::string>());
  }
  return ids;
}

// Asks for the model list first, and a readable list settles the test even when the profile's
// model is not on it. Otherwise a one-token completion is tried, since some compatible servers
// offer chat without /models. The test fails only when both steps do, or when the time runs out
// between them.
Result<ConnectionTestResult> test_openai(Session& s, const config::ApiProfile& profile, const Endpoint& endpoint,
                                         const ProviderSettings& settings) {
  bool default_endpoint = endpoint.base_url.empty();
  std::string base = default_endpoint ? settings.openai_base_url : endpoint.base_url;
  std::string key = endpoint.api_key;
  // The environment's key goes only with the default endpoint, never to a URL the profile names.
  // In local-only mode resolve_endpoint has already filled in a base URL, so this line does not
  // apply there.
  if (key.empty() && default_endpoint && settings.openai_env_key) key = settings.openai_env_key();

  // Held back, not returned, because the completion may still succeed. If it fails too, the final
  // error quotes both reasons.
  std::string listing_error;
  auto listing = openai_call(s, platform::HttpMethod::kGet, base + "/models", key);
  if (listing.ok() && listing->status >= 200 && listing->status <= 299) {
    auto ids = read_model_list(listing->body);
    if (ids.ok()) {
      ConnectionTestResult r;
      r.reachable = true;
      r.available_models = std::move(*ids);
      // An empty name is told apart from an unknown one: the endpoint is reachable and its models
      // are returned, but model_available stays false.
      if (profile.model.empty()) {
        r.message = "Connected successfully, but model name is empty.";
      } else if (std::find(r.available_models.begin(), r.available_models.end(), profile.model) !=
                 r.available_models.end()) {
        // Needs an exact match, case included, with an id as the endpoint lists it.
        r.model_available = true;
        r.message = "Connected successfully.";
      } else {
        r.message = "Connected, but model '" + profile.model + "' is not in available models list.";
      }
      return r;
    }
    listing_error = with_endpoint_message(ids.status().message(), listing->body, key);
  } else {
    listing_error = listing.ok() ? api_failure(*listing, key) : listing.status().message();
  }
  // Checked before the fallback, which would otherwise start with no time left and bury the
  // timeout in a text about two failures.
  if (s.timed_out()) return Status::unavailable(std::string(kTimedOut));

  // The reply's wording does not matter, only that the model answers, so a single output token is
  // enough.
  json ping{{"model", profile.model},
            {"messages", json::array({json{{"role", "user"}, {"content", "ping"}}})},
            {"max_tokens", 1}};
  std::string completion_error;
  auto completion = openai_call(s, platform::HttpMethod::kPost, base + "/chat/completions", key, ping.dump());
  if (completion.ok() && completion->status >= 200 && completion->status <= 299) {
    auto body = parse_body(completion->body);
    // An empty `choices` array is accepted too: the shape shows a working chat endpoint.
    if (body && body->is_object() && body->contains("choices") && (*body)["choices"].is_array()) {
      ConnectionTestResult r;
      r.reachable = true;
      // The endpoint accepted a request naming this model, which stands in for finding it on a
      // list. available_models stays empty.
      r.model_available = true;
      r.message = "Connected successfully via completion fallback (/models not supported).";
      return r;
    }
    completion_error =
        with_endpoint_message("failed to deserialize api response: " +
                                  (body ? std::string(jsonr::missing_field("choices")) : std::string("expected value")),
                              completion->body, key);
  } else {
    completion_error = completion.ok() ? api_failure(*completion, key) : completion.status().message();
  }
  if (s.timed_out()) return Status::unavailable(std::string(kTimedOut));
  // Scrubbed as a whole, because transport error texts get here without passing through
  // with_endpoint_message.
  return Status::unavailable(scrub_secret("Failed to connect: /models failed (" + listing_error +
                                              "), completion fallback failed (" + completion_error + ")",
                                          key));
}

// Mode ANY with a single allowed name tells the model to answer with that call and not with text,
// so a reply without it points to missing tool support. The model's name is not in the body; it
// goes into the URL.
json probe_body() {
  return json{
      {"contents", json::array({json{{"role", "user"},
                                     {"parts", json::array({json{{"text", "Call tavrin_connection_probe with value ping."}}})}}})},
      {"tools", json::array({json{
                    {"functionDeclarations",
                     json::array({json{{"name", kProbeFunctionName},
                                       {"description", "Checks whether function calling is available."},
                                       {"parameters", json{{"type", "object"},
                                                           {"properties", json{{"value", json{{"type", "string"}}}}},
                                                           {"required", json::array({"value"})}}}}})}}})},
      {"toolConfig", json{{"functionCallingConfig",
                           json{{"mode", "ANY"}, {"allowedFunctionNames", json::array({kProbeFunctionName})}}}}},
      {"generationConfig", json{{"maxOutputTokens", 32}}}};
}

// The listing only fills available_models and may fail without consequence; the generateContent
// probe decides the outcome. That one request shows the endpoint, the key, the model and function
// calling together.
Result<ConnectionTestResult> test_gemini(Session& s, const config::ApiProfile& profile, const Endpoint& endpoint,
                                         const ProviderSettings& settings) {
  std::string root = gemini_api_root(normalize_gemini_base(endpoint.base_url, settings));
  std::string key = trim_unicode(endpoint.api_key);
  // The key and the model are checked after trimming and before any request, so a blank value such
  // as "  " is refused without network traffic.
  if (key.empty()) return Status::invalid_argument("Gemini API key is empty");
  std::string model = trim_unicode(profile.model);
  if (model.empty()) return Status::invalid_argument("Gemini model name is empty");
  std::vector<std::pair<std::string, std::string>> auth = {{"x-goog-api-key", key}};

  ConnectionTestResult r;
  auto listing = s.fetch(platform::HttpMethod::kGet, root + "/models", auth);
  if (listing.ok() && listing->status >= 200 && listing->status <= 299) {
    auto body = parse_body(listing->body);
    if (body && body->is_object() && body->contains("models") && (*body)["models"].is_array()) {
      for (const json& m : (*body)["models"]) {
        // A malformed entry is skipped and the rest kept, unlike in read_model_list, because
        // nothing is decided by this list.
        if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
        // Gemini lists names as "models/x", while the request path below adds "models/" itself, so
        // the prefix of 7 characters is taken off. The view points into `body`; emplace_back makes
        // the copy that outlives it.
        std::string_view name = m["name"].get_ref<const std::string&>();
        while (name.starts_with("models/")) name.remove_prefix(7);
        r.available_models.emplace_back(name);
      }
    }
  }
  // A failed listing is passed over, but a spent limit is not: the probe would have no time left.
  if (s.timed_out()) return Status::unavailable(std::string(kTimedOut));

  // Added only now, since the listing request has no body.
  auth.emplace_back("Content-Type", "application/json");
  auto probe = s.fetch(platform::HttpMethod::kPost, root + "/models/" + model + ":generateContent", auth,
                       probe_body().dump());
  if (!probe.ok()) {
    if (s.timed_out()) return Status::unavailable(std::string(kTimedOut));
    return Status::unavailable("Gemini network error: " + probe.status().message());
  }
  if (probe->status < 200 || probe->status > 299) {
    return Status::unavailable(scrub_secret(
        with_endpoint_message("Gemini API error " + platform::http_status_text(probe->status) + ": " + probe->body,
                              probe->body, key),
        key));
  }
  auto parsed = jsonr::parse_json_text(probe->body, kMaxReplyJsonDepth);
  if (!parsed.ok()) return Status::unavailable("Invalid Gemini response: " + parsed.status().message());
  r.reachable = true;
  r.model_available = true;
  bool called = false;
  // Only the first candidate's parts are examined. When a step of the path is missing the result
  // is null, the loop is skipped and `called` stays false.
  const json parts = parsed->value(json::json_pointer("/candidates/0/content/parts"), json());
  if (parts.is_array()) {
    for (const json& p : parts) {
      // A part without a function call, such as plain text, yields null here and is passed over,
      // so the call may stand at any position among the parts.
      const json name = p.is_object() ? p.value(json::json_pointer("/functionCall/name"), json()) : json();
      if (name.is_string() && name.get<std::string>() == kProbeFunctionName) called = true;
    }
  }
  // Set in both cases: false means checked and not found, while an unset value means not checked.
  // A model that makes no call is still a successful test.
  r.tool_support = called;
  r.message = called ? "Connected successfully to Gemini; model and function calling verified."
                     : "Connected to Gemini, but the model did not return the required function call.";
  return r;
}

// Tests the profile as submitted, saved or not; the store is read only for a key to fill in and
// for the local-only setting.
Result<json> handle_test_api_profile(commands::CommandContext& ctx, const json& args) {
  const json* raw = args::find(args, "profile");
  if (raw == nullptr) return Status::invalid_argument("Missing arg: profile");
  TAVRIN_ASSIGN_OR_RETURN(config::ApiProfile profile, config::parse_api_profile_value(*raw));
  config::SettingsStore* store = ctx.settings();
  if (store == nullptr) return Status::internal("Settings store is not available");
  TAVRIN_ASSIGN_OR_RETURN(auto stored, store->list_api_profiles());
  std::optional<config::ApiProfile> old = config::find_api_profile(stored, profile.id);
  // Must come before the test, since a client may send back a masked key, which the endpoint would
  // refuse.
  config::ApiProfile merged = merge_profile_for_test(std::move(profile), old);
  // A failed read ends the command, so the test never runs without knowing which mode applies.
  TAVRIN_ASSIGN_OR_RETURN(bool local_only, store->get_local_only());
  TAVRIN_ASSIGN_OR_RETURN(ConnectionTestResult result,
                          run_connection_test(merged, local_only, *default_provider_settings()));
  return json(result);
}

}  // namespace

void to_json(json& out, const ConnectionTestResult& r) {
  // An unset tool_support is written as null and not left out, so a client finds the same six keys
  // in every reply.
  out = json{{"availableModels", r.available_models},
             {"latencyMs", r.latency_ms},
             {"message", r.message},
             {"modelAvailable", r.model_available},
             {"reachable", r.reachable},
             {"toolSupport", r.tool_support ? json(*r.tool_support) : json(nullptr)}};
}

Result<ConnectionTestResult> run_connection_test(const config::ApiProfile& profile, bool local_only,
                                                 const ProviderSettings& settings, std::chrono::milliseconds limit) {
  // Resolved before the clock starts: a refused URL costs no request, and the time spent here
  // counts neither toward the limit nor toward the latency.
  TAVRIN_ASSIGN_OR_RETURN(Endpoint endpoint, resolve_endpoint(profile, local_only, settings));
  Clock::time_point started = Clock::now();
  // Takes the endpoint's transport options, not those in `settings`, because resolve_endpoint has
  // put the proxy and redirect rules for the current mode there.
  Session session(endpoint.http, started + limit, settings);
  Result<ConnectionTestResult> result = is_gemini_profile(profile) ? test_gemini(session, profile, endpoint, settings)
                                                                   : test_openai(session, profile, endpoint, settings);
  if (!result.ok()) return result;
  // Covers the whole test, every request and any waits after a 429, so it is not the time of a
  // single round trip.
  result->latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return result;
}

// A stored key goes only to the endpoint it was stored for: the merge
// itself leaves it behind when the URL changed.
config::ApiProfile merge_profile_for_test(config::ApiProfile submitted, const std::optional<config::ApiProfile>& stored) {
  return config::merge_api_profile_key(std::move(submitted), stored);
}

namespace {

// For the reference: what the test takes and answers.
constexpr jsonr::ArgNote kTestNotes[] = {
    {.key = "profile",
     .text = "need not be stored; a masked key takes the stored profile's with the same `id` and `baseUrl`",
     .doc = &config::api_profile_doc},
};

// Describes what to_json writes; a key changed there has to be changed here as well.
jsonr::ArgDoc connection_test_doc() {
  using jsonr::ArgDoc;
  return ArgDoc{
      .members = {ArgDoc{.key = "reachable", .type = "boolean", .required = true},
                  ArgDoc{.key = "availableModels",
                         .type = "array of strings",
                         .required = true,
                         .note = "the endpoint's models as it lists them; empty where it lists none"},
                  ArgDoc{.key = "modelAvailable", .type = "boolean", .required = true, .note = "the profile's `model`"},
                  ArgDoc{.key = "toolSupport",
                         .type = "boolean or null",
                         .required = true,
                         .note = "checked for Gemini only (the model must make a probe's function call); null: not "
                                 "checked"},
                  ArgDoc{.key = "latencyMs", .type = "integer", .required = true},
                  ArgDoc{.key = "message", .type = "string", .required = true}}};
}

}  // namespace

void register_connection_test_commands(commands::CommandRegistry& r) {
  // The handler writes nothing to the store, and it may wait on the network for the full limit, so
  // it does not hold the connection lock meanwhile.
  r.add({.name = "test_api_profile",
         .summary = "Test an API profile: reachability, models, the profile's model and tool calls.",
         .args = {"profile:object"},
         .read_only = true,
         .handler = handle_test_api_profile,
         .lock = commands::LockMode::kNone,
         .notes = kTestNotes,
         .reply = &connection_test_doc});
}

}  // namespace tavrin::providers

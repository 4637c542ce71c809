// End to end through the real server and fake model endpoints on
// 127.0.0.1: text rewrite and citation check with the active profile, the
// connection test with stored keys kept to their own endpoint, local-only
// mode with proxy variables set, the cloud-proxy commands and their
// feature group. No key ever shows in a reply or on standard error.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_upstream.h"
#include "support/test_server.h"

namespace tavrin {
namespace {

using testing::FakeUpstream;
using testing::TestServer;

// Every test starts its own server process and stands a FakeUpstream in for the remote side.
// Replies are queued, or a handler is set, before the command that needs them; data() and error()
// then send commands, and the fake's recorded requests show what went out. requests().at(n) counts
// from the start of a test, so a command added in the middle shifts the later indices. The key
// below is what the tests look for in replies and on standard error.
constexpr const char* kKey = "sk-e2e-very-secret-key";

// A failed start is recorded with its reason, but the null pointer is still returned, because
// EXPECT_TRUE does not leave the function. Callers therefore assert the result before they use it.
std::unique_ptr<TestServer> start(std::vector<std::pair<std::string, std::string>> env = {},
                                  std::vector<std::string> args = {}) {
  std::string why;
  auto s = TestServer::start(TestServer::Options{.args = std::move(args), .env = std::move(env)}, &why);
  EXPECT_TRUE(s) << why;
  return s;
}

// The id is p1 unless given, so a second profile in the same test needs an id of its own. Without
// a type the providerType member is absent rather than null.
json profile(const std::string& base, const std::string& key, const std::string& id = "p1",
             std::optional<std::string> type = {}) {
  json p{{"id", id},  {"name", "Local"},  {"baseUrl", base},
         {"apiKey", key}, {"model", "fake-model"}, {"createdAt", "2026-01-01T00:00:00+00:00"}};
  if (type) p["providerType"] = *type;
  return p;
}

// Builds one server-sent event: a data line closed by a blank line. For "ok" the line is data:
// {"choices":[{"delta":{"content":"ok"}}]}.
std::string sse_text(const std::string& text) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", text}}}}})}}.dump() + "\n\n";
}

// The profile is stored first, because the second command carries only its id.
void activate(TestServer& s, const json& p) {
  s.data("upsert_api_profile", json{{"profile", p}});
  s.data("set_active_api_profile", json{{"id", p["id"]}});
}

TEST(ProvidersE2E, RewriteAndCitationWithTheActiveProfile) {
  FakeUpstream model;
  auto s = start();
  ASSERT_TRUE(s);
  activate(*s, profile(model.url("/v1"), kKey));

  // The answer is split over two events with white space at both ends. Joined it reads "\n
  // Shorter text.\n\n"; the reply must lose the outer space and keep the space between the words.
  model.enqueue(FakeUpstream::Reply::sse({sse_text("\n  Shorter "), sse_text("text.\n\n"), "data: [DONE]\n\n"}));
  json r = s->data("ai_rewrite_text", json{{"text", "A long text."}, {"instruction", "Make it shorter"}});
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(r, (json{{"rewritten", "Shorter text."}}));
  auto req = model.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), std::string("Bearer ") + kKey);
  json body = req.body_json();
  EXPECT_EQ(body["model"], "fake-model");
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["stream"], true);
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  std::string prompt = body["messages"][0]["content"];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(prompt.rfind("Apply the following instruction to the text below.", 0), 0u);
  EXPECT_NE(prompt.find("<instruction>\nMake it shorter\n</instruction>\n\n<text>\nA long text.\n</text>"),
            std::string::npos);

  // A stored override of the instruction is what the model receives.
  s->data("update_prompt", json{{"key", "rewrite.instruction"}, {"content", "Do: {instruction} | On: {text} | {other}"}});
  model.enqueue(FakeUpstream::Reply::sse({sse_text("ok")}));
  s->data("ai_rewrite_text", json{{"text", "T {text}"}, {"instruction", "I"}});
  // Placeholders are filled in one pass: the {text} inside the user's own text stays as typed
  // instead of being expanded again, and the unknown {other} is left alone.
  EXPECT_EQ(model.requests().at(1).body_json()["messages"][0]["content"], "Do: I | On: T {text} | {other}");
  // Drops the override so that it does not reach the later rewrites of this test.
  s->data("reset_prompt", json{{"key", "rewrite.instruction"}});

  // The JSON object is cut between two events and wrapped in a code fence, so it can be parsed
  // only after the pieces are joined and the fence is removed.
  model.enqueue(FakeUpstream::Reply::sse({sse_text("```json\n{\"status\":"), sse_text("\"SUPPORTED\"}\n```")}));
  r = s->data("verify_citation", json{{"statement", "Water is wet"}, {"source", "Water is wet."}});
  EXPECT_EQ(r, (json{{"status", "SUPPORTED"}}));
  // Index 2 is the third request to this endpoint, after the two rewrites.
  body = model.requests().at(2).body_json();
  EXPECT_EQ(body["temperature"], 0.0);
  EXPECT_EQ(body["max_tokens"], 500);
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("CLAIM: Water is wet\n\nSOURCE: Water is wet."),
            std::string::npos);

  // Errors keep their texts.
  EXPECT_EQ(s->error("ai_rewrite_text", json{{"instruction", "x"}}), "Missing string argument: text");
  EXPECT_EQ(s->error("verify_citation", json{{"statement", "x"}}), "Missing string argument: source");
  // The plain-text body repeats the key. The expected error stops after the status line, so
  // nothing of such a body is passed on.
  model.enqueue(FakeUpstream::Reply::text(401, std::string("bad key ") + kKey));
  EXPECT_EQ(s->error("ai_rewrite_text", json{{"text", "t"}, {"instruction", "i"}}),
            "Network error: stream failed: Invalid status code: 401 Unauthorized");
  model.enqueue(FakeUpstream::Reply::sse({sse_text("I think so.")}));
  EXPECT_EQ(s->error("verify_citation", json{{"statement", "a"}, {"source", "b"}}),
            "Failed to parse LLM response: expected value at line 1 column 1");
  // Checked last, so that it covers the output of every command above.
  EXPECT_EQ(s->stderr_text().find(kKey), std::string::npos);
}

// The provider's refusal arrives by three routes: a JSON error body, an event inside a stream, and
// the connection test. Each time its message is passed on with the key replaced by ***, while the
// full stop after the key survives.
TEST(ProvidersE2E, ARefusedKeyReadsAsSuch) {
  FakeUpstream model;
  auto s = start();
  ASSERT_TRUE(s);
  activate(*s, profile(model.url("/v1"), kKey));
  json refusal{
      {"error", {{"message", std::string("Incorrect API key provided: ") + kKey + "."}, {"code", "invalid_api_key"}}}};
  model.enqueue(FakeUpstream::Reply::json_body(401, refusal));
  EXPECT_EQ(s->error("ai_rewrite_text", json{{"text", "t"}, {"instruction", "i"}}),
            "Network error: stream failed: Invalid status code: 401 Unauthorized: Incorrect API key provided: ***.");
  // Here the refusal is a stream event instead of an HTTP status. It has no choices member, so the
  // error opens with the missing field and then adds the provider's message.
  model.enqueue(FakeUpstream::Reply::sse({"data: " + refusal.dump() + "\n\n"}));
  EXPECT_EQ(
      s->error("ai_rewrite_text", json{{"text", "t"}, {"instruction", "i"}}),
      "Network error: failed to deserialize api response: missing field `choices`: Incorrect API key provided: ***.");
  // Two replies are needed: the connection test asks for /models first and then falls back to a
  // completion, and the final text reports both failures.
  model.enqueue(FakeUpstream::Reply::json_body(401, refusal));
  model.enqueue(FakeUpstream::Reply::json_body(401, refusal));
  EXPECT_EQ(
      s->error("test_api_profile", json{{"profile", profile(model.url("/v1"), kKey)}}),
      "Failed to connect: /models failed (Invalid status code: 401 Unauthorized: Incorrect API key provided: ***.), "
      "completion fallback failed (Invalid status code: 401 Unauthorized: Incorrect API key provided: ***.)");
  EXPECT_EQ(s->stderr_text().find(kKey), std::string::npos);
}

TEST(ProvidersE2E, ConnectionTestKeepsStoredKeysToTheirEndpoint) {
  FakeUpstream own;
  FakeUpstream other;
  json list = json::parse(R"({"object":"list","data":[{"id":"fake-model","object":"model","created":1,"owned_by":"me"}]})");
  auto s = start();
  ASSERT_TRUE(s);
  s->data("upsert_api_profile", json{{"profile", profile(own.url("/v1"), kKey)}});
  // The list gives out the key only in masked form: its first three characters, dots, and its last
  // four, here "-key".
  json masked = s->data("list_api_profiles", json::object())[0];
  ASSERT_EQ(masked["apiKeyMasked"], "sk-...-key");

  own.enqueue(FakeUpstream::Reply::json_body(200, list));
  // The client sends the masked text back as the key. With the same id and base URL the server
  // puts the stored key in its place, as the authorization header below shows.
  json r = s->data("test_api_profile", json{{"profile", profile(own.url("/v1"), masked["apiKeyMasked"])}});
  EXPECT_EQ(r["reachable"], true);
  EXPECT_EQ(r["modelAvailable"], true);
  EXPECT_EQ(r["message"], "Connected successfully.");
  EXPECT_EQ(r["availableModels"], json::array({"fake-model"}));
  EXPECT_EQ(r["toolSupport"], nullptr);
  EXPECT_TRUE(r["latencyMs"].is_number_unsigned());
  EXPECT_EQ(own.requests().at(0).header("authorization"), std::string("Bearer ") + kKey);

  // The same profile pointed elsewhere is tested without the stored key.
  other.enqueue(FakeUpstream::Reply::json_body(200, list));
  r = s->data("test_api_profile", json{{"profile", profile(other.url("/v1"), masked["apiKeyMasked"])}});
  EXPECT_EQ(r["reachable"], true);
  // Neither the stored key nor its masked form goes out, which leaves the bare scheme word.
  EXPECT_EQ(other.requests().at(0).header("authorization"), "Bearer");
  EXPECT_EQ(s->error("test_api_profile", json::object()), "Missing arg: profile");
  // Nothing was stored by the tests.
  EXPECT_EQ(s->data("list_api_profiles", json::object())[0]["lastVerifiedAt"], nullptr);
  EXPECT_EQ(s->stderr_text().find(kKey), std::string::npos);
}

TEST(ProvidersE2E, LocalOnlyNeverTouchesTheProxy) {
  FakeUpstream model;
  FakeUpstream proxy;
  // Both spellings of the proxy variable lead to the fake proxy, so a client that obeyed either
  // would raise its request count.
  auto s = start({{"http_proxy", proxy.url()}, {"HTTP_PROXY", proxy.url()}, {"ALL_PROXY", proxy.url()},
                  {"no_proxy", ""}, {"NO_PROXY", ""}});
  ASSERT_TRUE(s);
  activate(*s, profile("http://localhost:" + std::to_string(model.port()) + "/v1", ""));
  s->data("set_app_config", json{{"key", "local_only"}, {"value", "true"}});
  model.enqueue(FakeUpstream::Reply::sse({sse_text("local")}));
  EXPECT_EQ(s->data("ai_rewrite_text", json{{"text", "t"}, {"instruction", "i"}}), (json{{"rewritten", "local"}}));
  EXPECT_EQ(model.requests().at(0).header("authorization"), "Bearer quexil");
  // A redirect is not followed, whatever its target.
  model.enqueue(FakeUpstream::Reply::redirect(307, proxy.url("/v1/chat/completions")));
  EXPECT_EQ(s->error("ai_rewrite_text", json{{"text", "t"}, {"instruction", "i"}}),
            "Network error: stream failed: Invalid status code: 307 Temporary Redirect");
  model.enqueue(FakeUpstream::Reply::json_body(200, json::parse(R"({"object":"list","data":[]})")));
  json r = s->data("test_api_profile", json{{"profile", profile("http://localhost:" + std::to_string(model.port()) + "/v1", "")}});
  EXPECT_EQ(r["message"], "Connected, but model 'fake-model' is not in available models list.");
  EXPECT_EQ(proxy.request_count(), 0u);

  // An endpoint off the machine is refused before any traffic.
  s->data("set_app_config", json{{"key", "local_only"}, {"value", "false"}});
  // The profile is stored and made active while the mode is off, so the refusal below comes from
  // the rewrite and not from the profile commands.
  activate(*s, profile("http://10.255.255.1/v1", kKey, "p2"));
  s->data("set_app_config", json{{"key", "local_only"}, {"value", "true"}});
  EXPECT_EQ(s->error("ai_rewrite_text", json{{"text", "t"}, {"instruction", "i"}}),
            "Host '10.255.255.1' resolved to a non-loopback IP (10.255.255.1). Local-Only mode strictly forbids "
            "external or private LAN networks.");
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(ProvidersE2E, CloudProxyCommandsAndTheirFeatureGroup) {
  FakeUpstream controller;
  // Only PATCH /configs succeeds. Any other call gets 404, which is how the overview command below
  // comes to fail.
  controller.set_handler([](const FakeUpstream::Request& req) {
    if (req.method == "PATCH" && req.target == "/configs") return FakeUpstream::Reply::text(204, "");
    return FakeUpstream::Reply::text(404, "");
  });
  auto s = start({{"TAVRIN_MIHOMO_CONTROLLER_URL", controller.url()},
                  {"TAVRIN_MIHOMO_CONTROLLER_SECRET", "controller-secret"}});
  ASSERT_TRUE(s);
  // The mode is accepted with a capital letter and returned in lower case.
  EXPECT_EQ(s->data("set_cloud_proxy_mode", json{{"mode", "Direct"}}), (json{{"mode", "direct"}}));
  EXPECT_EQ(controller.requests().at(0).header("authorization"), "Bearer controller-secret");
  EXPECT_EQ(s->error("get_cloud_proxy_overview", json::object()),
            "Cloud proxy controller rejected the request (404 Not Found)");
  EXPECT_EQ(s->error("diagnose_cloud_proxy", json::object()), "Cloud proxy outbound routing is not configured");

  auto gated = start({}, {"--disabled-features", "sync,ai"});
  ASSERT_TRUE(gated);
  // The arguments are empty on purpose: the feature check has to answer before the argument check,
  // or ai_rewrite_text would report a missing text.
  for (const char* name : {"get_cloud_proxy_overview", "set_cloud_proxy_mode", "set_cloud_proxy_group",
                           "test_cloud_proxy_candidate", "diagnose_cloud_proxy", "ai_rewrite_text", "verify_citation"}) {
    EXPECT_EQ(gated->error(name, json::object()), std::string("FEATURE_DISABLED: ") + name);
  }
  // The connection test is outside the disabled groups, so it gets as far as its own argument
  // check.
  EXPECT_EQ(gated->error("test_api_profile", json::object()), "Missing arg: profile");
}

}  // namespace
}  // namespace tavrin

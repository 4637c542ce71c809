// The factory and local-only mode (requests pinned to the checked loopback
// address, every proxy bypassed, no redirect), the connection test, and
// the event-stream framers.
#include "providers/factory.h"

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/connection_test.h"
#include "providers/provider_fixture.h"
#include "providers/sse.h"
#include "support/fake_upstream.h"
#include "support/scoped_env.h"

namespace tavrin::providers {
namespace {

using tavrin::testing::FakeUpstream;
using tavrin::testing::ScopedEnv;
using testing::drain;
using testing::test_settings;
using Clock = std::chrono::steady_clock;

// Builds the profile most tests here start from. The defaults give a key, no provider type and a
// model, so a test about missing keys must pass an empty key itself, and a test that only changes
// the model passes {} to keep the type unset.
config::ApiProfile profile(std::string base, std::string key = "k", std::optional<std::string> type = {},
                           std::string model = "m") {
  config::ApiProfile p;
  p.id = "p1";
  p.base_url = std::move(base);
  p.api_key = std::move(key);
  p.provider_type = std::move(type);
  p.model = std::move(model);
  return p;
}

// Checks the refusals at creation, then reads the resolved endpoint directly to see the proxy and
// redirect policy that the mode chooses. No server is needed because no request is sent.
TEST(Factory, LocalOnlyRefusesWhatIsNotLoopback) {
  auto s = test_settings();
  struct Case {
    std::string base;
    std::string want;
  };
  std::vector<Case> cases = {
      {"http://192.168.1.20:11434/v1",
       "Host '192.168.1.20' resolved to a non-loopback IP (192.168.1.20). Local-Only mode strictly forbids external "
       "or private LAN networks."},
      {"not a url", "Invalid URL: Bad scheme"},
      {"http://[::ffff:127.0.0.1]/v1", "Host '[::ffff:127.0.0.1]' resolved to a non-loopback IP (::ffff:127.0.0.1). "
                                      "Local-Only mode strictly forbids external or private LAN networks."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto p = create_provider(profile(c.base), true, s);
    // Must be an ASSERT, since the next line reads an error message that a successful result does
    // not have.
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.status().message(), c.want);
  }
  // The counterpart to the mapped address above: the plain IPv6 loopback address is accepted.
  EXPECT_TRUE(create_provider(profile("http://[::1]/v1"), true, s).ok());
  // Defaults: the local endpoint and the placeholder key.
  auto e = resolve_endpoint(profile("", ""), true, *s);
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_EQ(e->base_url, kLocalDefaultBaseUrl);
  EXPECT_EQ(e->api_key, kLocalPlaceholderKey);
  // The profile names no URL, so the pinned port 11434 can only come from the default local
  // endpoint.
  EXPECT_EQ(e->http.proxy.kind, platform::HttpProxy::Kind::kPinned);
  EXPECT_EQ(e->http.proxy.port, 11434);
  EXPECT_EQ(e->http.redirects, platform::RedirectPolicy::kNone);
  // With the mode off, a blank base URL needs a key to resolve. The helper's default "k" supplies
  // it, and the system proxy settings and same-origin redirects then apply.
  auto open = resolve_endpoint(profile(""), false, *s);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->http.proxy.kind, platform::HttpProxy::Kind::kSystem);
  EXPECT_EQ(open->http.redirects, platform::RedirectPolicy::kSameOrigin);
}

// Uses two fakes, one as the model server and one as the proxy named by the environment. The
// request counts on both sides show which way the traffic went.
TEST(Factory, LocalOnlyBypassesProxiesAndFollowsNoRedirect) {
  FakeUpstream model;
  FakeUpstream proxy;
  // The guards are named locals, so they live until the end of the test. The last section still
  // needs the proxy variables to be set.
  ScopedEnv a("http_proxy", proxy.url());
  ScopedEnv b("HTTPS_PROXY", proxy.url());
  ScopedEnv c("ALL_PROXY", proxy.url());
  // The exclusion lists are emptied so that an inherited entry for localhost cannot be the reason
  // why the proxy sees no request.
  ScopedEnv d("no_proxy", std::string());
  ScopedEnv e("NO_PROXY", std::string());
  auto s = test_settings();
  // Uses the name localhost and not an address, so the host has to be resolved before the
  // connection is made.
  std::string base = "http://localhost:" + std::to_string(model.port()) + "/v1";
  // Runs once for each provider kind, since both must keep to the direct route. An unset type
  // selects the OpenAI style, which is why the trace falls back to that name.
  for (std::optional<std::string> type : {std::optional<std::string>(), std::optional<std::string>("gemini")}) {
    SCOPED_TRACE(type.value_or("openai"));
    model.enqueue(FakeUpstream::Reply::sse({}));
    auto p = create_provider(profile(base, "", type), true, s);
    ASSERT_TRUE(p.ok()) << p.status().message();
    auto stream = (*p)->chat_stream({.messages = {ChatMessage::user("x")}, .model = "m"});
    ASSERT_TRUE(stream.ok());
    auto out = drain(**stream);
    EXPECT_FALSE(out.error) << out.error->message;
  }
  // One request for each pass of the loop, in order: index 0 is the unset type and index 1 is
  // gemini. The assertion also protects the indexing below.
  ASSERT_EQ(model.request_count(), 2u);
  // The profile key was empty, so the header carries the placeholder key.
  EXPECT_EQ(model.requests()[0].header("authorization"), "Bearer quexil");
  EXPECT_EQ(model.requests()[1].target, "/v1/models/m:streamGenerateContent?alt=sse");
  EXPECT_EQ(proxy.request_count(), 0u);

  // A redirect reaches the provider as the answer.
  model.enqueue(FakeUpstream::Reply::redirect(302, model.url("/elsewhere")));
  // The reply queued above redirects to the same fake, so a followed redirect would show up there
  // as an extra request.
  auto p = create_provider(profile(base), true, s);
  ASSERT_TRUE(p.ok());
  auto out = drain(**(*p)->chat_stream({.model = "m"}));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, "stream failed: Invalid status code: 302 Found");
  // Two requests from the loop and one for the redirect. A fourth would mean that /elsewhere had
  // been fetched.
  EXPECT_EQ(model.request_count(), 3u);

  // Outside local-only mode the proxy variables apply.
  proxy.enqueue(FakeUpstream::Reply::sse({}));
  // Names under .invalid are reserved and never resolve, so a stream without an error can only
  // have been answered through the proxy.
  auto via = create_provider(profile("http://model.invalid/v1"), false, s);
  ASSERT_TRUE(via.ok());
  EXPECT_FALSE(drain(**(*via)->chat_stream({.model = "m"})).error);
  EXPECT_EQ(proxy.request_count(), 1u);
}

// The request path shows which provider was built, so the choice is tested without looking at the
// provider's type.
TEST(Factory, ProviderKinds) {
  FakeUpstream up;
  auto s = test_settings();
  struct Case {
    std::optional<std::string> type;
    std::string path;
  };
  // The type is matched exactly. A capital letter or a leading blank is enough to select the
  // OpenAI style, the same as no type at all.
  std::vector<Case> cases = {{"gemini", "/v1/models/m:streamGenerateContent?alt=sse"},
                             {"Gemini", "/v1/chat/completions"},
                             {" gemini", "/v1/chat/completions"},
                             {std::nullopt, "/v1/chat/completions"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("none"));
    up.enqueue(FakeUpstream::Reply::sse({}));
    auto p = create_provider(profile(up.url("/v1"), "k", c.type), false, s);
    ASSERT_TRUE(p.ok());
    // The stream is drained so that the exchange is finished before the path is read. Its events
    // do not matter here.
    drain(**(*p)->chat_stream({.model = "m"}));
    EXPECT_EQ(up.requests().back().target, c.path);
  }
}

// Without a key nothing is sent to the public endpoint, here a fake that
// must see no request; a profile naming its own server needs no key. The
// environment's key is read as every server reads it, from the real
// environment, and is sent to the public endpoint only.
TEST(Factory, PublicEndpointOnlyWithAKey) {
  FakeUpstream up;
  auto s = test_settings();
  // The public endpoint and a profile's own server are the same fake under different paths, so the
  // target of a request tells which of the two was meant.
  s->openai_base_url = up.url("/public");
  // Takes the key reader of a default-constructed ProviderSettings in place of the one from the
  // fixture. Without this the value set by ScopedEnv in the loop might not reach create_provider.
  s->openai_env_key = ProviderSettings{}.openai_env_key;
  struct Case {
    std::string name;
    // This member hides the helper function of the same name only inside the struct, so the table
    // below can still call profile().
    config::ApiProfile profile;
    std::optional<std::string> env_key;  // OPENAI_API_KEY; none: unset
    std::string target;                  // empty: refused before any request
    std::string authorization;
  };
  // The first four rows are refused: an empty or non-UTF-8 environment key counts as no key. A key
  // in the profile wins over the environment, so "k" is sent although ENV-1 is set. The last two
  // rows send a bare "Bearer" to the profile's own server, even when the environment has a key.
  std::vector<Case> cases = {
      {"no profile, no environment key", config::ApiProfile{}, std::nullopt, "", ""},
      {"a profile without base URL and key", profile("", ""), std::nullopt, "", ""},
      {"no profile, an empty environment key", config::ApiProfile{}, "", "", ""},
      {"no profile, an environment key not UTF-8", config::ApiProfile{}, std::string("sk-\xff\xfe-1"), "", ""},
      {"no profile, the environment key", config::ApiProfile{}, "ENV-1", "/public/chat/completions", "Bearer ENV-1"},
      {"a profile without base URL and key, the environment key", profile("", ""), "ENV-1", "/public/chat/completions",
       "Bearer ENV-1"},
      {"a profile without base URL, with a key", profile("", "k"), "ENV-1", "/public/chat/completions", "Bearer k"},
      {"a profile naming its own server, no key", profile(up.url("/own"), ""), std::nullopt, "/own/chat/completions",
       "Bearer"},
      {"a profile naming its own server, the environment key", profile(up.url("/own"), ""), "ENV-1",
       "/own/chat/completions", "Bearer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop and before create_provider, so each row runs with its own value and
    // the guard ends with the row.
    ScopedEnv env("OPENAI_API_KEY", c.env_key);
    // The fake is shared by all rows and its count keeps growing, so each row compares against its
    // own starting point.
    const size_t before = up.request_count();
    auto p = create_provider(c.profile, false, s);
    // The refusal comes from create_provider itself and not from the first chat request.
    if (c.target.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.status().message(), kNoApiKeyConfigured);
      EXPECT_EQ(up.request_count(), before);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.status().message();
    // Queued only after the refused rows have left through continue. A reply queued for one of
    // them would stay behind and answer a later row.
    up.enqueue(FakeUpstream::Reply::sse({}));
    EXPECT_FALSE(drain(**(*p)->chat_stream({.messages = {ChatMessage::user("x")}, .model = "m"})).error);
    ASSERT_EQ(up.request_count(), before + 1);
    EXPECT_EQ(up.requests().back().target, c.target);
    EXPECT_EQ(up.requests().back().header("authorization"), c.authorization);
  }
}

// GoogleTest builds a new fixture for each test, so the queued replies and the request list start
// out empty every time.
class ConnectionTest : public ::testing::Test {
 protected:
  FakeUpstream up_;
  std::shared_ptr<ProviderSettings> s_ = test_settings();
};

// Runs the tables of outcomes against one fake, then checks the first and last requests and the
// text of a double failure.
TEST_F(ConnectionTest, OpenAiOutcomes) {
  json list = json::parse(R"({"object":"list","data":[
      {"id":"gpt-a","object":"model","created":1,"owned_by":"x"},{"id":"m","object":"model","created":1,"owned_by":"x"}]})");
  struct Case {
    std::string name;
    std::vector<FakeUpstream::Reply> replies;
    std::string model;
    std::string message;
    bool model_available;
    size_t models;
  };
  // The model name is compared as written, so "m " does not match the listed "m". In the fallback
  // row the listing fails with 404 and a completion succeeds, which counts as the model being
  // available although the list stays empty.
  std::vector<Case> cases = {
      {"listed", {FakeUpstream::Reply::json_body(200, list)}, "m", "Connected successfully.", true, 2},
      {"trailing blank", {FakeUpstream::Reply::json_body(200, list)}, "m ",
       "Connected, but model 'm ' is not in available models list.", false, 2},
      {"empty model", {FakeUpstream::Reply::json_body(200, list)}, "", "Connected successfully, but model name is empty.",
       false, 2},
      {"fallback",
       {FakeUpstream::Reply::text(404, "no"), FakeUpstream::Reply::json_body(200, json{{"choices", json::array()}})},
       "m", "Connected successfully via completion fallback (/models not supported).", true, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replies are queued in the order of the calls: the model listing first, then the completion
    // if the listing failed.
    for (auto& r : c.replies) up_.enqueue(r);
    auto r = run_connection_test(profile(up_.url("/v1"), "sk-k", {}, c.model), false, *s_);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_TRUE(r->reachable);
    EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->model_available, c.model_available);
    EXPECT_EQ(r->available_models.size(), c.models);
    EXPECT_FALSE(r->tool_support.has_value());
    EXPECT_EQ(json(*r)["toolSupport"], nullptr);
  }
  // Spans all rows of the loop, so the first entry is the listing of the first row and the last is
  // the completion of the fallback row. That row has to stay at the end of the table for the body
  // check to hold.
  auto reqs = up_.requests();
  EXPECT_EQ(reqs[0].target, "/v1/models");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-k");
  EXPECT_EQ(reqs.back().body_json(),
            json::parse(R"({"model":"m","messages":[{"role":"user","content":"ping"}],"max_tokens":1})"));

  // Both steps fail here, and the message reports both. The key repeated in the 401 body is
  // replaced by ***, and the plain text body of the 500 is not included.
  up_.enqueue(FakeUpstream::Reply::json_body(401, json{{"error", {{"message", "bad key sk-k"}}}}));
  up_.enqueue(FakeUpstream::Reply::text(500, "down"));
  auto failed = run_connection_test(profile(up_.url("/v1"), "sk-k"), false, *s_);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(),
            "Failed to connect: /models failed (Invalid status code: 401 Unauthorized: bad key ***), completion "
            "fallback failed (Invalid status code: 500 Internal Server Error)");
}

TEST_F(ConnectionTest, GeminiOutcomes) {
  // Yields "a" and "b": a repeated models/ prefix is removed completely, and an entry without a
  // name is skipped.
  json models = json::parse(R"({"models":[{"name":"models/a"},{"name":"models/models/b"},{"x":1}]})");
  // The probe call is the second part of the first candidate, after a text part, so the search has
  // to go past the text.
  json verified = json::parse(
      R"({"candidates":[{"content":{"parts":[{"text":"ok"},{"functionCall":{"name":"tavrin_connection_probe","args":{}}}]}},
                        {"content":{"parts":[]}}]})");
  // Here the call is in the second candidate only. That does not count, and tool support is
  // reported as false.
  json no_call = json::parse(R"({"candidates":[{"content":{"parts":[{"text":"no"}]}},
                                                {"content":{"parts":[{"functionCall":{"name":"tavrin_connection_probe"}}]}}]})");
  up_.enqueue(FakeUpstream::Reply::json_body(200, models));
  up_.enqueue(FakeUpstream::Reply::json_body(200, verified));
  // The blanks around key and model and the slash after the base URL are all dropped, as the
  // targets and the key header below show.
  auto r = run_connection_test(profile(up_.url("/v1beta/"), " GK ", "gemini", " gm "), false, *s_);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->available_models, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->tool_support, true);
  EXPECT_EQ(r->message, "Connected successfully to Gemini; model and function calling verified.");
  auto reqs = up_.requests();
  EXPECT_EQ(reqs[0].target, "/v1beta/models");
  EXPECT_EQ(reqs[1].target, "/v1beta/models/gm:generateContent");
  EXPECT_EQ(reqs[1].header("x-goog-api-key"), "GK");
  // Mode ANY obliges the model to answer with a function call, so an answer without one says
  // something about its tool support.
  EXPECT_EQ(reqs[1].body_json()["toolConfig"]["functionCallingConfig"]["mode"], "ANY");

  // A failed listing does not fail the test. The list stays empty, and the probe decides the
  // result.
  up_.enqueue(FakeUpstream::Reply::text(500, "no list"));
  up_.enqueue(FakeUpstream::Reply::json_body(200, no_call));
  r = run_connection_test(profile(up_.url(), "GK", "gemini"), false, *s_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->available_models.empty());
  EXPECT_EQ(r->tool_support, false);
  EXPECT_EQ(r->message, "Connected to Gemini, but the model did not return the required function call.");

  struct Case {
    std::string name;
    config::ApiProfile p;
    std::optional<FakeUpstream::Reply> probe;
    std::string want;
  };
  // The blank rows fail on the profile alone and queue no reply. In the other two the probe itself
  // fails, by its status or by a body that is not JSON.
  std::vector<Case> cases = {
      {"blank key", profile(up_.url(), " ", "gemini"), {}, "Gemini API key is empty"},
      {"blank model", profile(up_.url(), "k", "gemini", " "), {}, "Gemini model name is empty"},
      {"error status", profile(up_.url(), "k", "gemini"), FakeUpstream::Reply::text(404, "no model"),
       "Gemini API error 404 Not Found: no model"},
      {"not json", profile(up_.url(), "k", "gemini"), FakeUpstream::Reply::text(200, "<html>"),
       "Invalid Gemini response: expected value at line 1 column 1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.probe) {
      // This reply is used up by the model listing, which comes before the probe.
      up_.enqueue(FakeUpstream::Reply::text(404, ""));
      up_.enqueue(*c.probe);
    }
    auto f = run_connection_test(c.p, false, *s_);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status().message(), c.want);
  }
}

// Checks that the time limit covers the listing and the fallback together, so a hanging second
// request cannot outlast it.
TEST_F(ConnectionTest, OneLimitForAllRequests) {
  up_.set_handler([](const FakeUpstream::Request& req) {
    if (req.target == "/v1/models") return FakeUpstream::Reply::text(404, "");
    FakeUpstream::Reply r = FakeUpstream::Reply::text(200, "{}");
    r.gate = std::make_shared<FakeUpstream::Gate>();  // the fallback hangs
    return r;
  });
  auto t0 = Clock::now();
  // Passes 400 ms to keep the test short. The message below names 30 seconds all the same, because
  // its text does not follow the limit passed in.
  auto r = run_connection_test(profile(up_.url("/v1")), false, *s_, std::chrono::milliseconds(400));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "Connection timed out after 30 seconds");
  // Generous against 400 ms so that a slow machine passes, yet far below the 30 seconds of the
  // message.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // Local-only mode checks the URL before any request.
  auto refused = run_connection_test(profile("http://10.1.2.3/v1"), true, *s_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("non-loopback IP (10.1.2.3)"), std::string::npos);
}

// A stored key replaces a masked or blank one only if the base URL is unchanged. For another URL
// the masked key becomes empty, so the stored key is not sent to a different server.
TEST(ConnectionTestMerge, StoredKeyOnlyForItsOwnUrl) {
  config::ApiProfile stored = profile("http://a/v1", "sk-stored-key", "gemini");
  struct Case {
    std::string name;
    config::ApiProfile sent;
    std::string key;
    std::optional<std::string> type;
  };
  std::vector<Case> cases = {
      {"masked, same url", profile("http://a/v1", "sk-...-key", std::nullopt), "sk-stored-key", "gemini"},
      {"blank, same url", profile("http://a/v1", "  ", std::string(" ")), "sk-stored-key", "gemini"},
      {"masked, other url", profile("http://evil/v1", "***"), "", std::nullopt},
      {"own key, other url", profile("http://b/v1", "sk-new"), "sk-new", std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ApiProfile merged = merge_profile_for_test(c.sent, stored);
    EXPECT_EQ(merged.api_key, c.key);
    // Rows without an expected type do not check it.
    if (c.type) {
      EXPECT_EQ(merged.provider_type, c.type);
    }
  }
}

TEST(EventStreams, FramersAtEveryBoundary) {
  // Mixes CRLF, lone CR and LF after a byte order mark. The literal is split after \xBF because
  // the hex escape would otherwise take in the "da" of data. The id and event blocks have no data
  // and give no event, the bare "data" gives an empty one, and just one blank after the colon is
  // removed, leaving " x".
  const std::string stream = "\xEF\xBB\xBF" "data: a\r\ndata:b\r\rid: 1\n: c\n\ndata:  x\r\n\r\nevent: e\n\ndata\n\n";
  std::vector<std::string> want = {"a\nb", " x", ""};
  // Both ends are included, so an empty first piece and an empty second piece are tried too. A cut
  // between CR and LF must not count as an extra blank line.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    SseDecoder d;
    std::vector<std::string> got;
    d.feed(stream.substr(0, cut));
    while (auto e = d.next_event()) got.push_back(*e);
    d.feed(stream.substr(cut));
    while (auto e = d.next_event()) got.push_back(*e);
    EXPECT_EQ(got, want);
  }
  // This framer returns the raw text of an event with its data: prefixes and without the closing
  // blank line. The tail has no blank line after it, so it is left for take_rest.
  const std::string gem = "data: 1\n\ndata: 2\r\n\r\ndata: 3\ndata: 4\n\ntail";
  for (size_t cut = 0; cut <= gem.size(); ++cut) {
    SCOPED_TRACE(cut);
    BlankLineFramer f;
    std::vector<std::string> got;
    f.feed(gem.substr(0, cut));
    while (auto e = f.next_event()) got.push_back(*e);
    f.feed(gem.substr(cut));
    while (auto e = f.next_event()) got.push_back(*e);
    EXPECT_EQ(got, (std::vector<std::string>{"data: 1", "data: 2", "data: 3\ndata: 4"}));
    EXPECT_EQ(f.take_rest(), "tail");
  }
  // A tab after the colon is dropped like a blank, and the data lines are joined with a line feed.
  // Data of blanks alone gives no value, whereas the decoder above returned an empty event for a
  // bare data line.
  EXPECT_EQ(sse_event_data("event: x\r\ndata: {\"a\"\r\ndata:\t1}\r\n: c"), "{\"a\"\n1}");
  EXPECT_FALSE(sse_event_data(": only a comment").has_value());
  EXPECT_FALSE(sse_event_data("data:   ").has_value());

  // A line of 10 MB in 16 KiB pieces is found in linear time. Measured in
  // CPU time so a loaded machine does not fail it; rescanning the buffer on
  // every piece would take minutes.
  SseDecoder d;
  std::string piece(16384, 'x');
  d.feed("data: ");
  std::clock_t t0 = std::clock();
  // 640 pieces of 16384 bytes make 10,485,760. Asking for an event after each one forces the
  // decoder to look at the unfinished line every time.
  for (int i = 0; i < 640; ++i) {
    d.feed(piece);
    EXPECT_FALSE(d.next_event());
  }
  // The first line feed ends the long line, and the second is the blank line that completes the
  // event.
  d.feed("\n\n");
  auto e = d.next_event();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->size(), 640u * 16384u);
  EXPECT_LT(std::clock() - t0, 2 * CLOCKS_PER_SEC);
}

TEST(EventStreams, Utf8Errors) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The reported length is that of the valid start of a sequence. E2 82 followed by x counts two
  // bytes, while the same two bytes at the end of the text are incomplete and not invalid. ED
  // cannot be followed by A0, and C0 never starts a sequence, so both report one byte.
  std::vector<Case> cases = {
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", std::nullopt},
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // a surrogate
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_error(c.text), c.want);
  }
}

}  // namespace
}  // namespace tavrin::providers

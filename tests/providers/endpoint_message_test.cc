// An endpoint's error object in the providers' error texts: the reading
// of the message (forms, trimming, escaping, the cut, the key), then both
// providers against a fake endpoint refusing with every status and
// framing, then the connection test.
#include "providers/endpoint_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "providers/connection_test.h"
#include "providers/gemini.h"
#include "providers/openai.h"
#include "providers/provider_fixture.h"
#include "support/fake_upstream.h"

namespace tavrin::providers {
namespace {

using tavrin::testing::FakeUpstream;
using testing::drain;
using testing::test_settings;

// Given to both providers as their key, and the text that must show up as *** where an endpoint
// echoes it.
constexpr std::string_view kRefusedKey = "sk-test-KEY";

std::string refusal_json(const std::string& message) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}}}}.dump();
}

TEST(EndpointMessage, ReadingTable) {
  const std::string x600(600, 'x');
  std::string e600;
  for (int i = 0; i < 600; ++i) e600 += "\xC3\xA9";  // é, two bytes each
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"plain json", refusal_json("Incorrect API key provided."), "Incorrect API key provided."},
      {"event stream", "data: " + refusal_json("quota") + "\n\ndata: [DONE]\n\n", "quota"},
      {"event without its blank line", ": keep-alive\n\ndata: " + refusal_json("late"), "late"},
      {"trimmed", refusal_json("  padded \n"), "padded"},
      {"control characters", refusal_json("bad\nkey\t\x1b[31mred\x7f"), "bad\\nkey\\t\\u{1b}[31mred\\u{7f}"},
      {"key scrubbed", refusal_json("key sk-test-KEY is wrong"), "key *** is wrong"},
      {"cut at 500", refusal_json(x600), std::string(500, 'x')},
      {"characters, not bytes", refusal_json(e600), e600.substr(0, 1000)},
      {"an escape is never split", refusal_json(std::string(497, 'x') + "\x1b" + "y"), std::string(497, 'x')},
      {"an escape that fits", refusal_json(std::string(498, 'x') + "\ny"), std::string(498, 'x') + "\\n"},
      {"inner newline that fits", refusal_json(std::string(497, 'x') + "\ny"), std::string(497, 'x') + "\\ny"},
      {"error is a string", R"({"error":"nope"})", {}},
      {"no message", R"({"error":{"code":401}})", {}},
      {"message not a string", R"({"error":{"message":7}})", {}},
      {"blank message", refusal_json(" \n "), {}},
      {"an array", "[" + refusal_json("x") + "]", {}},
      {"a chunk", R"({"choices":[]})", {}},
      {"plain text", "Unauthorized", {}},
      {"empty", "", {}},
      {"second event only", "data: {\"choices\":[]}\n\ndata: " + refusal_json("later") + "\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(endpoint_error_message(c.reply, kRefusedKey), c.want);
    // The companion function adds the message after a colon, or returns the words untouched when
    // there is none to add.
    EXPECT_EQ(with_endpoint_message("words", c.reply, kRefusedKey), c.want ? "words: " + *c.want : "words");
  }
  // A key cut by the limit leaves no part of itself behind.
  auto cut = endpoint_error_message(refusal_json(std::string(495, 'x') + "sk-test-KEY"), kRefusedKey);
  // Scrubbing has to come before the cut. 495 x's and the 11-character key make 506 characters;
  // with *** in its place they are 498 and fit. Cutting first at 500 would leave sk-te, which no
  // longer matches the key.
  EXPECT_EQ(cut, std::string(495, 'x') + "***");
  // Ties the named constant to the 500 that the table spells out, counted in characters on
  // two-byte text.
  EXPECT_EQ(utf8_length(*endpoint_error_message(refusal_json(e600), kRefusedKey)), kMaxEndpointMessageChars);
}

// Both providers refused by a fake endpoint: every status, the error
// object sent as plain JSON and as an event stream.
class Refusals : public ::testing::Test {
 protected:
  enum class Kind { kOpenAi, kGemini };
  struct Case {
    Kind kind;
    int status;
    bool streamed;
    std::string message;  // what the endpoint says
    std::string shown;    // what the error text adds
  };

  // The reply, and the words its error text starts with before the
  // endpoint's message is added.
  static std::pair<FakeUpstream::Reply, std::string> reply_and_words(const Case& c) {
    std::string body;
    // For Gemini the same object goes into the body and, at status 200, into the expected text,
    // which quotes it in compact form even when the body was pretty-printed.
    json error{{"code", c.status}, {"message", c.message}, {"status", "UNAUTHENTICATED"}};
    if (c.kind == Kind::kGemini && !c.streamed) {
      body = json{{"error", error}}.dump(2);  // Gemini writes its errors pretty-printed
    } else if (c.kind == Kind::kGemini) {
      body = "data: " + json{{"error", error}}.dump() + "\n\n";
    } else {
      body = c.streamed ? "data: " + refusal_json(c.message) + "\n\n" : refusal_json(c.message);
    }
    // The content type follows the framing, and it decides the OpenAI case at 200: JSON is refused
    // for its type, while an event stream is read and fails on its content.
    FakeUpstream::Reply reply =
        FakeUpstream::Reply::text(c.status, body, c.streamed ? "text/event-stream" : "application/json");
    const std::string status = std::to_string(c.status) + " " +
                               (c.status == 200   ? "OK"
                                : c.status == 401 ? "Unauthorized"
                                : c.status == 404 ? "Not Found"
                                : c.status == 429 ? "Too Many Requests"
                                                  : "Internal Server Error");
    std::string words;
    if (c.kind == Kind::kOpenAi) {
      if (c.status != 200) {
        words = "Network error: stream failed: Invalid status code: " + status;
      } else if (!c.streamed) {
        words = "Network error: stream failed: Invalid content type: application/json";
      } else {
        words = "Network error: failed to deserialize api response: missing field `choices`";
      }
    } else if (c.status != 200) {
      // The whole body is quoted here, so the key has to be replaced in it as well as in the
      // message added behind it. The 500-character cut does not apply to this quote: a message of
      // 700 m's stands in it in full.
      words = "Network error: Gemini API error " + status + ": " + replace_all(body, kRefusedKey, "***");
    } else {
      words = "Network error: Gemini stream error: " + replace_all(error.dump(), kRefusedKey, "***");
    }
    return {reply, words};
  }

  // Builds a fresh provider on each call, though all of them share settings_. The two kinds take
  // different bases: /v1 for OpenAI, the bare root for Gemini.
  std::shared_ptr<ChatProvider> provider(Kind kind) {
    return kind == Kind::kOpenAi ? new_openai_provider(up_.url("/v1"), std::string(kRefusedKey), settings_)
                                 : new_gemini_provider(up_.url(), std::string(kRefusedKey), settings_);
  }

  FakeUpstream up_;
  std::shared_ptr<ProviderSettings> settings_ = test_settings();
};

TEST_F(Refusals, EveryStatusAndFramingShowsTheEndpointsMessage) {
  const std::string refused = "Incorrect API key provided.";
  std::vector<Case> cases;
  for (Kind kind : {Kind::kOpenAi, Kind::kGemini}) {
    for (int status : {200, 401, 404, 429, 500}) {
      for (bool streamed : {false, true}) cases.push_back({kind, status, streamed, refused, refused});
    }
    // Beyond the grid of ten status and framing pairs, each kind gets a message over the limit and
    // one with the key, CR, LF, tab and ESC, so the cut, escaping and scrubbing are checked
    // through the full provider path too.
    cases.push_back({kind, 401, false, std::string(700, 'm'), std::string(500, 'm')});
    cases.push_back(
        {kind, 401, true, "Bad key sk-test-KEY\r\n\tsee \x1b]8;;docs", "Bad key ***\\r\\n\\tsee \\u{1b}]8;;docs"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind == Kind::kOpenAi ? "openai " : "gemini ") + std::to_string(c.status) +
                 (c.streamed ? " streamed " : " plain ") + c.message.substr(0, 12));
    auto [reply, words] = reply_and_words(c);
    // Every attempt gets the same answer (Gemini retries 429 and 500).
    up_.set_handler([reply = reply](const FakeUpstream::Request&) { return reply; });
    // This pointer to the provider is gone once the statement ends, before the stream is drained,
    // so the stream must itself keep alive whatever it still needs.
    auto stream = provider(c.kind)->chat_stream({.messages = {ChatMessage::user("hi")}, .model = "m"});
    // Even a refused request starts well: the error comes out while draining, not from
    // chat_stream().
    ASSERT_TRUE(stream.ok());
    auto out = drain(**stream);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->kind, ProviderError::Kind::kNetwork);
    EXPECT_EQ(format_provider_error(*out.error), words + ": " + c.shown);
    // A refusal gives no done event either; the error alone ends the stream.
    EXPECT_TRUE(out.events.empty());
  }
}

TEST_F(Refusals, BodiesWithoutAnErrorObjectKeepTheirTexts) {
  struct Case {
    Kind kind;
    FakeUpstream::Reply reply;
    std::optional<std::string> error;  // none: an empty reply
  };
  std::vector<Case> cases = {
      {Kind::kOpenAi, FakeUpstream::Reply::text(401, R"({"error":"nope"})", "application/json"),
       "Network error: stream failed: Invalid status code: 401 Unauthorized"},
      {Kind::kOpenAi, FakeUpstream::Reply::text(401, R"({"error":{"code":1}})", "application/json"),
       "Network error: stream failed: Invalid status code: 401 Unauthorized"},
      {Kind::kGemini, FakeUpstream::Reply::text(404, R"({"error":{"message":""}})", "application/json"),
       R"(Network error: Gemini API error 404 Not Found: {"error":{"message":""}})"},
      // A plain JSON body at 200 that is not an error object is no event:
      // the reply is empty, as before.
      {Kind::kGemini, FakeUpstream::Reply::text(200, R"({"error":"x","candidates":[]})", "application/json"), {}},
      {Kind::kGemini, FakeUpstream::Reply::text(200, R"({"candidates":[]})", "application/json"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.value_or("empty reply"));
    up_.set_handler([reply = c.reply](const FakeUpstream::Request&) { return reply; });
    auto stream = provider(c.kind)->chat_stream({.messages = {ChatMessage::user("hi")}, .model = "m"});
    ASSERT_TRUE(stream.ok());
    auto out = drain(**stream);
    if (!c.error) {
      // gtest evaluates the streamed part only when the check fails, so error is not dereferenced
      // while it is empty.
      EXPECT_FALSE(out.error) << out.error->message;
      EXPECT_EQ(out.events, std::vector<StreamEvent>{StreamEvent::done(std::nullopt)});
      continue;
    }
    ASSERT_TRUE(out.error);
    EXPECT_EQ(format_provider_error(*out.error), *c.error);
  }
}

TEST_F(Refusals, AfterSomeTextTheErrorEventStillSaysWhy) {
  const std::string text_chunk = R"({"choices":[{"delta":{"content":"par"}}]})";
  // The valid chunk is delivered before the second event fails. endpoint_error_message() looks at
  // a reply's first event alone, so the message is found only when it is given the failing event
  // and not the whole stream.
  up_.enqueue(
      FakeUpstream::Reply::sse({"data: " + text_chunk + "\n\n", "data: " + refusal_json("overloaded") + "\n\n"}));
  auto out = drain(**provider(Kind::kOpenAi)->chat_stream({.messages = {ChatMessage::user("hi")}, .model = "m"}));
  // Text already delivered stays, and no done event follows it.
  EXPECT_EQ(out.events, std::vector<StreamEvent>{StreamEvent::text_piece("par")});
  ASSERT_TRUE(out.error);
  EXPECT_EQ(format_provider_error(*out.error),
            "Network error: failed to deserialize api response: missing field `choices`: overloaded");
}

// Leaving type out sends the connection test to /models and then to a completion; "gemini" sends
// it to the Gemini probe, whose error has its own form.
config::ApiProfile refused_profile(std::string base, std::optional<std::string> type = {}) {
  config::ApiProfile p;
  p.id = "p1";
  p.base_url = std::move(base);
  p.api_key = std::string(kRefusedKey);
  p.provider_type = std::move(type);
  p.model = "m";
  return p;
}

TEST_F(Refusals, TheConnectionTestShowsTheEndpointsMessage) {
  const std::string refused = refusal_json("Incorrect API key provided: sk-test-KEY.");
  struct Case {
    std::string name;
    // Queued in the order the requests are expected: with no type set, the first answers /models
    // and the second the completion fallback. Rows with two different texts show that each half of
    // the error quotes its own reply.
    std::vector<FakeUpstream::Reply> replies;
    std::optional<std::string> type;
    std::string want;
  };
  // In the Gemini row the error shown comes from the second reply. Its body is quoted as sent,
  // with \n still a JSON escape, while the message behind it is decoded and trimmed, so its
  // newline is gone.
  std::vector<Case> cases = {
      {"refused twice",
       {FakeUpstream::Reply::text(401, refused, "application/json"),
        FakeUpstream::Reply::text(401, refused, "application/json")},
       {},
       "Failed to connect: /models failed (Invalid status code: 401 Unauthorized: Incorrect API key provided: ***.), "
       "completion fallback failed (Invalid status code: 401 Unauthorized: Incorrect API key provided: ***.)"},
      {"error objects with a success status",
       {FakeUpstream::Reply::text(200, refusal_json("no models"), "application/json"),
        FakeUpstream::Reply::text(200, refusal_json("no model m"), "application/json")},
       {},
       "Failed to connect: /models failed (failed to deserialize api response: missing field `object`: no models), "
       "completion fallback failed (failed to deserialize api response: missing field `choices`: no model m)"},
      {"no error object",
       {FakeUpstream::Reply::text(404, "no"), FakeUpstream::Reply::text(500, "down")},
       {},
       "Failed to connect: /models failed (Invalid status code: 404 Not Found), completion fallback failed (Invalid "
       "status code: 500 Internal Server Error)"},
      {"gemini probe refused",
       {FakeUpstream::Reply::text(403, "{}", "application/json"),
        FakeUpstream::Reply::text(403, R"({"error":{"code":403,"message":"API key not valid.\n"}})",
                                  "application/json")},
       "gemini",
       R"(Gemini API error 403 Forbidden: {"error":{"code":403,"message":"API key not valid.\n"}}: API key not valid.)"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& r : c.replies) up_.enqueue(r);
    auto r = run_connection_test(refused_profile(up_.url("/v1"), c.type), false, *settings_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::providers

// The Gemini provider: request bodies, schema cleaning and payload parsing
// as tables; the transport against the fake upstream (exact request,
// retries and their waits, error texts, framing at every byte boundary,
// invalid UTF-8, stalls and cancellation).
#include "providers/gemini.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/provider_fixture.h"
#include "support/fake_upstream.h"

namespace tavrin::providers {
namespace {

using testing::drain;
using testing::Pauses;
using testing::test_settings;
using tavrin::testing::FakeUpstream;
using Clock = std::chrono::steady_clock;

// Builds an assistant turn that carries tool calls. The last member, the id of an answered call,
// stays empty because this is not a tool result.
ChatMessage assistant_calls(std::vector<ToolCall> calls, std::string content = "") {
  return ChatMessage{Role::kAssistant, std::move(content), std::move(calls), {}};
}
// The id must equal that of a ToolCall in the same request, since the Gemini body names the
// function and takes that name from the call.
ChatMessage tool_result(std::string id, std::string content) {
  return ChatMessage{Role::kTool, std::move(content), {}, std::move(id)};
}

// Compares complete bodies, so a member that should have been left out fails the row just as a
// missing one does.
TEST(GeminiRequest, BodiesAsSpecified) {
  struct Case {
    std::string name;
    ChatRequest request;
    json want;
  };
  ToolCall c1{"c1", "search_blocks", R"({"query":"x"})", "G"};
  // System messages leave the conversation and are joined by a blank line, so two empty ones give
  // "\n\n" and a single one gives nothing. Neighbouring tool results share one user turn, even
  // with a system message between them. An object result is sent as it is, while 42 or plain words
  // are wrapped under "result". A call id is found even if the call comes later. 0.7f widened to
  // double prints as 0.699999988079071.
  std::vector<Case> cases = {
      {"empty", {}, json{{"contents", json::array()}}},
      {"the worked example",
       {.messages = {ChatMessage::system("S"), ChatMessage::user("U"), assistant_calls({c1}),
                     tool_result("c1", "[1,2]"), ChatMessage{Role::kAssistant, "T", {}, {}}}},
       json::parse(R"({"contents":[
          {"role":"user","parts":[{"text":"U"}]},
          {"role":"model","parts":[{"functionCall":{"name":"search_blocks","args":{"query":"x"}},"thoughtSignature":"G"}]},
          {"role":"user","parts":[{"functionResponse":{"name":"search_blocks","response":{"result":[1,2]}}}]},
          {"role":"model","parts":[{"text":"T"}]}],
          "systemInstruction":{"parts":[{"text":"S"}]}})")},
      {"two empty system messages",
       {.messages = {ChatMessage::system(""), ChatMessage::system("")}},
       json::parse(R"({"contents":[],"systemInstruction":{"parts":[{"text":"\n\n"}]}})")},
      {"one empty system message", {.messages = {ChatMessage::system("")}}, json{{"contents", json::array()}}},
      {"empty user text", {.messages = {ChatMessage::user("")}},
       json::parse(R"({"contents":[{"role":"user","parts":[{"text":""}]}]})")},
      {"tool results grouped across system, object and plain responses",
       {.messages = {assistant_calls({{"a", "f", "{}", {}}, {"b", "g", "{}", {}}}, "hi"), tool_result("a", R"({"ok":1})"),
                     ChatMessage::system("mid"), tool_result("b", "plain words"), tool_result("a", "42"),
                     ChatMessage::user("next")}},
       json::parse(R"({"contents":[
          {"role":"model","parts":[{"functionCall":{"name":"f","args":{}}},{"functionCall":{"name":"g","args":{}}},{"text":"hi"}]},
          {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"ok":1}}},
                                  {"functionResponse":{"name":"g","response":{"result":"plain words"}}},
                                  {"functionResponse":{"name":"f","response":{"result":42}}}]},
          {"role":"user","parts":[{"text":"next"}]}],
          "systemInstruction":{"parts":[{"text":"mid"}]}})")},
      {"trailing tool results and a later call id",
       {.messages = {tool_result("late", ""), assistant_calls({{"late", "h", "null", {}}})}},
       json::parse(R"({"contents":[
          {"role":"user","parts":[{"functionResponse":{"name":"h","response":{"result":""}}}]},
          {"role":"model","parts":[{"functionCall":{"name":"h","args":null}}]}]})")},
      {"tools and generation settings",
       {.tools = {{"t", "d", json{{"type", "object"}, {"additionalProperties", false}}, true}},
        .temperature = 0.7f,
        .max_tokens = 2048},
       json::parse(R"({"contents":[],"generationConfig":{"maxOutputTokens":2048,"temperature":0.699999988079071},
          "tools":[{"functionDeclarations":[{"name":"t","description":"d","parameters":{"type":"object"}}]}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body;
    // The body is an output argument, and the return value is empty on success.
    auto error = build_gemini_request(c.request, body);
    ASSERT_FALSE(error.has_value()) << error->message;
    EXPECT_EQ(body, c.want) << body.dump();
  }
  json one;
  ASSERT_FALSE(build_gemini_request({.temperature = 1.0f}, one));
  // Compares text and not values: 1.0 must not be written as 1, and the unset token limit must not
  // appear.
  EXPECT_EQ(one.dump(), R"({"contents":[],"generationConfig":{"temperature":1.0}})");
}

// Each row holds a single message that makes the body impossible to build. format_provider_error
// adds the prefix that names the kind of error.
TEST(GeminiRequest, RefusalsComeFirstInMessageOrder) {
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::string want;
  };
  // An empty argument string is not valid JSON, so it is refused, unlike the "{}" and "null"
  // accepted in the table above.
  std::vector<Case> cases = {
      {"no id", {ChatMessage{Role::kTool, "x", {}, {}}}, "Config error: Gemini tool result is missing tool_call_id"},
      {"unknown id", {tool_result("zz", "x")}, "Config error: Gemini tool result references unknown tool call 'zz'"},
      {"bad arguments", {assistant_calls({{"c", "f", "", {}}})},
       "Parse error: Invalid arguments for Gemini tool 'f': EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json body;
    auto error = build_gemini_request({.messages = c.messages}, body);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(format_provider_error(*error), c.want);
  }
}

// The cleaner takes a tool's JSON schema and returns a copy reduced to what the request may
// contain.
TEST(GeminiSchema, CleaningTable) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // A definition is copied in place of its reference, and a description next to the reference
  // wins. Node inside Node becomes a stub with type and description, which ends the recursion. A
  // type list keeps its non-null entry, or string if there is none. Enum values become text: null
  // and "" are dropped, arrays and objects turn into "". Required keeps "a" but loses the unknown
  // "zz" and the number 3. Under an unknown keyword such as "other" nothing is cleaned.
  std::vector<Case> cases = {
      {"not an object", "true", "true"},
      {"empty", "{}", "{}"},
      {"ref to a definition",
       R"({"$ref":"#/$defs/Point","$defs":{"Point":{"type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"}}}}})",
       R"({"properties":{"x":{"type":"number"},"y":{"type":"number"}},"type":"object"})"},
      {"sibling description overrides",
       R"({"type":"object","properties":{"p":{"$ref":"#/$defs/P","description":"mine","const":1}},"$defs":{"P":{"type":"string","description":"theirs"}}})",
       R"({"properties":{"p":{"description":"mine","type":"string"}},"type":"object"})"},
      {"self reference becomes a stub",
       R"({"$ref":"#/$defs/Node","$defs":{"Node":{"type":"object","description":"a node","properties":{"kids":{"type":"array","items":{"$ref":"#/$defs/Node"}}}}}})",
       R"({"description":"a node","properties":{"kids":{"items":{"description":"a node","type":"object"},"type":"array"}},"type":"object"})"},
      {"other ref prefix removed", R"({"$ref":"#/definitions/X","type":"string"})", R"({"type":"string"})"},
      {"type lists", R"({"properties":{"a":{"type":["null","integer"]},"b":{"type":["null"]},"c":{"type":[]},"d":{"type":["string","null"]}}})",
       R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"},"c":{"type":"string"},"d":{"type":"string"}}})"},
      {"enum", R"({"enum":[1,2,null,"",true,2.5,[1],{"a":1}]})", R"({"enum":["1","2","true","2.5","",""]})"},
      {"required filtered", R"({"type":"string","properties":{"a":{},"b":{}},"required":["a","zz",3]})",
       R"({"properties":{"a":{},"b":{}},"required":["a"],"type":"object"})"},
      {"required without properties", R"({"required":["a"]})", "{}"},
      {"unsupported keywords at every cleaned depth",
       R"({"$schema":"s","$id":"i","additionalProperties":false,"examples":[1],"uniqueItems":true,"patternProperties":{},"unevaluatedProperties":false,"format":"f","default":3,
           "anyOf":[{"const":1,"type":"integer"}],"items":{"examples":[2]},"other":{"const":5}})",
       R"({"anyOf":[{"type":"integer"}],"default":3,"format":"f","items":{},"other":{"const":5}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json in = json::parse(c.in);
    json before = in;
    // The expected text is parsed and dumped again, so spacing and member order in the table do
    // not matter. Comparing dumps still tells 1 from 1.0, which json equality does not.
    EXPECT_EQ(clean_tool_parameters(in).dump(), json::parse(c.want).dump());
    EXPECT_EQ(in, before);  // the tool's own schema is untouched
  }
}

// Covers one payload at a time, without transport or framing. Each payload yields events and
// perhaps a finish reason, or else an error.
TEST(GeminiChunk, ParsingTable) {
  struct Case {
    std::string name;
    std::string payload;
    std::vector<StreamEvent> events;
    std::optional<std::string> finish;
    std::optional<std::string> error;
  };
  // Empty texts give no event. A call unfolds into start, signature if present, arguments and end,
  // with the arguments written out again in key order, so "a" precedes "query". STOP becomes stop,
  // MAX_TOKENS becomes length, and another reason is just put in lower case. Only the first
  // candidate is read. An id that is present but empty is kept as it is.
  std::vector<Case> cases = {
      {"texts", R"({"candidates":[{"content":{"parts":[{"text":"Hel"},{"text":""},{"text":"lo"}]}}]})",
       {StreamEvent::text_piece("Hel"), StreamEvent::text_piece("lo")}, {}, {}},
      {"call with id and signature",
       R"({"candidates":[{"content":{"parts":[{"text":"t","functionCall":{"name":"search_blocks","id":"abc","args":{"query":"q","a":1}},"thoughtSignature":"SIG"}]},"finishReason":"STOP"}]})",
       {StreamEvent::text_piece("t"), StreamEvent::call_start("abc", "search_blocks"),
        StreamEvent::call_signature("abc", "SIG"), StreamEvent::call_arguments("abc", R"({"a":1,"query":"q"})"),
        StreamEvent::call_end("abc")},
       "stop", {}},
      {"args null", R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f","id":"","args":null}}]}}]})",
       {StreamEvent::call_start("", "f"), StreamEvent::call_arguments("", "null"), StreamEvent::call_end("")}, {}, {}},
      {"max tokens without content", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", {}, "length", {}},
      {"other reason", R"({"candidates":[{"finishReason":"SAFETY_BLOCK"}]})", {}, "safety_block", {}},
      {"no candidates", R"({"candidates":[]})", {}, {}, {}},
      {"an array", "[1]", {}, {}, {}},
      {"second candidate ignored", R"({"candidates":[{},{"content":{"parts":[{"text":"x"}]}}]})", {}, {}, {}},
      {"not json", "{oops", {}, {}, "Parse error: Invalid Gemini SSE JSON: key must be a string at line 1 column 2"},
      {"error member", R"({"error":{"message":"quota","code":429},"candidates":[]})", {}, {},
       R"(Network error: Gemini stream error: {"code":429,"message":"quota"})"},
      {"nameless call after text", R"({"candidates":[{"content":{"parts":[{"text":"x"},{"functionCall":null}]}}]})", {},
       {}, "Parse error: Gemini functionCall is missing a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeminiChunk chunk;
    auto error = parse_gemini_chunk(c.payload, chunk);
    if (c.error) {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(format_provider_error(*error), *c.error);
      // An error leaves no events behind, even for the row whose text part came before the
      // nameless call.
      EXPECT_TRUE(chunk.events.empty());
      continue;
    }
    ASSERT_FALSE(error.has_value()) << error->message;
    EXPECT_EQ(chunk.events, c.events);
    EXPECT_EQ(chunk.finish_reason, c.finish);
  }
  // Generated ids: "call_" and 32 hex digits, different each time.
  GeminiChunk chunk;
  ASSERT_FALSE(parse_gemini_chunk(
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"g"}}]}}]})", chunk));
  // Without signatures each call gives three events: start, arguments and end. The two starts are
  // therefore at index 0 and 3.
  ASSERT_EQ(chunk.events.size(), 6u);
  // Five characters of prefix and 32 digits make 37.
  EXPECT_EQ(chunk.events[0].id.size(), 37u);
  EXPECT_EQ(chunk.events[0].id.rfind("call_", 0), 0u);
  EXPECT_EQ(chunk.events[0].id.find('-'), std::string::npos);
  // Missing arguments become an empty object, whereas an explicit null in the table above stayed
  // null.
  EXPECT_EQ(chunk.events[1].text, "{}");
  EXPECT_NE(chunk.events[0].id, chunk.events[3].id);
}

// Covers the two steps from a configured base to the request URL: normalizing the base, then
// adding the model and the method.
TEST(GeminiUrls, Table) {
  ProviderSettings s;
  s.gemini_base_url = "https://public.example";
  struct Case {
    std::string configured;
    std::string want;
  };
  // The version /v1beta is added unless the path already ends in /v1 or /v1beta. The comparison is
  // case-sensitive, so /V1 gets a version appended. All trailing slashes go first, and a blank
  // base falls back to the one in the settings.
  std::vector<Case> cases = {
      {"http://h/v1beta", "http://h/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"http://h/v1", "http://h/v1/models/m:streamGenerateContent?alt=sse"},
      {"http://h/v1beta/", "http://h/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"http://h//", "http://h/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"http://h/V1", "http://h/V1/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"http://h/api", "http://h/api/v1beta/models/m:streamGenerateContent?alt=sse"},
      {"   ", "https://public.example/v1beta/models/m:streamGenerateContent?alt=sse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(gemini_stream_url(normalize_gemini_base(c.configured, s), "m"), c.want);
  }
}

// Gives each test its own fake server, a record of the waits between attempts, and settings tied
// to that record.
class GeminiTransport : public ::testing::Test {
 protected:
  // The default key has blanks around it on purpose. Tests that look for "GKEY-secret" thereby
  // also check that the key is trimmed before use.
  std::shared_ptr<ChatProvider> provider(std::string key = "  GKEY-secret  ") {
    return new_gemini_provider(up_.url(), std::move(key), settings_);
  }
  ChatRequest request() { return {.messages = {ChatMessage::user("hi")}, .model = "gemini-x"}; }
  // Sends one request and reads the stream to its end, with a new provider unless the caller
  // passes one. A failed start is reported with EXPECT and an empty result, because ASSERT cannot
  // be used in a function that returns a value.
  testing::Drained run(ChatRequest r, std::shared_ptr<ChatProvider> p = nullptr) {
    if (!p) p = provider();
    auto stream = p->chat_stream(std::move(r));
    EXPECT_TRUE(stream.ok()) << stream.status().message();
    if (!stream.ok()) return {};
    return drain(**stream);
  }

  FakeUpstream up_;
  // Must stay above settings_: members are initialized in the order of declaration, and settings_
  // is built from this pointer.
  std::shared_ptr<Pauses> pauses_ = std::make_shared<Pauses>();
  std::shared_ptr<ProviderSettings> settings_ = test_settings(pauses_);
};

// Covers a whole exchange, from the exact bytes of the request to the single closing event.
TEST_F(GeminiTransport, SendsExactlyAndEndsWithOneDone) {
  // The [DONE] line is skipped and does not end the stream, as the text after it must still
  // arrive. The last event has no blank line behind it, so it is picked up when the reply ends.
  up_.enqueue(FakeUpstream::Reply::sse(
      {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"Hi\"}]}}]}\n\n",
       "data: [DONE]\n\n",
       "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\" there\"}]},\"finishReason\":\"STOP\"}]}"}));
  auto out = run(request());
  ASSERT_FALSE(out.error) << out.error->message;
  std::vector<StreamEvent> want = {StreamEvent::text_piece("Hi"), StreamEvent::text_piece(" there"),
                                   StreamEvent::done("stop")};
  EXPECT_EQ(out.events, want);
  auto reqs = up_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1beta/models/gemini-x:streamGenerateContent?alt=sse");
  EXPECT_EQ(reqs[0].header("x-goog-api-key"), "GKEY-secret");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The body has no model member, as the model is part of the URL. The members appear in key
  // order.
  EXPECT_EQ(reqs[0].body, R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})");
}

TEST_F(GeminiTransport, EveryByteBoundaryGivesTheSameEvents) {
  // Combines what could break at a cut: a two-byte character, CRLF and LF endings, a comment, an
  // event line and JSON spread over two data lines.
  std::string stream =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"h\xC3\xA9llo\"}]}}]}\r\n\r\n"
      ": comment\nevent: x\ndata: {\"candidates\":[{\"content\":\ndata: {\"parts\":[{\"functionCall\":{\"name\":\"f\",\"id\":\"1\"}}]}}]}\n\n"
      "data:   {\"candidates\":[{\"finishReason\":\"STOP\"}]}\n\n";
  // The second event's two data lines join with a line feed into one JSON text.
  std::vector<StreamEvent> want = {StreamEvent::text_piece("h\xC3\xA9llo"), StreamEvent::call_start("1", "f"),
                                   StreamEvent::call_arguments("1", "{}"), StreamEvent::call_end("1"),
                                   StreamEvent::done("tool_calls")};
  // Starts at 1 and stops before the end, so neither piece is empty. The step of 7 limits the
  // number of requests; the run below splits at every byte.
  for (size_t cut = 1; cut < stream.size(); cut += 7) {
    SCOPED_TRACE(cut);
    up_.enqueue(FakeUpstream::Reply::sse({stream.substr(0, cut), stream.substr(cut)}));
    auto out = run(request());
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.events, want);
  }
  // And byte by byte, each in its own write.
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  up_.enqueue(FakeUpstream::Reply::sse(bytes));
  auto out = run(request());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.events, want);
}

// Three failures are followed by a success, so the fourth attempt is the last one that the
// provider makes. The waits are read back from the fixture's record.
TEST_F(GeminiTransport, RetriesTransientStatusesWithTheirWaits) {
  for (int i = 0; i < 3; ++i) up_.enqueue(FakeUpstream::Reply::text(503, "busy"));
  up_.enqueue(FakeUpstream::Reply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]}}]}\n\n"}));
  auto out = run(request());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(up_.request_count(), 4u);
  auto waits = pauses_->taken();
  ASSERT_EQ(waits.size(), 3u);
  // Each wait is a fixed base in milliseconds plus up to 250 more, so the first lies between 700
  // and 950.
  int64_t base[] = {700, 1500, 3200};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waits[i].count(), base[i]);
    EXPECT_LE(waits[i].count(), base[i] + 250);
  }
  // A retry must send the same body again and not an empty or consumed one.
  EXPECT_EQ(up_.requests()[3].body, up_.requests()[0].body);

  // Four 503s: the fourth is reported with its whole body.
  for (int i = 0; i < 4; ++i) up_.enqueue(FakeUpstream::Reply::text(503, "still busy " + std::string(600, 'z')));
  out = run(request());
  ASSERT_TRUE(out.error);
  // The 600 extra characters show that the error body is not shortened.
  EXPECT_EQ(format_provider_error(*out.error),
            "Network error: Gemini API error 503 Service Unavailable: still busy " + std::string(600, 'z'));
  // Four requests from the first run and four from this one. A ninth would mean that a fifth
  // attempt had been made.
  EXPECT_EQ(up_.request_count(), 8u);
}

// Shows how a Retry-After header replaces the usual first wait, using a 429 that succeeds on the
// second attempt.
TEST_F(GeminiTransport, RetryAfterRule) {
  struct Case {
    std::string header;
    int64_t min_ms, max_ms;
  };
  // Whole seconds are used without a random addition and kept between 1000 and 10000 ms, so 0
  // becomes 1000 and 30 becomes 10000. A date, a negative number or a unit is not accepted, and
  // the usual first wait of 700 to 950 ms applies.
  std::vector<Case> cases = {{"0", 1000, 1000},     {"30", 10000, 10000}, {"+3", 3000, 3000},
                             {"2", 2000, 2000},     {"Wed, 21 Oct 2015 07:28:00 GMT", 700, 950},
                             {"-1", 700, 950},      {"5s", 700, 950}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The record is shared by all rows, so it is cleared to make the size check below count this
    // row's waits alone.
    pauses_->waits.clear();
    up_.enqueue(FakeUpstream::Reply::text(429, "slow down").with_header("Retry-After", c.header));
    up_.enqueue(FakeUpstream::Reply::sse({}));
    auto out = run(request());
    ASSERT_FALSE(out.error) << out.error->message;
    auto waits = pauses_->taken();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_GE(waits[0].count(), c.min_ms);
    EXPECT_LE(waits[0].count(), c.max_ms);
  }
}

TEST_F(GeminiTransport, FinalErrorsAndTheirTexts) {
  // Not retried: 400 and 501; the key echoed by the endpoint is hidden.
  for (int status : {400, 501}) {
    SCOPED_TRACE(status);
    up_.enqueue(FakeUpstream::Reply::text(status, "bad key GKEY-secret"));
    // Taken after queueing but before the run, so the difference is the number of attempts: one,
    // as these statuses are final.
    size_t before = up_.request_count();
    auto out = run(request());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(up_.request_count(), before + 1);
    EXPECT_EQ(out.error->message.find("GKEY-secret"), std::string::npos);
    // The body still reaches the user, with the key replaced by ***.
    EXPECT_NE(out.error->message.find("bad key ***"), std::string::npos);
  }
  // Refused on every attempt: four attempts, three waits, one error.
  int dead;
  {
    // The inner scope starts a server only to learn its port. Once it is destroyed nothing listens
    // there, and connections are refused.
    FakeUpstream gone;
    dead = gone.port();
  }
  pauses_->waits.clear();
  auto p = new_gemini_provider("http://127.0.0.1:" + std::to_string(dead), "k", settings_);
  auto out = run(request(), p);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, ProviderError::Kind::kNetwork);
  // rfind with position 0 can match only at the start, so this checks the beginning of the message
  // and leaves the address open.
  EXPECT_EQ(out.error->message.rfind("error sending request for url (", 0), 0u);
  EXPECT_EQ(pauses_->taken().size(), 3u);

  // Chunks that break the stream; events before the error stay.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    std::string error;
    size_t events_before;
  };
  // Indexes count from the start of the event: data: and a quote take 7 bytes, so the bad sequence
  // begins at 7. It is split over two pieces and must be judged on the joined event. The tail row
  // has no blank line and fails when the reply ends. The last payload is 14 characters long, hence
  // column 14.
  std::vector<Case> cases = {
      {"invalid utf-8 split across pieces",
       {"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\ndata: \"\xE2\x82", "\x41\"\n\n"},
       "Parse error: Gemini SSE event contained invalid UTF-8: invalid utf-8 sequence of 2 bytes from index 7", 1},
      {"invalid tail", {"data: \xFF"}, "Parse error: Gemini SSE tail contained invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 6", 0},
      {"malformed json", {"data: {\"candidates\":\n\n"}, "Parse error: Invalid Gemini SSE JSON: EOF while parsing a value at line 1 column 14", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    up_.enqueue(FakeUpstream::Reply::sse(c.pieces));
    out = run(request());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(format_provider_error(*out.error), c.error);
    EXPECT_EQ(out.events.size(), c.events_before);
    // An error ends the stream, so neither further events nor a closing event may follow it.
    EXPECT_EQ(out.items_after_error, 0u);
  }

  // A key of blanks fails before any traffic, after the body was built.
  size_t before = up_.request_count();
  auto blank = provider("   ")->chat_stream(request());
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.status().message(), "Config error: Gemini API key is empty");
  // Both the key and the message are bad here. The message error is the one reported, which shows
  // that the body is built before the key is checked.
  auto body_first = provider("")->chat_stream({.messages = {tool_result("x", "")}});
  EXPECT_EQ(body_first.status().message(), "Config error: Gemini tool result references unknown tool call 'x'");
  EXPECT_EQ(up_.request_count(), before);
}

// Covers a very large event and a reply that ends before its declared length.
TEST_F(GeminiTransport, LongLinesAndTruncatedStreams) {
  // One event of 10 MB of text arrives whole.
  std::string big(10 << 20, 'x');
  std::string event = "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"" + big + "\"}]}}]}\n\n";
  std::vector<std::string> pieces;
  // Splits the event into pieces of 64 KiB. The last substr is cut at the end of the string, so
  // the rest needs no separate step.
  for (size_t i = 0; i < event.size(); i += 65536) pieces.push_back(event.substr(i, 65536));
  up_.enqueue(FakeUpstream::Reply::sse(pieces));
  auto t0 = Clock::now();
  auto out = run(request());
  ASSERT_FALSE(out.error) << out.error->message;
  // The text arrives as one event, followed by the closing one.
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0].text.size(), big.size());
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));

  // A reply cut short by the server: the transfer error ends the stream.
  FakeUpstream::Reply cut = FakeUpstream::Reply::text(200, "data: {\"candidates\":[]}\n\n", "text/event-stream");
  // Declares more bytes than the body has. The single event is complete, but the missing rest must
  // still end the stream with an error and not with a normal close.
  cut.declared_length = 1000;
  up_.enqueue(cut);
  out = run(request());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind, ProviderError::Kind::kNetwork);
}

// Covers three ways in which a reply can stop early: the server goes silent, the caller cancels,
// or the caller drops the stream.
TEST_F(GeminiTransport, StallsAndCancellationEndInTime) {
  // Set before run() creates its provider, so the short limit is in place from the start.
  settings_->http.timeout = std::chrono::milliseconds(300);
  FakeUpstream::Reply stalled = FakeUpstream::Reply::sse({"data: {\"candidates\":[]}\n\n"});
  stalled.stall = true;
  up_.enqueue(stalled);
  auto t0 = Clock::now();
  auto out = run(request());
  ASSERT_TRUE(out.error);
  EXPECT_NE(out.error->message.find("timed out"), std::string::npos) << out.error->message;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));

  // Raised again so that the held reply below ends through the cancel and not through the time
  // limit.
  settings_->http.timeout = std::chrono::seconds(20);
  FakeUpstream::Reply held = FakeUpstream::Reply::sse({"data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"a\"}]}}]}\n\n", "never"});
  held.gate = std::make_shared<FakeUpstream::Gate>();
  // Holds back the second piece, the one with index 1. The first event still arrives, and the next
  // read has to wait.
  held.gate_before = 1;
  up_.enqueue(held);
  platform::CancelToken cancel;
  auto stream = provider()->chat_stream(request(), cancel);
  ASSERT_TRUE(stream.ok());
  auto first = (*stream)->next();
  ASSERT_TRUE(first && std::holds_alternative<StreamEvent>(*first));
  // Cancels from a second thread because this one is busy in next(). The result is the same if the
  // cancel comes first. The join keeps the thread from outliving the token it refers to.
  std::thread canceller([&] { cancel.cancel(); });
  auto next = (*stream)->next();
  canceller.join();
  ASSERT_TRUE(next && std::holds_alternative<ProviderError>(*next));
  // After the error the stream is over, and a further read returns nothing.
  EXPECT_FALSE((*stream)->next());
  // One disconnect is from the stalled reply and one from the cancelled reply. The server notices
  // them a little later, so the test waits for the count.
  EXPECT_TRUE(FakeUpstream::wait_for([&] { return up_.disconnects() >= 2; }));

  // Dropping a stream mid-reply leaves the provider usable.
  auto p = provider();
  FakeUpstream::Reply again = held;
  // Copying the reply copies the pointer to the gate, so a new gate is needed to keep the two
  // replies apart.
  again.gate = std::make_shared<FakeUpstream::Gate>();
  up_.enqueue(again);
  {
    // One event is read before the scope ends, so the stream is destroyed while the server still
    // holds the rest.
    auto dropped = p->chat_stream(request());
    ASSERT_TRUE(dropped.ok());
    (*dropped)->next();
  }
  up_.enqueue(FakeUpstream::Reply::sse({"data: {\"candidates\":[{\"finishReason\":\"MAX_TOKENS\"}]}\n\n"}));
  // Uses the same provider again. A single closing event shows that nothing from the dropped reply
  // leaks into the new one.
  out = run(request(), p);
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.events, std::vector<StreamEvent>{StreamEvent::done("length")});
}

}  // namespace
}  // namespace tavrin::providers

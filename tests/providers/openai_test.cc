// The OpenAI-compatible provider: chunk conversion and the text tool-call
// parser as tables; the request body; the stream against the fake
// upstream (errors and their texts, the switch to text tool calls, the
// environment key only for the default endpoint).
#include "providers/openai.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/provider_fixture.h"
#include "support/fake_upstream.h"

namespace tavrin::providers {
namespace {

using tavrin::testing::FakeUpstream;
using testing::drain;
using testing::test_settings;

// A parse failure is recorded with EXPECT, since the fatal ASSERT macros can't be used in a
// function that returns a value. The caller then gets an empty chunk instead of reading a failed
// result.
OpenAiChunk chunk(const std::string& text) {
  auto c = parse_openai_chunk(text);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? *c : OpenAiChunk{};
}

TEST(OpenAiChunks, NativeConversion) {
  // Maps the upstream's call index to the call id. It must live across chunks, because later
  // argument pieces carry just the index.
  OpenToolCalls open;
  std::vector<StreamEvent> got;
  auto add = [&](const std::string& text) {
    for (auto& e : convert_stream_chunk(open, chunk(text))) got.push_back(e);
  };
  // Text and a call start in one chunk: the text event comes first. The empty arguments string
  // gives no arguments event.
  add(R"({"choices":[{"delta":{"content":"Hi","tool_calls":[{"index":0,"id":"c0","function":{"name":"search_blocks","arguments":""}}]}}]})");
  // Here the opening entry already holds arguments, so it gives a start and then the first piece,
  // both under c1.
  add(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"c1","function":{"name":"b","arguments":"{\"x\""}}]}}]})");
  // Index 7 was never opened, so its piece is dropped. The last entry has an id but no function
  // and gives nothing, and it leaves c0 open under index 0.
  add(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}},{"index":7,"function":{"arguments":"lost"}},{"index":0,"id":"no-fn"}]}}]})");
  add(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}},{"index":1,"function":{"arguments":":2}"}}]}}]})");
  // The finish reason closes the open calls before it gives Done, so a reader has both call ends
  // by the time it sees Done.
  add(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  std::vector<StreamEvent> want = {
      StreamEvent::text_piece("Hi"),          StreamEvent::call_start("c0", "search_blocks"),
      StreamEvent::call_start("c1", "b"),     StreamEvent::call_arguments("c1", "{\"x\""),
      StreamEvent::call_arguments("c0", "{\"q\":"), StreamEvent::call_arguments("c0", "1}"),
      StreamEvent::call_arguments("c1", ":2}"),     StreamEvent::call_end("c0"),
      StreamEvent::call_end("c1"),            StreamEvent::done("tool_calls")};
  EXPECT_EQ(got, want);
  // The finish reason must also empty the map. Otherwise close_open_tool_calls at the end of the
  // stream would end c0 and c1 a second time.
  EXPECT_TRUE(open.empty());
  // The end of a stream closes what is still open.
  open[3] = "late";
  EXPECT_EQ(close_open_tool_calls(open), std::vector<StreamEvent>{StreamEvent::call_end("late")});
}

TEST(OpenAiChunks, UnreadableChunks) {
  struct Case {
    std::string payload;
    std::string want;
  };
  // The texts are compared in full because they reach the user inside the provider error. An
  // upstream error object has no special handling here: without choices it is just an unreadable
  // chunk.
  std::vector<Case> cases = {
      {R"({"choices":[{"delta":{},"finish_reason":"weird"}]})",
       "unknown variant `weird`, expected one of `stop`, `length`, `tool_calls`, `content_filter`, `function_call`"},
      {R"({"error":{"message":"x"}})", "missing field `choices`"},
      {R"({"choices":[{"delta":{"content":5}}]})", "invalid type: integer `5`, expected a string"},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})", "missing field `index`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = parse_openai_chunk(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
  }
}

TEST(OpenAiTextToolCalls, ParserTable) {
  // The trailing < could begin another marker, so the parser can't yet release it as text.
  const std::string reply =
      R"(Let me look. <tool_call>{"name":"get_page_details","arguments":{"pageId":"p1","b":2}}</tool_call> done <)";
  // The arguments are parsed and written out again, which sorts the keys: b comes before pageId
  // although the reply has them the other way round.
  std::vector<StreamEvent> want = {StreamEvent::text_piece("Let me look. "),
                                   StreamEvent::call_start("fallback-1", "get_page_details"),
                                   StreamEvent::call_arguments("fallback-1", R"({"b":2,"pageId":"p1"})"),
                                   StreamEvent::call_end("fallback-1"), StreamEvent::text_piece(" done ")};
  // Split anywhere, also inside the markers: the same calls, the same text.
  for (size_t cut = 0; cut <= reply.size(); ++cut) {
    SCOPED_TRACE(cut);
    // The parser keeps held-back text and the running block number, so a new one is needed per
    // cut; a reused one would name the next call fallback-2. The first and last cuts also feed it
    // an empty piece.
    TextToolCallParser p;
    std::vector<StreamEvent> got;
    for (auto& e : parse_text_tool_calls(p, reply.substr(0, cut))) got.push_back(e);
    for (auto& e : parse_text_tool_calls(p, reply.substr(cut))) got.push_back(e);
    // Text is joined before comparing because the cut decides how many text pieces come out: cut 3
    // gives "Let" and " me look. ". Call events are kept apart, since they must come out whole
    // whatever the cut.
    std::string text;
    std::vector<StreamEvent> calls;
    for (auto& e : got) {
      if (e.kind == StreamEvent::Kind::kText) {
        text += e.text;
      } else {
        calls.push_back(e);
      }
    }
    // Two blanks in the middle: one stood before the block and one after it, and neither is
    // trimmed.
    EXPECT_EQ(text, "Let me look.  done ");
    // Entries 1 to 3 of want are the call's start, arguments and end; entries 0 and 4 are text,
    // checked above as one string.
    EXPECT_EQ(calls, std::vector<StreamEvent>(want.begin() + 1, want.begin() + 4));
    EXPECT_EQ(p.pending_text, "<");  // a possible marker start is held back
    EXPECT_TRUE(p.saw_call);
  }
  struct Case {
    std::string name;
    std::string text;
    std::vector<StreamEvent> want;
    // What must still be held in the parser after the text was fed in one piece.
    std::string pending;
  };
  // A < before a blank can't begin a marker and is released at once, while <t still can and is
  // held. A block that isn't JSON or lacks arguments goes back out as text, markers included, but
  // still uses up a number, so the next call is fallback-2. String arguments stay a JSON string,
  // quotes and all. An unterminated block is held from its opening marker on.
  std::vector<Case> cases = {
      {"lone < followed by a blank", "a < b", {StreamEvent::text_piece("a < b")}, ""},
      {"ends with <t", "x<t", {StreamEvent::text_piece("x")}, "<t"},
      {"bad block stays visible, uses a number",
       R"(<tool_call>not json</tool_call><tool_call>{"name":"n","arguments":"{}"}</tool_call>)",
       {StreamEvent::text_piece("<tool_call>not json</tool_call>"), StreamEvent::call_start("fallback-2", "n"),
        StreamEvent::call_arguments("fallback-2", R"("{}")"), StreamEvent::call_end("fallback-2")},
       ""},
      {"missing arguments", R"(<tool_call>{"name":"n"}</tool_call>)",
       {StreamEvent::text_piece(R"(<tool_call>{"name":"n"}</tool_call>)")}, ""},
      {"unterminated", "<tool_call>{\"name\"", {}, "<tool_call>{\"name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextToolCallParser p;
    EXPECT_EQ(parse_text_tool_calls(p, c.text), c.want);
    EXPECT_EQ(p.pending_text, c.pending);
  }
  // Pins the length of the instruction sent to the model, so an edit that changes it has to be
  // made here too.
  EXPECT_EQ(kToolCallFallbackInstruction.size(), 158u);
}

TEST(OpenAiRequest, BodyMapping) {
  ChatRequest r;
  r.model = "m";
  // Widening this float to double gives about 0.69999999, which is not equal to the 0.7 expected
  // below. The builder has to send the short decimal value.
  r.temperature = 0.7f;
  r.max_tokens = 9;
  // The last field, true, has no counterpart in the expected body: the upstream gets name,
  // description and parameters.
  r.tools = {{"t", "d", json{{"type", "object"}}, true}};
  // The edge cases are in the assistant and tool messages. With calls and empty text, content is
  // left out; with neither, an empty content is sent. The broken arguments "{" pass through
  // unchanged, "sig" is not sent, and a tool result without a call id gets an empty tool_call_id.
  r.messages = {ChatMessage::system("S1"),
                ChatMessage::user("U"),
                ChatMessage{Role::kAssistant, "", std::vector<ToolCall>{{"i1", "t", "{}", "sig"}, {"i2", "t", "{", {}}}, {}},
                ChatMessage{Role::kAssistant, "", {}, {}},
                ChatMessage{Role::kTool, "R", {}, {}},
                ChatMessage::system("S2")};
  json want = json::parse(R"({"model":"m","stream":true,"temperature":0.7,"max_tokens":9,
    "tools":[{"type":"function","function":{"name":"t","description":"d","parameters":{"type":"object"}}}],
    "messages":[{"role":"system","content":"S1"},{"role":"user","content":"U"},
      {"role":"assistant","tool_calls":[{"id":"i1","type":"function","function":{"name":"t","arguments":"{}"}},
                                        {"id":"i2","type":"function","function":{"name":"t","arguments":"{"}}]},
      {"role":"assistant","content":""},{"role":"tool","content":"R","tool_call_id":""},
      {"role":"system","content":"S2"}]})");
  EXPECT_EQ(build_openai_request_body(r, false), want);
  json text_mode = build_openai_request_body(r, true);
  EXPECT_FALSE(text_mode.contains("tools"));
  // The instruction is appended to the first system message with no separator. The later one, at
  // index 5, stays as it was.
  EXPECT_EQ(text_mode["messages"][0]["content"], "S1" + std::string(kToolCallFallbackInstruction));
  EXPECT_EQ(text_mode["messages"][5]["content"], "S2");
}

// Fixture for tests that go over HTTP to the fake upstream. A test queues a reply, runs a request
// to its end, then looks at the events and at what the upstream received. GoogleTest builds a new
// fixture for each test, so the request indexes used below start at 0.
class OpenAiStreamTest : public ::testing::Test {
 protected:
  // Builds a separate provider on each call. Tests that depend on what a provider remembers
  // between requests must hold on to one object.
  std::shared_ptr<ChatProvider> provider(std::string key = "sk-test-KEY") {
    return new_openai_provider(up_.url("/v1"), std::move(key), settings_);
  }
  // The system message comes first because text mode puts its instruction there, and the tests
  // look for it at index 0.
  static ChatRequest request(bool tools = false) {
    ChatRequest r{.messages = {ChatMessage::system("sys"), ChatMessage::user("hi")}, .model = "local-model"};
    if (tools) r.tools = {{"search_blocks", "Search", json{{"type", "object"}}, false}};
    return r;
  }
  // Reads the stream to its end before returning, so the request is already recorded when the
  // caller inspects it. Opening must succeed even when the upstream answers 401: such errors
  // arrive as an item of the stream.
  testing::Drained run(ChatProvider& p, ChatRequest r) {
    auto s = p.chat_stream(std::move(r));
    EXPECT_TRUE(s.ok());
    return drain(**s);
  }
  // The blank line ends a server-sent event; without it the data would stay an unfinished event.
  static std::string data(const std::string& json_text) { return "data: " + json_text + "\n\n"; }

  FakeUpstream up_;
  // No pause recorder is passed, so retry pauses are skipped and not counted.
  std::shared_ptr<ProviderSettings> settings_ = test_settings();
};

TEST_F(OpenAiStreamTest, StreamsEventsAndSendsExactly) {
  // The comment line gives no event, one event is split inside its JSON, and line endings are
  // mixed. Reading stops at [DONE], so the chunk after it must not show up.
  up_.enqueue(FakeUpstream::Reply::sse({": keep-alive\r\n\r\n", data(R"({"choices":[{"delta":{"content":"Hel"}}]})"),
                                        "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},",
                                        "\"finish_reason\":\"stop\"}]}\r\n\r\n", "data: [DONE]\n\n",
                                        data(R"({"choices":[{"delta":{"content":"after done"}}]})")}));
  auto p = provider();
  auto out = run(*p, request());
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.events, (std::vector<StreamEvent>{StreamEvent::text_piece("Hel"), StreamEvent::text_piece("lo"),
                                                  StreamEvent::done("stop")}));
  auto req = up_.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("authorization"), "Bearer sk-test-KEY");
  EXPECT_EQ(req.header("openai-beta"), "assistants=v2");
  EXPECT_EQ(req.header("accept"), "text/event-stream");
  EXPECT_EQ(req.header("content-type"), "application/json");
  // Ties the bytes on the wire to the builder, whose mapping BodyMapping checks in detail.
  EXPECT_EQ(req.body_json(), build_openai_request_body(request(), false));
}

// Many events in one piece, every cut of the stream, and one byte per
// write all give the same events; a multi-byte character may be cut.
TEST_F(OpenAiStreamTest, EveryByteBoundaryGivesTheSameEvents) {
  // The last tool-call chunk carries both an arguments piece and the finish reason; the piece must
  // come out before the call is closed.
  const std::string stream =
      data(R"({"choices":[{"delta":{"content":"hé"}}]})") + data("{\"choices\":[{\"delta\":{\"content\":\"\xC3\xA9!\"}}]}") +
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"f","arguments":"{\"a\""}}]}}]})") +
      data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":":1}"}}]},"finish_reason":"tool_calls"}]})") +
      "data: [DONE]\n\n" + data(R"({"choices":[{"delta":{"content":"after done"}}]})");
  const std::vector<StreamEvent> want = {
      StreamEvent::text_piece("h\xC3\xA9"),       StreamEvent::text_piece("\xC3\xA9!"),
      StreamEvent::call_start("c0", "f"),        StreamEvent::call_arguments("c0", "{\"a\""),
      StreamEvent::call_arguments("c0", ":1}"), StreamEvent::call_end("c0"),
      StreamEvent::done("tool_calls")};
  auto p = provider();
  std::vector<std::vector<std::string>> splits = {{stream}};
  // Two-piece cuts at offsets 1, 6, 11 and so on. The byte-per-write split below covers the
  // boundaries in between.
  for (size_t cut = 1; cut < stream.size(); cut += 5) splits.push_back({stream.substr(0, cut), stream.substr(cut)});
  std::vector<std::string> bytes;
  for (char ch : stream) bytes.emplace_back(1, ch);
  splits.push_back(bytes);
  for (const auto& pieces : splits) {
    // The trace shows the cut offset for two pieces, otherwise the number of pieces. A 1 can
    // therefore mean the unsplit stream or a cut after the first byte.
    SCOPED_TRACE(pieces.size() == 2 ? pieces[0].size() : pieces.size());
    up_.enqueue(FakeUpstream::Reply::sse(pieces));
    // One provider serves all the splits, so leftovers of one stream must not leak into the next.
    auto out = run(*p, request());
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.events, want);
  }
  // Events before an unreadable one in the same piece still come first.
  up_.enqueue(FakeUpstream::Reply::sse({data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: {oops\n\n"}));
  auto out = run(*p, request());
  EXPECT_EQ(out.events, (std::vector<StreamEvent>{StreamEvent::text_piece("a")}));
  ASSERT_TRUE(out.error);
  // The error is the last item: the stream must end after it.
  EXPECT_EQ(out.items_after_error, 0u);
}

TEST_F(OpenAiStreamTest, ErrorsAndTheirTexts) {
  auto p = provider();
  struct Case {
    std::string name;
    FakeUpstream::Reply reply;
    std::string want;
    // Events that must arrive before the error; the malformed data case sets it to 1 because its
    // first chunk is good.
    size_t events = 0;
  };
  FakeUpstream::Reply cut = FakeUpstream::Reply::text(200, data(R"({"choices":[{"delta":{"content":"a"}}]})"),
                                                      "text/event-stream");
  // Promises more bytes than the body has, so the connection ends in the middle of the reply.
  cut.declared_length = 10000;
  // The 401 body holds the key, and the expected text shows the status alone. In the UTF-8 case,
  // 33 counts from the start of the event's data: {"choices":[{"delta":{"content":" is 33 bytes
  // long, so the lone C3 sits at index 33. The quote that follows can't continue the character,
  // hence a sequence of 1 byte.
  std::vector<Case> cases = {
      {"401, body not shown", FakeUpstream::Reply::text(401, "secret detail sk-test-KEY"),
       "Network error: stream failed: Invalid status code: 401 Unauthorized"},
      {"429 is not retried", FakeUpstream::Reply::text(429, "slow"),
       "Network error: stream failed: Invalid status code: 429 Too Many Requests"},
      {"unknown finish reason", FakeUpstream::Reply::sse({data(R"({"choices":[{"delta":{},"finish_reason":"odd"}]})")}),
       "Network error: failed to deserialize api response: unknown variant `odd`, expected one of `stop`, `length`, "
       "`tool_calls`, `content_filter`, `function_call`"},
      {"malformed sse data", FakeUpstream::Reply::sse({data(R"({"choices":[{"delta":{"content":"x"}}]})"), "data: {nope\n\n"}),
       "Network error: failed to deserialize api response: key must be a string at line 1 column 2", 1},
      {"invalid utf-8", FakeUpstream::Reply::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"\xC3", "\"}}]}\n\n"}),
       "Network error: stream failed: invalid utf-8 sequence of 1 bytes from index 33"},
      {"not an event stream", FakeUpstream::Reply::json_body(200, json{{"choices", json::array()}}),
       "Network error: stream failed: Invalid content type: application/json"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = up_.request_count();
    up_.enqueue(c.reply);
    auto out = run(*p, request());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(format_provider_error(*out.error), c.want);
    EXPECT_EQ(out.events.size(), c.events);
    // Exactly one request per case proves that none of these errors is retried. The count is
    // relative because the cases share one upstream.
    EXPECT_EQ(up_.request_count(), before + 1);
  }
  up_.enqueue(cut);
  auto out = run(*p, request());
  ASSERT_TRUE(out.error);
  // The message goes on with the URL, so just its start is compared; rfind with position 0 is a
  // starts-with test. The "Network error: " prefix is missing because this is the raw message,
  // before format_provider_error.
  EXPECT_EQ(out.error->message.rfind("stream failed: request or response body error for url (", 0), 0u);

  // A key that no header can carry: tried twice, never sent.
  auto bad = new_openai_provider(up_.url("/v1"), "k\r\nX-Injected: 1", settings_);
  size_t before = up_.request_count();
  out = run(*bad, request());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message.rfind("stream failed after retry: first error: builder error", 0), 0u)
      << out.error->message;
  // Both tries fail while the request is being built, so the upstream's count doesn't move.
  EXPECT_EQ(up_.request_count(), before);

  // No finish reason: open calls are closed at the end, no Done.
  up_.enqueue(FakeUpstream::Reply::sse(
      {data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{"}}]}}]})")}));
  out = run(*p, request(true));
  ASSERT_FALSE(out.error);
  EXPECT_EQ(out.events, (std::vector<StreamEvent>{StreamEvent::call_start("a", "f"), StreamEvent::call_arguments("a", "{"),
                                                  StreamEvent::call_end("a")}));
}

TEST_F(OpenAiStreamTest, TwoBrokenCallsSwitchTheModelToTextToolCalls) {
  // The count of broken calls and the switch live in the provider object, so the same one is used
  // until the last step.
  auto p = provider();
  // Builds a whole call in one event and its finish reason in a second. Dumping args as JSON adds
  // the quotes and escapes, so "{" arrives as a valid string with broken JSON inside.
  auto call = [&](const std::string& id, const std::string& args) {
    return data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
                R"(","function":{"name":"f","arguments":)" + json(args).dump() + "}}]}}]}") +
           data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  };
  // invalid, valid, invalid: the valid one resets the count.
  for (const char* args : {"{", "{}", "{"}) {
    up_.enqueue(FakeUpstream::Reply::sse({call("x", args)}));
    auto out = run(*p, request(true));
    ASSERT_FALSE(out.error) << out.error->message;
  }
  // The count went 1, 0, 1 in the loop; this call makes it 2. Broken arguments are not a stream
  // error, so the run still ends normally.
  up_.enqueue(FakeUpstream::Reply::sse({call("y", "{")}));
  ASSERT_FALSE(run(*p, request(true)).error);
  ASSERT_EQ(up_.request_count(), 4u);
  // The fourth request was sent before its own reply tipped the count, so it still has native
  // tools.
  EXPECT_TRUE(up_.requests()[3].body_json().contains("tools"));

  // Now in text mode: no tools sent, the instruction on the system text,
  // calls cut out of the text, Done says tool_calls.
  up_.enqueue(FakeUpstream::Reply::sse(
      {data(R"({"choices":[{"delta":{"content":"ok <tool_"}}]})"),
       data(R"({"choices":[{"delta":{"content":"call>{\"name\":\"f\",\"arguments\":{}}</tool_call> <"}}]})"),
       data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")}));
  auto out = run(*p, request(true));
  ASSERT_FALSE(out.error);
  // From "ok <tool_" the parser releases "ok " and holds the rest until the next chunk completes
  // the marker. The blank after the block is released, the final < is held, and the finish reason
  // lets it go as a text piece of its own. The upstream's "stop" becomes "tool_calls" because a
  // call was found.
  std::vector<StreamEvent> want = {StreamEvent::text_piece("ok "), StreamEvent::call_start("fallback-1", "f"),
                                   StreamEvent::call_arguments("fallback-1", "{}"), StreamEvent::call_end("fallback-1"),
                                   StreamEvent::text_piece(" "), StreamEvent::text_piece("<"),
                                   StreamEvent::done("tool_calls")};
  EXPECT_EQ(out.events, want);
  json sent = up_.requests()[4].body_json();
  EXPECT_FALSE(sent.contains("tools"));
  EXPECT_EQ(sent["messages"][0]["content"], "sys" + std::string(kToolCallFallbackInstruction));

  // Without tools the request is an ordinary one; another model is unaffected.
  up_.enqueue(FakeUpstream::Reply::sse({}));
  ASSERT_FALSE(run(*p, request(false)).error);
  // The model is still in text mode here, but a request without tools must not get the
  // instruction.
  EXPECT_EQ(up_.requests()[5].body_json()["messages"][0]["content"], "sys");
  ChatRequest other = request(true);
  other.model = "other";
  up_.enqueue(FakeUpstream::Reply::sse({}));
  ASSERT_FALSE(run(*p, other).error);
  EXPECT_TRUE(up_.requests()[6].body_json().contains("tools"));
  // A fresh provider object starts over.
  up_.enqueue(FakeUpstream::Reply::sse({}));
  // The temporary provider lives until the end of this full expression, so it outlasts the run.
  ASSERT_FALSE(run(*provider(), request(true)).error);
  EXPECT_TRUE(up_.requests()[7].body_json().contains("tools"));
}

TEST_F(OpenAiStreamTest, EnvironmentKeyOnlyForTheDefaultEndpoint) {
  // A named endpoint with no key gets none from the environment.
  up_.enqueue(FakeUpstream::Reply::sse({}));
  // These settings do offer an environment key, so its absence below comes from the endpoint being
  // named.
  auto named = new_openai_provider(up_.url("/v1"), "", settings_);
  ASSERT_FALSE(run(*named, request()).error);
  // The header is still sent, with the scheme and no key after it.
  EXPECT_EQ(up_.requests()[0].header("authorization"), "Bearer");
  // The default endpoint (here the fake) gets it.
  settings_->openai_base_url = up_.url("/default");
  up_.enqueue(FakeUpstream::Reply::sse({}));
  // An empty URL selects openai_base_url from the settings, and together with the empty key it
  // lets openai_env_key supply the key.
  auto by_default = new_openai_provider("", "", settings_);
  ASSERT_FALSE(run(*by_default, request()).error);
  EXPECT_EQ(up_.requests()[1].target, "/default/chat/completions");
  EXPECT_EQ(up_.requests()[1].header("authorization"), "Bearer ENV-KEY-1234");
}

}  // namespace
}  // namespace tavrin::providers

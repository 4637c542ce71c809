// The token counter against counts taken once from the same published rank
// data by an independent route (a separate implementation over Python's
// `regex` module), and the context budget's edge cases.
#include "agent/token_counter.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/records.h"

namespace tavrin::agent {
namespace {

using chat::ChatMessage;
using chat::Role;

// Checks that the encoders from bpe_for_encoding and bpe_for_model count text as recorded, then
// checks the estimates and the context budget built on a counter. The estimate test takes its text
// counts from the counter itself, so it pins the fixed overheads rather than the encoding. The
// budget tests swap in ByteCounter, under which a message list costs 3 plus, for each message, its
// bytes and 4. check_context_budget edits the messages and the depth in place, so each call there
// gets its own fresh copies of both.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One text with its expected count under each of the two encodings; the name serves to label
// failures.
struct Fixture {
  std::string name;
  std::string text;
  uint64_t cl100k;
  uint64_t o200k;
};

// The long entries are assembled with repeat and stretch one kind of character far past ordinary
// word length. Their figures are fixed too: 400 letters in a row must come to 80 tokens under both
// encodings.
std::vector<Fixture> fixtures() {
  return {
    {"empty", "", 0, 0},
    {"ascii sentence", "The quick brown fox jumps over the lazy dog.", 10, 10},
    {"contractions", "I'm sure they'll say we've done it, isn't it? YOU'RE RIGHT, He'D know.", 23, 20},
    {"numbers", "In 2024 we sold 1234567 units at 3.14159 each; call 555-0199.", 26, 26},
    {"cjk", "今天天气很好，我们去公园散步吧。日本語のテキストも数えます。한국어 문장도 있습니다.", 43, 30},
    {"emoji", "Launch 🚀 done ✅ — family 👨‍👩‍👧‍👦 and flags 🇯🇵🇫🇷 plus 😀😀😀", 46, 32},
    {"code", "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n\nprint([fib(i) for i in range(10)])  # {'a': 1}\n", 50, 50},
    {"white space runs", "a  b   c\t\td\n\n\ne    \n  \n\r\n   end   ", 15, 15},
    {"special tokens", "Hello<|endoftext|>world <|endofprompt|> and <|fim_prefix|>x<|fim_suffix|>y<|fim_middle|>z <|notspecial|>", 18, 34},
    {"mixed scripts and accents", "Ça va? Größe, naïve café — Ελληνικά, русский текст, עברית, العربية.", 40, 20},
    {"long word", "Pneumonoultramicroscopicsilicovolcanoconiosis antidisestablishmentarianism supercalifragilisticexpialidocious", 33, 31},
    {"json", "{\"id\":\"3f2a9c1e-0b7d-4e51-9a2f-6c8d1e7b4a90\",\"tags\":[\"work\",\"urgent\"],\"score\":0.875,\"ok\":true}", 54, 55},
    {"markdown", "# Title\n\n- [ ] task **bold** _it_ `code`\n> quote\n\n| a | b |\n|---|---|\n| 1 | 2 |\n", 36, 36},
    {"punctuation run", "!!!???...---***===+++///\\\\\\|||~~~^^^", 15, 14},
    {"long space run", "x" + repeat(" ", 329) + "y", 5, 5},
    {"long letter piece", repeat("abcdefghij", 40), 80, 80},
    {"long accented piece", repeat("é", 300) + "ñandú", 303, 303},
    {"long digit and space runs", repeat("7", 500) + repeat(" ", 700) + "z", 174, 174},
  };
}

TEST(TokenCounterTest, CountsMatchTheReferenceFixtures) {
  auto cl100k = bpe_for_encoding("cl100k_base");
  auto o200k = bpe_for_encoding("o200k_base");
  // A missing encoding has to stop the test here, because the loop below dereferences both
  // pointers.
  ASSERT_NE(cl100k, nullptr);
  ASSERT_NE(o200k, nullptr);
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(cl100k->count(f.text), f.cl100k);
    EXPECT_EQ(o200k->count(f.text), f.o200k);
  }
}

TEST(TokenCounterTest, InvalidUtf8CountsAsReplacementCharacters) {
  auto counter = bpe_for_encoding("cl100k_base");
  // The byte 0xFF cannot occur in UTF-8, so it must count like one U+FFFD, encoded as EF BF BD.
  // The literals are split because a hex escape takes in all hex digits that follow it: joined up,
  // c and d would become part of the escape.
  EXPECT_EQ(counter->count("ab\xff" "cd"), counter->count("ab\xEF\xBF\xBD" "cd"));
}

TEST(TokenCounterTest, ModelTableAndFallback) {
  struct Case {
    std::string model;
    std::string encoding;
  } cases[] = {
      {"gpt-4o", "o200k_base"},        {"gpt-4o-mini", "o200k_base"},   {"gpt-4", "cl100k_base"},
      {"gpt-3.5-turbo", "cl100k_base"}, {"gemini-1.5-pro", "cl100k_base"}, {"llama3:8b", "cl100k_base"},
      {"GPT-4O", "cl100k_base"},        {"", "cl100k_base"},
  };
  // Matching respects case: gpt-4o gets o200k_base, but GPT-4O gets cl100k_base, as does the empty
  // name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(bpe_for_model(c.model)->encoding_name(), c.encoding);
  }
  // Both handles live until the comparison ends, so equal pointers mean one shared counter and not
  // a reused address.
  EXPECT_EQ(bpe_for_model("gpt-4o").get(), bpe_for_model("gpt-4o").get());
}

TEST(TokenCounterTest, MessageAndToolEstimates) {
  auto counter = bpe_for_encoding("cl100k_base");
  std::vector<ChatMessage> messages = {
      {.role = Role::kUser, .content = "hello"},
      {.role = Role::kAssistant,
       .content = "",
       .tool_calls = std::vector<chat::ToolCall>{{.id = "c1", .name = "get_blocks", .arguments = "{}"}}},
  };
  // The list costs 3, each message 4 beyond its content, even when that is empty, and a tool call
  // adds its name and arguments. The call's id is not in the sum, so counting it would fail the
  // test.
  uint64_t want = 3 + (counter->count("hello") + 4) + (0 + 4) + counter->count("get_blocks") + counter->count("{}");
  EXPECT_EQ(count_message_tokens(*counter, messages), want);
  EXPECT_EQ(count_message_tokens(*counter, {}), 3u);

  chat::ToolDefinition tool{.name = "t", .description = "d", .parameters = json::object(), .mutates = true};
  // Key order and the lack of spaces matter, because the tool estimate below is counted over this
  // very text.
  EXPECT_EQ(chat::tool_definition_text(tool), R"({"name":"t","description":"d","parameters":{},"mutates":true})");
  EXPECT_EQ(count_tool_tokens(*counter, std::vector{tool}), 10 + counter->count(chat::tool_definition_text(tool)));
}

// A counter of one token per byte makes the budget arithmetic plain.
class ByteCounter final : public TokenCounter {
 public:
  std::string_view encoding_name() const override { return "bytes"; }
  // Counts bytes, not characters, so a test can work out a total from string lengths alone.
  uint64_t count(std::string_view text) const override { return text.size(); }
};

TEST(ContextBudgetTest, SafeLimitIsNinetyFivePercentTruncated) {
  ByteCounter counter;
  // 3 + (n + 4): fits 3891 (95% of 4096) exactly at n = 3884.
  for (auto [n, fits] : {std::pair{3884, true}, std::pair{3885, false}}) {
    // A system message is protected from pruning, so going one token over ends in an error instead
    // of being repaired.
    std::vector<ChatMessage> messages = {{.role = Role::kSystem, .content = std::string(size_t(n), 'x')}};
    uint32_t depth = 10;
    Status st = check_context_budget(counter, messages, {}, 4096, depth);
    EXPECT_EQ(st.ok(), fits) << n;
    // The depth is left alone when the input fits and forced to 1 as soon as it does not.
    EXPECT_EQ(depth, fits ? 10u : 1u);
  }
}

TEST(ContextBudgetTest, PrunesNewestFirstAndProtectsSystemAndNewestTool) {
  ByteCounter counter;
  const std::string big(1000, 'x');
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    uint32_t max_input;
    bool ok;
    // Runs parallel to messages: true where the content must have become the marker.
    std::vector<bool> pruned;
  } cases[] = {
      {"system and one long user message: the user message goes",
       {{.role = Role::kSystem, .content = "sys"}, {.role = Role::kUser, .content = big}}, 100, true, {false, true}},
      {"newest first: the older message stays once it fits",
       {{.role = Role::kUser, .content = std::string(40, 'a')}, {.role = Role::kAssistant, .content = big}},
       100, true, {false, true}},
      {"the newest tool result is protected; older ones go first",
       {{.role = Role::kUser, .content = big}, {.role = Role::kTool, .content = std::string(50, 't')}}, 100, true,
       {true, false}},
      {"a protected tool result alone over the limit fails",
       {{.role = Role::kUser, .content = "q"}, {.role = Role::kTool, .content = big}}, 100, false, {true, false}},
      {"a limit of 0 prunes every prunable message and fails",
       {{.role = Role::kSystem, .content = "s"}, {.role = Role::kUser, .content = "u"},
        {.role = Role::kAssistant, .content = "a"}},
       0, false, {false, true, true}},
  };
  // The reference to a mutable case is needed because pruning rewrites its messages. A maximum of
  // 100 gives a limit of 95, and the marker is 30 bytes. In the second case 3 + 44 + 1004 = 1051
  // is over; pruning the newer message gives 3 + 44 + 34 = 81, so the older one stays. In the
  // fourth, replacing "q" with the marker even raises the total, and the tool result cannot go.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChatMessage> before = c.messages;
    uint32_t depth = 7;
    Status st = check_context_budget(counter, c.messages, {}, c.max_input, depth);
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) EXPECT_EQ(st.message(), "Input context too long even after pruning");
    // Each case starts over its limit, so the depth drops to 1 whether or not pruning then
    // succeeds.
    EXPECT_EQ(depth, 1u);
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(c.messages[i].content == kPrunedMarker, c.pruned[i]) << i;
      // A failed check still leaves the protected messages as they were.
      if (!c.pruned[i]) EXPECT_EQ(c.messages[i].content, before[i].content) << i;
    }
  }
}

TEST(ContextBudgetTest, AlreadyPrunedMessagesAreLeftAlone) {
  ByteCounter counter;
  // The second text is not equal to the marker, so an earlier pruning has to be recognised by
  // something looser than equality. Both messages together cost far more than the limit, which
  // forces the pruning pass to look at them.
  std::vector<ChatMessage> messages = {{.role = Role::kUser, .content = std::string(kPrunedMarker)},
                                       {.role = Role::kUser, .content = "[Context pruned earlier, long"}};
  uint32_t depth = 3;
  ::testing::internal::CaptureStderr();
  Status st = check_context_budget(counter, messages, {}, 10, depth);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st.ok());
  // The pass runs, as the second diagnostic line shows, but must not report either message as
  // pruned again.
  EXPECT_EQ(err.find("pruning msg["), std::string::npos) << err;
  EXPECT_NE(err.find("[DIAG] budget_check: current_tokens="), std::string::npos);
  EXPECT_NE(err.find("[DIAG] budget_check: after pruning, current_tokens="), std::string::npos);
  EXPECT_EQ(messages[1].content, "[Context pruned earlier, long");
}

TEST(ContextBudgetTest, DiagnosticLinesNameTheMessage) {
  ByteCounter counter;
  std::vector<ChatMessage> messages = {{.role = Role::kAssistant, .content = std::string(200, 'x')}};
  uint32_t depth = 3;
  ::testing::internal::CaptureStderr();
  // EXPECT rather than ASSERT lets a failure carry on to the line that ends the capture; gtest
  // aborts if a second capture starts while one is open.
  EXPECT_TRUE(check_context_budget(counter, messages, {}, 100, depth).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  // 207 is 3 + 200 + 4, and 95 is 95% of 100.
  EXPECT_NE(err.find("[DIAG] budget_check: current_tokens=207, safe_limit=95, max_input=100\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[DIAG] budget_check: OVER LIMIT! Pruning context... (expand_max_depth forced to 1)\n"),
            std::string::npos);
  // The figure here is the content alone, without the 4 added for each message.
  EXPECT_NE(err.find("[DIAG] budget_check: pruning msg[0] role=Assistant (200 tokens)\n"), std::string::npos);
  // 37 is 3 + 30 + 4, where 30 is the marker's length in bytes.
  EXPECT_NE(err.find("[DIAG] budget_check: after pruning, current_tokens=37\n"), std::string::npos);
}

TEST(TruncateCharsTest, CutsByCharacters) {
  // The three dots come on top of the limit: 500 + 3 = 503.
  EXPECT_EQ(truncate_chars(std::string(600, 'a'), 500).size(), 503u);
  // A text exactly at the limit gets no dots.
  EXPECT_EQ(truncate_chars(std::string(500, 'a'), 500), std::string(500, 'a'));
  // Each of these characters takes three bytes, so cutting at three bytes would keep just the
  // first one.
  EXPECT_EQ(truncate_chars("日本語です", 3), "日本語...");
}

}  // namespace
}  // namespace tavrin::agent

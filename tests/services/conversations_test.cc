// The conversation store and the model history: titles, message and round
// round trips, citations, the unfinished-round rule, the two history forms
// and the commands with both spellings of their keys.
#include "services/conversations/conversations.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "services/conversations/history.h"
#include "support/run_command.h"
#include "support/test_db.h"

namespace tavrin::conversations {
namespace {

using chat::ChatMessage;
using chat::Role;
using chat::ToolCall;
using testing::TestDb;

// Leaves the call fields unset, so comparing a loaded row with this helper's value also expects
// that row to have no calls.
ChatMessage user(std::string text) { return {.role = Role::kUser, .content = std::move(text)}; }
// No `calls` argument and an empty vector are different inputs: RoundsRoundTrip expects the first
// to be stored as NULL and the second as "[]".
ChatMessage assistant(std::string text, std::optional<std::vector<ToolCall>> calls = std::nullopt) {
  return {.role = Role::kAssistant, .content = std::move(text), .tool_calls = std::move(calls)};
}
ChatMessage tool(std::string text, std::string call_id) {
  return {.role = Role::kTool, .content = std::move(text), .tool_call_id = std::move(call_id)};
}
// The default arguments are the text of an empty JSON object. HistoryForms passes "[1]" instead to
// get a call whose arguments parse but are no object.
ToolCall call(std::string id, std::string args = "{}") {
  return {.id = std::move(id), .name = "get_blocks", .arguments = std::move(args)};
}

// GoogleTest builds a new fixture object for each test, so t_ and the conversation c1 are set up
// again every time and no rows are meant to carry over between tests.
class ConversationsTest : public ::testing::Test {
 protected:
  // t_ is a member, so it is already constructed when this body runs. EXPECT_OK is used because
  // the fatal ASSERT forms return from the function, which a constructor does not allow. The last
  // two arguments come back as contextBlockId "blk" and a null pageId in the list command.
  ConversationsTest() { EXPECT_OK(create_conversation(t_.db(), "c1", std::string("blk"), std::nullopt)); }
  // Stores `messages` as rows of c1 in order, exactly as given.
  void store(const std::vector<ChatMessage>& messages) {
    // The rows are written under an explicit transaction and kept by the commit below. A failed
    // ASSERT here returns from store() alone; the calling test carries on, so its later checks may
    // then fail too. One timestamp is passed for the whole batch, so created_at cannot tell the
    // rows apart.
    auto txn = db::Transaction::begin(t_.db(), db::TxnMode::kImmediate);
    ASSERT_OK(txn);
    ASSERT_OK(append_messages(t_.db(), "c1", messages, "2024-01-01T00:00:00+00:00"));
    ASSERT_OK(txn->commit());
  }
  // Needs the c1 row to exist, since the first element is read without a check. The text is copied
  // into the return value before the temporary query result is destroyed.
  std::string title() { return *db::query_texts(t_.db(), "SELECT title FROM ai_conversations WHERE id = 'c1'")->begin(); }
  int64_t rows() { return *db::query_int(t_.db(), "SELECT COUNT(*) FROM ai_messages WHERE conversation_id = 'c1'"); }
  TestDb t_;
};

// The rule trims the text, falls back to "New chat" when nothing remains, and cuts at 40
// characters. Exactly 40 letters stay whole, while 41 become 40 plus "...". The ideographic space
// U+3000 is trimmed like ASCII blanks.
TEST(ConversationTitleTest, Rule) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "New chat"},
      {" \n\t ", "New chat"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), std::string(40, 'a') + "..."},
      {"  hello  ", "hello"},
      {"\u3000全角空白\u3000", "全角空白"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(derive_conversation_title(c.text), c.want);
  }
  // Each of these characters takes three bytes in UTF-8, so 45 of them are 135 bytes. Expecting 40
  // whole characters (120 bytes) before the dots proves that the limit counts characters, not
  // bytes, and never splits one.
  std::string chinese;
  for (int i = 0; i < 45; ++i) chinese += "字";
  std::string want;
  for (int i = 0; i < 40; ++i) want += "字";
  EXPECT_EQ(derive_conversation_title(chinese), want + "...");
}

TEST_F(ConversationsTest, FirstMessageNamesTheConversation) {
  ASSERT_OK(append_conversation_message(t_.db(), "c1", "  What is due this week?  "));
  EXPECT_EQ(title(), "What is due this week?");
  // The title was set by the first message, so a later message must leave it alone.
  ASSERT_OK(append_conversation_message(t_.db(), "c1", "And next week?"));
  EXPECT_EQ(title(), "What is due this week?");
  // A rename to " New chat" survives; to exactly "New chat" or blank it does not.
  for (auto [renamed, after] : {std::pair<std::string, std::string>{" New chat", " New chat"},
                                {"New chat", "third"}, {"   ", "third"}}) {
    // Each pass renames first, so it does not depend on the title left by the pass before. The
    // placeholder test is exact for "New chat" but ignores blanks for an empty title: " New chat"
    // counts as chosen by the user, "   " does not.
    ASSERT_OK(rename_agent_conversation(t_.db(), "c1", renamed));
    ASSERT_OK(append_conversation_message(t_.db(), "c1", "third"));
    EXPECT_EQ(title(), after) << renamed;
  }
  auto messages = load_conversation_messages(t_.db(), "c1");
  ASSERT_OK(messages);
  // Trimming applies to the derived title, not to the stored content.
  EXPECT_EQ(messages->front().content, "  What is due this week?  ");  // stored as given
  // Two messages before the loop and three inside it give five rows, numbered from 1 without gaps.
  auto seqs = db::query_texts(t_.db(), "SELECT CAST(seq AS TEXT) FROM ai_messages WHERE conversation_id = 'c1' ORDER BY seq");
  EXPECT_EQ(*seqs, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(ConversationsTest, AMessageForAnUnknownConversationStoresNothing) {
  EXPECT_FALSE(append_conversation_message(t_.db(), "nope", "hi").ok());
  EXPECT_EQ(*db::query_int(t_.db(), "SELECT COUNT(*) FROM ai_messages"), 0);
  // SQLite leaves autocommit mode while a transaction is open, so this shows that the failed
  // append did not leave one behind.
  EXPECT_TRUE(t_.db().autocommit());
}

TEST_F(ConversationsTest, RoundsRoundTrip) {
  ASSERT_OK(append_conversation_message(t_.db(), "c1", "q"));
  std::vector<ToolCall> calls = {call("a", R"({"ids":["x"]})"), call("b"), call("c")};
  // Just one of the three calls gets a signature, so the stored text below shows the key both
  // written and left out.
  calls[1].thought_signature = "sig";
  // The message is passed with the user role on purpose: the expected row 2 says assistant, so
  // persist_agent_round sets the role itself.
  ASSERT_OK(persist_agent_round(t_.db(), "c1", {.role = Role::kUser, .content = "", .tool_calls = calls},
                                std::vector{tool("ra", "a"), tool("rb", "b"), tool("rc", "c")}));
  ASSERT_OK(persist_agent_round(t_.db(), "c1", assistant("no calls"), {}));
  ASSERT_OK(persist_agent_round(t_.db(), "c1", assistant("empty calls", std::vector<ToolCall>{}), {}));

  // In SQLite, joining anything with NULL gives NULL, so without COALESCE a row lacking calls or a
  // call id would lose its whole line.
  auto stored = db::query_texts(t_.db(),
                                "SELECT seq || '|' || role || '|' || COALESCE(tool_calls, 'NULL') || '|' || "
                                "COALESCE(tool_call_id, 'NULL') FROM ai_messages ORDER BY seq");
  ASSERT_OK(stored);
  // Arguments are kept as a string inside the call's JSON, hence the escaped quotes in row 2. Rows
  // 6 and 7 differ only in having no call list against an empty one.
  EXPECT_EQ(*stored, (std::vector<std::string>{
                         "1|user|NULL|NULL",
                         R"(2|assistant|[{"id":"a","name":"get_blocks","arguments":"{\"ids\":[\"x\"]}"},)"
                         R"({"id":"b","name":"get_blocks","arguments":"{}","thought_signature":"sig"},)"
                         R"({"id":"c","name":"get_blocks","arguments":"{}"}]|NULL)",
                         "3|tool|NULL|a", "4|tool|NULL|b", "5|tool|NULL|c", "6|assistant|NULL|NULL",
                         "7|assistant|[]|NULL"}));
  // The assistant row and its three results, seq 2 to 5, must share one timestamp.
  EXPECT_EQ(*db::query_int(t_.db(), "SELECT COUNT(DISTINCT created_at) FROM ai_messages WHERE seq BETWEEN 2 AND 5"),
            1);

  auto loaded = load_conversation_messages(t_.db(), "c1");
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->size(), 7u);
  EXPECT_EQ((*loaded)[1].role, Role::kAssistant);
  EXPECT_EQ((*loaded)[1].tool_calls, calls);
  EXPECT_EQ((*loaded)[2], tool("ra", "a"));
  // The difference between NULL and "[]" must survive loading: row 6 gives no list, row 7 an empty
  // one.
  EXPECT_EQ((*loaded)[5].tool_calls, std::nullopt);
  EXPECT_EQ((*loaded)[6].tool_calls, std::vector<ToolCall>{});
  // Unset call fields are left out of the JSON form instead of being written as null.
  EXPECT_EQ(json((*loaded)[0]), json({{"content", "q"}, {"role", "user"}}));
}

TEST_F(ConversationsTest, LoadingToleratesOddRows) {
  // Raw SQL is used to plant rows with roles and call texts that the typed helpers here do not
  // produce.
  ASSERT_OK(t_.db().exec(
      "INSERT INTO ai_messages VALUES ('m1','c1',1,'system','sys',NULL,NULL,'t'),"
      "('m2','c1',2,'moderator','hello',NULL,NULL,'t'),"
      "('m3','c1',3,'assistant','x','not json',NULL,'t'),"
      "('m4','c1',4,'Assistant','y',NULL,NULL,'t'),"
      "('m5','c1',5,'assistant','z','[[\"i\",\"n\",\"{}\"]]',NULL,'t')"));
  auto loaded = load_conversation_messages(t_.db(), "c1");
  ASSERT_OK(loaded);
  // Five rows go in and four come out: the system row is skipped. The unknown role and the
  // capitalised 'Assistant' both load as user, because role names match by exact case.
  ASSERT_EQ(loaded->size(), 4u);
  EXPECT_EQ((*loaded)[0], user("hello"));
  // Call text that does not parse costs the row its calls, not its content.
  EXPECT_EQ((*loaded)[1], assistant("x"));
  EXPECT_EQ((*loaded)[2], user("y"));
  // Calls may also be stored as positional arrays, read in the order id, name, arguments. Three
  // elements are enough, as the signature is optional.
  EXPECT_EQ((*loaded)[3].tool_calls, (std::vector<ToolCall>{{.id = "i", .name = "n", .arguments = "{}"}}));
  // Two elements are too few. The message still speaks of 4 because it counts the optional one,
  // and the prefix match leaves its ending open.
  EXPECT_TRUE(chat::parse_tool_calls_text(R"([["i","n"]])")
                  .status()
                  .message()
                  .starts_with("invalid length 2, expected struct ToolCall with 4 elements"));
}

// A round stored in parts lists only the answered calls until the rest are
// answered, and ends as the round stored in one step.
TEST_F(ConversationsTest, ARoundStoredInPartsEndsAsOneStored) {
  const std::vector<ToolCall> calls = {call("a"), call("b"), call("c")};
  const ChatMessage asked = assistant("", calls);
  const std::vector<ChatMessage> results = {tool("ra", "a"), tool("rb", "b"), tool("rc", "c")};
  // Shows each row as role, number of calls and content, with '-' for no call list. An assistant
  // row with one call and no text reads "assistant:1:". Leaving out seq and timestamps lets the
  // two ways of storing be compared.
  auto listed = [&]() {
    return db::query_texts(t_.db(), "SELECT role || ':' || COALESCE(json_array_length(tool_calls), '-') || ':' || "
                                    "content FROM ai_messages ORDER BY seq");
  };
  // The round stored in one step serves as the reference; its rows are then deleted so the
  // stepwise run starts from an empty table.
  ASSERT_OK(persist_agent_round(t_.db(), "c1", asked, results));
  auto whole = listed();
  ASSERT_OK(whole);
  ASSERT_OK(t_.db().exec("DELETE FROM ai_messages"));

  // Carries the progress from one call to the next, so the same object must be passed for the
  // whole round.
  StoredRound stored;
  // Each call passes the results so far from the start, not just the new ones: one, the same one
  // again, then all three. What `stored` already counts is not written twice.
  ASSERT_OK(persist_agent_round_part(t_.db(), "c1", asked, std::span(results).first(1), stored));
  EXPECT_EQ(*listed(), (std::vector<std::string>{"assistant:1:", "tool:-:ra"}));
  ASSERT_OK(persist_agent_round_part(t_.db(), "c1", asked, std::span(results).first(1), stored));  // nothing new
  EXPECT_EQ(listed()->size(), 2u);
  ASSERT_OK(persist_agent_round_part(t_.db(), "c1", asked, results, stored));
  // Matching the reference means that the single assistant row grew from one call to three, with
  // no second assistant row added.
  EXPECT_EQ(*listed(), *whole);
  EXPECT_EQ(stored.calls, 3u);
  EXPECT_EQ(stored.tool_messages, 3u);
}

TEST_F(ConversationsTest, Citations) {
  // The blocks must exist first, because a source that names a missing block is refused further
  // down.
  ASSERT_OK(t_.db().exec(
      "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p', 'P', 't', 't');"
      "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES "
      "('b1','p',1,'one','t','t'), ('b2','p',2,'two','t','t')"));
  ASSERT_OK(upsert_citation_sources(t_.db(), "c1", {}));
  ASSERT_OK(upsert_citation_sources(
      t_.db(), "c1", std::vector<CitationSource>{{.ordinal = 2, .block_id = "b1", .preview = "one"}}));
  // Plants a recognisable value, so the check at the end can tell that writing ordinal 2 again
  // changes block, preview and page but keeps created_at.
  ASSERT_OK(t_.db().exec("UPDATE ai_citation_sources SET created_at = 'first'"));
  ASSERT_OK(upsert_citation_sources(
      t_.db(), "c1",
      std::vector<CitationSource>{{.ordinal = 2, .block_id = "b2", .preview = "two", .page_id = "p"}}));
  // The second of three names a missing block: the first stays, the third is not tried.
  Status st = upsert_citation_sources(t_.db(), "c1",
                                      std::vector<CitationSource>{{.ordinal = 1, .block_id = "b1", .preview = "one"},
                                                                  {.ordinal = 3, .block_id = "gone", .preview = "x"},
                                                                  {.ordinal = 4, .block_id = "b2", .preview = "y"}});
  EXPECT_FALSE(st.ok());
  // Raw SQL puts in a negative ordinal, which must load as 0 and sort first. The list then holds
  // -3 as 0, then 1 and 2; ordinal 4 is absent because the batch stopped at 3.
  ASSERT_OK(t_.db().exec("INSERT INTO ai_citation_sources VALUES ('c1', -3, 'b2', 'neg', NULL, 't')"));
  auto list = list_citation_sources(t_.db(), "c1");
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ordinal, 0u);
  EXPECT_EQ((*list)[1], (CitationSource{.ordinal = 1, .block_id = "b1", .preview = "one"}));
  EXPECT_EQ((*list)[2], (CitationSource{.ordinal = 2, .block_id = "b2", .preview = "two", .page_id = "p"}));
  EXPECT_EQ(*db::query_texts(t_.db(), "SELECT created_at FROM ai_citation_sources WHERE ordinal = 2"),
            std::vector<std::string>{"first"});
  // Unlike the unset fields of a message, a missing page is written out as null.
  EXPECT_EQ(json((*list)[1]), json({{"blockId", "b1"}, {"ordinal", 1}, {"pageId", nullptr}, {"preview", "one"}}));

  ASSERT_OK(delete_agent_conversation(t_.db(), "c1"));
  // For a conversation that is gone, both loaders give an empty list and not an error.
  EXPECT_TRUE(list_citation_sources(t_.db(), "c1")->empty());
  EXPECT_TRUE(load_conversation_messages(t_.db(), "c1")->empty());
}

// Looks at the end of the conversation. Trailing tool rows go together with the assistant row
// whose calls they answer, or by themselves if nothing precedes them. Any other row before them,
// or a result with a committed receipt, keeps everything; a no_op receipt does not protect the
// round.
TEST_F(ConversationsTest, DiscardUnfinishedToolRound) {
  const std::vector<ToolCall> calls = {call("a")};
  struct Case {
    std::string name;
    std::vector<ChatMessage> stored;  // oldest first
    bool deleted;
    // Rows expected to remain. In the first case four rows are stored and the assistant row and
    // two results go, leaving 1.
    int64_t left;
  } cases[] = {
      {"assistant with calls, then two results", {user("q"), assistant("", calls), tool("r", "a"), tool("r", "a")},
       true, 1},
      {"assistant with calls alone", {user("q"), assistant("", calls)}, false, 2},
      {"results after an assistant with an empty call list",
       {user("q"), assistant("", std::vector<ToolCall>{}), tool("r", "a")}, false, 3},
      {"results after a user message", {user("q"), tool("r", "a")}, false, 2},
      {"only tool rows", {tool("r", "a"), tool("r", "a")}, true, 0},
      {"nothing", {}, false, 0},
      {"finished round", {user("q"), assistant("", calls), tool("r", "a"), assistant("done")}, false, 4},
      // A round that changed the workspace stays for the model to see.
      {"a round whose result records a committed change",
       {user("q"), assistant("", calls), tool(R"({"receipt":{"mutationId":"m","status":"committed"},"result":{}})", "a")},
       false, 3},
      {"a round whose change was a no-op",
       {user("q"), assistant("", calls), tool(R"({"receipt":{"mutationId":null,"status":"no_op"},"result":{}})", "a")},
       true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(t_.db().exec("DELETE FROM ai_messages"));
    if (!c.stored.empty()) store(c.stored);
    auto r = discard_unfinished_tool_round(t_.db(), "c1");
    ASSERT_OK(r);
    // Finding nothing to discard is a success with the value false, not an error.
    EXPECT_EQ(*r, c.deleted);
    EXPECT_EQ(rows(), c.left);
  }
}

// The agent form keeps complete tool rounds, while the plain form keeps user messages and
// non-blank replies without calls. One bad call drops its whole round: five rows lose the
// assistant row and both results, even the one for the good call "a", leaving 2.
TEST_F(ConversationsTest, HistoryForms) {
  std::vector<ToolCall> two = {call("a"), call("b")};
  std::vector<ToolCall> bad = {call("a"), call("b", "[1]")};
  struct Case {
    std::string name;
    std::vector<ChatMessage> stored;
    size_t agent;
    size_t plain;
  } cases[] = {
      {"a whole round is kept", {user("q"), assistant("", two), tool("1", "a"), tool("2", "b"), assistant("ans")},
       5, 2},
      {"arguments that are no object drop the round", {user("q"), assistant("", bad), tool("1", "a"),
                                                       tool("2", "b"), assistant("ans")}, 2, 2},
      {"calls without results are dropped", {user("q"), assistant("", std::vector{call("a")})}, 1, 1},
      {"an empty object is an object", {user("q"), assistant("", std::vector{call("a", "{}")}), tool("1", "a")}, 3,
       1},
      {"blank user messages stay, blank replies leave the plain form", {user("  "), assistant(" \n")}, 2, 1},
      {"a stray tool result is kept in the agent form", {user("q"), tool("r", "x")}, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(t_.db().exec("DELETE FROM ai_messages"));
    store(c.stored);
    // Ten turns is more than any case stores, so the counts depend on the filtering and not on the
    // window.
    auto agent = load_agent_history(t_.db(), "c1", 10);
    auto plain = load_plain_chat_history(t_.db(), "c1", 10);
    ASSERT_OK(agent);
    ASSERT_OK(plain);
    EXPECT_EQ(agent->size(), c.agent);
    EXPECT_EQ(plain->size(), c.plain);
    for (const ChatMessage& m : *plain) EXPECT_EQ(m.tool_calls, std::nullopt);
  }
}

TEST_F(ConversationsTest, HistoryWindowCountsUserTurns) {
  // One greeting and twelve question-and-answer pairs make 25 rows.
  std::vector<ChatMessage> stored = {assistant("greeting")};
  for (int i = 1; i <= 12; ++i) {
    stored.push_back(user("u" + std::to_string(i)));
    stored.push_back(assistant("a" + std::to_string(i)));
  }
  store(stored);
  auto ten = load_agent_history(t_.db(), "c1", 10);
  ASSERT_OK(ten);
  // The window starts at the tenth user message from the end, u3, and keeps the replies after it:
  // 10 turns of 2 rows are 20. The greeting falls before the cut.
  EXPECT_EQ(ten->front(), user("u3"));
  EXPECT_EQ(ten->size(), 20u);
  auto thirty = load_agent_history(t_.db(), "c1", 30);
  EXPECT_EQ(thirty->size(), 25u);  // nothing cut, the leading reply included
  // A limit equal to the number of user turns cuts nothing either, so the greeting stays.
  EXPECT_EQ(load_plain_chat_history(t_.db(), "c1", 12)->size(), 25u);
}

// The base constructor has already created c1, and commands run against the same t_, so direct
// calls and commands see each other's changes.
class ConversationCommandsTest : public ConversationsTest {
 protected:
  ConversationCommandsTest() { register_commands(registry_); }
  Result<json> run(std::string_view name, const json& args) {
    return testing::run_command(t_.handle(), registry_, name, args);
  }
  commands::CommandRegistry registry_;
};

TEST_F(ConversationCommandsTest, CommandsAndSpellings) {
  ASSERT_OK(append_conversation_message(t_.db(), "c1", "hello"));
  ASSERT_OK(create_conversation(t_.db(), "c2", std::nullopt, std::string("pg")));
  // Both conversations were touched moments ago; moving c2 far into the past fixes the order, as
  // the list puts the latest update first.
  ASSERT_OK(t_.db().exec("UPDATE ai_conversations SET updated_at = '2000-01-01T00:00:00+00:00' WHERE id = 'c2'"));
  json list = *run("list_agent_conversations", json::object());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], "c1");
  EXPECT_EQ(list[0]["title"], "hello");
  EXPECT_EQ(list[0]["contextBlockId"], "blk");
  EXPECT_EQ(list[0]["pageId"], nullptr);
  EXPECT_EQ(list[1]["pageId"], "pg");
  // All six keys are present even when a value is null, as with pageId above.
  EXPECT_EQ(list[0].size(), 6u);

  json history = *run("get_agent_conversation_history", {{"conversation_id", "c1"}});
  EXPECT_EQ(history["conversationId"], "c1");
  // The reply carries the id under both spellings, whichever one the request used.
  EXPECT_EQ(history["conversation_id"], "c1");
  EXPECT_EQ(history["messages"], json::parse(R"([{"content":"hello","role":"user"}])"));
  EXPECT_EQ(history["sources"], json::array());
  EXPECT_EQ(*run("get_agent_conversation_history", {{"conversationId", "unknown"}}),
            json({{"conversationId", "unknown"}, {"conversation_id", "unknown"}, {"messages", json::array()},
                  {"sources", json::array()}}));

  // A value of the wrong type, such as the number 7, counts as missing. The error names the
  // snake_case key even when the request used camelCase.
  struct Case {
    std::string command;
    json args;
    std::string error;
  } misuse[] = {
      {"get_agent_conversation_history", {{"conversationId", 7}}, "Missing string argument: conversation_id"},
      {"rename_agent_conversation", {{"conversationId", "c1"}}, "Missing string argument: new_title"},
      {"rename_agent_conversation", {{"newTitle", "x"}}, "Missing string argument: conversation_id"},
      {"delete_agent_conversation", json::object(), "Missing string argument: conversation_id"},
  };
  for (const Case& c : misuse) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(run(c.command, c.args).status().message(), c.error);
  }
  // The camelCase id is not a string, so the lookup falls through to conversation_id and renames
  // c2. An empty title is accepted as given.
  EXPECT_EQ(*run("rename_agent_conversation", {{"conversationId", 1}, {"conversation_id", "c2"}, {"new_title", ""}}),
            json(nullptr));
  // c2 now comes first, so a rename also refreshes updated_at.
  EXPECT_EQ((*run("list_agent_conversations", json::object()))[0]["title"], "");
  // Renaming an unknown conversation, like deleting one twice below, succeeds with null.
  EXPECT_EQ(*run("rename_agent_conversation", {{"conversationId", "nope"}, {"newTitle", "x"}}), json(nullptr));
  EXPECT_EQ(*run("delete_agent_conversation", {{"conversationId", "c1"}}), json(nullptr));
  EXPECT_EQ(*run("delete_agent_conversation", {{"conversationId", "c1"}}), json(nullptr));
  EXPECT_EQ(run("list_agent_conversations", json::object())->size(), 1u);
}

}  // namespace
}  // namespace tavrin::conversations

// Proposed edits after approval: the pre-approval check, the all-or-nothing
// application journalled as one mutation, its undo, and the definition.
#include "agent/journal/proposed_edits_apply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/journal/journal_fixture.h"
#include "agent/journal/proposed_edits.h"

namespace tavrin::agent_test {
namespace {

// The real argument check where it is built; otherwise the arguments as
// given (the tests send them in normalised form).
Result<std::string> parse_or_pass(db::Database& db, std::string_view args) {
  auto real = agent::parse_propose_edits_args(db, args);
  // Only this exact message leads to the fallback. Any other refusal is returned as it is, so
  // tests that expect an error still see the real one.
  if (real.ok() || real.status().message() != "Failed to parse propose_edits arguments: not available") return real;
  return std::string(args);
}

// Sets up a page with four top-level blocks, the third of which has a child, and installs the
// argument check for the length of each test. The ids are made at run time, so tests write markers
// such as {b1} in their JSON and pass it through fill.
class ProposedEditsTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    agent::set_proposal_parse_for_testing(parse_or_pass);
    page_ = page("Notes");
    b1_ = block(page_, std::nullopt, "one", 1.0);
    b2_ = block(page_, std::nullopt, "two", 2.0);
    b3_ = block(page_, std::nullopt, "three", 3.0);
    // The child makes deleting b3 a subtree delete, so the undo has more than one block to bring
    // back.
    block(page_, b3_, "three-child", 1.0);
    b4_ = block(page_, std::nullopt, "four", 4.0);
  }
  void TearDown() override {
    // The hook outlives the fixture object, so it is cleared after each test to keep parse_or_pass
    // from reaching tests that did not ask for it.
    agent::set_proposal_parse_for_testing(nullptr);
    JournalTest::TearDown();
  }
  std::string fill(std::string s) const {
    for (auto [marker, value] : {std::pair<std::string, std::string>{"{page}", page_}, {"{b1}", b1_}, {"{b2}", b2_},
                                 {"{b3}", b3_}, {"{b4}", b4_}}) {
      // Replaces every occurrence by searching again from the start after each one. This ends only
      // because no id contains its own marker.
      for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker)) s.replace(at, marker.size(), value);
    }
    return s;
  }
  std::string snapshot() {
    // Ordering by id makes two snapshots comparable as text. updated_at is included, so an undo
    // that restored the content but set a new time would not match.
    return text(
        "SELECT json_group_array(json_array(id, page_id, parent_id, left_pos, content, meta, updated_at)) "
        "FROM (SELECT * FROM blocks ORDER BY id)");
  }
  std::string page_, b1_, b2_, b3_, b4_;
};

TEST_F(ProposedEditsTest, FiveEditsApplyAsOneMutationAndUndoWhole) {
  const std::string before = snapshot();
  // All four kinds of edit appear, and b2 is both the new parent of b4 and the target of a later
  // replace. This checks that a later edit can touch a block an earlier one has already used.
  const std::string args = fill(R"({"actions":[
    {"type":"replace","blockId":"{b1}","originalContent":"one","newContent":"ONE"},
    {"type":"insert","parentId":"{page}","content":"new","meta":{"type":"code","language":"python"}},
    {"type":"delete","blockId":"{b3}","originalContent":"three"},
    {"type":"move","blockId":"{b4}","newParentId":"{b2}"},
    {"type":"replace","blockId":"{b2}","originalContent":"two","newContent":"TWO"}]})");
  ASSERT_TRUE(agent::validate_propose_edits_args(conn_, args).ok());
  agent::ToolResult applied = agent::apply_proposed_edits(args, conn_, &sender_);
  ASSERT_FALSE(applied.failed) << applied.text;
  json out = json::parse(applied.text);
  EXPECT_EQ(out["result"]["message"], "All edits applied successfully. The user interface has been updated.");
  EXPECT_EQ(out["receipt"]["status"], "committed");
  EXPECT_EQ(out["receipt"]["resultSummary"]["actionCount"], 5);
  // One event carries the applied proposal with its undo entries, the other reports the journalled
  // mutation under the tool's name. Five edits still produce only these two.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0]["type"], "proposal_applied");
  // There is one undo entry for each action, in proposal order, so index 2 below is the delete and
  // index 3 the move.
  ASSERT_EQ(events_[0]["undo_entries"].size(), 5u);
  EXPECT_EQ(events_[0]["undo_entries"][2]["fullBlocks"].size(), 2u);  // the block and its child
  // b4 was a top-level block, and its former parent is recorded as null, not as the page id.
  EXPECT_EQ(events_[0]["undo_entries"][3]["prevState"]["parentId"], nullptr);
  EXPECT_EQ(events_[1]["entities"]["tool"], "propose_edits");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE content IN ('ONE', 'TWO', 'new')"), 3);
  // The pattern matches both 'three' and 'three-child', so a child left behind by the delete would
  // be counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE content LIKE 'three%'"), 0);
  EXPECT_EQ(text("SELECT parent_id FROM blocks WHERE id = '" + b4_ + "'"), b2_);
  // The journal keeps the arguments byte for byte as they were passed in, line breaks included.
  EXPECT_EQ(text("SELECT arguments_json FROM agent_mutations WHERE tool_name = 'propose_edits'"), args);

  // The receipt's id is all the undo needs: one call takes back the five edits together.
  const std::string id = out["receipt"]["mutationId"];
  ASSERT_FALSE(mutate("undo_agent_mutation", undo_args(id)).empty());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ProposedEditsTest, OneFailingEditAppliesNothing) {
  const std::string before = snapshot();
  // The valid replace comes first, so applying edits one by one without rolling back would leave
  // 'ONE' in the database and fail the snapshot check.
  const std::string args = fill(R"({"actions":[
    {"type":"replace","blockId":"{b1}","originalContent":"one","newContent":"ONE"},
    {"type":"delete","blockId":"missing","originalContent":"x"}]})");
  agent::ToolResult applied = agent::apply_proposed_edits(args, conn_, &sender_);
  ASSERT_TRUE(applied.failed);
  EXPECT_NE(applied.text.find("missing not found"), std::string::npos) << applied.text;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);
  EXPECT_TRUE(events_.empty());
  // Autocommit is on again only when no transaction is open, so this shows that the failed
  // application ended the one it began.
  EXPECT_TRUE(run_db().autocommit());
}

TEST_F(ProposedEditsTest, PreApprovalCheckRefusesWhatCannotApply) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
  // Markers may stand in the error text as well, because some refusals quote the generated id; the
  // loop fills both columns. In the anchor case b1 exists but sits at the top level, while the
  // requested parent is b3.
  const Case cases[] = {
      {"no actions", R"({"actions":[]})", "propose_edits requires at least one action"},
      {"a stale original", R"({"actions":[{"type":"replace","blockId":"{b1}","originalContent":"one two","newContent":"x"}]})",
       "Proposal is stale: block {b1} originalContent must be the exact content of that block only (not its "
       "descendants or rendered subtree). Re-read the block and submit a fresh proposal before asking for approval."},
      {"an unknown parent", R"({"actions":[{"type":"insert","parentId":"nope","content":"x"}]})",
       "Target parent/page nope not found"},
      {"an anchor that is no sibling",
       R"({"actions":[{"type":"insert","parentId":"{b3}","prevBlockId":"{b1}","content":"x"}]})",
       "Insert failed: prevBlockId {b1}, is not a sibling under the requested parent"},
      {"a move of an unknown block", R"({"actions":[{"type":"move","blockId":"nope"}]})", "Target block nope not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = agent::validate_propose_edits_args(conn_, fill(c.args));
    EXPECT_EQ(st.message(), fill(c.error));
  }
  // The counterpart of the anchor case: the same b1 is accepted when the parent is the page, since
  // the page's top-level blocks count as siblings there.
  EXPECT_TRUE(agent::validate_propose_edits_args(
                  conn_, fill(R"({"actions":[{"type":"insert","parentId":"{page}","prevBlockId":"{b1}","content":"x"}]})"))
                  .ok());
}

// The canonical text is read into the typed record: the reader's
// descriptions, behind the fixed prefix and before the position, refuse
// what cannot be applied before the user is asked.
TEST_F(ProposedEditsTest, TheRecordReaderRefusesWhatIsNoProposal) {
  struct Case {
    const char* name;
    const char* args;
    const char* reason;  // "" when the check passes
  };
  // Positional lengths leave out the tag: ["delete", id] has one member where two are needed, and
  // a replace must spell out its meta even when it is null. The record itself may be positional
  // too, its first element being the actions. That is why a top-level list of objects fails with a
  // map where a sequence was expected, while three nested lists pass. A numeric wrapper tool turns
  // into an empty tag, so the message quotes nothing between its backticks.
  const Case cases[] = {
      {"a tag with a capital", R"({"actions":[{"type":"Replace","blockId":"{b1}","originalContent":"one","newContent":"x"}]})",
       "unknown variant `Replace`, expected one of `replace`, `insert`, `delete`, `move`"},
      {"a wrapper whose tool is a number", R"({"actions":[{"tool":5,"args":{"blockId":"{b1}"}}]})",
       "unknown variant ``, expected one of `replace`, `insert`, `delete`, `move`"},
      {"an insert without content", R"({"actions":[{"type":"insert","parentId":"{page}"}]})",
       "missing field `content`"},
      {"a replace without blockId", R"({"actions":[{"type":"replace","originalContent":"one","newContent":"x"}]})",
       "missing field `blockId`"},
      {"an action without a tag", R"({"actions":[{"blockId":"{b1}"}]})", "missing field `type`"},
      {"an empty positional action", R"({"actions":[[]]})", "missing field `type`"},
      {"no actions member", R"({"edits":[]})", "missing field `actions`"},
      {"actions given as text", R"({"actions":"[]"})", "invalid type: string \"[]\", expected a sequence"},
      {"a number where text is required",
       R"({"actions":[{"type":"replace","blockId":7,"originalContent":"one","newContent":"x"}]})",
       "invalid type: integer `7`, expected a string"},
      {"a boolean where text is required", R"({"actions":[{"type":"insert","parentId":"{page}","content":true}]})",
       "invalid type: boolean `true`, expected a string"},
      {"an original text of null", R"({"actions":[{"type":"delete","blockId":"{b1}","originalContent":null}]})",
       "invalid type: null, expected a string"},
      {"a positional delete one member short", R"({"actions":[["delete","{b1}"]]})",
       "invalid length 1, expected struct variant ProposalAction::Delete with 2 elements"},
      {"a positional replace without its meta", R"({"actions":[["replace","{b1}","one","x"]]})",
       "invalid length 3, expected struct variant ProposalAction::Replace with 4 elements"},
      {"a top-level list of actions", R"([{"type":"move","blockId":"{b4}"}])",
       "invalid type: map, expected a sequence"},
      {"positional actions", R"({"actions":[["delete","{b1}","one"],["move","{b4}",null,null]]})", ""},
      {"the positional record", R"([[["insert","{page}",null,"x",null]]])", ""},
      {"a tag after the members and a key no variant knows",
       R"({"actions":[{"blockId":"{b4}","newParentId":null,"note":1,"type":"move"}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string args = fill(c.args);
    Status st = agent::validate_propose_edits_args(conn_, args);
    if (*c.reason == 0) {
      EXPECT_TRUE(st.ok()) << st.message();
      continue;
    }
    // The column is left open, because it can shift with the length of the generated ids that fill
    // puts in.
    const std::string prefix = "Failed to parse propose_edits arguments: " + std::string(c.reason) + " at line 1 column ";
    EXPECT_EQ(st.message().rfind(prefix, 0), 0u) << st.message();
  }
}

// What the reader refuses is never applied: an insert without content
// writes no empty block, and a positional proposal applies like the keyed
// one.
TEST_F(ProposedEditsTest, OnlyAWholeRecordIsApplied) {
  const std::string before = snapshot();
  agent::ToolResult refused =
      agent::apply_proposed_edits(fill(R"({"actions":[{"type":"insert","parentId":"{page}"}]})"), conn_, &sender_);
  ASSERT_TRUE(refused.failed);
  EXPECT_EQ(refused.text.rfind("Failed to parse propose_edits arguments: missing field `content`", 0), 0u)
      << refused.text;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);

  // Positional members cannot be skipped, so the insert writes null for each one it leaves unset.
  agent::ToolResult applied = agent::apply_proposed_edits(
      fill(R"({"actions":[["replace","{b1}","one","ONE",{"type":"code"}],["insert","{b2}",null,"under two",null]]})"),
      conn_, &sender_);
  ASSERT_FALSE(applied.failed) << applied.text;
  // In SQL, || gives NULL when either side is NULL, so this comparison also fails if the meta was
  // not stored.
  EXPECT_EQ(text("SELECT content || '|' || meta FROM blocks WHERE id = '" + b1_ + "'"), R"(ONE|{"type":"code"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE parent_id = '" + b2_ + "' AND content = 'under two'"), 1);
}

// A lookup that fails for another reason than a missing row reports that
// failure, not the not-found text a missing parent would get.
TEST_F(ProposedEditsTest, AReadErrorIsNoMissingParent) {
  // With the column renamed, a query that reads title fails outright instead of returning no row,
  // which separates the two outcomes.
  ASSERT_TRUE(run_db().exec("ALTER TABLE pages RENAME COLUMN title TO title_gone").ok());
  const std::string insert = R"({"actions":[{"type":"insert","parentId":"nope","content":"x"}]})";
  // The block b4 exists, so the move gets past its own target and fails on the lookup of the
  // parent. The check before approval is tried with an insert and the application with this move,
  // so both ways in are covered.
  const std::string move = fill(R"({"actions":[{"type":"move","blockId":"{b4}","newParentId":"nope"}]})");
  Status checked = agent::validate_propose_edits_args(conn_, insert);
  EXPECT_EQ(checked.message(), "no such column: title");
  agent::ToolResult applied = agent::apply_proposed_edits(move, conn_, &sender_);
  ASSERT_TRUE(applied.failed);
  EXPECT_EQ(applied.text, "no such column: title");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);
}

TEST(ProposeEditsDefinitionTest, DescribesTheFourActions) {
  agent::ToolDefinition d = agent::propose_edits_definition();
  EXPECT_EQ(d.name, "propose_edits");
  EXPECT_TRUE(d.mutates);
  // The lengths here and below pin long texts without repeating them. A deliberate change of
  // wording has to update these numbers.
  EXPECT_EQ(d.description.size(), 525u);
  EXPECT_EQ(std::count(d.description.begin(), d.description.end(), '\n'), 5);
  // The alternatives are checked by index, so their order is part of what is pinned.
  const json& alts = d.parameters["properties"]["actions"]["items"]["oneOf"];
  ASSERT_EQ(alts.size(), 4u);
  EXPECT_EQ(alts[0]["properties"]["type"]["enum"], json::array({"replace"}));
  EXPECT_EQ(alts[3]["properties"]["type"]["enum"], json::array({"move"}));
  // An anchor block is not among the required members, so an insert may leave out prevBlockId.
  EXPECT_EQ(alts[1]["required"], json::array({"type", "parentId", "content"}));
  EXPECT_EQ(alts[0]["properties"]["meta"]["description"].get<std::string>().size(), 97u);
  EXPECT_EQ(alts[3]["properties"]["newParentId"]["description"].get<std::string>().size(), 100u);
  EXPECT_EQ(d.parameters["required"], json::array({"actions"}));
}

}  // namespace
}  // namespace tavrin::agent_test

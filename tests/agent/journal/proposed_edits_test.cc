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
  if (real.ok() || real.status().message() != "Failed to parse propose_edits arguments: not available") return real;
  return std::string(args);
}

class ProposedEditsTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    agent::set_proposal_parse_for_testing(parse_or_pass);
    page_ = page("Notes");
    b1_ = block(page_, std::nullopt, "one", 1.0);
    b2_ = block(page_, std::nullopt, "two", 2.0);
    b3_ = block(page_, std::nullopt, "three", 3.0);
    block(page_, b3_, "three-child", 1.0);
    b4_ = block(page_, std::nullopt, "four", 4.0);
  }
  void TearDown() override {
    agent::set_proposal_parse_for_testing(nullptr);
    JournalTest::TearDown();
  }
  std::string fill(std::string s) const {
    for (auto [marker, value] : {std::pair<std::string, std::string>{"{page}", page_}, {"{b1}", b1_}, {"{b2}", b2_},
                                 {"{b3}", b3_}, {"{b4}", b4_}}) {
      for (size_t at = s.find(marker); at != std::string::npos; at = s.find(marker)) s.replace(at, marker.size(), value);
    }
    return s;
  }
  std::string snapshot() {
    return text(
        "SELECT json_group_array(json_array(id, page_id, parent_id, left_pos, content, meta, updated_at)) "
        "FROM (SELECT * FROM blocks ORDER BY id)");
  }
  std::string page_, b1_, b2_, b3_, b4_;
};

TEST_F(ProposedEditsTest, FiveEditsApplyAsOneMutationAndUndoWhole) {
  const std::string before = snapshot();
  const std::string args = fill(R"({"actions":[
    {"type":"replace","blockId":"{b1}","originalContent":"one","newContent":"ONE"},
    {"type":"insert","parentId":"{page}","content":"new","meta":{"type":"code","language":"python"}},
    {"type":"delete","blockId":"{b3}","originalContent":"three"},
    {"type":"move","blockId":"{b4}","newParentId":"{b2}"},
    {"type":"replace","blockId":"{b2}","originalContent":"two","newContent":"TWO"}]})");
  ASSERT_TRUE(agent::validate_propose_edits_args(conn_, args).ok());
  auto applied = agent::apply_proposed_edits(args, conn_, &sender_);
  ASSERT_TRUE(applied.ok()) << applied.status().message();
  json out = json::parse(*applied);
  EXPECT_EQ(out["result"]["message"], "All edits applied successfully. The user interface has been updated.");
  EXPECT_EQ(out["receipt"]["status"], "committed");
  EXPECT_EQ(out["receipt"]["resultSummary"]["actionCount"], 5);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0]["type"], "proposal_applied");
  ASSERT_EQ(events_[0]["undo_entries"].size(), 5u);
  EXPECT_EQ(events_[0]["undo_entries"][2]["fullBlocks"].size(), 2u);  // the block and its child
  EXPECT_EQ(events_[0]["undo_entries"][3]["prevState"]["parentId"], nullptr);
  EXPECT_EQ(events_[1]["entities"]["tool"], "propose_edits");
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE content IN ('ONE', 'TWO', 'new')"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE content LIKE 'three%'"), 0);
  EXPECT_EQ(text("SELECT parent_id FROM blocks WHERE id = '" + b4_ + "'"), b2_);
  EXPECT_EQ(text("SELECT arguments_json FROM agent_mutations WHERE tool_name = 'propose_edits'"), args);

  const std::string id = out["receipt"]["mutationId"];
  ASSERT_FALSE(mutate("undo_agent_mutation", undo_args(id)).empty());
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ProposedEditsTest, OneFailingEditAppliesNothing) {
  const std::string before = snapshot();
  const std::string args = fill(R"({"actions":[
    {"type":"replace","blockId":"{b1}","originalContent":"one","newContent":"ONE"},
    {"type":"delete","blockId":"missing","originalContent":"x"}]})");
  auto applied = agent::apply_proposed_edits(args, conn_, &sender_);
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.status().message().find("missing not found"), std::string::npos) << applied.status().message();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_mutations"), 0);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(run_db().autocommit());
}

TEST_F(ProposedEditsTest, PreApprovalCheckRefusesWhatCannotApply) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  };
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
  EXPECT_TRUE(agent::validate_propose_edits_args(
                  conn_, fill(R"({"actions":[{"type":"insert","parentId":"{page}","prevBlockId":"{b1}","content":"x"}]})"))
                  .ok());
}

TEST(ProposeEditsDefinitionTest, DescribesTheFourActions) {
  agent::ToolDefinition d = agent::propose_edits_definition();
  EXPECT_EQ(d.name, "propose_edits");
  EXPECT_TRUE(d.mutates);
  EXPECT_EQ(d.description.size(), 525u);
  EXPECT_EQ(std::count(d.description.begin(), d.description.end(), '\n'), 5);
  const json& alts = d.parameters["properties"]["actions"]["items"]["oneOf"];
  ASSERT_EQ(alts.size(), 4u);
  EXPECT_EQ(alts[0]["properties"]["type"]["enum"], json::array({"replace"}));
  EXPECT_EQ(alts[3]["properties"]["type"]["enum"], json::array({"move"}));
  EXPECT_EQ(alts[1]["required"], json::array({"type", "parentId", "content"}));
  EXPECT_EQ(alts[0]["properties"]["meta"]["description"].get<std::string>().size(), 97u);
  EXPECT_EQ(alts[3]["properties"]["newParentId"]["description"].get<std::string>().size(), 100u);
  EXPECT_EQ(d.parameters["required"], json::array({"actions"}));
}

}  // namespace
}  // namespace tavrin::agent_test

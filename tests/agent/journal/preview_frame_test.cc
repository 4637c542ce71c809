// The preview frame: its refusals, the three members of a preview, the
// fingerprint over the actions and the guard, a builder for every mutating
// tool of the catalogue, and the proposed edits' argument rewriting.
#include <nlohmann/json.hpp>

#include "agent/catalog/tool_catalog.h"
#include "agent/journal/preview_fixture.h"
#include "agent/journal/proposed_edits.h"
#include "common/crypto.h"

namespace tavrin::agent_test {
namespace {

// Runs the preview entry points on literal tool names and argument texts and compares what they
// return. A preview carries its own fingerprint, and compute_mutation_fingerprint gives the same
// hash alone, so the tests run both and expect them to agree, in failure as well. The hash also
// takes in a guard, built separately from rows in the database, which is how it can change while
// the visible actions stay the same. The last test covers the step before a proposal is previewed,
// where loosely written edits are brought to one canonical text.
TEST_F(PreviewTest, RefusesWhatItCannotPreview) {
  struct Case {
    const char* tool;
    const char* args;
    const char* error_prefix;
  } cases[] = {
      {"get_page_details", "{}", "No mutation diff adapter for tool: get_page_details"},
      {"Create_Page", "{}", "No mutation diff adapter for tool: Create_Page"},
      {"create_page", "", "EOF while parsing a value"},
      {"create_page", "{} x", "trailing characters"},
      {"update_saved_view", R"({"id":"sv1","dsl":"(("})", "Parse error at "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + std::string(" ") + c.args);
    auto preview = agent::preview_tool_mutation(db(), c.tool, c.args);
    ASSERT_FALSE(preview.ok());
    // rfind with position 0 matches only at the start, so this is a prefix test. It leaves open
    // the tail of a message, such as the position a parser adds.
    EXPECT_EQ(preview.status().message().rfind(c.error_prefix, 0), 0u) << preview.status().message();
    auto fingerprint = agent::compute_mutation_fingerprint(db(), c.tool, c.args);
    ASSERT_FALSE(fingerprint.ok());
    EXPECT_EQ(fingerprint.status().message(), preview.status().message());
  }
}

TEST_F(PreviewTest, FingerprintCoversActionsAndGuard) {
  auto preview = agent::preview_tool_mutation(db(), "create_chain", R"({"name":"A","description":"d"})");
  ASSERT_OK(preview);
  ASSERT_EQ(preview->size(), 3u);
  EXPECT_EQ((*preview)["toolName"], "create_chain");
  const std::string actions = (*preview)["actions"].dump();
  // The hashed text is compact JSON with actions before guard, and the guard is written as null
  // when the tool has none. Any change of spacing or member order here would change the
  // fingerprint of every such preview.
  EXPECT_EQ((*preview)["fingerprint"], sha256_hex(R"({"actions":)" + actions + R"(,"guard":null})"));

  // Key order and white space of the arguments do not matter.
  auto again = agent::compute_mutation_fingerprint(db(), "create_chain", " {\n\"description\" : \"d\", \"name\":\"A\"}\t");
  ASSERT_OK(again);
  EXPECT_EQ(*again, (*preview)["fingerprint"]);

  // A batch guards each operation.
  const char* batch =
      R"({"operations":[{"tool":"create_chain","args":{}},{"tool":"create_chain","args":{}},{"tool":"create_page","args":{}}]})";
  auto guard = agent::build_mutation_guard(db(), "batch_mutate", json::parse(batch));
  ASSERT_OK(guard);
  EXPECT_EQ(*guard, json::parse("[null,null,null]"));
  // With no operations the guard is an empty list, not null, so it stays distinct from the guard
  // of a tool that has nothing to watch.
  auto empty = agent::build_mutation_guard(db(), "batch_mutate", json::parse(R"({"operations":[]})"));
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, json::array());
}

TEST_F(PreviewTest, ProposalFingerprintFollowsItsBlocks) {
  const std::string args =
      R"({"actions":[{"type":"replace","blockId":"b2","originalContent":"x","newContent":"y"},{"type":"delete","blockId":"b1","originalContent":"z"},{"type":"insert","parentId":"p1","content":"c"}]})";
  auto guard = agent::build_mutation_guard(db(), "propose_edits", json::parse(args));
  ASSERT_OK(guard);
  // Three actions give two entries: the insert names only a parent and adds none. The entries are
  // ordered by block id, not by position in the proposal, which is why b1 comes first although the
  // replace of b2 is listed first.
  ASSERT_EQ(guard->size(), 2u);
  EXPECT_EQ((*guard)[0]["id"], "b1");
  EXPECT_EQ((*guard)[1]["id"], "b2");

  const std::string batch = R"({"operations":[{"tool":"propose_edits","args":)" + args + "}]}";
  // The originalContent values "x" and "z" do not match the stored blocks, yet the preview
  // succeeds. Stale text is not refused at this step.
  auto before = agent::preview_tool_mutation(db(), "propose_edits", args);
  auto batch_before = agent::compute_mutation_fingerprint(db(), "batch_mutate", batch);
  ASSERT_OK(before);
  ASSERT_OK(batch_before);
  sql("UPDATE blocks SET content = 'edited' WHERE id = 'b1'");
  auto after = agent::preview_tool_mutation(db(), "propose_edits", args);
  auto batch_after = agent::compute_mutation_fingerprint(db(), "batch_mutate", batch);
  ASSERT_OK(after);
  ASSERT_OK(batch_after);
  // Equal actions show that the new fingerprint comes from the guard alone. The batch has to
  // change too, since its guard includes that of the proposal nested in it.
  EXPECT_EQ((*after)["actions"], (*before)["actions"]);
  EXPECT_NE((*after)["fingerprint"], (*before)["fingerprint"]);
  EXPECT_NE(*batch_after, *batch_before);
}

// Every mutating tool of the catalogue has a builder, and no reading tool
// has one (a builder left behind by a tool that stopped writing).
TEST_F(PreviewTest, EveryMutatingToolHasABuilder) {
  size_t mutating = 0;
  for (const agent::ToolDefinition& def : agent::agent_tool_table().definitions()) {
    EXPECT_EQ(agent::has_mutation_preview(def.name), def.mutates) << def.name;
    mutating += def.mutates ? 1 : 0;
  }
  // Without this, a table with no mutating tools would pass the loop above.
  EXPECT_GT(mutating, 0u);
  EXPECT_FALSE(agent::has_mutation_preview("list_traits"));
}

TEST_F(PreviewTest, ProposedEditsAreRewrittenToOneForm) {
  // In the first case the outer blockId b1 beats the b2 in args, while originalContent is lifted
  // out of args because the outer object has none. In the second the missing originalContent is
  // read from block b1. The lookup depends on the key being absent, not on its value: zz with an
  // explicit null passes unread, while zz without the key fails as not found. "Replace" is no
  // known tag, so it triggers no lookup either.
  struct Case {
    const char* name;
    const char* args;
    const char* want;  // the canonical text, or the error text
  } cases[] = {
      {"wrapper unwrapped, own members win",
       R"({"actions":[{"tool":"delete_block","blockId":"b1","args":{"blockId":"b2","originalContent":"o"}}]})",
       R"({"actions":[{"blockId":"b1","originalContent":"o","type":"delete"}]})"},
      {"action names the tag, content moves",
       R"({"actions":[{"action":"update_block","blockId":"b1","content":"new"}]})",
       R"({"actions":[{"blockId":"b1","newContent":"new","originalContent":"a cat and a cat","type":"replace"}]})"},
      {"type wins over tool", R"({"actions":[{"type":"insert","tool":"delete_block","parentId":"p1","content":"c"}]})",
       R"({"actions":[{"content":"c","parentId":"p1","type":"insert"}]})"},
      {"numeric wrapper tool", R"({"actions":[{"tool":7,"args":{"x":1}}]})", R"({"actions":[{"type":"","x":1}]})"},
      {"null original content left alone", R"({"actions":[{"type":"delete","blockId":"zz","originalContent":null}]})",
       R"({"actions":[{"blockId":"zz","originalContent":null,"type":"delete"}]})"},
      {"capital tag not mapped", R"({"actions":[{"type":"Replace","blockId":"zz"}]})",
       R"({"actions":[{"blockId":"zz","type":"Replace"}]})"},
      {"top-level list untouched", R"([{"type":"delete"}])", R"([{"type":"delete"}])"},
      {"replace without block", R"({"actions":[{"type":"replace","content":"x"}]})", "replace/delete requires blockId"},
      {"unknown block", R"({"actions":[{"type":"delete","blockId":"zz"}]})", "Target block zz not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = agent::parse_propose_edits_args(db(), c.args);
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
  }
  // A complete value followed by more text is refused as a whole; the leading {} is not accepted
  // on its own.
  auto bad = agent::parse_propose_edits_args(db(), "{} ]");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("Failed to parse propose_edits arguments: ", 0), 0u);
}

}  // namespace
}  // namespace tavrin::agent_test

// The annotation and reading-library operations through each of their
// doors: what every door takes for an empty text, a value of the wrong
// type and a missing member, and the defaults each door fills in.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/workspace/workspace_tools.h"
#include "agent/workspace/workspace_tools_fixture.h"
#include "commands/registry.h"
#include "dispatch/all_commands.h"
#include "dispatch/dispatcher.h"
#include "services/actions/executor.h"
#include "support/test_db.h"

namespace tavrin::dispatch {
namespace {

enum class Door { kCommand, kTool, kAction };

// One call and what it must give: the error text, or an answer that holds
// `want` (agent_test::holds). An action answers
// {"data": ..., "changed": [ids], "deleted": [ids]}.
struct DoorCase {
  const char* name;
  Door door;
  const char* op;     // the command, the tool or the action id
  const char* args;   // JSON text
  const char* error;  // "" when the call must succeed
  const char* want;   // JSON text; "" checks nothing of the answer
};

constexpr std::string_view kSeed = R"sql(
INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'Notes', 't', 't');
INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at)
  VALUES ('b1', 'p1', 1, 'The cat sat', 't', 't');
INSERT INTO sources (id, format, title, created_at, updated_at) VALUES ('s1', 'pdf', 'Book', 't', 't');
INSERT INTO source_locations (id, source_id, text_quote, created_at) VALUES ('l1', 's1', 'a passage', 't');
INSERT INTO source_highlights (id, source_id, location_id, text, created_at, updated_at)
  VALUES ('h1', 's1', 'l1', 'a passage', 't', 't');
INSERT INTO annotations (id, kind, block_id, content, created_at, updated_at)
  VALUES ('a1', 'comment', 'b1', 'Hm', 't', 't');
)sql";

class ReadingDoorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_registry();
    ASSERT_TRUE(built.ok()) << built.status().message();
    registry_ = std::move(*built);
    ASSERT_OK(tdb_.db().exec(kSeed));
  }

  Result<json> call(Door door, std::string_view op, const json& args) {
    switch (door) {
      case Door::kCommand: {
        std::vector<FeatureGroup> none;
        DispatchContext ctx{tdb_.handle(), nullptr, none, *registry_};
        Result<std::string> r = dispatch_command(ctx, op, args);
        if (!r.ok()) return r.status();
        return json::parse(*r);
      }
      case Door::kTool:
        for (const agent::WorkspaceTool& t : tools_) {
          if (t.definition.name == op) return t.run(tdb_.db(), args, agent::ToolLimits{.max_items = 3});
        }
        return Status::internal("no tool " + std::string(op));
      case Door::kAction: {
        actions::ActionInvocation invocation{.action_id = std::string(op), .input = args};
        const std::string invocation_id = "inv-1";
        actions::DispatchContext ctx{tdb_.db(), invocation, invocation_id};
        Result<actions::ActionResult> r = actions::dispatch_action(ctx);
        if (!r.ok()) return r.status();
        json changed = json::array(), deleted = json::array();
        for (const auto& e : r->changed_entities) changed.push_back(e.entity_type + "/" + e.entity_id);
        for (const auto& e : r->deleted_entities) deleted.push_back(e.entity_type + "/" + e.entity_id);
        return json{{"data", r->data}, {"changed", changed}, {"deleted", deleted}};
      }
    }
    return Status::internal("no door");
  }

  void run_cases(const std::vector<DoorCase>& cases) {
    for (const DoorCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = call(c.door, c.op, json::parse(c.args));
      if (*c.error != '\0') {
        ASSERT_FALSE(r.ok()) << r->dump();
        EXPECT_EQ(r.status().message(), c.error);
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.status().message();
      if (*c.want == '\0') continue;
      json want = json::parse(c.want);
      EXPECT_TRUE(agent_test::holds(*r, want)) << "got " << r->dump() << "\nwant " << want.dump();
    }
  }

  testing::TestDb tdb_;
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::vector<agent::WorkspaceTool> tools_ = agent::annotation_source_tools();
};

constexpr Door kCommand = Door::kCommand;
constexpr Door kTool = Door::kTool;
constexpr Door kAction = Door::kAction;

// Commands and actions keep an empty text; the tool takes it for absent
// except where an empty id is meant (a parent).
TEST_F(ReadingDoorsTest, SourceOperations) {
  run_cases({
      {"a text source id is read first", kCommand, "update_source_progress", R"({"sourceId":7,"progress":"1"})",
       "Missing string argument: sourceId", ""},
      {"progress of the wrong type", kCommand, "update_source_progress", R"({"sourceId":"s1","progress":"1"})",
       "Missing number argument: progress", ""},
      {"progress with a position", kCommand, "update_source_progress",
       R"({"sourceId":"s1","progress":10,"lastPosition":"p1","readingStatus":3})", "",
       R"({"progress":10.0,"lastPosition":"p1","readingStatus":"unread"})"},
      {"the tool leaves an empty position alone", kTool, "update_source_progress",
       R"({"sourceId":"s1","progress":0.5,"lastPosition":"","readingStatus":""})", "",
       R"({"progress":0.5,"lastPosition":"p1","readingStatus":"unread"})"},
      {"the command stores an empty position", kCommand, "update_source_progress",
       R"({"sourceId":"s1","progress":20,"lastPosition":""})", "", R"({"progress":20.0,"lastPosition":""})"},
      {"the action reads every member at the top", kAction, "sources.updateProgress",
       R"({"sourceId":"s1","progress":30,"lastPosition":"p2","readingStatus":"reading"})", "",
       R"({"data":{"progress":30.0,"lastPosition":"p2","readingStatus":"reading"},"changed":["sources/s1"],
           "deleted":[]})"},
      {"the action stores an empty position", kAction, "sources.updateProgress",
       R"({"sourceId":"s1","progress":30,"lastPosition":""})", "", R"({"data":{"lastPosition":""}})"},
      {"the action names the missing progress", kAction, "sources.updateProgress", R"({"sourceId":"s1"})",
       "Missing action input: progress", ""},
      {"an empty source id is looked up by the action", kAction, "sources.updateProgress",
       R"({"sourceId":"","progress":1})", "Query returned no rows", ""},
      {"an empty source id is missing to the tool", kTool, "update_source_progress", R"({"sourceId":"","progress":1})",
       "Missing required parameter: sourceId", ""},
      {"an empty source id is looked up by the command", kCommand, "get_source_details", R"({"sourceId":""})",
       "Query returned no rows", ""},
      {"an empty source id is missing to the tool", kTool, "get_source_details", R"({"sourceId":""})",
       "Missing required parameter: sourceId", ""},
      {"the list takes any arguments", kCommand, "list_sources", R"("x")", "", R"([{"id":"s1"}])"},
      {"the command looks up an empty block to follow", kCommand, "create_block_from_source_highlight",
       R"({"highlightId":"h1","afterBlockId":""})", "Query returned no rows", ""},
      {"the tool drops an empty block and page", kTool, "create_block_from_source_highlight",
       R"({"highlightId":"h1","afterBlockId":"","targetPageId":""})", "No target page available for extracted block",
       ""},
      {"the tool passes an empty parent on", kTool, "create_block_from_source_highlight",
       R"({"highlightId":"h1","targetPageId":"p1","parentId":""})", "FOREIGN KEY constraint failed", ""},
      {"the command keeps the annotation unless told false", kCommand, "create_block_from_source_highlight",
       R"({"highlightId":"h1","targetPageId":"p1","includeAnnotation":null,"relationType":""})", "",
       R"({"link":{"relationType":""},"highlight":{"status":"processed"}})"},
  });
}

TEST_F(ReadingDoorsTest, AnnotationOperations) {
  run_cases({
      {"the kind is read first", kCommand, "create_annotation", R"({"blockId":"b1"})", "Missing string argument: kind",
       ""},
      {"a parent of another type is none", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","parentId":5})", "Missing string argument: content", ""},
      {"the command keeps empty texts", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"","author":"","original":"","batchId":"",
           "rangeStart":"4","rangeEnd":-5})",
       "", R"({"author":"","original":"","batchId":"","rangeStart":null,"rangeEnd":-5})"},
      {"the command passes an empty edit type on", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","editType":""})",
       "CHECK constraint failed: edit_type IS NULL OR edit_type IN ('replace', 'insert', 'delete')", ""},
      {"the tool drops empty texts", kTool, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","editType":"","batchId":"","original":""})", "",
       R"({"author":"AI","editType":null,"batchId":null,"original":null})"},
      {"the tool keeps the low 32 bits of a bound", kTool, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","rangeStart":4294967297,"rangeEnd":-4294967295})", "",
       R"({"rangeStart":1,"rangeEnd":1})"},
      {"the command refuses a bound past 32 bits", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"b1","content":"x","rangeEnd":-2147483649})",
       "rangeEnd is out of the 32-bit range", ""},
      {"the status command reads `id`", kCommand, "update_annotation_status", R"({"id":"a1"})",
       "Missing string argument: status", ""},
      {"an empty id is looked up", kCommand, "update_annotation_status", R"({"id":"","status":"x"})",
       "Query returned no rows", ""},
      {"the action sets any status text", kAction, "annotations.updateStatus", R"({"id":"a1","status":""})", "",
       R"({"data":{"status":""},"changed":["annotations/a1"],"deleted":[]})"},
      {"the action names the missing id", kAction, "annotations.updateStatus", R"({"status":"open"})",
       "Missing action input: id", ""},
      {"a deletion by a numeric id", kCommand, "delete_annotation", R"({"id":7})", "Missing string argument: id", ""},
      {"the action reports an empty id deleted", kAction, "annotations.delete", R"({"id":""})", "",
       R"({"data":null,"changed":["annotations/"],"deleted":["annotations/"]})"},
      {"the command deletes", kCommand, "delete_annotation", R"({"id":"a1"})", "", "null"},
  });
}

}  // namespace
}  // namespace tavrin::dispatch

// The annotation and reading-library operations through each of their
// doors: what every door takes for an empty text, a value of the wrong
// type and a missing member, and the defaults each door fills in.
#include <map>
#include <string>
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
  const char* args;   // JSON text; "{key}" stands for the id kept as `key`
  const char* error;  // "" when the call must succeed
  const char* want;   // JSON text; "" checks nothing of the answer
};

class ReadingDoorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = build_registry();
    ASSERT_TRUE(built.ok()) << built.status().message();
    registry_ = std::move(*built);
    ids_["page"] = kept(Door::kCommand, "create_page", R"({"title":"Notes"})", "/id");
    ids_["block"] = kept(Door::kCommand, "create_block", R"({"pageId":"{page}","content":"The cat sat"})", "/id");
    ASSERT_OK(tdb_.db().exec(
        "INSERT INTO sources (id, format, title, created_at, updated_at) VALUES ('s1', 'pdf', 'Book', 't', 't')"));
    ids_["highlight"] =
        kept(Door::kCommand, "create_source_highlight", R"({"sourceId":"s1","textQuote":"a passage"})",
             "/highlight/id");
    ids_["annotation"] =
        kept(Door::kCommand, "create_annotation", R"({"kind":"comment","blockId":"{block}","content":"Hm"})", "/id");
  }

  std::string expand(std::string text) const {
    for (const auto& [key, id] : ids_) {
      const std::string marker = "{" + key + "}";
      for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + id.size())) {
        text.replace(at, marker.size(), id);
      }
    }
    return text;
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

  std::string kept(Door door, std::string_view op, const std::string& args, const char* pointer) {
    auto r = call(door, op, json::parse(expand(args)));
    EXPECT_TRUE(r.ok()) << op << ": " << r.status().message();
    return r.ok() ? r->at(json::json_pointer(pointer)).get<std::string>() : std::string();
  }

  void run_cases(const std::vector<DoorCase>& cases) {
    for (const DoorCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = call(c.door, c.op, json::parse(expand(c.args)));
      if (*c.error != '\0') {
        ASSERT_FALSE(r.ok()) << r->dump();
        EXPECT_EQ(r.status().message(), expand(c.error));
        continue;
      }
      ASSERT_TRUE(r.ok()) << r.status().message();
      if (*c.want == '\0') continue;
      json want = json::parse(expand(c.want));
      EXPECT_TRUE(agent_test::holds(*r, want)) << "got " << r->dump() << "\nwant " << want.dump();
    }
  }

  testing::TestDb tdb_;
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::vector<agent::WorkspaceTool> tools_ = agent::annotation_source_tools();
  std::map<std::string, std::string> ids_;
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
       R"({"highlightId":"{highlight}","afterBlockId":""})", "Query returned no rows", ""},
      {"the tool drops an empty block and page", kTool, "create_block_from_source_highlight",
       R"({"highlightId":"{highlight}","afterBlockId":"","targetPageId":""})",
       "No target page available for extracted block", ""},
      {"the tool passes an empty parent on", kTool, "create_block_from_source_highlight",
       R"({"highlightId":"{highlight}","targetPageId":"{page}","parentId":""})", "FOREIGN KEY constraint failed", ""},
      {"the command keeps the annotation unless told false", kCommand, "create_block_from_source_highlight",
       R"({"highlightId":"{highlight}","targetPageId":"{page}","includeAnnotation":null,"relationType":""})", "",
       R"({"link":{"relationType":""},"highlight":{"status":"processed"}})"},
  });
}

TEST_F(ReadingDoorsTest, AnnotationOperations) {
  run_cases({
      {"the kind is read first", kCommand, "create_annotation", R"({"blockId":"{block}"})",
       "Missing string argument: kind", ""},
      {"a parent of another type is none", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"{block}","parentId":5})", "Missing string argument: content", ""},
      {"the command keeps empty texts", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"{block}","content":"","author":"","original":"","batchId":"",
           "rangeStart":"4","rangeEnd":-5})",
       "", R"({"author":"","original":"","batchId":"","rangeStart":null,"rangeEnd":-5})"},
      {"the command passes an empty edit type on", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"{block}","content":"x","editType":""})",
       "CHECK constraint failed: edit_type IS NULL OR edit_type IN ('replace', 'insert', 'delete')", ""},
      {"the tool drops empty texts", kTool, "create_annotation",
       R"({"kind":"comment","blockId":"{block}","content":"x","editType":"","batchId":"","original":""})", "",
       R"({"author":"AI","editType":null,"batchId":null,"original":null})"},
      {"the tool keeps the low 32 bits of a bound", kTool, "create_annotation",
       R"({"kind":"comment","blockId":"{block}","content":"x","rangeStart":4294967297,"rangeEnd":-4294967295})", "",
       R"({"rangeStart":1,"rangeEnd":1})"},
      {"the command refuses a bound past 32 bits", kCommand, "create_annotation",
       R"({"kind":"comment","blockId":"{block}","content":"x","rangeEnd":-2147483649})",
       "rangeEnd is out of the 32-bit range", ""},
      {"the status command reads `id`", kCommand, "update_annotation_status", R"({"id":"{annotation}"})",
       "Missing string argument: status", ""},
      {"an empty id is looked up", kCommand, "update_annotation_status", R"({"id":"","status":"x"})",
       "Query returned no rows", ""},
      {"the action sets any status text", kAction, "annotations.updateStatus",
       R"({"id":"{annotation}","status":""})", "",
       R"({"data":{"status":""},"changed":["annotations/{annotation}"],"deleted":[]})"},
      {"the action names the missing id", kAction, "annotations.updateStatus", R"({"status":"open"})",
       "Missing action input: id", ""},
      {"a deletion by a numeric id", kCommand, "delete_annotation", R"({"id":7})", "Missing string argument: id", ""},
      {"the action reports an empty id deleted", kAction, "annotations.delete", R"({"id":""})", "",
       R"({"data":null,"changed":["annotations/"],"deleted":["annotations/"]})"},
      {"the command deletes", kCommand, "delete_annotation", R"({"id":"{annotation}"})", "", "null"},
  });
}

}  // namespace
}  // namespace tavrin::dispatch

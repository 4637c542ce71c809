// End-to-end: field values over HTTP against the real binary: plain values
// and batches, a two-way relation, a workflow with its history, rollups and
// a query relation read per block, for many blocks and as the aggregation
// bundle, and the argument texts of every command.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// The start of two refusals of set_field_value, for a rollup field and for a workflow field. The
// other error texts in these tests are compared without it.
const std::string kRefused = "Invalid parameter name: ";

// The helpers are static and go through the static server_, so every call is a real HTTP command.
// They return the ids the server handed out, and the tests build later commands from those ids
// instead of fixed ones.
class FieldValuesE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
  // The reply's id converts implicitly from json to std::string. A reply without one throws a json
  // type error here, so the test stops before it can use a bad id.
  static std::string new_tag(const std::string& name) { return data("create_supertag", {{"name", name}})["id"]; }
  // Without a config an empty object is sent, so the key is present in every define_field call
  // made through here.
  static std::string new_field(const std::string& supertag, const std::string& name, const std::string& type,
                               const json& config = json::object()) {
    return data("define_field",
                {{"supertagId", supertag}, {"name", name}, {"fieldType", type}, {"config", config}})["id"];
  }
  static std::string tagged_block(const std::string& page, const std::string& supertag, const std::string& content) {
    return data("create_block_with_meta",
                {{"pageId", page}, {"content", content}, {"supertagId", supertag}})["block"]["id"];
  }
  // Turns an array of values into an object keyed by field id, so that no test depends on the
  // order of the reply. Were a field to appear twice, the later entry would win. Looking up an
  // absent field in the result gives null, which fails the comparison instead of crashing.
  static json by_field(const json& values) {
    json out = json::object();
    for (const json& v : values) out[v["fieldDefId"].get<std::string>()] = v;
    return out;
  }
};

// One scenario whose steps build on each other: the hours written first are what the rollup adds
// up later, and the relation set on the project is what both the rollup and the query relation
// follow. Changing a value or a link in the middle changes the results expected at the end.
TEST_F(FieldValuesE2eTest, ProjectsTasksAndTheirValues) {
  const std::string project = new_tag("Project");
  const std::string task = new_tag("Task");
  const std::string hours = new_field(task, "Hours", "number");
  const std::string owner = new_field(task, "Owner", "text");
  // The two relation fields name each other, so one has to exist first: this one is defined
  // without an inverse and gets it through update_field once the other has an id.
  const std::string tasks = new_field(project, "Tasks", "relation", {{"targetSupertagId", task}});
  // Cardinality "one" on this side is what later makes a write of two targets fail.
  const std::string of = new_field(task, "Project", "relation",
                                   {{"targetSupertagId", project}, {"cardinality", "one"}, {"inverseFieldId", tasks}});
  data("update_field", {{"id", tasks},
                        {"name", "Tasks"},
                        {"fieldType", "relation"},
                        {"config", {{"targetSupertagId", task}, {"inverseFieldId", of}}}});
  const std::string total =
      new_field(project, "Total", "rollup", {{"sourceFieldId", tasks}, {"aggregate", "sum"}, {"targetFieldId", hours}});
  const std::string open = new_field(project, "Open", "query_relation",
                                     {{"targetSupertagId", task}, {"relationFieldId", of}, {"sortDirection", "desc"}});
  const std::string state = new_field(
      task, "State", "workflow",
      {{"states", {{{"id", "todo"}}, {{"id", "done"}}}}, {"transitions", {{{"from", "todo"}, {"to", "done"}}}}});
  const std::string page = data("create_page", {{"title", "Plan"}})["id"];
  const std::string p = tagged_block(page, project, "Launch");
  // The first letters of the two task texts fix their order by content, so that the descending
  // query relation gives the reverse of the order in which the tasks are linked.
  const std::string t1 = tagged_block(page, task, "a write-up");
  const std::string t2 = tagged_block(page, task, "b review");

  // Plain values, one and many.
  json first = data("set_field_value", {{"blockId", t1}, {"fieldDefId", hours}, {"value", "1.5"}});
  EXPECT_EQ(first["value"], "1.5");
  // A second write to the same block and field keeps the value's id and replaces 1.5 with 2, the
  // number the rollup counts.
  EXPECT_EQ(data("set_field_value", {{"blockId", t1}, {"fieldDefId", hours}, {"value", "2"}})["id"], first["id"]);
  EXPECT_EQ(data("set_field_values_batch",
                 {{"blockId", t2},
                  {"updates", {{{"fieldDefId", hours}, {"value", "0.5"}}, {{"fieldDefId", owner}, {"value", "Ada"}}}}}),
            nullptr);
  // The first update is valid and the second is not. Owner still reading "Ada" afterwards shows
  // that the batch is stored as a whole or not at all.
  EXPECT_EQ(
      error("set_field_values_batch",
            {{"blockId", t2},
             {"updates", {{{"fieldDefId", owner}, {"value", "Bob"}}, {{"fieldDefId", state}, {"value", "later"}}}}}),
      "Unknown workflow state: later");
  EXPECT_EQ(by_field(data("get_field_values", {{"blockId", t2}}))[owner]["value"], "Ada");
  EXPECT_EQ(error("set_field_value", {{"blockId", p}, {"fieldDefId", total}, {"value", "1"}}),
            kRefused + "rollup fields are computed and read-only");
  EXPECT_EQ(error("set_field_value", {{"blockId", t1}, {"fieldDefId", state}, {"value", "done"}}),
            kRefused + "Workflow fields must be changed through transition_workflow");

  // The relation from the project, its inverse on the tasks.
  json rel = data("set_relation_value", {{"blockId", p}, {"fieldDefId", tasks}, {"relatedBlockIds", {t1, t2, t1}}});
  // t1 was passed twice and is kept once, at its first place. The value is the JSON text of the id
  // array, hence the dump().
  EXPECT_EQ(rel["value"], json({t1, t2}).dump());
  // Nothing wrote this field on t2: setting the project's side filled it in.
  EXPECT_EQ(by_field(data("get_field_values", {{"blockId", t2}}))[of]["value"], json({p}).dump());
  EXPECT_EQ(data("list_blocks_referencing_target", {{"targetBlockId", t1}}), json({p}));
  // None of the refused writes from here on may disturb the links, as the rollup below still has
  // to sum both tasks.
  EXPECT_EQ(error("set_relation_value", {{"blockId", t1}, {"fieldDefId", of}, {"relatedBlockIds", {p, t2}}}),
            "This relation accepts only one target");
  EXPECT_EQ(error("set_relation_value", {{"blockId", p}, {"fieldDefId", tasks}, {"relatedBlockIds", {p}}}),
            "This relation does not allow linking a block to itself");
  EXPECT_EQ(error("set_relation_value", {{"blockId", p}, {"fieldDefId", tasks}, {"relatedBlockIds", {"ghost"}}}),
            "Relation target block does not exist: ghost");
  // t1 is a task and this field belongs to projects. The empty list leaves no target to blame, so
  // the error can only concern the source block.
  EXPECT_EQ(error("set_relation_value", {{"blockId", t1}, {"fieldDefId", tasks}, {"relatedBlockIds", json::array()}}),
            "Block " + t1 + " does not have relation field " + tasks);

  // The workflow and its log.
  json moved = data("transition_workflow", {{"blockId", t1}, {"fieldDefId", state}, {"toStateId", "done"}});
  // The state of t1 was never set, so the move starts from the first state listed. Actor and note
  // were left out and come back as their defaults.
  EXPECT_EQ(moved["fromStateId"], "todo");
  EXPECT_EQ(moved["actor"], "user");
  EXPECT_EQ(moved["note"], "");
  EXPECT_EQ(error("transition_workflow", {{"blockId", t1}, {"fieldDefId", state}, {"toStateId", "todo"}}),
            "Workflow transition is not allowed: done -> todo");
  EXPECT_EQ(error("transition_workflow", {{"blockId", p}, {"fieldDefId", state}, {"toStateId", "done"}}),
            "Workflow field does not apply to this block");
  // Moving from done to done is accepted though no such transition is listed, and it is logged:
  // with the first move that makes two entries, while the refused moves add none.
  data("transition_workflow",
       {{"blockId", t1}, {"fieldDefId", state}, {"toStateId", "done"}, {"actor", "ai"}, {"note", "again"}});
  json history = data("get_workflow_history", {{"blockId", t1}, {"fieldDefId", state}});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].size(), 8u);
  EXPECT_EQ(data("get_workflow_history", {{"blockId", t2}, {"fieldDefId", state}}), json::array());

  // Computed values: per block, in batch, as the bundle.
  json computed = by_field(data("get_field_values_computed", {{"blockId", p}}));
  // 2 from t1 and 0.5 from t2, given as text with two decimals.
  EXPECT_EQ(computed[total]["value"], "2.50");
  EXPECT_EQ(computed[total]["id"], "computed-" + p + "-" + total);
  // These tasks are found through their own Project field, which only the inverse of the relation
  // has filled.
  EXPECT_EQ(computed[open]["value"], json({t2, t1}).dump());  // content descending
  // The repeated block gives one entry, so three ids make two. t1 is not a project and still gets
  // a rollup: the supertag passed in decides which fields are computed.
  json rollups = data("batch_compute_rollups", {{"blockIds", {p, p, t1}}, {"supertagId", project}});
  EXPECT_EQ(rollups.size(), 2u);
  // Compared whole, so only the rollup field may appear, without the query relation. Its id starts
  // with "rollup-", where the per-block command uses "computed-".
  EXPECT_EQ(
      rollups[p],
      json::array({{{"id", "rollup-" + p + "-" + total}, {"blockId", p}, {"fieldDefId", total}, {"value", "2.50"}}}));
  EXPECT_EQ(rollups[t1][0]["value"], "");  // no targets: an empty sum

  // The 7 is skipped without an error, unlike in batch_compute_rollups, which refuses an item that
  // is not a string.
  json bundle = data("get_aggregation_bundle", {{"supertagIds", {project, 7, task}}});
  EXPECT_EQ(bundle["truncated"], false);
  ASSERT_EQ(bundle["blocks"].size(), 3u);
  // Three blocks on one page give a single page entry.
  EXPECT_EQ(bundle["pages"], json::array({{{"pageId", page}, {"pageTitle", "Plan"}}}));
  EXPECT_EQ(by_field(bundle["fieldValues"][p])[total]["value"], "2.50");
  EXPECT_EQ(by_field(bundle["fieldValues"][t2])[owner]["id"], t2 + ":" + owner);
  EXPECT_EQ(data("get_aggregation_bundle", {{"supertagIds", {task}}, {"includeDescendants", false}})["blocks"].size(),
            2u);
  // Leaving out the supertags is no error and gives the full reply shape with nothing in it, while
  // an unknown supertag, below, is refused.
  EXPECT_EQ(data("get_aggregation_bundle", json::object()), json({{"blocks", json::array()},
                                                                  {"fieldValues", json::object()},
                                                                  {"pages", json::array()},
                                                                  {"truncated", false}}));
  EXPECT_EQ(error("get_aggregation_bundle", {{"supertagIds", {"ghost"}}}), "Query returned no rows");
}

// A batch holds the connection lock for all its updates: one longer than
// the bound is refused before any of it is read, one at the bound is
// stored whole.
TEST_F(FieldValuesE2eTest, ABatchLongerThanTheBoundIsRefused) {
  const std::string tag = new_tag("Bounded");
  const std::string note = new_field(tag, "Note", "text");
  const std::string page = data("create_page", {{"title", "Bounded"}})["id"];
  const std::string b = tagged_block(page, tag, "bounded");
  json updates = json::array();
  // All updates go to the same field, so the value left at the end tells which one was applied
  // last.
  for (int i = 0; i < 1000; ++i) updates.push_back({{"fieldDefId", note}, {"value", "v" + std::to_string(i)}});
  EXPECT_EQ(data("set_field_values_batch", {{"blockId", b}, {"updates", updates}}), nullptr);
  updates.push_back({{"fieldDefId", note}, {"value", "one too many"}});
  EXPECT_EQ(error("set_field_values_batch", {{"blockId", b}, {"updates", updates}}),
            "Too many field updates: at most 1000 per batch");
  // "v999" shows both things: the 1000 updates were applied in order, and the refused batch did
  // not store its last one.
  EXPECT_EQ(by_field(data("get_field_values", {{"blockId", b}}))[note]["value"], "v999");
}

// Several rows break more than one rule at once, so the text they expect also fixes the order of
// the checks. For a batch, the items of updates are checked before blockId, and blockId before an
// empty list is refused; for a relation, relatedBlockIds comes before the ids.
TEST_F(FieldValuesE2eTest, ArgumentTexts) {
  struct Case {
    const char* command;
    json args;
    std::string want;
  } cases[] = {
      {"get_field_values", json::object(), "Missing string argument: blockId"},
      {"get_field_values_computed", {{"blockId", 1}}, "Missing string argument: blockId"},
      {"set_field_value", {{"blockId", "b"}, {"fieldDefId", "f"}}, "Missing string argument: value"},
      {"set_field_value", {{"blockId", "b"}, {"fieldDefId", "nope"}, {"value", ""}}, "Query returned no rows"},
      {"set_field_values_batch", {{"blockId", "b"}, {"updates", json::object()}}, "Missing argument: updates"},
      {"set_field_values_batch", {{"blockId", "b"}}, "Missing argument: updates"},
      {"set_field_values_batch", {{"updates", {{{"value", "x"}}}}}, "Missing string field: fieldDefId"},
      {"set_field_values_batch", {{"updates", {{{"fieldDefId", "f"}, {"value", 1}}}}}, "Missing string field: value"},
      {"set_field_values_batch", {{"updates", json::array()}}, "Missing string argument: blockId"},
      {"set_field_values_batch",
       {{"blockId", "b"}, {"updates", json::array()}},
       "At least one field update is required"},
      {"set_relation_value", {{"blockId", "b"}, {"fieldDefId", "f"}}, "relatedBlockIds must be an array"},
      {"set_relation_value", {{"relatedBlockIds", {"a", 1}}}, "relatedBlockIds must contain strings"},
      {"set_relation_value",
       {{"relatedBlockIds", json::array()}, {"blockId", "b"}},
       "Missing string argument: fieldDefId"},
      {"set_relation_value",
       {{"relatedBlockIds", json::array()}, {"blockId", "b"}, {"fieldDefId", "f"}},
       "Source block does not exist: b"},
      {"list_blocks_referencing_target", json::object(), "Missing string argument: targetBlockId"},
      {"transition_workflow", {{"blockId", "b"}, {"fieldDefId", "f"}}, "Missing string argument: toStateId"},
      {"transition_workflow", {{"blockId", "b"}, {"fieldDefId", "f"}, {"toStateId", "x"}}, "Query returned no rows"},
      {"get_workflow_history", {{"blockId", "b"}}, "Missing string argument: fieldDefId"},
      {"batch_compute_rollups", {{"supertagId", "s"}}, "Missing array argument: blockIds"},
      {"batch_compute_rollups", {{"blockIds", {"a", 2}}, {"supertagId", "s"}}, "Invalid string array item: blockIds"},
      {"batch_compute_rollups", {{"blockIds", json::array()}}, "Missing string argument: supertagId"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since EXPECT_EQ lets the loop go on to the others.
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    EXPECT_EQ(error(c.command, c.args), c.want);
  }
  // Neither the block nor the supertag was created here, yet the reply is no error: the block gets
  // an entry with no rollups.
  EXPECT_EQ(data("batch_compute_rollups", {{"blockIds", {"a"}}, {"supertagId", "s"}}), json({{"a", json::array()}}));
}

}  // namespace
}  // namespace tavrin::testing

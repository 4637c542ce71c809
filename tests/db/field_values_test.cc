// Field values: stored values and batches, relations with their inverse
// side, workflow moves with their history (each write's refusals as tables,
// and what a refused request leaves behind: nothing); then the computed
// values: the rollup number grammar and format, every aggregate over every
// kind of value set, query relations, and the per-block, batch and bundle
// reads.
#include "db/supertags/field_values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/notes_fixture.h"
#include "db/pages/pages.h"
#include "db/supertags/field_values_json.h"
#include "db/supertags/fields.h"
#include "db/transaction.h"

namespace tavrin::supertags {
namespace {

using testing::status_text;

// Every helper writes through db(), the database of the base fixture, and the tests read the
// tables back with plain SQL, so an assertion sees what was stored and not just what a call
// returned. The helpers that return ids check with EXPECT, since gtest's ASSERT macros need a
// function returning void. A failed helper therefore doesn't end the test.
class FieldValuesTest : public notes_test::NotesTest {
 protected:
  std::string tag(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    auto s = create_supertag(db(), name, kDefaultSupertagColor, "", parent);
    EXPECT_TRUE(s.ok()) << s.status().message();
    // On failure the id is empty instead of being read from a result that holds none. The test
    // goes on, with the failure already recorded above.
    return s.ok() ? s->id : std::string();
  }
  std::string page_id() {
    // The page is created at the first call and its id kept, so all blocks of a test that come
    // through here share one page. A test that never asks for it has no such page.
    if (page_.empty()) page_ = page("Values");
    return page_;
  }
  // A block at the end of the page carrying `supertag_id`.
  std::string tagged_block(const std::string& supertag_id, const std::string& content) {
    // The counter is raised before use, so blocks get positions 1, 2, 3 in the order they are
    // created. Tests that write a position themselves, such as 99 or 50, bypass it.
    std::string id = block(page_id(), std::nullopt, content, ++position_);
    tag_block(id, supertag_id);
    return id;
  }
  // A field definition written as it stands, past the configuration rules
  // (evaluation must cope with whatever is stored).
  std::string raw_field(const std::string& id, const std::string& supertag_id, const std::string& type,
                        const json& config = json::object()) {
    // Parameter ?1 fills both id and name, so a field made here is named after its id, and error
    // texts that quote either look the same. The position is the number of definitions already
    // stored, over all supertags: the first field gets 0, the next 1, which keeps creation order
    // within a supertag.
    db::Stmt stmt = db().statement(
        "INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES (?1, ?2, ?1, ?3, "
        "?4, (SELECT COUNT(*) FROM field_definitions))");
    stmt.bind(1, id).bind(2, supertag_id).bind(3, type).bind(4, config.dump());
    EXPECT_OK(stmt.run());
    return id;
  }
  // Builds the expected text of a refusal that carries the invalid-parameter prefix. Expected
  // messages written without this helper are compared as they stand, so a case also pins whether
  // the prefix is there.
  static std::string refusal(const std::string& message) { return std::string(db::kInvalidParameterPrefix) + message; }

  // Two states with neither an initialStateId nor transitions. The brace depth matters to the JSON
  // library: a list whose elements are all pairs starting with a string becomes an object, and
  // here the inner braces make each state such an object inside an array.
  const json kStates = {{"states", {{{"id", "todo"}}, {{"id", "done"}}}}};
  std::string page_;
  double position_ = 0;
};

// ---- Stored values ----

TEST_F(FieldValuesTest, PlainSetterKeepsTheRowAndRefusesOtherWriters) {
  const std::string s = tag("S");
  const std::string b = tagged_block(s, "b");
  const std::string text_field = raw_field("f-text", s, "text");
  auto first = set_field_value(db(), b, text_field, "one");
  ASSERT_OK(first);
  auto second = set_field_value(db(), b, text_field, "two");
  ASSERT_OK(second);
  // The second write updates the row in place: the id stays and the value changes. A delete
  // followed by an insert would give a new id and break whatever holds the old one.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->value, "two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values"), 1);
  // No check of the text against the type.
  EXPECT_OK(set_field_value(db(), b, raw_field("f-number", s, "number"), "not a number"));

  // Field types the plain setter must turn away. Three of them have a setter of their own, named
  // in the message, and the last two are computed, so there is nothing to store for them.
  struct Case {
    const char* type;
    std::string want;
  } cases[] = {
      {"template", refusal("Template fields must be changed through set_template_field_value")},
      {"relation", refusal("Relation fields must be changed through set_relation_value")},
      {"workflow", refusal("Workflow fields must be changed through transition_workflow")},
      {"rollup", refusal("rollup fields are computed and read-only")},
      {"query_relation", refusal("query_relation fields are computed and read-only")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::string f = raw_field(std::string("f-") + c.type, s, c.type);
    EXPECT_EQ(status_text(set_field_value(db(), b, f, "x")), c.want);
  }
  // An unknown field fails in the lookup of its definition, while an unknown block gets as far as
  // the insert and is stopped by SQLite's foreign key check. The two errors therefore read
  // differently.
  EXPECT_EQ(status_text(set_field_value(db(), b, "nope", "x")), "Query returned no rows");
  EXPECT_EQ(status_text(set_field_value(db(), "no-block", text_field, "x")), "FOREIGN KEY constraint failed");
  // Two rows are the text value and the number field's "not a number". The five refused types, the
  // unknown field and the unknown block added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values"), 2);
}

TEST_F(FieldValuesTest, RelationValuesAreReadFromTheirRows) {
  const std::string s = tag("S");
  const std::string src = tagged_block(s, "src");
  const std::string a = tagged_block(s, "a"), b = tagged_block(s, "b"), c = tagged_block(s, "c");
  const std::string rel = raw_field("rel", s, "relation", {{"targetSupertagId", s}});
  // The order c, a, b is neither that of creation nor its reverse, so a read that sorted by block
  // position would fail the comparison below.
  ASSERT_OK(set_relation_value(db(), src, rel, {c, a, b}));
  auto values = get_field_values(db(), src);
  ASSERT_OK(values);
  ASSERT_EQ(values->size(), 1u);
  EXPECT_EQ((*values)[0].value, json({c, a, b}).dump());
  ASSERT_OK(blocks::delete_block(db(), a));
  values = get_field_values(db(), src);
  ASSERT_OK(values);
  // The value is rebuilt from the relation rows, where the deleted block no longer appears. The
  // stored text still lists all three, as the next check shows, so code that reads
  // field_values.value directly sees targets that are gone.
  EXPECT_EQ((*values)[0].value, json({c, b}).dump());
  EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = 'rel'"), json({c, a, b}).dump());

  // A block that doesn't exist reads as an empty list and not as an error, so a caller can't tell
  // it from a block without values.
  auto none = get_field_values(db(), "no-block");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FieldValuesTest, BatchIsAllOrNothing) {
  const std::string s = tag("S");
  const std::string b = tagged_block(s, "b");
  const std::string text_field = raw_field("f-text", s, "text");
  const std::string rel = raw_field("f-rel", s, "relation", {{"targetSupertagId", s}});
  const std::string flow = raw_field("f-flow", s, "workflow", kStates);
  const std::string broken = raw_field("f-broken", s, "workflow", {{"states", json::array()}});
  ASSERT_OK(set_field_value(db(), b, text_field, "before"));

  // In the two cases that mix updates the valid text change comes first. Had the batch kept what
  // it wrote before the failure, the text would read "after" instead of "before".
  struct Case {
    const char* name;
    std::vector<FieldUpdate> updates;
    std::string want;
  } cases[] = {
      {"empty", {}, "At least one field update is required"},
      {"unknown field after a text", {{text_field, "after"}, {"nope", "x"}}, "Query returned no rows"},
      {"unknown state", {{text_field, "after"}, {flow, "later"}}, "Unknown workflow state: later"},
      {"relation refused", {{rel, "[]"}}, refusal("Relation fields must be changed through set_relation_value")},
      {"broken workflow", {{broken, "todo"}}, refusal("Workflow requires at least one state")},
      {"unknown block", {{text_field, "x"}}, "FOREIGN KEY constraint failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block is chosen by the case's name, so renaming "unknown block" in the table would
    // silently run that case against the real block.
    const std::string block = std::string(c.name) == "unknown block" ? "no-block" : b;
    EXPECT_EQ(status_text(set_field_values_batch(db(), block, c.updates, "user")), c.want);
    EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = 'f-text'"), "before");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_transition_events"), 0);
    // Autocommit is on again when no transaction is open. A failed batch that left one open would
    // make the next case run inside it.
    EXPECT_TRUE(db().autocommit());
  }

  // Moves without transition rules, to the same state too, each logged.
  ASSERT_OK(set_field_values_batch(db(), b, {{flow, "done"}, {text_field, "after"}, {flow, "done"}}, "   "));
  EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = 'f-text'"), "after");
  auto history = get_workflow_history(db(), b, flow);
  ASSERT_OK(history);
  ASSERT_EQ(history->size(), 2u);
  // The two moves can carry the same time, and their order in the history then depends on their
  // ids. The loop therefore counts the events without a previous state instead of expecting one at
  // a fixed index.
  int64_t without_from = 0;
  for (const WorkflowTransitionEvent& e : *history) {
    EXPECT_EQ(e.to_state_id, "done");
    // The batch was given three blanks as its actor, and a blank actor is stored as "user".
    EXPECT_EQ(e.actor, "user");
    EXPECT_EQ(e.note, std::string(kBatchWorkflowNote));
    if (!e.from_state_id) ++without_from;
  }
  EXPECT_EQ(without_from, 1);  // the first move had no stored state
  // The second move went from "done" to "done". A move to the state already held is still logged,
  // with that state as its origin.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_transition_events WHERE from_state_id = 'done'"), 1);
}

TEST_F(FieldValuesTest, BatchNestsInsideACallersTransaction) {
  const std::string s = tag("S");
  const std::string b = tagged_block(s, "b");
  const std::string text_field = raw_field("f-text", s, "text");
  {
    // SQLite refuses a BEGIN while a transaction is open, so the batches below must work within
    // this one and leave its commit to the caller.
    auto outer = db::Transaction::begin(db(), db::TxnMode::kImmediate, "outer");
    ASSERT_OK(outer);
    ASSERT_OK(set_field_values_batch(db(), b, {{text_field, "kept"}}, "ai"));
    // This batch writes "dropped" before it fails on the unknown field. Just its own writes may be
    // undone: the text must go back to "kept", from the earlier batch, and the outer transaction
    // must stay open for the commit.
    EXPECT_FALSE(set_field_values_batch(db(), b, {{text_field, "dropped"}, {"nope", ""}}, "ai").ok());
    EXPECT_FALSE(db().autocommit());
    EXPECT_EQ(text("SELECT value FROM field_values"), "kept");
    ASSERT_OK(outer->commit());
  }
  EXPECT_EQ(text("SELECT value FROM field_values"), "kept");
}

TEST_F(FieldValuesTest, SupertagTestAndReverseLookup) {
  const std::string parent = tag("P");
  const std::string child = tag("C", parent);
  const std::string b = tagged_block(child, "b");
  // The last argument says whether a supertag counts for its descendants too. The block carries C,
  // a child of P, so asking for P is false without descendants and true with them, while asking
  // for C is true either way.
  EXPECT_FALSE(*block_has_supertag(db(), b, parent, false));
  EXPECT_TRUE(*block_has_supertag(db(), b, parent, true));
  EXPECT_TRUE(*block_has_supertag(db(), b, child, false));
  EXPECT_FALSE(*block_has_supertag(db(), "no-block", parent, true));
  // A cycle in the parent links ends the walk.
  sql("UPDATE supertags SET parent_id = '" + child + "' WHERE id = '" + parent + "'");
  // The links now run from C to P and back to C. A supertag outside the loop is asked for because
  // it is never met on the way, so the call can return just by noticing that the walk repeats.
  EXPECT_FALSE(*block_has_supertag(db(), b, tag("Other"), true));

  const std::string t = tag("T");
  const std::string target = tagged_block(t, "target");
  const std::string r1 = raw_field("r1", child, "relation", {{"targetSupertagId", t}});
  const std::string r2 = raw_field("r2", child, "relation", {{"targetSupertagId", t}});
  ASSERT_OK(set_relation_value(db(), b, r1, {target}));
  ASSERT_OK(set_relation_value(db(), b, r2, {target}));
  // The block points at the target through two fields, r1 and r2, yet is listed once. The lookup
  // runs from target to source: asking for the source block itself, at which nothing points, gives
  // an empty list.
  EXPECT_EQ(*list_blocks_referencing_target(db(), target), std::vector<std::string>{b});
  EXPECT_TRUE(list_blocks_referencing_target(db(), b)->empty());
}

// ---- Relations ----

TEST_F(FieldValuesTest, RelationRefusals) {
  const std::string s = tag("S");
  const std::string t = tag("T");
  const std::string tc = tag("TC", t);
  const std::string src = tagged_block(s, "src");
  const std::string t1 = tagged_block(t, "t1"), t2 = tagged_block(t, "t2");
  const std::string child_target = tagged_block(tc, "child target");
  // A block without any supertag, to be refused as a target of a relation that requires one.
  const std::string plain = block(page_id(), std::nullopt, "untagged", 99);
  const std::string rel = raw_field("rel", s, "relation", {{"targetSupertagId", t}});
  // With cardinality "one" the limit applies after repeats are dropped: the same target given
  // twice is accepted, and two different ones are refused even before the second is found not to
  // exist.
  const std::string one = raw_field("one", s, "relation", {{"targetSupertagId", t}, {"cardinality", "one"}});
  const std::string self = raw_field("self", s, "relation", {{"targetSupertagId", s}, {"allowSelf", true}});
  const std::string no_self = raw_field("noself", s, "relation", {{"targetSupertagId", s}});
  const std::string strict =
      raw_field("strict", s, "relation", {{"targetSupertagId", t}, {"includeDescendants", false}});
  const std::string no_target = raw_field("notarget", s, "relation", {{"targetSupertagId", ""}});
  // The field belongs to supertag T while the source block carries S, so the field exists and is a
  // relation but doesn't apply to the block.
  const std::string elsewhere = raw_field("elsewhere", t, "relation", {{"targetSupertagId", t}});
  const std::string text_field = raw_field("text", s, "text");

  struct Case {
    const char* name;
    std::string source, field;
    std::vector<std::string> targets;
    std::string want;  // empty: accepted
  } cases[] = {
      {"source missing", "nope", rel, {t1}, "Source block does not exist: nope"},
      {"field missing", src, "nope", {t1}, "Query returned no rows"},
      {"not a relation", src, text_field, {t1}, "Field is not a relation: text"},
      {"field of another supertag", src, elsewhere, {t1}, "Block " + src + " does not have relation field elsewhere"},
      {"no target supertag", src, no_target, {t1}, "Relation config missing targetSupertagId"},
      {"cardinality before existence", src, one, {t1, "ghost"}, "This relation accepts only one target"},
      {"one target twice", src, one, {t1, t1}, ""},
      {"one cleared", src, one, {}, ""},
      {"self refused", src, no_self, {src}, "This relation does not allow linking a block to itself"},
      {"self allowed", src, self, {src}, ""},
      {"target missing", src, rel, {t1, "ghost"}, "Relation target block does not exist: ghost"},
      {"target untagged",
       src,
       rel,
       {plain},
       "Relation target block " + plain + " does not have required supertag " + t},
      {"child supertag accepted", src, rel, {child_target}, ""},
      {"child supertag refused",
       src,
       strict,
       {child_target},
       "Relation target block " + child_target + " does not have required supertag " + t},
      {"repeats dropped", src, rel, {t2, t1, t2}, ""},
  };
  // The cases share one database and run in order. An accepted case leaves its value behind, and
  // the checks after the loop read the last accepted state of "rel" and of "one", so moving a case
  // in the table can change what they must expect.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum of the rows in both tables, taken before each call. A refused call has to leave it
    // as it was, which covers the relation rows and the stored text together.
    const int64_t before = count("SELECT COUNT(*) FROM relation_values") + count("SELECT COUNT(*) FROM field_values");
    auto r = set_relation_value(db(), c.source, c.field, c.targets);
    EXPECT_EQ(status_text(r), c.want);
    EXPECT_TRUE(db().autocommit());
    if (!c.want.empty()) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM relation_values") + count("SELECT COUNT(*) FROM field_values"), before);
    }
  }
  // A repeated target keeps its first place: t2, t1, t2 becomes t2, t1. The positions in the
  // relation rows are numbered after the repeats are dropped, so they run 0, 1 without a gap.
  EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = 'rel'"), json({t2, t1}).dump());
  EXPECT_EQ(text("SELECT group_concat(target_block_id || '@' || position, ' ') FROM (SELECT * FROM relation_values "
                 "WHERE field_def_id = 'rel' ORDER BY position)"),
            t2 + "@0 " + t1 + "@1");
  // Clearing a relation keeps its row in field_values with an empty list. It doesn't delete the
  // row.
  EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = 'one'"), "[]");
}

TEST_F(FieldValuesTest, ShadowedFieldDoesNotApply) {
  const std::string parent = tag("P");
  const std::string child = tag("C", parent);
  const std::string t = tag("T");
  const std::string target = tagged_block(t, "t");
  const std::string inherited = raw_field("parent-rel", parent, "relation", {{"targetSupertagId", t}});
  const std::string b = tagged_block(child, "b");
  EXPECT_OK(set_relation_value(db(), b, inherited, {target}));
  // The child supertag gets a field with the same name as the inherited one, and a name defined
  // nearer the block hides the one further up. The type plays no part: a text field hides a
  // relation.
  sql("INSERT INTO field_definitions (id, supertag_id, name, field_type, config) VALUES ('own', '" + child +
      "', 'parent-rel', 'text', '{}')");
  // The same call succeeded before the child had its own field. The value it stored then doesn't
  // make the hidden field writable again.
  EXPECT_EQ(status_text(set_relation_value(db(), b, inherited, {target})),
            "Block " + b + " does not have relation field parent-rel");
}

// Two linked relations: a project lists its tasks in "tasks", and each task names its project in
// "project". Just "tasks" names an inverse, and "project" takes one target, so the tests write the
// project's side and watch the task's side follow.
class InverseTest : public FieldValuesTest {
 protected:
  void SetUp() override {
    task_ = tag("Task");
    project_ = tag("Project");
    sql("INSERT INTO field_definitions (id, supertag_id, name, field_type, config) VALUES "
        "('tasks', '" +
        project_ + "', 'tasks', 'relation', '{\"targetSupertagId\":\"" + task_ +
        "\",\"inverseFieldId\":\"project\"}'), "
        "('project', '" +
        task_ + "', 'project', 'relation', '{\"targetSupertagId\":\"" + project_ + "\",\"cardinality\":\"one\"}')");
    p_ = tagged_block(project_, "p");
    q_ = tagged_block(project_, "q");
    for (const char* name : {"x", "y", "z"}) tasks_.push_back(tagged_block(task_, name));
  }
  std::string inverse_of(const std::string& task) {
    // A task without a row reads as "-" and a task whose list was emptied reads as "[]", so an
    // expected "[]" proves that the row exists and was cleared.
    return text("SELECT COALESCE((SELECT value FROM field_values WHERE block_id = '" + task +
                "' AND field_def_id = 'project'), '-')");
  }
  std::string task_, project_, p_, q_;
  std::vector<std::string> tasks_;
};

TEST_F(InverseTest, BothSidesMoveTogether) {
  const std::string &x = tasks_[0], &y = tasks_[1], &z = tasks_[2];
  ASSERT_OK(set_relation_value(db(), p_, "tasks", {x, y}));
  EXPECT_EQ(inverse_of(x), json({p_}).dump());
  EXPECT_EQ(inverse_of(y), json({p_}).dump());
  sql("UPDATE field_values SET value = 'sentinel' WHERE block_id = '" + y + "'");
  // The list goes from x, y to y, z. Just the difference reaches the inverse side: x loses the
  // project and z gains it. The sentinel written over y's text shows whether y was rewritten,
  // since any update would replace it with a list.
  ASSERT_OK(set_relation_value(db(), p_, "tasks", {y, z}));
  EXPECT_EQ(inverse_of(x), "[]");
  EXPECT_EQ(inverse_of(y), "sentinel");  // in both lists: not touched
  EXPECT_EQ(inverse_of(z), json({p_}).dump());
  // y's rows were left alone, x's went, z's came.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM relation_values WHERE field_def_id = 'project' AND target_block_id = '" + p_ + "'"),
      2);

  // The inverse side allows one project: adding a second is refused and
  // the source side keeps its previous state.
  EXPECT_EQ(status_text(set_relation_value(db(), q_, "tasks", {z})),
            "Inverse relation project accepts only one target");
  // The refusal comes from the task's side, since z already has project p. The project q must not
  // keep its own half of the link either, so it has no row at all, not even an empty one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values WHERE block_id = '" + q_ + "'"), 0);
  EXPECT_EQ(inverse_of(z), json({p_}).dump());

  ASSERT_OK(set_relation_value(db(), p_, "tasks", {}));
  EXPECT_EQ(inverse_of(z), "[]");
  // Clearing the source list removes the relation rows of both fields, for y and z alike.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_values"), 0);
}

TEST_F(InverseTest, OldFormsAndDeletedBlocks) {
  const std::string &x = tasks_[0], &y = tasks_[1], &z = tasks_[2];
  // An old value holding one plain id is a one-element list.
  sql("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('old', '" + p_ + "', 'tasks', '" + x +
      "')");
  sql("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('inv', '" + x + "', 'project', '[\"" + p_ +
      "\"]')");
  // Both rows above were written to field_values alone, so the previous target x can be known from
  // the stored text only. It must be read as a list of one, or x would keep its link to p after
  // the list moved to y.
  ASSERT_OK(set_relation_value(db(), p_, "tasks", {y}));
  EXPECT_EQ(inverse_of(x), "[]");
  EXPECT_EQ(inverse_of(y), json({p_}).dump());

  // A deleted task in the old list has no inverse side to update; a deleted
  // project in a task's inverse list is dropped, so the task can still
  // take a project although that side allows one.
  ASSERT_OK(blocks::delete_block(db(), y));
  ASSERT_OK(set_relation_value(db(), p_, "tasks", {z}));
  EXPECT_EQ(inverse_of(z), json({p_}).dump());
  ASSERT_OK(blocks::delete_block(db(), p_));
  // The text stored for z still names the deleted p. Counted together with q it would make two
  // targets and break the limit of one, so blocks that are gone have to be dropped before the
  // count.
  ASSERT_OK(set_relation_value(db(), q_, "tasks", {z}));
  EXPECT_EQ(inverse_of(z), json({q_}).dump());
}

TEST_F(InverseTest, InverseFieldRefusals) {
  struct Case {
    const char* name;
    std::string config;
    std::string want;
  } cases[] = {
      {"missing", "{\"targetSupertagId\":\"" + task_ + "\",\"inverseFieldId\":\"gone\"}",
       "Inverse relation field does not exist: gone"},
      {"not a relation", "{\"targetSupertagId\":\"" + task_ + "\",\"inverseFieldId\":\"note\"}",
       "Inverse field is not a relation: note"},
  };
  sql("INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('note', '" + task_ +
      "', 'note', 'text')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The definition of "tasks" is rewritten in place for each case. The first names an inverse
    // that doesn't exist, the second one that exists but holds text.
    sql("UPDATE field_definitions SET config = '" + c.config + "' WHERE id = 'tasks'");
    EXPECT_EQ(status_text(set_relation_value(db(), p_, "tasks", {tasks_[0]})), c.want);
    // No block here starts with a value, so a sum of 0 means the source side wasn't stored before
    // the inverse field was found to be unusable.
    EXPECT_EQ(count("SELECT COUNT(*) FROM field_values") + count("SELECT COUNT(*) FROM relation_values"), 0);
  }
}

// ---- Workflows ----

TEST_F(FieldValuesTest, WorkflowMovesAndHistory) {
  const std::string parent = tag("P");
  const std::string child = tag("C", parent);
  const std::string other = tag("O");
  const json states = {{{"id", "todo"}}, {{"id", "doing"}}, {{"id", "done"}}};
  const std::string bare = raw_field("bare", parent, "workflow", {{"states", states}});
  const std::string flow = raw_field(
      "flow", parent, "workflow",
      {{"states", states}, {"initialStateId", "doing"}, {"transitions", {{{"from", "doing"}, {"to", "done"}}}}});
  // The state's id is a single blank, which counts as no id. The configuration is checked before
  // the requested state, so the case that asks for "x" gets the configuration error.
  const std::string broken = raw_field("broken", parent, "workflow", {{"states", {{{"id", " "}}}}});
  const std::string text_field = raw_field("text", parent, "text");
  const std::string b = tagged_block(child, "b");  // only a child of the field's supertag
  const std::string outsider = tagged_block(other, "o");

  struct Case {
    const char* name;
    std::string block, field, to;
    std::string want_error;  // empty: moved, from `want_from`
    std::string want_from = "";
  } cases[] = {
      {"unknown field", b, "nope", "done", "Query returned no rows"},
      {"not a workflow", b, text_field, "done", "Field is not a workflow"},
      {"does not apply", outsider, flow, "done", "Workflow field does not apply to this block"},
      {"unknown block", "no-block", flow, "done", "Workflow field does not apply to this block"},
      {"bad configuration", b, broken, "x", refusal("Every workflow state requires an id")},
      {"unknown state first", b, flow, "later", "Unknown workflow state: later"},
      {"initial to todo", b, flow, "todo", "Workflow transition is not allowed: doing -> todo"},
      {"initial to done", b, flow, "done", "", "doing"},
      {"done to done", b, flow, "done", "", "done"},
      {"done to doing", b, flow, "doing", "Workflow transition is not allowed: done -> doing"},
      {"no transitions", b, bare, "done", "Workflow transition is not allowed: todo -> done"},
      {"first state is initial", b, bare, "todo", "", "todo"},
  };
  // The order of the cases is part of the test: once "initial to done" has succeeded, the block is
  // in "done" for the cases that follow. Staying in "done" needs no rule, while going back to
  // "doing" does and is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t events = count("SELECT COUNT(*) FROM workflow_transition_events");
    // The actor is blank on purpose: it must be stored as "user", as for a batch. The note is
    // stored as given.
    auto moved = transition_workflow(db(), c.block, c.field, c.to, "  ", "a note");
    EXPECT_EQ(status_text(moved), c.want_error);
    EXPECT_TRUE(db().autocommit());
    if (!c.want_error.empty()) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_transition_events"), events);
      continue;
    }
    ASSERT_TRUE(moved.ok());
    // For a first move this call records the initial state as the origin, "doing" here. The batch
    // setter differs: it leaves the origin empty when no state was stored.
    EXPECT_EQ(moved->from_state_id, c.want_from);
    EXPECT_EQ(moved->to_state_id, c.to);
    EXPECT_EQ(moved->actor, "user");
    EXPECT_EQ(moved->note, "a note");
    EXPECT_EQ(
        text("SELECT value FROM field_values WHERE block_id = '" + c.block + "' AND field_def_id = '" + c.field + "'"),
        c.to);
  }
  auto agent = transition_workflow(db(), b, flow, "done", "ai", "");
  ASSERT_OK(agent);
  EXPECT_EQ(agent->actor, "ai");

  auto history = get_workflow_history(db(), b, flow);
  ASSERT_OK(history);
  // Three moves of this field succeeded: doing to done, done to done, and the agent's done to
  // done. The accepted move of the other workflow on the same block isn't in this list.
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM workflow_transition_events WHERE from_state_id = 'doing'"), 1);
  // Equal times come in descending id order.
  sql("UPDATE workflow_transition_events SET created_at = '2024-01-01T00:00:00Z'");
  history = get_workflow_history(db(), b, flow);
  ASSERT_OK(history);
  EXPECT_GT((*history)[0].id, (*history)[1].id);
  EXPECT_GT((*history)[1].id, (*history)[2].id);
  EXPECT_TRUE(get_workflow_history(db(), "no-block", flow)->empty());
}

TEST_F(FieldValuesTest, FailedEventInsertKeepsThePreviousState) {
  const std::string s = tag("S");
  const std::string b = tagged_block(s, "b");
  const std::string flow = raw_field("flow", s, "workflow", kStates);
  ASSERT_OK(transition_workflow(db(), b, flow, "todo", "user", ""));
  // The trigger makes every insert of a history event fail from here on, which stands for an error
  // that comes in the middle of a move. RAISE(ABORT) undoes the failing statement but leaves an
  // open transaction open, so undoing the rest is up to the caller.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON workflow_transition_events BEGIN SELECT RAISE(ABORT, 'no events'); "
      "END");
  EXPECT_EQ(status_text(transition_workflow(db(), b, flow, "todo", "user", "")), "no events");
  EXPECT_EQ(text("SELECT value FROM field_values"), "todo");
  EXPECT_EQ(status_text(set_field_values_batch(db(), b, {{flow, "done"}}, "user")), "no events");
  EXPECT_EQ(text("SELECT value FROM field_values"), "todo");
}

// ---- Rollup numbers ----

TEST(RollupNumbers, Grammar) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> want;  // none: not a number
  } cases[] = {
      {"1", 1},     {"-2E-2", -0.02}, {".5", 0.5},         {"5.", 5},      {"1e3", 1000},    {"+7", 7},
      {"-0", -0.0}, {"inf", inf},     {"-Infinity", -inf}, {"1e400", inf}, {"-1e400", -inf}, {"1e-400", 0},
      {"0e999", 0}, {" 5", {}},       {"5 ", {}},          {"1,000", {}},  {"", {}},         {"+", {}},
      {"-", {}},    {"0x10", {}},     {"1e", {}},          {"1e+", {}},    {".", {}},        {"e5", {}},
      {"in", {}},   {"infinit", {}},  {"--1", {}},         {"1.2.3", {}},  {"١", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_rollup_number(c.text), c.want);
  }
  // NaN is unequal to itself, so these inputs can't go in the table above, which compares with
  // equality. They are accepted as numbers, with or without a sign and in either case.
  for (const char* nan : {"nan", "NaN", "-nan"}) {
    auto n = parse_rollup_number(nan);
    ASSERT_TRUE(n.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*n));
  }
}

// Whole values are printed without decimals and others with two. A whole value outside the signed
// 64-bit range is held at its limit, so 1e20 gives 9223372036854775807, and the infinities end up
// at the same limits. NaN needs its own text, and a negative zero loses its sign.
TEST(RollupNumbers, Format) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {2.5, "2.50"},
      {1.0 / 3, "0.33"},
      {-1.25, "-1.25"},
      {0.125, "0.12"},  // an exact tie goes to even
      {0.375, "0.38"},
      {2.675, "2.67"},  // the double lies below the tie
      {0.1 + 0.2, "0.30"},
      {5, "5"},
      {-0.0, "0"},
      {-3, "-3"},
      {1e20, "9223372036854775807"},
      {-1e20, "-9223372036854775808"},
      {std::numeric_limits<double>::infinity(), "9223372036854775807"},
      {-std::numeric_limits<double>::infinity(), "-9223372036854775808"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rollup_number(c.value), c.want);
  }
}

// ---- Rollups ----

class RollupTest : public FieldValuesTest {
 protected:
  void SetUp() override {
    s_ = tag("S");
    t_ = tag("T");
    raw_field("rel", s_, "relation", {{"targetSupertagId", t_}});
    raw_field("v", t_, "text");
  }
  // A source block whose relation lists one new target per value; a value
  // of none leaves that target without a stored value.
  std::string source_with(const std::vector<std::optional<std::string>>& values) {
    std::vector<std::string> targets;
    for (const auto& v : values) {
      targets.push_back(tagged_block(t_, "target"));
      // A value of none writes no row, while an empty string writes a row with empty text. Both
      // kinds occur in the tests, as the aggregates must treat them alike.
      if (v) EXPECT_OK(set_field_value(db(), targets.back(), "v", *v));
    }
    std::string source = tagged_block(s_, "source");
    // The relation is set for an empty list too. The targets keep the order of `values`, which the
    // concatenating aggregates depend on.
    EXPECT_OK(set_relation_value(db(), source, "rel", targets));
    return source;
  }
  // The ids here are plain literals: no definition "r" is stored, and "S" is a fixed text, not the
  // id of the supertag made in SetUp.
  static FieldDefinition rollup(const json& config) { return FieldDefinition{"r", "S", "r", "rollup", config, 0}; }
  std::string s_, t_;
};

TEST_F(RollupTest, EveryAggregateOverEveryValueSet) {
  const std::string empty = source_with({});
  const std::string no_values = source_with({std::nullopt, std::nullopt});
  // The third target holds an empty text. It counts as a target but not as a value: countAll gives
  // 3 and countValues 2, and the average is 2.5 / 2 = 1.25, not 2.5 / 3.
  const std::string numbers = source_with({"1.5", "1", ""});
  // Just "1" and "true" count as true. "TRUE" doesn't, so over these three "any" is true and "all"
  // is false.
  const std::string flags = source_with({"1", "true", "TRUE"});
  const std::string words = source_with({"a", "b", "a", "A"});
  const std::string nan = "error: Rollup target value is not a valid number: ";
  // One expected result per value set, in the order the sets are made above. Without targets most
  // aggregates are empty and the counts are 0; with targets but no values sum and average are 0
  // while minimum and maximum stay empty. The date aggregates compare plain text: "A" comes before
  // "a", and "1" before "1.5".
  struct Case {
    const char* aggregate;
    std::string empty, no_values, numbers, flags, words;
  } cases[] = {
      {"countAll", "0", "2", "3", "3", "4"},
      {"count", "0", "2", "3", "3", "4"},
      {"countValues", "0", "0", "2", "3", "4"},
      {"sum", "", "0", "2.50", nan + "true", nan + "a"},
      {"average", "", "0", "1.25", nan + "true", nan + "a"},
      {"avg", "", "0", "1.25", nan + "true", nan + "a"},
      {"minimum", "", "", "1", nan + "true", nan + "a"},
      {"min", "", "", "1", nan + "true", nan + "a"},
      {"maximum", "", "", "1.50", nan + "true", nan + "a"},
      {"max", "", "", "1.50", nan + "true", nan + "a"},
      {"all", "", "false", "false", "false", "false"},
      {"any", "", "false", "true", "true", "false"},
      {"concat", "", "", "1.5, 1", "1, true, TRUE", "a, b, a, A"},
      {"uniqueConcat", "", "", "1.5, 1", "1, true, TRUE", "a, b, A"},
      {"earliestDate", "", "", "1", "1", "A"},
      {"latestDate", "", "", "1.5", "true", "b"},
  };
  // An error is turned into text with a prefix, so that one column of the table can hold either a
  // value or a refusal.
  auto outcome = [&](const std::string& block, const FieldDefinition& f) {
    auto r = compute_rollup(db(), block, f);
    return r.ok() ? *r : "error: " + r.status().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aggregate);
    const FieldDefinition f = rollup({{"sourceFieldId", "rel"}, {"aggregate", c.aggregate}, {"targetFieldId", "v"}});
    EXPECT_EQ(outcome(empty, f), c.empty);
    EXPECT_EQ(outcome(no_values, f), c.no_values);
    EXPECT_EQ(outcome(numbers, f), c.numbers);
    EXPECT_EQ(outcome(flags, f), c.flags);
    EXPECT_EQ(outcome(words, f), c.words);
  }
}

// Targets are aggregated in position order, equal positions by target id,
// whatever order the rows were written in.
TEST_F(RollupTest, TargetsInPositionOrder) {
  const std::string source = tagged_block(s_, "source");
  struct Row {
    const char* id;
    int position;
  } rows[] = {{"t-a", 2}, {"t-d", 0}, {"t-c", 1}, {"t-b", 1}};
  // Each target's value is its own id, so the concatenation spells out the order used. The rows
  // are written as a, d, c, b and all blocks share position 50, so neither the order of writing
  // nor the place on the page can produce the expected one.
  for (const Row& r : rows) {
    sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('" + std::string(r.id) +
        "', '" + page_id() + "', 50, '', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    EXPECT_OK(set_field_value(db(), r.id, "v", r.id));
    sql("INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES ('" + source +
        "', 'rel', '" + r.id + "', " + std::to_string(r.position) + ")");
  }
  const FieldDefinition concat = rollup({{"sourceFieldId", "rel"}, {"aggregate", "concat"}, {"targetFieldId", "v"}});
  // Position 0 is t-d, position 2 is t-a, and t-b and t-c share position 1, where the smaller id
  // goes first.
  EXPECT_EQ(*compute_rollup(db(), source, concat), "t-d, t-b, t-c, t-a");
}

TEST_F(RollupTest, ConfigurationsAndNumbers) {
  const std::string two = source_with({"2", "3"});
  // A source that isn't a string counts as missing, and so does an empty target. An empty source
  // is looked up like any other id and isn't found. An aggregate that isn't a string falls back to
  // counting, which gives 2 here, while an unknown name is refused, and "Sum" is unknown because
  // case matters.
  struct Case {
    const char* name;
    json config;
    std::string want;
  } cases[] = {
      {"no source", {{"aggregate", "sum"}}, "error: rollup config missing sourceFieldId"},
      {"source not a string", {{"sourceFieldId", 7}}, "error: rollup config missing sourceFieldId"},
      {"unknown aggregate",
       {{"sourceFieldId", "rel"}, {"aggregate", "Sum"}},
       "error: " + refusal("Unsupported rollup aggregate: Sum")},
      {"avg names average",
       {{"sourceFieldId", "rel"}, {"aggregate", "avg"}},
       "error: average rollup requires targetFieldId"},
      {"empty target",
       {{"sourceFieldId", "rel"}, {"aggregate", "sum"}, {"targetFieldId", ""}},
       "error: sum rollup requires targetFieldId"},
      {"unknown source", {{"sourceFieldId", "nope"}}, "error: Query returned no rows"},
      {"empty source", {{"sourceFieldId", ""}}, "error: Query returned no rows"},
      {"count without target", {{"sourceFieldId", "rel"}, {"aggregate", 5}}, "2"},
      {"config not an object", json::array({"rel"}), "error: rollup config missing sourceFieldId"},
      {"sum of two", {{"sourceFieldId", "rel"}, {"aggregate", "sum"}, {"targetFieldId", "v"}}, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compute_rollup(db(), two, rollup(c.config));
    EXPECT_EQ(r.ok() ? *r : "error: " + r.status().message(), c.want);
  }
  const json sum = {{"sourceFieldId", "rel"}, {"aggregate", "sum"}, {"targetFieldId", "v"}};
  // Sums whose result or refusal depends on the number format. In the error for " 5" there are two
  // blanks before the digit: one belongs to the message and one to the value, which is quoted
  // unchanged.
  struct Sum {
    std::vector<std::optional<std::string>> values;
    std::string want;
  } sums[] = {
      {{"1.5", "1"}, "2.50"},
      {{"0.1", "0.2"}, "0.30"},
      {{"1e20"}, "9223372036854775807"},
      {{"nan"}, "NaN"},
      {{"-0"}, "0"},
      {{" 5"}, "error: Rollup target value is not a valid number:  5"},
      {{"1,000"}, "error: Rollup target value is not a valid number: 1,000"},
  };
  for (const Sum& c : sums) {
    SCOPED_TRACE(c.want);
    // A new source block with its own targets is made for each case, so values of an earlier case
    // can't enter the sum.
    auto r = compute_rollup(db(), source_with(c.values), rollup(sum));
    EXPECT_EQ(r.ok() ? *r : "error: " + r.status().message(), c.want);
  }
}

// ---- Query relations ----

class QueryRelationTest : public FieldValuesTest {
 protected:
  void SetUp() override {
    project_ = tag("Project");
    task_ = tag("Task");
    subtask_ = tag("Subtask", task_);
    raw_field("proj", task_, "relation", {{"targetSupertagId", project_}});
    raw_field("prio", task_, "text");
    raw_field("status", task_, "text");
    p_ = tagged_block(project_, "p");
    other_ = tagged_block(project_, "other");
    // Contents b, a, c, a; priorities 10, 9, 2, none; status open, "", none, open.
    const char* contents[] = {"b", "a", "c", "a"};
    const char* prios[] = {"10", "9", "2", nullptr};
    const char* states[] = {"open", "", nullptr, "open"};
    // A null pointer leaves the field without a row, and an empty string stores an empty text. The
    // second task's status is stored empty and the third's is absent, so the filter for an empty
    // value can be tested on both.
    for (int i = 0; i < 4; ++i) {
      tasks_.push_back(tagged_block(task_, contents[i]));
      EXPECT_OK(set_relation_value(db(), tasks_.back(), "proj", {p_}));
      if (prios[i]) EXPECT_OK(set_field_value(db(), tasks_.back(), "prio", prios[i]));
      if (states[i]) EXPECT_OK(set_field_value(db(), tasks_.back(), "status", states[i]));
    }
    // It has the same content as two of p's tasks and status "open", so it would show up in the
    // sorted and filtered lists if the query didn't also match the project.
    elsewhere_ = tagged_block(task_, "a");  // points at the other project
    EXPECT_OK(set_relation_value(db(), elsewhere_, "proj", {other_}));
    EXPECT_OK(set_field_value(db(), elsewhere_, "status", "open"));
    // The content starts with "0", which sorts before the letters. When descendants are included
    // this block has to come first, and otherwise it must be absent.
    sub_ = tagged_block(subtask_, "0 sub");
    EXPECT_OK(set_relation_value(db(), sub_, "proj", {p_}));
  }
  FieldDefinition query(json extra) const {
    json config = {{"targetSupertagId", task_}, {"relationFieldId", "proj"}};
    // An empty brace in the table arrives here as a JSON null, and update() throws on anything but
    // an object. Keys in `extra` replace those of the base, which lets a test name another target
    // supertag.
    if (extra.is_object()) config.update(extra);
    return FieldDefinition{"q", project_, "q", "query_relation", config, 0};
  }
  std::string project_, task_, subtask_, p_, other_, elsewhere_, sub_;
  std::vector<std::string> tasks_;
};

TEST_F(QueryRelationTest, FilterSortAndPage) {
  const std::string &b = tasks_[0], &a1 = tasks_[1], &c = tasks_[2], &a2 = tasks_[3];
  // Two tasks have the same content and are then ordered by id, which is generated, so the test
  // can't know beforehand which is smaller. The names bind to the strings held in tasks_ and are
  // valid as long as that vector isn't changed.
  const auto [a_lo, a_hi] = std::minmax(a1, a2);
  using Ids = std::vector<std::string>;
  // By priority the order is a2 with none, then "10", "2", "9": text compared byte by byte, with a
  // missing value first. "DESC" reverses the ids of equal keys as well, and other spellings mean
  // ascending. A limit is held between 1 and 500 and is 100 if not an integer. An offset that is
  // negative or not an integer counts as 0, even 1.0.
  struct Case {
    const char* name;
    json extra;
    Ids want;
  } cases[] = {
      {"by content, equal keys by id", {}, {a_lo, a_hi, b, c}},
      {"DESC", {{"sortDirection", "DESC"}}, {c, b, a_hi, a_lo}},
      {"descending means ascending", {{"sortDirection", "descending"}}, {a_lo, a_hi, b, c}},
      {"by field in byte order", {{"sortFieldId", "prio"}}, {a2, b, c, a1}},
      {"filter", {{"filterFieldId", "status"}, {"filterValue", "open"}}, {a2, b}},
      {"empty filter value", {{"filterFieldId", "status"}, {"filterValue", ""}}, {a1, c}},
      {"filter needs both keys", {{"filterFieldId", "status"}}, {a_lo, a_hi, b, c}},
      {"offset and limit", {{"offset", 1}, {"limit", 2}}, {a_hi, b}},
      {"limit 0 is 1", {{"limit", 0}}, {a_lo}},
      {"limit 1000 is 500", {{"limit", 1000}}, {a_lo, a_hi, b, c}},
      {"negative offset", {{"offset", -1}}, {a_lo, a_hi, b, c}},
      {"offset as text", {{"offset", "5"}}, {a_lo, a_hi, b, c}},
      {"offset with a fraction", {{"offset", 1.0}}, {a_lo, a_hi, b, c}},
      {"limit as text is 100", {{"limit", "1"}}, {a_lo, a_hi, b, c}},
      {"offset past the end", {{"offset", 10}}, {}},
      {"descendants", {{"includeDescendants", true}}, {sub_, a_lo, a_hi, b, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto ids = compute_query_relation(db(), p_, query(k.extra));
    ASSERT_OK(ids);
    EXPECT_EQ(*ids, k.want);
  }
  // The block that the queries for p left out is found from its own project, so it was missing
  // there because of the relation and not for lack of a match.
  EXPECT_EQ(*compute_query_relation(db(), other_, query({})), Ids{elsewhere_});
}

TEST_F(QueryRelationTest, Refusals) {
  // These definitions are written out in full because query() would supply the two required keys
  // that some cases leave out.
  struct Case {
    const char* name;
    FieldDefinition field;
    std::string want;
  } cases[] = {
      {"not a query relation", FieldDefinition{"q", project_, "q", "rollup", json::object(), 0},
       "Field is not a query relation"},
      {"no target", FieldDefinition{"q", project_, "q", "query_relation", {{"relationFieldId", "proj"}}, 0},
       "query relation config missing targetSupertagId"},
      {"no relation field", FieldDefinition{"q", project_, "q", "query_relation", {{"targetSupertagId", task_}}, 0},
       "query relation config missing relationFieldId"},
      {"unknown target with descendants",
       FieldDefinition{"q",
                       project_,
                       "q",
                       "query_relation",
                       {{"targetSupertagId", "gone"}, {"relationFieldId", "proj"}, {"includeDescendants", true}},
                       0},
       "Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(compute_query_relation(db(), p_, c.field)), c.want);
  }
  // Without descendants an unknown supertag simply matches no block. With them, as in the last
  // case above, its family has to be looked up first, and that lookup fails.
  auto none = compute_query_relation(db(), p_, query({{"targetSupertagId", "gone"}}));
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueryRelationTest, RollupOverAQueryRelation) {
  // The rollup finds its source field by id, so the query relation must be a stored row. The
  // rollup itself can stay a local value.
  sql("INSERT INTO field_definitions (id, supertag_id, name, field_type, config) VALUES ('q', '" + project_ +
      "', 'q', 'query_relation', '" + query({{"limit", 2}}).config.dump() + "')");
  FieldDefinition r{
      "r", project_, "r", "rollup", {{"sourceFieldId", "q"}, {"aggregate", "concat"}, {"targetFieldId", "prio"}}, 0};
  // The first two by content are the two "a" tasks: one holds 9, one none.
  EXPECT_EQ(*compute_rollup(db(), p_, r), "9");
  r.config = {{"sourceFieldId", "q"}};
  // With no aggregate named the rollup counts targets, so it gives 2, the limit of the query,
  // although one of the two tasks has no priority.
  EXPECT_EQ(*compute_rollup(db(), p_, r), "2");
}

// ---- Computed values of a block, many blocks, a bundle ----

TEST_F(RollupTest, ComputedValuesOfOneBlockAndOfMany) {
  // Left and Right both inherit from Root, and the block below carries both. The root's fields are
  // thus reached by two paths and must still appear once.
  const std::string root = tag("Root");
  const std::string left = tag("Left", root);
  const std::string right = tag("Right", root);
  raw_field("root-rel", root, "relation", {{"targetSupertagId", t_}});
  raw_field("count", root, "rollup", {{"sourceFieldId", "root-rel"}});
  raw_field("broken", root, "rollup", json::object());
  // The tagged block carries Left and Right but not Root itself, so the query finds it only
  // because descendants are included.
  raw_field("back", t_, "query_relation",
            {{"targetSupertagId", root}, {"relationFieldId", "root-rel"}, {"includeDescendants", true}});
  raw_field("broken-q", t_, "query_relation", json::object());
  const std::string t1 = tagged_block(t_, "t1");
  const std::string t2 = tagged_block(t_, "t2");
  const std::string b = tagged_block(left, "b");
  tag_block(b, right);  // reaches the root's fields twice
  ASSERT_OK(set_relation_value(db(), b, "root-rel", {t1, t2}));
  // A value stored before the field became a rollup keeps its row id.
  sql("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('stale', '" + b + "', 'count', 'x')");

  auto values = get_field_values_computed(db(), b);
  ASSERT_OK(values);
  std::map<std::string, FieldValue> by_field;
  // emplace reports false for a field seen before, which turns a repeated field into a test
  // failure instead of letting it vanish in the map.
  for (const FieldValue& v : *values) EXPECT_TRUE(by_field.emplace(v.field_def_id, v).second) << v.field_def_id;
  ASSERT_EQ(by_field.size(), 3u);
  // The stored row lends its id, and its old text "x" is replaced by the computed 2 in the result.
  // A computed field without a row gets an id made of "computed-", the block and the field.
  EXPECT_EQ(by_field["count"].id, "stale");
  EXPECT_EQ(by_field["count"].value, "2");
  EXPECT_EQ(by_field["root-rel"].value, json({t1, t2}).dump());
  EXPECT_EQ(by_field["broken"].id, "computed-" + b + "-broken");
  // A rollup that can't be computed reads as empty instead of failing the whole list. A broken
  // query relation reads as "[]" in the same way, so its value can still be parsed as a list.
  EXPECT_EQ(by_field["broken"].value, "");
  EXPECT_EQ(values->back().field_def_id, "broken");  // computed entries after the stored ones

  auto target = get_field_values_computed(db(), t1);
  ASSERT_OK(target);
  ASSERT_EQ(target->size(), 2u);
  EXPECT_EQ((*target)[0], (FieldValue{"computed-" + t1 + "-back", t1, "back", "[\"" + b + "\"]"}));
  EXPECT_EQ((*target)[1], (FieldValue{"computed-" + t1 + "-broken-q", t1, "broken-q", "[]"}));

  EXPECT_TRUE(get_field_values_computed(db(), "no-block")->empty());

  // Many blocks at once: each list as the block's own read gives it;
  // blocks without values, and unknown ones, are absent.
  auto many = get_field_values_computed_for_blocks(db(), {b, t1, "no-block", b, t2});
  ASSERT_OK(many);
  // Five ids were asked for and three lists come back: b was given twice and counts once, and the
  // unknown block has no entry. Callers must be ready for a missing key.
  EXPECT_EQ(many->size(), 3u);
  for (const std::string& id : {b, t1, t2}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(many->at(id), *get_field_values_computed(db(), id));
  }
  EXPECT_TRUE(get_field_values_computed_for_blocks(db(), {})->empty());
}

TEST_F(RollupTest, BatchOfRollups) {
  raw_field("n", s_, "rollup", {{"sourceFieldId", "rel"}, {"aggregate", "countValues"}, {"targetFieldId", "v"}});
  raw_field("bad", s_, "rollup", {{"sourceFieldId", "rel"}, {"aggregate", "sum"}, {"targetFieldId", "v"}});
  const std::string one = source_with({"x"});
  const std::string two = source_with({"1", "2"});
  // The supertag given here decides which rollups are computed. Whether a block carries it, or
  // even exists, isn't checked: the unknown block gets its entries as well, with a count of 0.
  auto batch = batch_compute_rollups(db(), {two, one, two, "no-block"}, s_);
  ASSERT_OK(batch);
  ASSERT_EQ(batch->size(), 3u);
  // Ids start with "rollup-" here, not with "computed-" as in the per-block read. The field named
  // "bad" works for this block, 1 + 2 = 3, and turns empty for the one whose value is "x".
  EXPECT_EQ((*batch)[two], (std::vector<FieldValue>{{"rollup-" + two + "-n", two, "n", "2"},
                                                    {"rollup-" + two + "-bad", two, "bad", "3"}}));
  EXPECT_EQ((*batch)[one][1].value, "");  // "x" is not a number
  EXPECT_EQ((*batch)["no-block"][0].value, "0");

  auto none = batch_compute_rollups(db(), {one}, t_);
  ASSERT_OK(none);
  // For a supertag without rollups the block is still a key, with an empty list. That differs from
  // the read of many blocks, where a block with nothing to show is left out.
  EXPECT_EQ(*none, (std::map<std::string, std::vector<FieldValue>>{{one, {}}}));
  EXPECT_TRUE(batch_compute_rollups(db(), {}, s_)->empty());
}

TEST_F(RollupTest, Bundle) {
  const std::string child = tag("Child", s_);
  raw_field("count", s_, "rollup", {{"sourceFieldId", "rel"}});
  const std::string a = source_with({std::nullopt});
  // This block carries the child and its parent, and the request below names both supertags and
  // asks for descendants too, so the block is reached in several ways and has to be listed once.
  const std::string both = tagged_block(child, "both");
  tag_block(both, s_);
  ASSERT_OK(pages::insert_page_with_id(db(), "journal:2024-05-01", "ignored"));
  ASSERT_OK(pages::insert_page_with_id(db(), "stpage:" + s_, "ignored"));
  ASSERT_OK(pages::insert_page_with_id(db(), "stpage:gone", "ignored"));
  ASSERT_OK(pages::insert_page_with_id(db(), "x:y", "Prefixed"));
  for (const char* page : {"journal:2024-05-01", "stpage:gone", "x:y"}) {
    tag_block(block(page, std::nullopt, page, 1), child);
  }
  tag_block(block("stpage:" + s_, std::nullopt, "own", 1), child);
  // The next insert needs blocks whose pages don't exist, which the foreign keys forbid. SQLite
  // ignores this setting inside an open transaction, so it has to be changed between transactions,
  // and it is turned on again at once for the steps that follow.
  sql("PRAGMA foreign_keys = OFF");
  sql("INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) VALUES ('orphan', 'nowhere', 1, "
      "'', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'), ('orphan2', 'gone:page', 1, '', '2024-01-01T00:00:00Z', "
      "'2024-01-01T00:00:00Z')");
  sql("PRAGMA foreign_keys = ON");
  tag_block("orphan", child);
  tag_block("orphan2", child);

  auto bundle = get_aggregation_bundle(db(), {s_, child}, true);
  ASSERT_OK(bundle);
  EXPECT_FALSE(bundle->truncated);
  std::vector<std::string> ids = ids_of(bundle->blocks);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::count(ids.begin(), ids.end(), both), 1);
  EXPECT_EQ(ids.size(), 8u);  // a, both, four blocks on prefixed pages, two on missing pages
  // The map compares titles regardless of page order. A journal page shows the date in its id and
  // a supertag's page the supertag's name, both instead of the stored title. A page of a missing
  // supertag, or a missing page with a colon in its id, shows its id, and other missing pages get
  // the unknown title.
  std::map<std::string, std::string> titles;
  for (const AggregationBundlePage& p : bundle->pages) titles[p.page_id] = p.page_title;
  EXPECT_EQ(titles, (std::map<std::string, std::string>{{page_id(), "Values"},
                                                        {"journal:2024-05-01", "2024-05-01"},
                                                        {"stpage:" + s_, "S"},
                                                        {"stpage:gone", "stpage:gone"},
                                                        {"x:y", "Prefixed"},
                                                        {"nowhere", std::string(kUnknownPageTitle)},
                                                        {"gone:page", "gone:page"}}));
  // Stored values carry "<block>:<field>" ids; the rollup is computed for
  // every block of the supertag and its child.
  const std::vector<FieldValue>& of_a = bundle->field_values.at(a);
  ASSERT_EQ(of_a.size(), 2u);
  EXPECT_EQ(of_a[0].id, a + ":rel");
  // The target without a value still counts as a target, so the count is 1.
  EXPECT_EQ(of_a[1], (FieldValue{"computed-" + a + "-count", a, "count", "1"}));
  EXPECT_EQ(bundle->field_values.at(both).size(), 1u);  // the rollup once, though reached twice
  // The text is produced by its own function and must match the JSON library's output byte for
  // byte, key order and escapes included. A new field in the bundle has to be added on both sides.
  EXPECT_EQ(aggregation_bundle_text(*bundle), json(*bundle).dump());

  // Without descendants only the listed supertags; an unknown one adds
  // nothing there and fails with them.
  auto own = get_aggregation_bundle(db(), {s_, "gone"}, false);
  ASSERT_OK(own);
  // The ids are generated, so the expected pair is put in order here. The block carrying both
  // supertags is found through the parent it carries itself, not through the child.
  EXPECT_EQ(ids_of(own->blocks), (std::vector<std::string>{std::min(a, both), std::max(a, both)}));
  EXPECT_EQ(status_text(get_aggregation_bundle(db(), {s_, "gone"}, true)), "Query returned no rows");
  auto empty = get_aggregation_bundle(db(), {}, true);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, AggregationBundle{});
  // With nothing requested the text still has every key, with empty containers, so a reader
  // needn't test for missing ones.
  EXPECT_EQ(aggregation_bundle_text(*empty), "{\"blocks\":[],\"fieldValues\":{},\"pages\":[],\"truncated\":false}");
}

// A bundle's rollup gives the same values whether its targets are blocks
// of the bundle, whose values it has already read, or lie outside it.
TEST_F(RollupTest, BundleRollupTargetsInsideAndOutside) {
  raw_field("total", s_, "rollup", {{"sourceFieldId", "rel"}, {"aggregate", "sum"}, {"targetFieldId", "v"}});
  const std::string u = tag("U");
  raw_field("w", t_, "text");
  std::vector<std::string> targets;
  // The four targets hold 2, nothing, 3.5 and nothing in the summed field, so the total is 5.50 in
  // every case.
  for (const char* v : {"2", "", "3.5", "-"}) {  // "" stores nothing, "-" only another field
    targets.push_back(tagged_block(t_, "target"));
    if (*v == '-') {
      // The 9 lies in a field the rollup doesn't name. If values were picked by block alone, the
      // sum would be 14.50.
      ASSERT_OK(set_field_value(db(), targets.back(), "w", "9"));
    } else if (*v != 0) {
      ASSERT_OK(set_field_value(db(), targets.back(), "v", v));
    }
  }
  // The extra supertag lets one case pull in just the target worth 3.5. The total is then made of
  // one value already read with the bundle and one from outside it.
  tag_block(targets[2], u);
  const std::string source = tagged_block(s_, "source");
  ASSERT_OK(set_relation_value(db(), source, "rel", targets));
  // The block counts are the source alone, the source with its four targets in either order of
  // supertags, and the source with the one target that also carries U. The order matters as a case
  // because it could change which values are known when the rollup is computed.
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    size_t blocks;
  } cases[] = {
      {"all outside", {s_}, 1},
      {"all inside", {s_, t_}, 5},
      {"targets first", {t_, s_}, 5},
      {"one inside", {s_, u}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = get_aggregation_bundle(db(), c.tags, true);
    ASSERT_OK(bundle);
    EXPECT_EQ(bundle->blocks.size(), c.blocks);
    // Computed entries follow the stored ones, and the source stores just its relation, so the
    // total is the last entry.
    const FieldValue& total = bundle->field_values.at(source).back();
    EXPECT_EQ(total.id, "computed-" + source + "-total");
    EXPECT_EQ(total.value, "5.50");
  }
}

TEST_F(FieldValuesTest, BundleLimit) {
  const std::string s = tag("S");
  const std::string p = page_id();
  // Ids run against positions: position 1 is b-10001 and position 10001 is b-00001. Five digits
  // with leading zeros make the text order of the ids equal to their numeric order.
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001) "
      "INSERT INTO blocks (id, page_id, left_pos, content, created_at, updated_at) "
      "SELECT printf('b-%05d', 10002 - i), '" +
      p + "', i, '', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z' FROM n");
  sql("INSERT INTO block_supertags (block_id, supertag_id) SELECT id, '" + s + "' FROM blocks WHERE id <> 'b-00001'");
  auto full = get_aggregation_bundle(db(), {s}, true);
  ASSERT_OK(full);
  // Exactly 10000 blocks fit, and the bundle must not be called truncated just because it is full.
  EXPECT_EQ(full->blocks.size(), 10000u);
  EXPECT_FALSE(full->truncated);
  tag_block("b-00001", s);  // the last by position
  auto cut = get_aggregation_bundle(db(), {s}, true);
  ASSERT_OK(cut);
  EXPECT_EQ(cut->blocks.size(), 10000u);
  EXPECT_TRUE(cut->truncated);
  // The block dropped is the last by position, b-00001, although it has the smallest id. The kept
  // blocks are then listed by id, so the cut has to happen before that sort: cutting by id would
  // have dropped b-10001 instead.
  EXPECT_EQ(cut->blocks.front().id, "b-00002");
  EXPECT_EQ(cut->blocks.back().id, "b-10001");
}

// The whole bundle of a fixed workspace, pinned as one line per block:
// supertags of several families (one inherited), blocks carrying several,
// stored values for plain, empty and rollup fields, and rollups of each
// kind beside query relations, working and broken.
TEST_F(FieldValuesTest, BundleOfAFixedWorkspace) {
  // Ids and dates are fixed so that the output can be compared as text. Most relations here exist
  // as rows in relation_values without a stored text, and then the relation isn't listed as a
  // value of its block, though rollups still follow it. Block b6 has no supertag and stays out of
  // the bundles, but its 7 is used by b3's rollups.
  sql(R"sql(
INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('P', 'Parent', NULL, '2024-01-01T00:00:00Z'),
  ('C', 'Child', 'P', '2024-01-01T00:00:00Z'), ('Q', 'Other', NULL, '2024-01-01T00:00:00Z');
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES
  ('p-num', 'P', 'n', 'number', '{}', 0), ('p-rel', 'P', 'r', 'relation', '{"targetSupertagId":"P"}', 1),
  ('p-txt', 'P', 't', 'text', '{}', 2),
  ('p-sum', 'P', 's', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"sum","targetFieldId":"p-num"}', 3),
  ('p-cnt', 'P', 'c', 'rollup', '{"sourceFieldId":"p-rel"}', 4),
  ('c-avg', 'C', 'a', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"average","targetFieldId":"p-num"}', 0),
  ('c-min', 'C', 'mi', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"minimum","targetFieldId":"p-num"}', 1),
  ('c-max', 'C', 'ma', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"maximum","targetFieldId":"p-num"}', 2),
  ('c-cat', 'C', 'ca', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"concat","targetFieldId":"p-txt"}', 3),
  ('c-uni', 'C', 'u', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"uniqueConcat","targetFieldId":"p-txt"}', 4),
  ('c-cv', 'C', 'cv', 'rollup', '{"sourceFieldId":"p-rel","aggregate":"countValues","targetFieldId":"p-txt"}', 5),
  ('q-rel', 'Q', 'qr', 'relation', '{"targetSupertagId":"Q"}', 0), ('q-flag', 'Q', 'f', 'checkbox', '{}', 1),
  ('q-date', 'Q', 'd', 'date', '{}', 2),
  ('q-all', 'Q', 'al', 'rollup', '{"sourceFieldId":"q-rel","aggregate":"all","targetFieldId":"q-flag"}', 3),
  ('q-any', 'Q', 'an', 'rollup', '{"sourceFieldId":"q-rel","aggregate":"any","targetFieldId":"q-flag"}', 4),
  ('q-early', 'Q', 'e', 'rollup', '{"sourceFieldId":"q-rel","aggregate":"earliestDate","targetFieldId":"q-date"}', 5),
  ('q-late', 'Q', 'l', 'rollup', '{"sourceFieldId":"q-rel","aggregate":"latestDate","targetFieldId":"q-date"}', 6),
  ('q-qr', 'Q', 'q', 'query_relation',
    '{"targetSupertagId":"P","relationFieldId":"p-rel","includeDescendants":true}', 7),
  ('q-qrc', 'Q', 'qc', 'rollup', '{"sourceFieldId":"q-qr"}', 8),
  ('q-bad', 'Q', 'b', 'rollup', '{"aggregate":"sum"}', 9),
  ('q-qrbad', 'Q', 'qb', 'query_relation', '{"targetSupertagId":"P"}', 10);
INSERT INTO pages (id, title, created_at, updated_at) VALUES
  ('pg1', 'One', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'),
  ('pg2', 'Two', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'),
  ('journal:2024-01-02', 'J', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z');
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES
  ('b1', 'pg2', NULL, 2, 'one', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'),
  ('b2', 'pg1', NULL, 1, 'two "q"', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'),
  ('b3', 'pg1', 'b2', 2, 'three', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'),
  ('b4', 'pg2', NULL, 1, 'four', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'),
  ('b5', 'journal:2024-01-02', NULL, 1, 'five', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z'),
  ('b6', 'pg1', NULL, 3, 'six', '2024-01-01T00:00:00Z', '2024-01-02T00:00:00Z');
INSERT INTO block_supertags (block_id, supertag_id) VALUES ('b1', 'P'), ('b2', 'Q'), ('b2', 'C'), ('b3', 'P'),
  ('b3', 'C'), ('b4', 'Q'), ('b5', 'Q'), ('b5', 'P');
INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES
  ('b1', 'p-rel', 'b3', 0), ('b1', 'p-rel', 'b2', 1), ('b2', 'p-rel', 'b3', 0), ('b2', 'p-rel', 'b1', 1),
  ('b3', 'p-rel', 'b6', 0), ('b4', 'q-rel', 'b5', 1), ('b4', 'q-rel', 'b2', 0), ('b5', 'p-rel', 'b1', 0);
INSERT INTO field_values (id, block_id, field_def_id, value) VALUES
  ('v1', 'b1', 'p-num', '3'), ('v2', 'b1', 'p-txt', 'a'), ('v3', 'b1', 'p-rel', '["b3","b2"]'),
  ('v4', 'b2', 'p-num', '4.5'), ('v5', 'b2', 'p-txt', 'a'), ('v6', 'b2', 'q-flag', 'true'),
  ('v7', 'b2', 'q-date', '2024-03-01'), ('v8', 'b3', 'p-num', ''), ('v9', 'b3', 'p-txt', 'b'),
  ('v10', 'b3', 'p-sum', 'stale'), ('v11', 'b4', 'q-flag', '0'), ('v12', 'b5', 'q-flag', '1'),
  ('v13', 'b5', 'q-date', '2024-02-01'), ('v14', 'b6', 'p-num', '7');
)sql");
  // One line per block: its supertags, its own values, then its list in
  // fieldValues.
  auto lines_of = [](const AggregationBundle& bundle) {
    // The raw values held on the block are printed between braces and the entries of fieldValues
    // after them, so one line shows both views of a block. They can differ: a stored value under a
    // rollup field appears unchanged in the first and computed in the second.
    std::vector<std::string> lines;
    for (const blocks::Block& b : bundle.blocks) {
      std::string line = b.id + " " + b.page_id + " [";
      for (const std::string& t : b.supertag_ids) line += t + ",";
      line += "] {";
      if (b.field_values) {
        for (const auto& [field, value] : *b.field_values) line += field + "=" + value + ",";
      }
      line += "}";
      auto it = bundle.field_values.find(b.id);
      if (it != bundle.field_values.end()) {
        for (const FieldValue& v : it->second) {
          EXPECT_EQ(v.block_id, b.id);
          line += " " + v.id + "|" + v.field_def_id + "=" + v.value;
        }
      }
      lines.push_back(std::move(line));
    }
    // Pages follow the blocks in the same list, so the expected lines of a case cover the order of
    // both.
    for (const AggregationBundlePage& p : bundle.pages) lines.push_back(p.page_id + " titled " + p.page_title);
    return lines;
  };
  // The targets are b3, whose number is empty, and b2 with 4.5. The sum is therefore 4.50 while
  // the count is 2.
  const std::string b1 =
      "b1 pg2 [P,] {p-num=3,p-rel=[\"b3\",\"b2\"],p-txt=a,} b1:p-num|p-num=3 "
      "b1:p-rel|p-rel=[\"b3\",\"b2\"] b1:p-txt|p-txt=a computed-b1-p-sum|p-sum=4.50 "
      "computed-b1-p-cnt|p-cnt=2";
  // The targets are b3 and b1: just b1 has a number, so average, minimum and maximum are all 3,
  // and the texts join as "b, a" in target order. The query relation finds b1, which points here.
  // The block has no q-rel targets, so those aggregates are empty.
  const std::string b2 =
      "b2 pg1 [C,Q,] {p-num=4.5,p-txt=a,q-date=2024-03-01,q-flag=true,} b2:p-num|p-num=4.5 "
      "b2:p-txt|p-txt=a b2:q-date|q-date=2024-03-01 b2:q-flag|q-flag=true computed-b2-p-sum|p-sum=3 "
      "computed-b2-p-cnt|p-cnt=2 computed-b2-c-avg|c-avg=3 computed-b2-c-min|c-min=3 "
      "computed-b2-c-max|c-max=3 computed-b2-c-cat|c-cat=b, a computed-b2-c-uni|c-uni=b, a "
      "computed-b2-c-cv|c-cv=2 computed-b2-q-all|q-all= computed-b2-q-any|q-any= "
      "computed-b2-q-early|q-early= computed-b2-q-late|q-late= computed-b2-q-qr|q-qr=[\"b1\"] "
      "computed-b2-q-qrc|q-qrc=1 computed-b2-q-bad|q-bad= computed-b2-q-qrbad|q-qrbad=[]";
  // The row stored for p-sum says "stale". It keeps its place among the stored entries and its id,
  // but its value there is the computed 7 from b6, which has no text, hence the empty
  // concatenations and a countValues of 0.
  const std::string b3 =
      "b3 pg1 [C,P,] {p-num=,p-sum=stale,p-txt=b,} b3:p-num|p-num= b3:p-sum|p-sum=7 b3:p-txt|p-txt=b "
      "computed-b3-p-cnt|p-cnt=1 computed-b3-c-avg|c-avg=7 computed-b3-c-min|c-min=7 "
      "computed-b3-c-max|c-max=7 computed-b3-c-cat|c-cat= computed-b3-c-uni|c-uni= computed-b3-c-cv|c-cv=0";
  // The flags come from the targets b2 and b5, "true" and "1", so both aggregates are true even
  // though this block's own flag is 0. Their dates give the earliest and latest values. No
  // relation points here, so the query list is empty and its count 0.
  const std::string b4 =
      "b4 pg2 [Q,] {q-flag=0,} b4:q-flag|q-flag=0 computed-b4-q-all|q-all=true "
      "computed-b4-q-any|q-any=true computed-b4-q-early|q-early=2024-02-01 "
      "computed-b4-q-late|q-late=2024-03-01 computed-b4-q-qr|q-qr=[] computed-b4-q-qrc|q-qrc=0 "
      "computed-b4-q-bad|q-bad= computed-b4-q-qrbad|q-qrbad=[]";
  // The number comes from its single target b1, which holds 3. It has no q-rel targets, and its
  // page is titled by the date in the page's id, not by the stored title "J".
  const std::string b5 =
      "b5 journal:2024-01-02 [P,Q,] {q-date=2024-02-01,q-flag=1,} b5:q-date|q-date=2024-02-01 "
      "b5:q-flag|q-flag=1 computed-b5-p-sum|p-sum=3 computed-b5-p-cnt|p-cnt=1 computed-b5-q-all|q-all= "
      "computed-b5-q-any|q-any= computed-b5-q-early|q-early= computed-b5-q-late|q-late= "
      "computed-b5-q-qr|q-qr=[] computed-b5-q-qrc|q-qrc=0 computed-b5-q-bad|q-bad= "
      "computed-b5-q-qrbad|q-qrbad=[]";
  const std::string journal = "journal:2024-01-02 titled 2024-01-02", one = "pg1 titled One", two = "pg2 titled Two";
  // A block's line is the same in every case: its values cover all supertags it carries, not just
  // the requested ones. Asked for P alone, b2 still shows the fields of Q. The request decides
  // which blocks appear, and the order of its supertags doesn't change the result.
  struct Case {
    const char* name;
    std::vector<std::string> tags;
    bool descendants;
    std::vector<std::string> lines;
  } cases[] = {
      {"parent with its child", {"P"}, true, {b1, b2, b3, b5, journal, one, two}},
      {"every family, the child first", {"C", "Q", "P"}, true, {b1, b2, b3, b4, b5, journal, one, two}},
      {"own supertags only", {"C", "Q"}, false, {b2, b3, b4, b5, journal, one, two}},
      {"an unknown supertag without descendants", {"nope", "Q"}, false, {b2, b4, b5, journal, one, two}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = get_aggregation_bundle(db(), c.tags, c.descendants);
    ASSERT_OK(bundle);
    EXPECT_FALSE(bundle->truncated);
    EXPECT_EQ(lines_of(*bundle), c.lines);
    EXPECT_EQ(aggregation_bundle_text(*bundle), json(*bundle).dump());
  }
}

}  // namespace
}  // namespace tavrin::supertags

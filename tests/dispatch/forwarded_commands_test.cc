// Commands that hand their arguments straight to one area function:
// the arguments reach it in their own places, the first missing one in the
// order read is refused, a mistyped or null one counts as missing, an
// optional one as absent, and "" is a value.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/chains/lifecycle.h"
#include "db/dashboards/dashboards.h"
#include "db/pages/pages.h"
#include "db/workbenches/workbenches.h"
#include "doors_fixture.h"

namespace tavrin::doors_test {
namespace {

// The chain "{chain}" named C, the dashboard "{dash}" with the view "{view}",
// the page "{page}" and the workbench "{bench}".
class ForwardedCommandsTest : public DoorsTest {
 protected:
  // The tool list stays empty because every case here goes through kCommand; a kTool case would
  // find no match in tools_ and end in call()'s "no tool" error.
  ForwardedCommandsTest() : DoorsTest({}) {}

  // The base SetUp is called by hand because this override replaces it; without it registry_ would
  // stay null and call() would dereference nothing. gtest builds a new fixture object for each
  // test, so what one test stores never reaches another, while the cases inside one test share a
  // database. A failed ASSERT here is fatal, and gtest then skips the test body.
  void SetUp() override {
    DoorsTest::SetUp();
    // The records are made through the area functions rather than through commands, so a broken
    // command fails in its own case and not here. The name "C" matters: the case that sends a
    // numeric name to update_chain expects the answer to hold "C" still, which shows that the
    // mistyped name was treated as absent and not written.
    auto chain = chains::create_chain(db(), "C", std::nullopt);
    ASSERT_TRUE(chain.ok());
    // Each key stored in ids_ becomes usable as a "{key}" in the cases. The replacement works on
    // the raw text before json::parse, which is why the cases write the placeholder inside JSON
    // quotes, as in "id":"{chain}". Renaming a key here means changing the cases that use it.
    ids_["chain"] = chain->id;
    auto dash = dashboards::create_dashboard(db(), "D");
    ASSERT_TRUE(dash.ok());
    // The id sits one level down, in the `dashboard` member of the result, unlike the other
    // records, which carry their id directly. The view below needs the same id as its parent.
    ids_["dash"] = dash->dashboard.id;
    // The view starts with the config "{}", so reading back {"k":1} after update_dashboard_view
    // shows that the stored text was replaced. The config is a string that holds JSON, not a JSON
    // object, which is why the cases escape its quotes and why an object given as config is
    // refused as a missing string.
    auto view = dashboards::create_dashboard_view(db(), dash->dashboard.id, "V", "{}");
    ASSERT_TRUE(view.ok());
    ids_["view"] = view->id;
    // The title "P" is relied on later: ensure_page called with this id and the title "Other" must
    // answer "P", showing that a page already stored is returned as it is. The page also serves as
    // the home of the blocks, the whiteboard and the mindmap positions.
    auto page = pages::create_page(db(), "P");
    ASSERT_TRUE(page.ok());
    ids_["page"] = page->id;
    // The workbench is shared by the lane, memory, event and detail cases. The first two groups
    // check the id in the answer as well, so they show that it arrived as the workbench and was
    // not swapped with the title, the entry type or the content, which are texts too.
    auto bench = workbenches::create_workbench(db(), "W", "", false, "user");
    ASSERT_TRUE(bench.ok());
    ids_["bench"] = bench->id;
  }
};

// Commands whose first argument is a record or a list of records: it is
// read by the record reader (null included) before the keys after it, so a
// bad record is refused even when a later key is missing too.
TEST_F(ForwardedCommandsTest, RecordArgumentsAreReadFirst) {
  // The block is made here and not in SetUp because only some tests need one, each with content of
  // its own. The subtree cases look for "root" in the answer. They also pair the real id with a
  // useless value under the other key: a numeric rootBlockId falls back to id, while a valid
  // rootBlockId wins over the id "none".
  auto block = blocks::create_block(db(), ids_["page"], std::nullopt, "root", 1.0, std::nullopt);
  ASSERT_TRUE(block.ok());
  // run_cases expands each case from ids_ just before calling it, so the key has to be stored
  // before the table runs. The later write of the positions and both successful subtree reads
  // depend on it.
  ids_["block"] = block->id;
  // Order is proved by sending two bad arguments at once: with a null watermark and a numeric
  // peerDeviceId the error speaks of the watermark, and only once that is sound does the peer get
  // named. Null is not handled alike by the two template commands: create_template refuses a null
  // config, whereas update_template takes it as no config and goes on to ask for the id. An empty
  // object is still refused there for its missing version. A want of "null" checks for a JSON null
  // answer, unlike "", which checks nothing.
  run_cases({
      {"watermark: absent", kCommand, "acknowledge_sync_peer_watermark", R"({"peerDeviceId":"d"})",
       "Missing argument: watermark", ""},
      {"watermark: null before the peer", kCommand, "acknowledge_sync_peer_watermark",
       R"({"watermark":null,"peerDeviceId":5})", "invalid type: null, expected struct SyncWatermark", ""},
      {"watermark: a member missing", kCommand, "acknowledge_sync_peer_watermark",
       R"({"watermark":{"createdAt":"t"}})", "missing field `changeId`", ""},
      {"watermark: then the peer", kCommand, "acknowledge_sync_peer_watermark",
       R"({"watermark":{"createdAt":"t","changeId":"c"},"peerDeviceId":5})", "Missing string argument: peerDeviceId",
       ""},
      {"watermark: recorded", kCommand, "acknowledge_sync_peer_watermark",
       R"({"watermark":{"createdAt":"t","changeId":"c"},"peerDeviceId":"d"})", "", "null"},
      {"template: no config", kCommand, "create_template", R"({"name":"T"})", "Missing argument: config", ""},
      {"template: a null config before the name", kCommand, "create_template", R"({"config":null,"name":5})",
       "invalid type: null, expected struct TemplateConfig", ""},
      {"template: then the name", kCommand, "create_template",
       R"({"config":{"version":1,"nodes":[],"edges":[]},"name":5})", "Missing string argument: name", ""},
      {"template change: a null config is none", kCommand, "update_template", R"({"config":null})",
       "Missing string argument: id", ""},
      {"template change: a bad config before the id", kCommand, "update_template", R"({"config":{}})",
       "missing field `version`", ""},
      {"template change: an unknown id", kCommand, "update_template", R"({"config":null,"id":"none"})",
       "Query returned no rows", ""},
      {"positions: absent", kCommand, "save_mindmap_positions", R"({"pageId":"{page}"})",
       "Missing argument: positions", ""},
      {"positions: null before the page", kCommand, "save_mindmap_positions", R"({"positions":null,"pageId":5})",
       "invalid type: null, expected a sequence", ""},
      {"positions: a bad item before the page", kCommand, "save_mindmap_positions", R"({"positions":[{"x":1}]})",
       "missing field `blockId`", ""},
      {"positions: then the page", kCommand, "save_mindmap_positions", R"({"positions":[]})",
       "Missing string argument: pageId", ""},
      {"positions: stored", kCommand, "save_mindmap_positions",
       R"({"positions":[{"blockId":"{block}","x":1,"y":2}],"pageId":"{page}"})", "", "null"},
      {"subtree: named by the older spelling", kCommand, "get_block_subtree", R"({})",
       "Missing string argument: id", ""},
      {"subtree: a numeric root id", kCommand, "get_block_subtree", R"({"rootBlockId":5})",
       "Missing string argument: id", ""},
      {"subtree: the older spelling", kCommand, "get_block_subtree", R"({"rootBlockId":5,"id":"{block}"})", "",
       R"([{"id":"{block}","content":"root"}])"},
      {"subtree: the root id first", kCommand, "get_block_subtree", R"({"rootBlockId":"{block}","id":"none"})", "",
       R"([{"id":"{block}"}])"},
  });
}

// The cases run from top to bottom on one database, and some build on those before them, so moving
// or removing one can break a later one. In run_cases a call that succeeds or fails against
// expectation is a fatal ASSERT, which leaves the loop and drops the remaining cases; a wrong
// message or a wrong answer is only an EXPECT, so the loop goes on.
TEST_F(ForwardedCommandsTest, ArgumentsReachTheirPlaces) {
  // The chain cases show the dependence: the name is "C" after the mistyped update, "N" with the
  // description "d" after the rename, and still "N" when the description alone becomes "e". The
  // view is replaced by one command, which answers null, and so has to be read back through
  // another. Empty time bounds must succeed, since "" is present and only an absent or mistyped
  // bound is refused. For a workbench page a lane of 5 counts as absent and gives "outputs", while
  // "context" is kept, so the default cannot hide a lane that was passed wrongly.
  run_cases({
      {"chain: the id first", kCommand, "update_chain", R"({"name":"N"})", "Missing string argument: id", ""},
      {"chain: a numeric id", kCommand, "update_chain", R"({"id":5,"name":"N"})", "Missing string argument: id", ""},
      {"chain: a mistyped name leaves it", kCommand, "update_chain", R"({"id":"{chain}","name":5})", "",
       R"({"id":"{chain}","name":"C"})"},
      {"chain: renamed", kCommand, "update_chain", R"({"id":"{chain}","name":"N","description":"d"})", "",
       R"({"name":"N","description":"d"})"},
      {"chain: the description alone", kCommand, "update_chain", R"({"id":"{chain}","description":"e"})", "",
       R"({"name":"N","description":"e"})"},
      {"view: the id before the config", kCommand, "update_dashboard_view", R"({"id":null})",
       "Missing string argument: id", ""},
      {"view: the config is required", kCommand, "update_dashboard_view", R"({"id":"{view}","config":{}})",
       "Missing string argument: config", ""},
      {"view: replaced", kCommand, "update_dashboard_view", R"({"id":"{view}","config":"{\"k\":1}"})", "", "null"},
      {"view: read back", kCommand, "load_dashboard_views", R"({"dashboardId":"{dash}"})", "",
       R"([{"id":"{view}","config":"{\"k\":1}"}])"},
      {"whiteboard: the id before the page", kCommand, "create_whiteboard", R"({"pageId":"{page}"})",
       "Missing string argument: id", ""},
      {"whiteboard: the page is required", kCommand, "create_whiteboard", R"({"id":"w","pageId":7})",
       "Missing string argument: pageId", ""},
      {"whiteboard: created", kCommand, "create_whiteboard", R"({"id":"w","pageId":"{page}"})", "",
       R"({"id":"w","page_id":"{page}"})"},
      {"time entries: the start first", kCommand, "list_manual_time_entries_in_range", R"({"toAt":"2024"})",
       "Missing string argument: fromAt", ""},
      {"time entries: then the end", kCommand, "list_manual_time_entries_in_range", R"({"fromAt":"2024"})",
       "Missing string argument: toAt", ""},
      {"time entries: empty bounds are values", kCommand, "list_manual_time_entries_in_range",
       R"({"fromAt":"","toAt":""})", "", "[]"},
      {"template: a numeric id", kCommand, "get_template", R"({"id":5})", "Missing string argument: id", ""},
      {"neighbours: the node id", kCommand, "get_node_neighbors", R"({"id":"n"})",
       "Missing string argument: nodeId", ""},
      {"bench page: the title first", kCommand, "create_page_in_workbench", R"({"lane":"context"})",
       "Missing string argument: title", ""},
      {"bench page: then the workbench", kCommand, "create_page_in_workbench", R"({"title":"T","lane":"context"})",
       "Missing string argument: workbenchId", ""},
      {"bench page: a mistyped lane files an output", kCommand, "create_page_in_workbench",
       R"({"title":"T","workbenchId":"{bench}","lane":5})", "",
       R"({"page":{"title":"T"},"item":{"workbenchId":"{bench}","lane":"outputs"}})"},
      {"bench page: the lane named", kCommand, "create_page_in_workbench",
       R"({"title":"U","workbenchId":"{bench}","lane":"context"})", "",
       R"({"page":{"title":"U"},"item":{"lane":"context"}})"},
      {"memory: the workbench first", kCommand, "create_workbench_memory_entry", R"({"content":"c"})",
       "Missing string argument: workbenchId", ""},
      {"memory: then the type", kCommand, "create_workbench_memory_entry", R"({"workbenchId":"{bench}"})",
       "Missing string argument: entryType", ""},
      {"memory: then the content", kCommand, "create_workbench_memory_entry",
       R"({"workbenchId":"{bench}","entryType":"next_action","content":1})", "Missing string argument: content", ""},
      {"memory: recorded", kCommand, "create_workbench_memory_entry",
       R"({"workbenchId":"{bench}","entryType":"next_action","content":"c"})", "",
       R"({"workbenchId":"{bench}","entryType":"next_action","content":"c"})"},
      {"memory change: the entry first", kCommand, "update_workbench_memory_entry", R"({"content":5})",
       "Missing string argument: entryId", ""},
      {"memory change: then the content", kCommand, "update_workbench_memory_entry", R"({"entryId":"e"})",
       "Missing string argument: content", ""},
  });
}

// Typed arguments: a count is a non-negative JSON integer, a flag only a
// JSON boolean, an integer any that fits 64 bits; a mistyped optional one
// takes its default, a mistyped required one is refused under its type.
TEST_F(ForwardedCommandsTest, TypedArgumentsKeepTheirOrderAndReading) {
  // The source is inserted by SQL with the fixed id "s1", so the cases can write it directly
  // instead of going through ids_. The reading sessions that must succeed name it as their
  // sourceId. The row has to be in place before the table runs; its times are mere fillers that no
  // case reads.
  ASSERT_TRUE(db().exec("INSERT INTO sources (id, format, title, created_at, updated_at) "
                        "VALUES ('s1', 'pdf', 'Book', 't', 't')")
                  .ok());
  // Defaults and refusals are told apart by near misses. A colour of 1 gives "#64748b", but a
  // colour of "" stays empty. start_pomodoro reads plannedSec -60 as absent and answers 1500, and
  // cycleIndex 2.5 as absent and answers 0, while set_block_pomodoro_pref, whose focusSec is
  // required, refuses -60 and 1.5 as a missing u32. A limit of -1 is accepted by
  // get_semantic_relations. The stop cases each end the session started just before them, so start
  // and stop must stay in pairs; "true" as text does not count as complete and the session is
  // abandoned.
  run_cases({
      {"type: the name before the flag", kCommand, "create_semantic_relation_type",
       R"({"forwardLabel":"f","inverseLabel":"i"})", "Missing string argument: name", ""},
      {"type: the labels before the flag", kCommand, "create_semantic_relation_type",
       R"({"name":"t","forwardLabel":"f"})", "Missing string argument: inverseLabel", ""},
      {"type: a flag as text", kCommand, "create_semantic_relation_type",
       R"({"name":"t","forwardLabel":"f","inverseLabel":"i","isSymmetric":"true"})",
       "Missing bool argument: isSymmetric", ""},
      {"type: a mistyped colour and icon take the defaults", kCommand, "create_semantic_relation_type",
       R"({"name":"t","forwardLabel":"f","inverseLabel":"i","color":1,"icon":null,"isSymmetric":false})", "",
       R"({"name":"t","forwardLabel":"f","inverseLabel":"i","color":"#64748b","icon":"link","isSymmetric":false})"},
      {"type: empty colour and icon are values", kCommand, "create_semantic_relation_type",
       R"({"name":"u","forwardLabel":"f","inverseLabel":"i","color":"","icon":"","isSymmetric":true})", "",
       R"({"name":"u","color":"","icon":"","isSymmetric":true})"},
      {"type change: the id first", kCommand, "update_semantic_relation_type",
       R"({"name":"t","forwardLabel":"f","inverseLabel":"i","isSymmetric":true})", "Missing string argument: id",
       ""},
      {"type change: then the names", kCommand, "update_semantic_relation_type", R"({"id":"nope","isSymmetric":true})",
       "Missing string argument: name", ""},
      {"type change: an unknown type", kCommand, "update_semantic_relation_type",
       R"({"id":"nope","name":"n","forwardLabel":"f","inverseLabel":"i","isSymmetric":true})", "", "null"},
      {"relation: the ends before the type", kCommand, "create_semantic_relation",
       R"({"sourceBlockId":"a","relationTypeId":"supports"})", "Missing string argument: targetBlockId", ""},
      {"relations: a signed limit", kCommand, "get_semantic_relations", R"({"blockId":"b","limit":-1})", "", "[]"},
      {"relations: the block is required", kCommand, "get_semantic_relations", R"({"limit":5})",
       "Missing string argument: blockId", ""},
      {"graph: the block is required", kCommand, "get_semantic_relation_graph", R"({"maxDepth":1})",
       "Missing string argument: blockId", ""},
      {"page relations: the page is required", kCommand, "get_page_semantic_relations", R"({"pageId":1})",
       "Missing string argument: pageId", ""},
      {"diagnosis: nothing is required", kCommand, "diagnose_semantic_relations", R"({"blockId":5,"limit":"1"})", "",
       "[]"},
      {"detach: the ids before the flag", kCommand, "detach_trait", R"({"traitId":"t","force":true})",
       "Missing string argument: supertagId", ""},
      {"detach: a flag as a number", kCommand, "detach_trait", R"({"supertagId":"s","traitId":"t","force":1})",
       "Missing bool argument: force", ""},
      {"start: the kind first", kCommand, "start_pomodoro", R"({"plannedSec":60})", "Missing string argument: kind",
       ""},
      {"start: a signed count takes the default", kCommand, "start_pomodoro",
       R"({"kind":"focus","plannedSec":-60,"cycleIndex":2.5,"label":3})", "",
       R"({"kind":"focus","status":"running","planned_sec":1500,"cycle_index":0,"label":""})"},
      {"stop: a flag as text abandons", kCommand, "stop_pomodoro", R"({"complete":"true"})", "",
       R"({"status":"abandoned"})"},
      {"start: the counts given", kCommand, "start_pomodoro",
       R"({"kind":"focus","plannedSec":60,"cycleIndex":2,"label":"L"})", "",
       R"({"planned_sec":60,"cycle_index":2,"label":"L"})"},
      {"stop: completed", kCommand, "stop_pomodoro", R"({"complete":true})", "", R"({"status":"completed"})"},
      {"focus: the block first", kCommand, "set_block_pomodoro_pref", R"({"focusSec":60})",
       "Missing string argument: blockId", ""},
      {"focus: a signed length", kCommand, "set_block_pomodoro_pref", R"({"blockId":"b","focusSec":-60})",
       "Missing u32 argument: focusSec", ""},
      {"focus: a fractional length", kCommand, "set_block_pomodoro_pref", R"({"blockId":"b","focusSec":1.5})",
       "Missing u32 argument: focusSec", ""},
      {"reading: the source first", kCommand, "create_reading_session", R"({"startedAt":"2024"})",
       "Missing string argument: sourceId", ""},
      {"reading: then the start", kCommand, "create_reading_session", R"({"sourceId":"s1","startedAt":1})",
       "Missing string argument: startedAt", ""},
      {"reading: a fractional duration is none", kCommand, "create_reading_session",
       R"({"sourceId":"s1","startedAt":"2024","durationSeconds":12.5,"endedAt":5,"startPosition":"p"})", "",
       R"({"sourceId":"s1","startedAt":"2024","durationSeconds":0,"endedAt":null,"startPosition":"p"})"},
      {"reading: a duration given", kCommand, "create_reading_session",
       R"({"sourceId":"s1","startedAt":"2024","durationSeconds":90,"endPosition":"e"})", "",
       R"({"durationSeconds":90,"endPosition":"e"})"},
  });
}

// Typed and any-value keys: a mistyped optional counts as absent, a mistyped
// required one as missing, and a value key given as null is given.
TEST_F(ForwardedCommandsTest, TypedKeysReachTheirPlaces) {
  // The two null records show the difference between a given and an absent value: scope and packet
  // as null get past the check for a missing argument and are refused by the record reader, with
  // "invalid type: null". An id of 5 on save_prompt_skill does not fail but saves a skill without
  // the caller's id, because id is optional there, whereas update_view requires its id and refuses
  // the same number. The event case sends a mistyped actor, source and ruleId together with a null
  // payload and must still succeed; its rule counts are 0 since this test stores no rules.
  run_cases({
      {"skill: the name first", kCommand, "save_prompt_skill", R"({"enabled":true})",
       "Missing string argument: name", ""},
      {"skill: then the content", kCommand, "save_prompt_skill", R"({"name":"n","description":"d","enabled":true})",
       "Missing string argument: content", ""},
      {"skill: a flag given as text", kCommand, "save_prompt_skill",
       R"({"name":"n","description":"d","content":"c","enabled":"true"})", "Missing bool argument: enabled", ""},
      {"skill: a numeric id makes a new one", kCommand, "save_prompt_skill",
       R"({"id":5,"name":"n","description":"d","content":"c","enabled":false})", "",
       R"({"name":"n","description":"d","content":"c","enabled":false,"origin":"user"})"},
      {"event: the type first", kCommand, "emit_automation_event", R"({"entityType":"t","entityId":"e"})",
       "Missing string argument: eventType", ""},
      {"event: the entity id last", kCommand, "emit_automation_event", R"({"eventType":"x.y","entityType":"t"})",
       "Missing string argument: entityId", ""},
      {"event: mistyped optionals are absent", kCommand, "emit_automation_event",
       R"({"eventType":"x.y","entityType":"t","entityId":"e","actor":5,"source":[],"payload":null,"ruleId":7})", "",
       R"({"rulesEvaluated":0,"rulesMatched":0,"errors":[]})"},
      {"view change: the id first", kCommand, "update_view", R"({})", "Missing string argument: id", ""},
      {"view change: a numeric id", kCommand, "update_view", R"({"id":5,"view":{}})", "Missing string argument: id",
       ""},
      {"export: a null scope is read", kCommand, "collect_export_payload", R"({"scope":null})",
       "invalid type: null, expected struct ExportScope", ""},
      {"packet: a null packet is read", kCommand, "import_sync_packet_data", R"({"packet":null})",
       "invalid type: null, expected struct SyncPacket", ""},
      {"packet export: mistyped bounds are absent", kCommand, "export_sync_packet_data",
       R"({"since":5,"targetDeviceId":null})", "", ""},
  });
}

// Typed arguments: a count, number, flag or list of the wrong JSON type is
// missing when required and absent when optional; a list that is null or
// holds a non-text is refused; several required arguments are refused in
// the order read.
TEST_F(ForwardedCommandsTest, TypedArgumentsKeepTheirReadings) {
  // This block is changed by the cases, unlike the one used for the subtrees. Neither the position
  // 3.5 nor the content "C" is among the values it is created with, so finding them through
  // get_block proves that move_block and update_block wrote them; both answer null and show
  // nothing themselves.
  auto block = blocks::create_block(db(), ids_["page"], std::nullopt, "B", 1.0, std::nullopt);
  ASSERT_TRUE(block.ok());
  // The key is the same as in the record test, but the id belongs to this test's own database, as
  // ids_ starts empty for each fixture object.
  ids_["block"] = block->id;
  // The heading keeps the low 32 bits of a larger integer: 4294967298 is 2^32 + 2, so 2 is read
  // back. Next -1 is stored as it is, and then 2.5 with a text flag counts as absent, so -1 and
  // true remain while the content in the same call is still written. The link cases must keep
  // their order: the text flag has to run while no page "Fresh" exists, or its empty answer would
  // no longer show that nothing was created. A list has two refusals, one for a value that is no
  // array and one for an item that is no text.
  run_cases({
      {"move: the id first", kCommand, "move_block", R"({"newLeftPos":1})", "Missing string argument: id", ""},
      {"move: a text position is missing", kCommand, "move_block", R"({"id":"{block}","newLeftPos":"2"})",
       "Missing number argument: newLeftPos", ""},
      {"move: a mistyped parent is absent", kCommand, "move_block", R"({"id":"{block}","newParentId":5})",
       "Missing number argument: newLeftPos", ""},
      {"move: moved", kCommand, "move_block", R"({"id":"{block}","newParentId":5,"newLeftPos":3.5})", "", "null"},
      {"move: read back", kCommand, "get_block", R"({"id":"{block}"})", "", R"({"leftPos":3.5,"parentId":null})"},
      {"heading: the low 32 bits", kCommand, "update_block", R"({"id":"{block}","heading":4294967298})", "",
       "null"},
      {"heading: read back", kCommand, "get_block", R"({"id":"{block}"})", "", R"({"heading":2})"},
      {"heading: negative", kCommand, "update_block", R"({"id":"{block}","heading":-1,"collapsed":true})", "",
       "null"},
      {"heading: read back negative", kCommand, "get_block", R"({"id":"{block}"})", "",
       R"({"heading":-1,"collapsed":true})"},
      {"heading: a fraction and a text flag change nothing", kCommand, "update_block",
       R"({"id":"{block}","heading":2.5,"collapsed":"no","content":"C"})", "", "null"},
      {"heading: read back unchanged", kCommand, "get_block", R"({"id":"{block}"})", "",
       R"({"heading":-1,"collapsed":true,"content":"C"})"},
      {"create: the page is required", kCommand, "create_block", R"({"content":"x"})",
       "Missing string argument: pageId", ""},
      {"create: mistyped optionals take their defaults", kCommand, "create_block",
       R"({"pageId":"{page}","content":5,"leftPos":"2","parentId":7})", "",
       R"({"pageId":"{page}","content":"","leftPos":1.0,"parentId":null})"},
      {"create: a position", kCommand, "create_block", R"({"pageId":"{page}","leftPos":4})", "",
       R"({"leftPos":4.0})"},
      {"journal: the start first", kCommand, "get_journal_blocks", R"({"toDate":"2024-01-01"})",
       "Missing string argument: fromDate", ""},
      {"journal: then the end", kCommand, "get_journal_blocks", R"({"fromDate":"2024-01-01","toDate":1})",
       "Missing string argument: toDate", ""},
      {"by ids: a null list", kCommand, "get_blocks_by_ids", R"({"ids":null})", "Missing array argument: ids", ""},
      {"by ids: a text", kCommand, "get_blocks_by_ids", R"({"ids":"{block}"})", "Missing array argument: ids", ""},
      {"by ids: a non-text item", kCommand, "get_blocks_by_ids", R"({"ids":["{block}",1]})",
       "Invalid string array item: ids", ""},
      {"by ids: read", kCommand, "get_blocks_by_ids", R"({"ids":["nope","{block}"]})", "", R"([{"id":"{block}"}])"},
      {"relations: absent list", kCommand, "resolve_relation_blocks", R"({})", "Missing array argument: blockIds",
       ""},
      {"annotations: a null list", kCommand, "bulk_delete_annotations", R"({"annotationIds":null})",
       "Missing array argument: annotationIds", ""},
      {"annotations: a non-text item", kCommand, "bulk_update_annotations",
       R"({"annotationIds":[1],"setStatus":"resolved"})", "Invalid string array item: annotationIds", ""},
      {"annotations: a mistyped status changes nothing", kCommand, "bulk_update_annotations",
       R"({"annotationIds":["a"],"setStatus":5})", "", "[]"},
      {"counts: an object is no list", kCommand, "get_annotation_counts", R"({"blockIds":{}})",
       "Missing array argument: blockIds", ""},
      {"links: the block first", kCommand, "resolve_block_links", R"({"content":"x"})",
       "Missing string argument: blockId", ""},
      {"links: then the content", kCommand, "resolve_block_links", R"({"blockId":"{block}","content":null})",
       "Missing string argument: content", ""},
      {"links: a text flag creates nothing", kCommand, "resolve_block_links",
       R"({"blockId":"{block}","content":"[[Fresh]]","createMissing":"true"})", "", "[]"},
      {"links: the flag creates the page", kCommand, "resolve_block_links",
       R"({"blockId":"{block}","content":"[[Fresh]]","createMissing":true})", "", R"([{"title":"Fresh"}])"},
      {"ensure: the id first", kCommand, "ensure_page", R"({"title":"T"})", "Missing string argument: id", ""},
      {"ensure: then the title", kCommand, "ensure_page", R"({"id":"{page}"})", "Missing string argument: title",
       ""},
      {"ensure: a stored page keeps its title", kCommand, "ensure_page", R"({"id":"{page}","title":"Other"})", "",
       R"({"id":"{page}","title":"P"})"},
      {"ensure: created under the id", kCommand, "ensure_page", R"({"id":"given","title":"G"})", "",
       R"({"id":"given","title":"G"})"},
      {"external asset: a numeric url", kCommand, "register_external_asset", R"({"url":5,"name":"n"})",
       "Missing string argument: url", ""},
      {"visual: required", kCommand, "save_mindmap_visual", R"({"viewport":{}})", "Missing argument: visual", ""},
      {"viewport: required", kCommand, "save_mindmap_viewport", R"({"visual":{}})", "Missing argument: viewport",
       ""},
      {"events: the workbench first", kCommand, "list_workbench_events", R"({"limit":5})",
       "Missing string argument: workbenchId", ""},
      {"events: a text limit is absent", kCommand, "list_workbench_events",
       R"({"workbenchId":"{bench}","limit":"5"})", "", ""},
      {"details: the workbench first", kCommand, "get_workbench_details", R"({"eventLimit":5})",
       "Missing string argument: workbenchId", ""},
      {"details: a text limit is absent", kCommand, "get_workbench_details",
       R"({"workbenchId":"{bench}","eventLimit":"x"})", "", ""},
  });
}

// Commands over the server's context (its folders, its own storage) and
// keys with a second spelling: read in order with the command wording, a
// second spelling read where the first gives no value and named when both
// are missing.
TEST_F(ForwardedCommandsTest, ContextCommandsAndSecondSpellings) {
  // No case here uses a fixture id; the calls are refused while arguments are read, or must
  // succeed without a matching record. The spelling named in an error is the second one: a numeric
  // newTitle with no new_title reports new_title, and an empty history call reports
  // conversation_id. A mistyped first spelling does not block the second: conversationId 5 is
  // passed over and "none" is read from conversation_id, and the rename then succeeds although no
  // such conversation was stored. That case has an empty want, so only its success is checked.
  // list_assets likewise takes a filter of 7 and a spaceId of 3 without refusing them.
  run_cases({
      {"query text: a numeric dsl", kCommand, "parse_query", R"({"dsl":5})", "Missing string argument: dsl", ""},
      {"query tree: absent", kCommand, "stringify_query", R"({})", "Missing argument: ast", ""},
      {"asset by hash: no payload", kCommand, "import_asset_by_hash", R"({})", "Missing argument: payload", ""},
      {"missing hashes: a non-text item", kCommand, "list_missing_asset_hashes", R"({"assetHashes":[1]})",
       "Invalid string array item: assetHashes", ""},
      {"missing hashes: none asked", kCommand, "list_missing_asset_hashes", R"({"assetHashes":[]})", "", "[]"},
      {"asset: a numeric id", kCommand, "get_asset", R"({"assetId":5})", "Missing string argument: assetId", ""},
      {"asset deletion: the id first", kCommand, "delete_asset", R"({"deleteFile":false})",
       "Missing string argument: assetId", ""},
      {"assets: a filter that is no object", kCommand, "list_assets", R"({"filter":7,"spaceId":3})", "", "[]"},
      {"packet file: the path first", kCommand, "export_sync_packet", R"({"since":"x"})",
       "Missing string argument: outputPath", ""},
      {"setting: the key first", kCommand, "set_app_config", R"({"value":"v"})", "Missing string argument: key",
       ""},
      {"history: named by the second spelling", kCommand, "get_agent_conversation_history", R"({})",
       "Missing string argument: conversation_id", ""},
      {"rename: the title by either spelling", kCommand, "rename_agent_conversation",
       R"({"conversation_id":"c","newTitle":5})", "Missing string argument: new_title", ""},
      {"rename: a second spelling of the id", kCommand, "rename_agent_conversation",
       R"({"conversationId":5,"conversation_id":"none","new_title":"t"})", "", ""},
      {"tool diff: the tool first", kCommand, "preview_agent_tool_diff", R"({"arguments":"{}"})",
       "Missing string argument: tool_name", ""},
      {"tool diff: then the arguments", kCommand, "preview_agent_tool_diff", R"({"tool_name":"create_page"})",
       "Missing string argument: arguments", ""},
  });
}

}  // namespace
}  // namespace tavrin::doors_test

// Semantic relations: the type vocabulary with its six built-ins, edges
// as upserts with their constraints, the promotion of a block reference,
// the reads by direction and page, the neighbourhood walk (checked against
// a plain breadth-first search on graphs with cycles) and the diagnosis.
#include "db/semantic_relations/semantic_relations.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/schema/installer.h"
#include "notes_fixture.h"

namespace tavrin::notes_test {
namespace {

using testing::status_text;
namespace sr = semantic_relations;
using sr::SemanticRelation;

// Gives each test one page and short helpers for putting blocks on it and relating them, so a test
// body reads as the graph it builds.
class SemanticRelationsTest : public NotesTest {
 protected:
  void SetUp() override { page_ = page("Graph"); }
  // The position goes up before use, so blocks get 1, 2, 3 and so on, and no two blocks made here
  // share a place on the page.
  std::string node(const std::string& content = "claim") { return block(page_, std::nullopt, content, ++pos_); }
  // For edges that are expected to succeed. A fatal ASSERT cannot be used in a function that
  // returns a value, so a failure is recorded and an empty relation returned; the test then runs
  // on with empty ids. Calls that should fail go to create_semantic_relation directly.
  SemanticRelation relate(const std::string& from, const std::string& to, const std::string& type = "supports",
                          const std::string& description = "") {
    auto r = sr::create_semantic_relation(db(), from, to, type, description, std::nullopt, "manual");
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : SemanticRelation{};
  }
  // Drops order and would hide duplicates, so a test that cares about either has to check the
  // vector itself.
  static std::set<std::string> ids_of(const std::vector<SemanticRelation>& edges) {
    std::set<std::string> out;
    for (const auto& e : edges) out.insert(e.id);
    return out;
  }
  std::string page_;
  double pos_ = 0;
};

TEST_F(SemanticRelationsTest, BuiltinTypesAndTheVocabulary) {
  auto types = sr::list_semantic_relation_types(db());
  ASSERT_OK(types);
  std::vector<std::string> ids;
  for (const auto& t : *types) {
    ids.push_back(t.id);
    // Built-in ids equal their names, which is why the tests can pass "supports" or "related_to"
    // where a type id is wanted.
    EXPECT_EQ(t.id, t.name);
    EXPECT_TRUE(t.is_builtin);
  }
  // Compares vectors, so the order of the list is fixed along with its content.
  EXPECT_EQ(ids, (std::vector<std::string>{"evidence_for", "contradicts", "derived_from", "supports", "related_to",
                                           "supplements"}));
  auto related = sr::get_semantic_relation_type_by_id(db(), "related_to");
  ASSERT_OK(related);
  ASSERT_TRUE(related->has_value());
  // The first star opens the result and the second the optional inside it; comparing the whole
  // struct covers each field at once.
  EXPECT_EQ(**related,
            (sr::SemanticRelationType{"related_to", "related_to", "相关", "相关", "#64748b", "\u2194", true, true}));

  auto custom = sr::create_semantic_relation_type(db(), {"cites", "引用", "被引用", "#000", "link", false});
  ASSERT_OK(custom);
  EXPECT_FALSE(custom->is_builtin);
  // A custom type is listed after the six built-ins.
  EXPECT_EQ(sr::list_semantic_relation_types(db())->back().id, custom->id);
  // Only the name is repeated, the labels all differ, so it is the name that must be unique. The
  // text of the SQLite error reaches the caller unchanged.
  EXPECT_EQ(status_text(sr::create_semantic_relation_type(db(), {"cites", "a", "b", "c", "d", false})),
            "UNIQUE constraint failed: semantic_relation_types.name");
  EXPECT_FALSE(sr::get_semantic_relation_type_by_id(db(), "nope")->has_value());

  // Built-ins can be edited, and a restart keeps the edit; they cannot be
  // deleted.
  auto edited =
      sr::update_semantic_relation_type(db(), "supports", {"supports", "backs", "backed by", "#111", "+", false});
  ASSERT_OK(edited);
  ASSERT_TRUE(edited->has_value());
  EXPECT_TRUE((*edited)->is_builtin);
  // Running the installer again on the same database stands for a restart. Its seeding of
  // built-ins must leave existing rows alone, or "backs" would turn into the default label again.
  ASSERT_OK(db::schema::install_schema(db()));
  EXPECT_EQ((*sr::get_semantic_relation_type_by_id(db(), "supports"))->forward_label, "backs");
  // An unknown id is a successful call with an empty optional, not an error.
  EXPECT_FALSE(sr::update_semantic_relation_type(db(), "nope", {"x", "y", "z", "c", "i", false})->has_value());

  std::string a = node(), b = node();
  // Puts the custom type in use, so that the foreign key refuses its deletion in the cases below.
  relate(a, b, custom->id);
  struct Case {
    std::string id;
    std::string want;  // "true", "false" or the error
  };
  // A built-in and an unknown id both answer false, so the result alone does not tell them apart;
  // only a type still used by an edge gives an error.
  const Case cases[] = {{"supports", "false"}, {"nope", "false"}, {custom->id, "FOREIGN KEY constraint failed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = sr::delete_semantic_relation_type(db(), c.id);
    EXPECT_EQ(got.ok() ? (*got ? "true" : "false") : got.status().message(), c.want);
  }
  // Six built-ins and one custom type: none of the three attempts removed anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_relation_types"), 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_relations"), 1);
  sql("DELETE FROM semantic_relations");
  // With the last edge gone, the same call that failed above succeeds.
  EXPECT_TRUE(*sr::delete_semantic_relation_type(db(), custom->id));
}

TEST_F(SemanticRelationsTest, EdgesUpsertUpdateDeleteAndConstraints) {
  std::string a = node("A text"), b = node("B text");
  SemanticRelation first = relate(a, b, "supports", "first");
  EXPECT_EQ(first.source_content, "A text");
  EXPECT_EQ(first.target_page_id, page_);
  EXPECT_EQ(first.relation_name, "supports");
  EXPECT_EQ(first.forward_label, "支持");
  EXPECT_EQ(first.origin, "manual");
  EXPECT_FALSE(first.confidence.has_value());
  // Sets an old stamp so that the upsert must visibly replace it; two calls in quick succession
  // could otherwise carry the same time.
  sql("UPDATE semantic_relations SET updated_at = '2020-01-01T00:00:00+00:00'");

  auto again = sr::create_semantic_relation(db(), a, b, "supports", "second", 0.5, "import");
  ASSERT_OK(again);
  // Source, target and type together identify an edge. Creating it again keeps the id and creation
  // time, and overwrites description, confidence and origin.
  EXPECT_EQ(again->id, first.id);
  EXPECT_EQ(again->created_at, first.created_at);
  EXPECT_NE(again->updated_at, "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(again->description, "second");
  EXPECT_EQ(again->confidence, 0.5);
  EXPECT_EQ(again->origin, "import");
  EXPECT_NE(relate(b, a).id, first.id);  // the other direction is another edge
  EXPECT_NE(relate(a, b, "contradicts").id, first.id);
  // Supports from a to b, supports from b to a, and contradicts from a to b; the repeated create
  // added no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_relations"), 3);

  struct Case {
    std::string name;
    std::string from, to, type;
    std::optional<double> confidence;
    std::string want;  // "" for success
  };
  // Both bounds are inclusive: 0 and 1 pass, -0.1 and 1.5 do not. The two successful cases use
  // types that a and b do not share yet, because an upsert onto an existing edge would leave the
  // count unchanged.
  const Case cases[] = {
      {"to itself", a, a, "supports", std::nullopt, "CHECK constraint failed: source_block_id <> target_block_id"},
      {"confidence above 1", a, b, "related_to", 1.5,
       "CHECK constraint failed: confidence IS NULL OR (confidence >= 0 AND confidence <= 1)"},
      {"confidence below 0", a, b, "related_to", -0.1,
       "CHECK constraint failed: confidence IS NULL OR (confidence >= 0 AND confidence <= 1)"},
      {"unknown type", a, b, "nope", std::nullopt, "FOREIGN KEY constraint failed"},
      {"unknown block", a, "nope", "supports", std::nullopt, "FOREIGN KEY constraint failed"},
      {"confidence 0", a, b, "derived_from", 0.0, ""},
      {"confidence 1", a, b, "supplements", 1.0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since the successful ones add rows; a refused create must leave
    // the table as it was.
    const int64_t before = count("SELECT COUNT(*) FROM semantic_relations");
    auto got = sr::create_semantic_relation(db(), c.from, c.to, c.type, "", c.confidence, "manual");
    EXPECT_EQ(got.ok() ? "" : got.status().message(), c.want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_relations"), before + (c.want.empty() ? 1 : 0));
  }

  // An update writes type, description and confidence, keeping the origin;
  // it cannot give a pair a second edge of one type.
  auto updated = sr::update_semantic_relation(db(), first.id, "related_to", "", std::nullopt);
  ASSERT_OK(updated);
  ASSERT_TRUE(updated->has_value());
  EXPECT_EQ((*updated)->relation_type_id, "related_to");
  // The empty description and missing confidence replace "second" and 0.5: an update writes what
  // it is given and does not treat empty values as "leave alone".
  EXPECT_EQ((*updated)->description, "");
  EXPECT_FALSE((*updated)->confidence.has_value());
  EXPECT_EQ((*updated)->origin, "import");
  // The contradicts edge from a to b was made further up, so changing this edge to that type
  // collides with it.
  EXPECT_EQ(status_text(sr::update_semantic_relation(db(), first.id, "contradicts", "", std::nullopt)),
            "UNIQUE constraint failed: semantic_relations.source_block_id, semantic_relations.target_block_id, "
            "semantic_relations.relation_type_id");
  EXPECT_FALSE(sr::update_semantic_relation(db(), "nope", "supports", "", std::nullopt)->has_value());
  EXPECT_TRUE(*sr::delete_semantic_relation(db(), first.id));
  // Deleting twice is not an error; the second call answers false because there was nothing left
  // to remove.
  EXPECT_FALSE(*sr::delete_semantic_relation(db(), first.id));
  EXPECT_FALSE(sr::get_semantic_relation_by_id(db(), first.id)->has_value());

  // Deleting a block removes every edge that touches it.
  ASSERT_OK(blocks::delete_block(db(), b));
  // Four edges were left before the deletion: b to a, and from a to b contradicts, derived_from
  // and supplements. All of them touch b, as source or as target.
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_relations"), 0);
}

TEST_F(SemanticRelationsTest, PromoteBlockReference) {
  // The target has to exist first, because its id goes into the text of the source block.
  std::string target = node("target");
  std::string source = node("see ((" + target + "))");
  std::string plain = node("no reference");
  EXPECT_EQ(status_text(sr::promote_block_reference(db(), plain, target, "supports", "", std::nullopt)),
            "Query returned no rows");
  // The reference runs from source to target only, so asking for the opposite direction fails just
  // like a block with no reference.
  EXPECT_EQ(status_text(sr::promote_block_reference(db(), target, source, "supports", "", std::nullopt)),
            "Query returned no rows");
  EXPECT_EQ(count("SELECT COUNT(*) FROM semantic_relations"), 0);

  // Made by hand first, so that the promotion meets an existing edge of the same type: it takes
  // over that row, keeping the id and changing the origin.
  SemanticRelation manual = relate(source, target, "derived_from");
  auto promoted = sr::promote_block_reference(db(), source, target, "derived_from", "why", 0.9);
  ASSERT_OK(promoted);
  EXPECT_EQ(promoted->id, manual.id);
  EXPECT_EQ(promoted->origin, "promoted_ref");
  EXPECT_EQ(promoted->confidence, 0.9);
  auto fresh = sr::promote_block_reference(db(), source, target, "supports", "", std::nullopt);
  ASSERT_OK(fresh);
  EXPECT_EQ(fresh->origin, "promoted_ref");
  // Two promotions have used the reference by now, and the link is neither consumed nor doubled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM links WHERE link_type = 'block_ref'"), 1);  // the reference stays
}

TEST_F(SemanticRelationsTest, ReadsByDirectionTypeAndPage) {
  std::string a = node(), b = node(), c = node();
  // Lies on another page, so its edge to b belongs to the first page through the target end alone.
  std::string elsewhere = block(page("Elsewhere"), std::nullopt, "far", 1.0);
  SemanticRelation out1 = relate(a, b, "supports");
  SemanticRelation in1 = relate(c, a, "contradicts");
  SemanticRelation far = relate(elsewhere, b, "related_to");
  // Gives the edges distinct dates, out1 oldest, then in1, then far, so that the newest-first
  // order expected below does not depend on how fast they were created.
  sql("UPDATE semantic_relations SET updated_at = CASE id WHEN '" + out1.id + "' THEN '2024-01-01' WHEN '" + in1.id +
      "' THEN '2024-01-02' ELSE '2024-01-03' END");
  struct Case {
    std::string name;
    std::optional<std::string> direction, type;
    uint32_t limit;
    std::vector<std::string> want;
  };
  // The far edge does not touch a and so appears in none of these. A direction that is not exactly
  // "outgoing" or "incoming" is no error and reads both ways. With a limit of 1, the newer in1 is
  // kept and out1 dropped.
  const Case cases[] = {
      {"outgoing", "outgoing", std::nullopt, 200, {out1.id}},
      {"incoming", "incoming", std::nullopt, 200, {in1.id}},
      {"no direction", std::nullopt, std::nullopt, 200, {in1.id, out1.id}},
      {"capitalised is both", "Outgoing", std::nullopt, 200, {in1.id, out1.id}},
      {"by type", std::nullopt, "supports", 200, {out1.id}},
      {"limit", std::nullopt, std::nullopt, 1, {in1.id}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto got = sr::get_semantic_relations(db(), a, k.direction, k.type, k.limit);
    ASSERT_OK(got);
    std::vector<std::string> ids;
    for (const auto& e : *got) ids.push_back(e.id);
    EXPECT_EQ(ids, k.want);
  }
  auto on_page = sr::get_page_semantic_relations(db(), page_, 500);
  ASSERT_OK(on_page);
  // One end on the page is enough, so far is counted, and as the newest it comes first.
  ASSERT_EQ(on_page->size(), 3u);
  EXPECT_EQ(on_page->front().id, far.id);
  EXPECT_EQ(sr::get_page_semantic_relations(db(), page_, 2)->size(), 2u);
}

// The edges the walk must return: every edge whose two ends lie within
// `depth` undirected steps of `start`, by a plain breadth-first search.
std::set<std::string> reference_graph(const std::vector<std::array<std::string, 3>>& edges, const std::string& start,
                                      uint32_t depth) {
  // Doubles as the record of visited blocks. The start is in it at distance 0, so a depth of 0
  // leaves the start alone and yields no edges between different blocks.
  std::map<std::string, uint32_t> dist = {{start, 0}};
  std::vector<std::string> frontier = {start};
  for (uint32_t d = 0; d < depth; ++d) {
    std::vector<std::string> next;
    for (const auto& n : frontier) {
      for (const auto& [id, s, t] : edges) {
        // Ignores direction by offering the opposite end from whichever side n is on; both
        // pointers are null when the edge does not touch n.
        for (const std::string* other : {s == n ? &t : nullptr, t == n ? &s : nullptr}) {
          // emplace succeeds only the first time a block is seen. That keeps the shortest distance
          // and stops cycles from putting a block in the frontier again.
          if (other != nullptr && dist.emplace(*other, d + 1).second) next.push_back(*other);
        }
      }
    }
    frontier = next;
  }
  std::set<std::string> out;
  for (const auto& [id, s, t] : edges) {
    // Tests both ends instead of noting the edges walked, so an edge between two blocks at the
    // outermost depth is included though no step used it.
    if (dist.contains(s) && dist.contains(t)) out.insert(id);
  }
  return out;
}

TEST_F(SemanticRelationsTest, GraphWalkDepthsAndCycles) {
  // A chain A-B-C-D first, as the simplest case.
  std::string a = node(), b = node(), c = node(), d = node();
  // The middle edge is stored from c to b, against the run of the chain, so the walk gets past b
  // only if it follows edges both ways.
  SemanticRelation ab = relate(a, b), bc = relate(c, b, "derived_from"), cd = relate(c, d);
  // From a, b is one step away and c two. d is three steps away, so cd has an end out of reach
  // until the depth is 3.
  EXPECT_EQ(ids_of(*sr::get_semantic_relation_graph(db(), a, 2, 500)), (std::set<std::string>{ab.id, bc.id}));
  // Depth 0, an unknown start and a limit of 0 each give an empty list, not an error.
  EXPECT_TRUE(sr::get_semantic_relation_graph(db(), a, 0, 500)->empty());
  EXPECT_TRUE(sr::get_semantic_relation_graph(db(), "nope", 3, 500)->empty());
  EXPECT_TRUE(sr::get_semantic_relation_graph(db(), a, 3, 0)->empty());
  EXPECT_EQ(ids_of(*sr::get_semantic_relation_graph(db(), a, 3, 500)), (std::set<std::string>{ab.id, bc.id, cd.id}));

  // Then a graph full of cycles: 40 blocks, each related to the next, the
  // one three further and the one seven further around a ring, plus edges
  // of a second type between the same pairs in reverse, and a chord
  // between two blocks that are both at the outermost depth.
  std::vector<std::string> ring;
  for (int i = 0; i < 40; ++i) ring.push_back(node("ring " + std::to_string(i)));
  std::vector<std::array<std::string, 3>> all;
  for (const auto& e : {ab, bc, cd}) all.push_back({e.id, e.source_block_id, e.target_block_id});
  for (int i = 0; i < 40; ++i) {
    // Each block gets three outgoing supports edges, and the step of 3 also gets a supplements
    // edge back, which makes 160 edges on the ring. The modulo closes it: block 39 with step 3
    // leads to block 2.
    for (int step : {1, 3, 7}) {
      const std::string& from = ring[i];
      const std::string& to = ring[(i + step) % 40];
      SemanticRelation e = relate(from, to, "supports");
      all.push_back({e.id, from, to});
      if (step == 3) {
        SemanticRelation back = relate(to, from, "supplements");
        all.push_back({back.id, to, from});
      }
    }
  }
  // Joins the chain to the ring, so a walk from a enters the cycles at depth 4, after b, c and d.
  SemanticRelation bridge = relate(d, ring[0], "related_to");
  all.push_back({bridge.id, d, ring[0]});
  for (const std::string& start : {a, ring[5]}) {
    for (uint32_t depth = 1; depth <= 9; ++depth) {
      SCOPED_TRACE(start + " depth " + std::to_string(depth));
      // The limit is far above the 164 edges in the graph, so only the depth decides what comes
      // back.
      auto got = sr::get_semantic_relation_graph(db(), start, depth, 100000);
      ASSERT_OK(got);
      // The walk gets the raw depth while the reference is capped, so a depth beyond
      // kMaxGraphDepth must act like the maximum and not fail.
      EXPECT_EQ(ids_of(*got), reference_graph(all, start, std::min(depth, sr::kMaxGraphDepth)));
      EXPECT_EQ(ids_of(*got).size(), got->size());  // each edge once
    }
  }

  // The limit keeps the newest changes, newest first.
  sql("UPDATE semantic_relations SET updated_at = '2020-01-01T00:00:00+00:00'");
  // With all other edges left at 2020, these two are the newest. bc is dated after ab although ab
  // is nearer to a, which shows that the limit goes by date and not by distance.
  sql("UPDATE semantic_relations SET updated_at = '2024-01-01T00:00:00+00:00' WHERE id = '" + bc.id + "'");
  sql("UPDATE semantic_relations SET updated_at = '2023-01-01T00:00:00+00:00' WHERE id = '" + ab.id + "'");
  auto top = sr::get_semantic_relation_graph(db(), a, 5, 2);
  ASSERT_OK(top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].id, bc.id);
  EXPECT_EQ((*top)[1].id, ab.id);
}

TEST_F(SemanticRelationsTest, Diagnosis) {
  std::string a = node("claim"), b = node("target"), blank = node("   "), lone = node("lone");
  std::string task = node("do it"), tagged_linked = node("linked task");
  // Task blocks are told apart by the name of their supertag. The lone block has no relations
  // either, but under Topic it is not reported as an isolated task.
  sql("INSERT INTO supertags (id, name, created_at) VALUES ('t1', 'My Task', '2024-01-01'), "
      "('t2', '每日任务', '2024-01-01'), ('t3', 'Topic', '2024-01-01')");
  tag_block(task, "t1");
  tag_block(tagged_linked, "t2");
  tag_block(lone, "t3");
  // Two opposing types on the same pair in the same direction make the conflict, which is reported
  // once, under the source block a with b as the related block.
  relate(a, b, "supports");
  relate(a, b, "contradicts");
  relate(blank, tagged_linked, "related_to");

  // Reduces issues to kind and block id. A multiset ignores order but still shows an issue
  // reported twice.
  auto kinds = [](const std::vector<sr::SemanticRelationIssue>& issues) {
    std::multiset<std::string> out;
    for (const auto& i : issues) out.insert(i.kind + ":" + i.block_id);
    return out;
  };
  auto all = sr::diagnose_semantic_relations(db(), std::nullopt, 200);
  ASSERT_OK(all);
  // a: in the graph, nothing supports it; b is supported; the blank block
  // is not reported; tagged_linked has only a related_to edge.
  EXPECT_EQ(kinds(*all), (std::multiset<std::string>{"conflict:" + a, "unsupported:" + a,
                                                     "unsupported:" + tagged_linked, "isolated_task:" + task}));
  // Relies on conflicts coming before the other kinds in the list.
  const auto& conflict = all->front();
  EXPECT_EQ(conflict.kind, "conflict");
  EXPECT_EQ(conflict.severity, "warning");
  EXPECT_EQ(conflict.related_block_id, b);
  EXPECT_EQ(conflict.message, "同一方向同时存在“支持”和“反驳”关系");
  for (const auto& i : *all) {
    if (i.kind == "isolated_task") EXPECT_EQ(i.message, "任务块尚未连接到任何语义关系");
    if (i.kind == "unsupported") EXPECT_EQ(i.message, "此块参与语义图，但没有入向支持或证据关系");
    if (i.kind != "conflict") EXPECT_FALSE(i.related_block_id.has_value());
  }

  EXPECT_TRUE(sr::diagnose_semantic_relations(db(), std::nullopt, 0)->empty());
  // Four issues exist in all, so a limit of 2 really cuts the list.
  EXPECT_EQ(sr::diagnose_semantic_relations(db(), std::nullopt, 2)->size(), 2u);
  // The filter also matches the related block: asking for b finds the conflict filed under a, but
  // not the unsupported issue of a, which does not mention b.
  EXPECT_EQ(kinds(*sr::diagnose_semantic_relations(db(), b, 200)), (std::multiset<std::string>{"conflict:" + a}));
  EXPECT_EQ(kinds(*sr::diagnose_semantic_relations(db(), task, 200)),
            (std::multiset<std::string>{"isolated_task:" + task}));
}

}  // namespace
}  // namespace tavrin::notes_test

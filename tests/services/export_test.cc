// The export collector over a small workspace whose supertags, fields,
// values, views, annotations and assets are rows this test writes
// directly: every scope kind, the date range, the include flags, the
// field values and fields as their area reads them, the attachment list,
// the payload's JSON text and the scope reader's errors.
#include "services/export/export.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "services/export/export_json.h"
#include "support/test_db.h"

namespace tavrin::exporting {
namespace {

// Checks the payload that collect_export_payload builds from a database holding a small, fixed set
// of rows. The fixture inserts those rows before a test runs; the test then builds an ExportScope,
// runs the collector through collect(), and flattens parts of the payload into strings, so that
// one comparison covers both content and order. Error cases call the collector directly and
// compare its status text. The last two tests cover the JSON on either side: the text written from
// a payload and the reader that turns JSON into a scope. kNow is passed in as the export time, so
// results don't depend on the clock.
constexpr const char* kNow = "2024-06-01T12:00:00+00:00";

// Pages pa (created 2024-01-05, updated 2024-03-31T23:59:59), pb (February)
// and pc (created and updated 2024-03-01T09:00), beside the hidden pages a
// workspace export leaves out. Task has the fields Status (text) and
// Options (template); Sub inherits them and adds Extra, whose stored
// config is not JSON.
constexpr std::string_view kWorkspace = R"sql(
INSERT INTO pages (id, title, sort_order, is_system, created_at, updated_at) VALUES
  ('pa', 'Alpha', 1, 0, '2024-01-05T08:00:00+00:00', '2024-03-31T23:59:59+00:00'),
  ('pb', 'Beta', 2, 0, '2024-02-02T08:00:00+00:00', '2024-02-20T08:00:00+00:00'),
  ('pc', 'Gamma', 3, 0, '2024-03-01T09:00:00+00:00', '2024-03-01T09:00:00+00:00'),
  ('stpage:task', 'Task', 0, 0, '2024-03-02T00:00:00+00:00', '2024-03-02T00:00:00+00:00'),
  ('stfieldtpl:f_tpl', 'Options', 0, 0, '2024-03-02T00:00:00+00:00', '2024-03-02T00:00:00+00:00'),
  ('sys', 'System', 0, 1, '2024-03-02T00:00:00+00:00', '2024-03-02T00:00:00+00:00');
INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES
  ('a1', 'pa', NULL, 1, 'alpha asset:asset_img', '2024-01-05T08:00:00+00:00', '2024-01-05T08:00:00+00:00'),
  ('a2', 'pa', 'a1', 2, '![x](attachments/x.png) and ![other](attachments/x.png)', '2024-01-05T08:00:00+00:00',
   '2024-01-05T08:00:00+00:00'),
  ('a3', 'pa', NULL, 3, 'tagged alpha', '2024-01-05T08:00:00+00:00', '2024-01-05T08:00:00+00:00'),
  ('b1', 'pb', NULL, 1, 'tagged beta', '2024-02-02T08:00:00+00:00', '2024-02-02T08:00:00+00:00'),
  ('c1', 'pc', NULL, 1, 'sub gamma tavrin://asset/asset_img', '2024-03-01T09:00:00+00:00',
   '2024-03-01T09:00:00+00:00'),
  ('t1', 'stfieldtpl:f_tpl', NULL, 1, 'option one', '2024-03-02T00:00:00+00:00', '2024-03-02T00:00:00+00:00');
INSERT INTO supertags (id, name, color, config, parent_id, pinned, created_at) VALUES
  ('task', 'Task', '#111111', '{"a":1}', NULL, 0, '2024-01-01T00:00:00+00:00'),
  ('sub', 'sub', '#222222', '{}', 'task', 0, '2024-01-02T00:00:00+00:00'),
  ('idle', 'Idle', '#333333', '{}', NULL, 1, '2024-01-03T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES
  ('f_status', 'task', 'Status', 'text', '{"max":3}', 0),
  ('f_tpl', 'task', 'Options', 'template', '{"cardinality":"single"}', 1),
  ('f_extra', 'sub', 'Extra', 'text', 'not json', 0);
INSERT INTO block_supertags (block_id, supertag_id) VALUES ('a3', 'task'), ('b1', 'task'), ('c1', 'sub');
INSERT INTO field_values (id, block_id, field_def_id, value) VALUES
  ('v1', 'a3', 'f_status', 'open'), ('v2', 'b1', 'f_status', 'done'), ('v3', 'c1', 'f_extra', 'x'),
  ('v4', 'c1', 'f_status', 'inherited');
INSERT INTO supertag_views (id, supertag_id, name, config, sort_order, created_at, updated_at) VALUES
  ('view1', 'task', 'Board', '{"k":"board"}', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('view2', 'sub', 'Table', '{}', 0, '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00');
INSERT INTO annotations (id, kind, status, block_id, content, range_start, range_end, outdated, created_at,
  updated_at) VALUES
  ('an2', 'comment', 'open', 'a1', 'second', NULL, NULL, 0, '2024-01-02T00:00:00+00:00', '2024-01-02T00:00:00+00:00'),
  ('an1', 'suggestion', 'pending', 'a1', 'first', 1, 4, 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00'),
  ('an3', 'comment', 'open', 'b1', 'on beta', NULL, NULL, 0, '2024-01-03T00:00:00+00:00', '2024-01-03T00:00:00+00:00');
INSERT INTO assets (id, original_name, stored_name, relative_path, mime_type, size_bytes, sha256, created_at,
  updated_at, import_source) VALUES
  ('asset_img', 'img.png', 'asset_img.png', 'assets/2024/01/asset_img.png', 'image/png', 3, 'abc',
   '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', 'paste');
)sql";

// GoogleTest builds a new fixture object, and with it a new tdb_, for every test, so rows that one
// test adds or updates don't reach the next. The expectations below depend on the exact ids, dates
// and sort orders in kWorkspace; a row added there can change several tests at once.
class ExportTest : public ::testing::Test {
 protected:
  db::Database& db() { return tdb_.db(); }
  // A fatal failure here makes GoogleTest skip the test body, so a broken insert shows up as one
  // error and not as a string of wrong payloads.
  void SetUp() override { ASSERT_OK(db().exec(kWorkspace)); }

  // A fatal assertion can't be used in a function that returns a value, so a failed export is
  // recorded with EXPECT_OK and the test goes on with an empty payload. Tests that want an error
  // call collect_export_payload themselves.
  ExportPayload collect(const ExportScope& scope) {
    auto p = collect_export_payload(db(), scope, kNow);
    EXPECT_OK(p);
    return p.ok() ? std::move(*p) : ExportPayload{};
  }
  // Sets the kind and the four include flags only. Ids and date range stay unset, and callers fill
  // in what their scope needs afterwards.
  static ExportScope all_of(ExportScopeKind kind) {
    return ExportScope{.kind = kind,
                       .include_annotations = true,
                       .include_attachments = true,
                       .include_views = true,
                       .include_supertags = true};
  }
  // Page id -> its block ids, in payload order.
  static std::vector<std::pair<std::string, std::vector<std::string>>> layout(const ExportPayload& p) {
    // A vector of pairs rather than a map, because page order and repeated pages are part of what
    // is tested: the ids pb, pa, pb must come out as three entries.
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const ExportedPage& page : p.pages) {
      std::vector<std::string> ids;
      for (const blocks::Block& b : page.blocks) ids.push_back(b.id);
      out.emplace_back(page.page.id, std::move(ids));
    }
    return out;
  }
  static std::vector<std::string> supertag_ids(const ExportPayload& p) {
    std::vector<std::string> out;
    for (const ExportedSupertag& s : p.supertags) out.push_back(s.supertag.id);
    return out;
  }
  // Joins the annotation with the block and page it is exported under, as in "an1@a1/pa". An
  // annotation exported twice gives two strings.
  static std::vector<std::string> annotation_ids(const ExportPayload& p) {
    std::vector<std::string> out;
    for (const ExportedAnnotation& a : p.annotations)
      out.push_back(a.annotation.id + "@" + a.block_id + "/" + a.page_id);
    return out;
  }
  // Gives one string per value, as in "a3:Status:text=open", in payload order. The value is the
  // payload's text, so computed fields show their result here.
  static std::vector<std::string> values(const ExportPayload& p) {
    std::vector<std::string> out;
    for (const ExportedFieldValue& v : p.field_values) {
      out.push_back(v.block_id + ":" + v.field_name + ":" + v.field_type + "=" + v.value);
    }
    return out;
  }

  testing::TestDb tdb_;
};

using Layout = std::vector<std::pair<std::string, std::vector<std::string>>>;
using Strings = std::vector<std::string>;

TEST_F(ExportTest, WorkspaceWithEverything) {
  ExportPayload p = collect(all_of(ExportScopeKind::kWorkspace));
  EXPECT_EQ(p.workspace.name, "Tavrin");
  EXPECT_EQ(p.workspace.version, "0.2.0");
  EXPECT_EQ(p.workspace.exported_at, kNow);
  // Pages follow sort_order 1, 2, 3. The three hidden pages have sort_order 0 and would come first
  // if they were let through. a2 is a child of a1 but sits in the same flat list, right after its
  // parent.
  EXPECT_EQ(layout(p), (Layout{{"pa", {"a1", "a2", "a3"}}, {"pb", {"b1"}}, {"pc", {"c1"}}}));
  EXPECT_EQ(p.pages[0].blocks[2].supertag_ids, Strings{"task"});
  // The name 'sub' is stored in lower case on purpose for this check: a bytewise sort would put
  // "Task" before "sub", since capitals have the lower codes.
  EXPECT_EQ(supertag_ids(p), (Strings{"idle", "sub", "task"}));  // pinned first, then by name without case

  const supertags::SupertagWithFields& sub = p.supertags[1].supertag;
  // Extra has position 0 in its own supertag, the same as Status in the parent. Positions
  // therefore order fields within one supertag, and the parent's fields come before them as a
  // group.
  Strings fields;
  for (const supertags::FieldDefinition& f : sub.fields) fields.push_back(f.id);
  EXPECT_EQ(fields, (Strings{"f_status", "f_tpl", "f_extra"}));  // inherited first
  // Options is the one template field, and sub gets its template blocks through inheritance, keyed
  // by field id. The block t1 lives on a hidden page, so this map is the only place where the
  // export shows it. The size is asserted first because at() throws on a missing key.
  ASSERT_EQ(p.supertags[1].field_template_blocks.size(), 1u);
  EXPECT_EQ(p.supertags[1].field_template_blocks.at("f_tpl").front().id, "t1");
  EXPECT_TRUE(p.supertags[0].field_template_blocks.empty());

  // view2 comes first although it was inserted and created later. It has the lower sort_order, and
  // its supertag sub also precedes task in the list above.
  Strings views;
  for (const supertag_views::SupertagView& v : p.views) views.push_back(v.id);
  EXPECT_EQ(views, (Strings{"view2", "view1"}));
  // an2 is inserted before an1, but an1 is the older row and comes first within the block.
  EXPECT_EQ(annotation_ids(p), (Strings{"an1@a1/pa", "an2@a1/pa", "an3@b1/pb"}));
  // c1 carries only sub, yet its value for the inherited Status field is exported too. Its Extra
  // value comes before Status, the reverse of the field order checked above. Options has no stored
  // value and gives no entry.
  EXPECT_EQ(values(p),
            (Strings{"a3:Status:text=open", "b1:Status:text=done", "c1:Extra:text=x", "c1:Status:text=inherited"}));

  ASSERT_EQ(p.attachments.size(), 2u);
  const ExportAttachment& img = p.attachments[0];
  EXPECT_EQ(img.id, "asset_img");
  // The filename is the asset's relative_path, not its original name img.png.
  EXPECT_EQ(img.filename, "assets/2024/01/asset_img.png");
  EXPECT_EQ(img.used_by, (Strings{"a1", "c1"}));
  EXPECT_EQ(img.size_bytes, 3);
  EXPECT_EQ(img.sha256, "abc");
  EXPECT_EQ(img.mime_type, "image/png");
  // A link to attachments/x.png needs no row in assets: id and filename both come from the link's
  // path. With no row behind it, size and hash stay unset.
  const ExportAttachment& link = p.attachments[1];
  EXPECT_EQ(link.id, "x.png");
  EXPECT_EQ(link.filename, "x.png");
  EXPECT_EQ(link.used_by, (Strings{"a2", "a2"}));  // once per link
  EXPECT_EQ(link.size_bytes, std::nullopt);
  EXPECT_EQ(link.sha256, std::nullopt);
}

// Field values are the supertags area's, computed ones included: a rollup
// over a relation, a query relation back along it, and a rollup whose
// stale stored text gives way to the computed number. A supertag whose
// parent row is gone still inherits the fields stored under that parent.
TEST_F(ExportTest, FieldValuesAndFieldsAsTheSupertagsAreaReadsThem) {
  ASSERT_OK(db().exec(R"sql(
INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES
  ('f_rel', 'task', 'Rel', 'relation', '{"targetSupertagId":"task"}', 2),
  ('f_count', 'task', 'Count', 'rollup', '{"sourceFieldId":"f_rel"}', 3),
  ('f_back', 'task', 'Back', 'query_relation', '{"targetSupertagId":"task","relationFieldId":"f_rel"}', 4);
INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('v5', 'b1', 'f_count', 'stale');
INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES ('a3', 'f_rel', 'b1', 0);
PRAGMA foreign_keys = OFF;
INSERT INTO supertags (id, name, color, parent_id, created_at) VALUES
  ('lost', 'Lost', '#444444', 'gone', '2024-01-04T00:00:00+00:00');
INSERT INTO field_definitions (id, supertag_id, name, field_type, position) VALUES ('f_left', 'gone', 'Left', 'text', 0);
PRAGMA foreign_keys = ON;
)sql"));
  ExportScope s{.kind = ExportScopeKind::kSupertag, .supertag_id = std::string("task")};
  // a3 points at b1 through Rel. So Count is 1 on a3 and 0 on b1, where the stored text 'stale' is
  // replaced, and Back is empty on a3 and lists a3 on b1. Rel itself gives no entry among the
  // values.
  EXPECT_EQ(values(collect(s)),
            (Strings{"a3:Status:text=open", "a3:Count:rollup=1", "a3:Back:query_relation=[]", "b1:Status:text=done",
                     "b1:Count:rollup=0", "b1:Back:query_relation=[\"a3\"]"}));

  ExportPayload p = collect(all_of(ExportScopeKind::kWorkspace));
  // The missing parent 'gone' isn't listed, as it has no supertag row. The assertion also protects
  // the index 1 used below, which must be 'lost'.
  ASSERT_EQ(supertag_ids(p), (Strings{"idle", "lost", "sub", "task"}));
  ASSERT_EQ(p.supertags[1].supertag.fields.size(), 1u);
  EXPECT_EQ(p.supertags[1].supertag.fields[0].id, "f_left");
}

TEST_F(ExportTest, FlagsOffLeaveTheExtrasOut) {
  ExportPayload p = collect(ExportScope{.kind = ExportScopeKind::kWorkspace});
  EXPECT_EQ(p.pages.size(), 3u);
  EXPECT_TRUE(p.supertags.empty());
  EXPECT_TRUE(p.views.empty());
  EXPECT_TRUE(p.annotations.empty());
  EXPECT_TRUE(p.attachments.empty());
  EXPECT_TRUE(p.field_values.empty());  // no supertags, no field values

  // With this kind, supertag_id narrows the supertag list but not the views: view2 belongs to sub
  // and is still counted below.
  ExportScope narrowed = all_of(ExportScopeKind::kPages);
  narrowed.supertag_id = "task";
  p = collect(narrowed);  // no page ids: no pages, but the supertags and views asked for
  EXPECT_TRUE(p.pages.empty());
  EXPECT_EQ(supertag_ids(p), Strings{"task"});
  EXPECT_EQ(p.views.size(), 2u);
}

TEST_F(ExportTest, PagesInTheOrderGiven) {
  // Without a date range the id list is followed literally, so pb given twice is exported twice.
  // The date range test below shows the opposite: there a repeated id gives one page.
  ExportScope s{.kind = ExportScopeKind::kPages, .page_ids = Strings{"pb", "pa", "pb"}};
  EXPECT_EQ(layout(collect(s)), (Layout{{"pb", {"b1"}}, {"pa", {"a1", "a2", "a3"}}, {"pb", {"b1"}}}));
  // One unknown id fails the whole export; the known page pa isn't returned on its own.
  s.page_ids = Strings{"pa", "nope"};
  EXPECT_EQ(testing::status_text(collect_export_payload(db(), s, kNow)), "Query returned no rows");
}

// A page matches when its created or its updated time falls inside the range; a life that merely
// spans the range isn't enough. pa was created in January and updated in March, so the February
// case returns pb alone.
TEST_F(ExportTest, DateRangeNarrowsPages) {
  struct Case {
    const char* name;
    ExportScopeKind kind;
    // Unset and empty differ: unset places no limit on a workspace export, while an empty list in
    // a pages export leaves no candidates and so no pages, without an error.
    std::optional<Strings> page_ids;
    // Both ends count as inside. pa, updated at 23:59:59 on 2024-03-31, matches a range ending on
    // "2024-03-31", and also one ending at 12:00 that day, because the upper end works by day.
    DateRange range;
    Strings want;
  } cases[] = {
      {"created or updated inside, newest update first",
       ExportScopeKind::kWorkspace,
       std::nullopt,
       {"2024-03-01", "2024-03-31"},
       {"pa", "pc"}},
      {"February only", ExportScopeKind::kWorkspace, std::nullopt, {"2024-02-01", "2024-02-29"}, {"pb"}},
      {"a from with a time sorts after the bare date",
       ExportScopeKind::kWorkspace,
       std::nullopt,
       {"2024-03-01T10:00:00", "2024-03-31"},
       {"pa"}},
      {"a to with a time keeps that day",
       ExportScopeKind::kWorkspace,
       std::nullopt,
       {"2024-03-31", "2024-03-31T12:00:00"},
       {"pa"}},
      {"unknown and hidden ids are simply not matched",
       ExportScopeKind::kPages,
       Strings{"nope", "stpage:task", "sys", "pc", "pc"},
       {"2024-01-01", "2024-12-31"},
       {"pc"}},
      {"no candidates", ExportScopeKind::kPages, Strings{}, {"2024-01-01", "2024-12-31"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportScope s{.kind = c.kind, .page_ids = c.page_ids, .date_range = c.range};
    Strings ids;
    for (const ExportedPage& p : collect(s).pages) ids.push_back(p.page.id);
    EXPECT_EQ(ids, c.want);
  }
}

TEST_F(ExportTest, SupertagScope) {
  ExportScope s{.kind = ExportScopeKind::kSupertag, .supertag_id = std::string("task"), .include_views = true};
  ExportPayload p = collect(s);
  // Only the tagged blocks are taken, not their whole pages: a1 and a2 are missing from pa. c1 is
  // missing too, since it carries the child supertag sub and not task itself.
  EXPECT_EQ(layout(p), (Layout{{"pa", {"a3"}}, {"pb", {"b1"}}}));
  EXPECT_EQ(supertag_ids(p), Strings{"task"});  // whatever includeSupertags says
  EXPECT_TRUE(p.views.empty());                 // and never views
  // include_annotations is unset here, yet the annotation comes along. Those on a1 don't, because
  // a1 isn't in the payload.
  EXPECT_EQ(annotation_ids(p), Strings{"an3@b1/pb"});
  EXPECT_EQ(values(p), (Strings{"a3:Status:text=open", "b1:Status:text=done"}));

  s.supertag_id = "idle";  // no block carries it: the header alone
  s.include_supertags = true;
  p = collect(s);
  EXPECT_TRUE(p.pages.empty());
  EXPECT_TRUE(p.supertags.empty());
  EXPECT_EQ(p.workspace.exported_at, kNow);

  // An unset id is an error, unlike an id that no block carries, which gave an empty export above.
  s.supertag_id.reset();
  EXPECT_EQ(testing::status_text(collect_export_payload(db(), s, kNow)), "Missing supertag_id");
}

TEST_F(ExportTest, BlockScopes) {
  ExportScope q{.kind = ExportScopeKind::kQueryResult, .block_ids = Strings{"b1", "a3", "b1"}};
  ExportPayload p = collect(q);
  // Blocks are grouped by page, with pages in the order their first block appears. The repeated b1
  // stays twice within pb, and its annotation is repeated with it.
  EXPECT_EQ(layout(p), (Layout{{"pb", {"b1", "b1"}}, {"pa", {"a3"}}}));
  EXPECT_EQ(supertag_ids(p), Strings{"task"});  // the supertags on the blocks
  EXPECT_EQ(annotation_ids(p), (Strings{"an3@b1/pb", "an3@b1/pb"}));

  // a2 is both listed and a child of a1, which is the case that could export it twice. The unknown
  // id "nope" is dropped without an error, and a range in 2030, which would match no page, changes
  // nothing.
  ExportScope sel{.kind = ExportScopeKind::kSelectedBlocks,
                  .block_ids = Strings{"a1", "a2", "nope"},
                  .date_range = DateRange{"2030-01-01", "2030-12-31"}};  // no effect here
  p = collect(sel);
  EXPECT_EQ(layout(p), (Layout{{"pa", {"a1", "a2"}}}));  // each block once, in subtree order
  EXPECT_TRUE(p.supertags.empty());
  EXPECT_EQ(annotation_ids(p), (Strings{"an1@a1/pa", "an2@a1/pa"}));

  // An unset and an empty id list give the same message. An unknown id fails a query result,
  // whereas the selection above skips one.
  struct Case {
    const char* name;
    ExportScope scope;
    const char* error;
  } cases[] = {
      {"query result without ids",
       {.kind = ExportScopeKind::kQueryResult},
       "The selected export scope contains no blocks"},
      {"selected blocks with no ids",
       {.kind = ExportScopeKind::kSelectedBlocks, .block_ids = Strings{}},
       "The selected export scope contains no blocks"},
      {"unknown block of a query result",
       {.kind = ExportScopeKind::kQueryResult, .block_ids = Strings{"a1", "zz"}},
       "Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::status_text(collect_export_payload(db(), c.scope, kNow)), c.error);
  }
}

TEST_F(ExportTest, AMentionWithoutACatalogueRowFailsOnlyWithAttachments) {
  // b1 now names an asset that has no row in assets. Unlike a link to attachments/, this form
  // can't be exported without one.
  ASSERT_OK(db().exec("UPDATE blocks SET content = 'asset:asset_gone' WHERE id = 'b1'"));
  ExportScope s{.kind = ExportScopeKind::kPages, .page_ids = Strings{"pb"}};
  // With include_attachments off, the mention isn't looked up, so the same page exports without
  // trouble.
  EXPECT_OK(collect_export_payload(db(), s, kNow));
  s.include_attachments = true;
  EXPECT_EQ(testing::status_text(collect_export_payload(db(), s, kNow)), "Query returned no rows");
}

TEST_F(ExportTest, PayloadText) {
  ExportScope s = all_of(ExportScopeKind::kPages);
  s.page_ids = Strings{"pc"};
  json v = json::parse(payload_text(collect(s)));
  Strings keys;
  // The library's default json type keeps object keys sorted, so this checks which keys exist, not
  // their order in the text.
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Strings{"annotations", "attachments", "fieldValues", "pages", "supertags", "views", "workspace"}));
  EXPECT_EQ(v["workspace"], (json{{"exportedAt", kNow}, {"name", "Tavrin"}, {"version", "0.2.0"}}));
  EXPECT_EQ(v["pages"][0]["properties"], json::object());
  EXPECT_EQ(v["pages"][0]["page"]["title"], "Gamma");
  EXPECT_EQ(v["pages"][0]["blocks"][0]["supertagIds"], json::array({"sub"}));
  // Index 1 is sub because the supertags aren't limited to those on the exported page: idle still
  // comes first, and task follows.
  const json& sub = v["supertags"][1];
  EXPECT_EQ(sub["supertag"]["config"], "{}");                             // the supertag's stored text
  EXPECT_EQ(sub["supertag"]["fields"][0]["config"], (json{{"max", 3}}));  // a field's JSON value
  EXPECT_EQ(sub["supertag"]["fields"][2]["config"], json::object());      // text that is not JSON
  EXPECT_EQ(sub["supertag"]["parentId"], "task");
  EXPECT_EQ(sub["fieldTemplateBlocks"]["f_tpl"][0]["content"], "option one");
  EXPECT_EQ(v["views"][1]["config"], "{\"k\":\"board\"}");
  // a1 mentions the same asset but its page isn't exported, so used_by holds only blocks in the
  // payload.
  EXPECT_EQ(v["attachments"][0]["usedBy"], json::array({"c1"}));
  // The annotation that has a range and is outdated sits on a1, so a second export of pa is needed
  // to check those fields.
  s.page_ids = Strings{"pa"};
  json alpha = json::parse(payload_text(collect(s)));
  const json& an1 = alpha["annotations"][0];
  EXPECT_EQ(an1["annotation"]["rangeStart"], 1);
  // The database stores 1; the JSON text must carry a boolean.
  EXPECT_EQ(an1["annotation"]["outdated"], true);
  // The row sets no edit type, and the text still carries the key, with null.
  EXPECT_EQ(an1["annotation"]["editType"], nullptr);
  EXPECT_EQ(an1["pageId"], "pa");
}

TEST(ExportScopeReader, ReadsAndRefuses) {
  // All four flags are required by the reader, so this is the smallest base that lacks nothing but
  // a kind.
  const json flags = {
      {"includeAnnotations", true}, {"includeAttachments", false}, {"includeViews", true}, {"includeSupertags", false}};
  // Copies the base and then overwrites key by key, so a case can replace a flag's value as well
  // as add a key. That is how includeViews becomes "yes" below.
  auto with = [&](json extra) {
    json v = flags;
    for (auto& [k, x] : extra.items()) v[k] = x;
    return v;
  };
  // Takes the object by value, so erasing a key leaves flags intact for the other cases.
  auto without = [](json v, const std::string& key) {
    v.erase(key);
    return v;
  };
  // Messages are compared in full, so their wording is part of the contract. When several fields
  // are missing, kind is the one reported. The positional form is an array of nine with kind
  // first, page ids second and the date range last, itself written as a pair.
  struct Case {
    const char* name;
    json value;
    const char* error;  // null: accepted
  } cases[] = {
      {"kind and the four flags", with({{"kind", "Workspace"}}), nullptr},
      {"kind as a one-member object", with({{"kind", {{"Pages", nullptr}}}}), nullptr},
      {"date range null", with({{"kind", "Pages"}, {"dateRange", nullptr}}), nullptr},
      {"snake_case keys are ignored", with({{"kind", "Pages"}, {"page_ids", {"x"}}}), nullptr},
      {"positional", json::array({"Pages", {"a"}, nullptr, nullptr, true, false, true, false, {"2024-01-01", "z"}}),
       nullptr},
      {"missing flag", without(with({{"kind", "Workspace"}}), "includeViews"), "missing field `includeViews`"},
      {"kind reported first", without(flags, "includeViews"), "missing field `kind`"},
      {"kind in lower case", with({{"kind", "workspace"}}),
       "unknown variant `workspace`, expected one of `Workspace`, `Pages`, `Supertag`, `QueryResult`, "
       "`SelectedBlocks`"},
      {"date range without to", with({{"kind", "Pages"}, {"dateRange", {{"from", "2024-01-01"}}}}),
       "missing field `to`"},
      {"wrong flag type", with({{"kind", "Pages"}, {"includeViews", "yes"}}),
       "invalid type: string \"yes\", expected a boolean"},
      {"null", nullptr, "invalid type: null, expected struct ExportScope"},
      {"short array", json::array({"Pages", nullptr, nullptr}),
       "invalid length 3, expected struct ExportScope with 9 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_export_scope(c.value);
    if (c.error == nullptr) {
      EXPECT_OK(r);
    } else {
      EXPECT_EQ(testing::status_text(r), c.error);
    }
  }
  // Cases 3 and 4 are picked by index, so a case inserted above them shifts these checks to the
  // wrong input.
  auto positional = parse_export_scope(cases[4].value);
  ASSERT_OK(positional);
  EXPECT_EQ(positional->kind, ExportScopeKind::kPages);
  EXPECT_EQ(positional->page_ids, Strings{"a"});
  ASSERT_TRUE(positional->date_range.has_value());
  // "z" is accepted as an end date: the reader checks that it is a string and not that it is a
  // date.
  EXPECT_EQ(positional->date_range->to, "z");
  // Being ignored means the ids are lost without an error: page_ids stays unset, although the
  // input had a list under the snake_case key.
  EXPECT_EQ(parse_export_scope(cases[3].value)->page_ids, std::nullopt);
}

}  // namespace
}  // namespace tavrin::exporting

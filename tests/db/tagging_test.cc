// Tagging blocks and supertag templates: tagged creation, the template list
// readings, copies of a template page, the optimistic text checks, the
// anchor stripping on removal and the removal preview; then template fields: the breadth-first
// copies with their marks and positions, confirmation before deletions, and
// one table of refusals that change nothing.
#include "db/supertags/tagging.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/errors.h"
#include "db/notes_fixture.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/template_fields.h"

namespace tavrin::supertags {
namespace {

using notes_test::NotesTest;

// Runs the tagging and template-field calls against the notes database of the NotesTest fixture
// and checks both the returned blocks and the rows read back by SQL. TaggingTest sets up supertag
// T, one page and one target block; tests then write a config or fill a template page, attach the
// tag and inspect the copies. TemplateFieldsTest runs that setup first and adds two template
// fields on T, whose options are blocks on a page of their own. Setup order matters: the config or
// template must be in place before the attach that copies it. Refusal tests compare exact
// messages, some led by the prefix held here, then check that the rows did not move.
const std::string kRefused(db::kInvalidParameterPrefix);

class TaggingTest : public NotesTest {
 protected:
  // Leaves exactly one block in the database and no tag on it. The refusal test depends on both:
  // it expects a block count of 1 and no rows in block_supertags.
  void SetUp() override {
    supertag("T");
    page_ = page("Notes");
    target_ = block(page_, std::nullopt, "target", 1.0);
  }
  // Writes the config straight into the row, so malformed and oversized texts can be stored as
  // well. The text is bound rather than spliced in because it is full of quotes. A failing
  // ASSERT_OK returns from this helper only; the calling test goes on.
  void config(const std::string& text) {
    db::Stmt s = db().prepare_uncached("UPDATE supertags SET config = ?1 WHERE id = 'T'");
    s.bind(1, text);
    ASSERT_OK(s.run());
  }
  // Replaces the whole meta text without checking it, which lets tests store a non-object such as
  // [1,2] or text that is not JSON at all.
  void meta(const std::string& block_id, const std::string& text) {
    db::Stmt s = db().prepare_uncached("UPDATE blocks SET meta = ?1 WHERE id = ?2");
    s.bind(1, text).bind(2, block_id);
    ASSERT_OK(s.run());
  }
  // Must run before blocks are put on the template page, since they refer to its id. EXPECT_OK is
  // used because the ASSERT macros cannot return from a function that has a result.
  std::string template_page() {
    auto p = pages::insert_page_with_id(db(), "sttpl:T", "T template");
    EXPECT_OK(p);
    return "sttpl:T";
  }
  int64_t blocks_count() { return count("SELECT COUNT(*) FROM blocks"); }
  // Splices the id into the SQL text, so it suits only ids without quotes, such as those the
  // fixture hands out.
  std::string content_of(const std::string& id) { return text("SELECT content FROM blocks WHERE id = '" + id + "'"); }

  std::string page_;
  std::string target_;
};

TEST_F(TaggingTest, TemplateListReadings) {
  using List = std::vector<TemplateDef>;
  // nullopt means the list could not be read, which differs from a list that was read and is
  // empty. One bad item spoils the whole list: {"content":"A"} followed by an item with only a
  // heading gives nullopt, not a list holding A. 2147483648 is one above the largest signed 32-bit
  // number. A doubled key is refused, although many JSON parsers would keep the last value.
  struct Case {
    const char* name;
    std::string config;
    std::optional<List> want;
  } cases[] = {
      {"object and two-item array", R"({"templates":[{"content":"A"},["B",2]]})", List{{"A", 0}, {"B", 2}}},
      {"one-item array", R"({"x":1,"templates":[["Y"]]})", List{{"Y", 0}}},
      {"unknown keys skipped", R"({"templates":[{"content":"A","color":"red","heading":3}]})", List{{"A", 3}}},
      {"empty list", R"({"templates":[]})", List{}},
      {"only a heading", R"({"templates":[{"content":"A"},{"heading":1}]})", std::nullopt},
      {"content of another type", R"({"templates":[{"content":5}]})", std::nullopt},
      {"heading beyond 32 bits", R"({"templates":[{"content":"A","heading":2147483648}]})", std::nullopt},
      {"key given twice", R"({"templates":[{"content":"A","content":"B"}]})", std::nullopt},
      {"empty array item", R"({"templates":[[]]})", std::nullopt},
      {"three array items", R"({"templates":[["A",1,2]]})", std::nullopt},
      {"string item", R"({"templates":["A"]})", std::nullopt},
      {"not an array", R"({"templates":{"content":"A"}})", std::nullopt},
      {"no key", R"({"other":[]})", std::nullopt},
      {"not JSON", R"({"templates":[)", std::nullopt},
      {"array config", R"([[{"content":"A"}]])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_template_list(c.config), c.want);
  }
}

TEST_F(TaggingTest, AttachCreatesConfiguredTemplateOnce) {
  config(R"({"templates":[{"content":"Agenda"},["Notes",2]]})");
  // This child already sits at position 1.0, yet the copies below are still expected at 1.0 and
  // 2.0: numbering starts at 1 and does not continue after existing children.
  block(page_, target_, "existing", 1.0);
  auto created = attach_supertag(db(), target_, "T", std::nullopt, std::nullopt);
  ASSERT_OK(created);
  ASSERT_EQ(created->size(), 2u);
  // The two item spellings, object and array, give the same kind of block, in list order. An item
  // without a heading gets 0.
  EXPECT_EQ(contents_of(*created), (std::vector<std::string>{"Agenda", "Notes"}));
  for (size_t i = 0; i < 2; ++i) {
    const blocks::Block& b = (*created)[i];
    EXPECT_EQ(b.parent_id, target_);
    EXPECT_EQ(b.page_id, page_);
    EXPECT_EQ(b.left_pos, static_cast<double>(i + 1));
    EXPECT_FALSE(b.collapsed);
    EXPECT_EQ(b.meta, R"({"fromSupertagTemplate":"T"})");
    // One timestamp is shared by the whole batch, so the copies of one attach cannot differ in
    // age.
    EXPECT_EQ(b.created_at, (*created)[0].created_at);
    EXPECT_EQ(b.updated_at, b.created_at);
  }
  EXPECT_EQ((*created)[0].heading, 0);
  EXPECT_EQ((*created)[1].heading, 2);
  EXPECT_EQ(get(target_).supertag_ids, std::vector<std::string>{"T"});

  // Already tagged: nothing more is created, but the new text is written.
  const int64_t before = blocks_count();
  // The block already carries T, so this call takes the path without copies. It passes a new text
  // to show that the text is written independently of whether the tag was new.
  auto again = attach_supertag(db(), target_, "T", std::nullopt, std::string("target #T"));
  ASSERT_OK(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(blocks_count(), before);
  EXPECT_EQ(content_of(target_), "target #T");
}

TEST_F(TaggingTest, AttachCopiesTheTemplatePageTree) {
  config(R"({"templates":[{"heading":1}]})");  // unreadable: the page is used
  const std::string tpl = template_page();
  const std::string a = block(tpl, std::nullopt, "A", 1.0);
  // Position 7.0 is deliberately not 1: the copy of B is expected at 1.0, because copies are
  // numbered anew under their own parent and source positions only give the order.
  const std::string b = block(tpl, a, "B", 7.0);
  const std::string c = block(tpl, std::nullopt, "C", 2.0);
  const std::string d = block(tpl, b, "D", 3.0);
  // An object meta is kept and gains the template mark, so color survives in the copy of A. The
  // meta of C is not JSON and cannot be extended; its copy carries the mark alone.
  meta(a, R"({"color":"red"})");
  meta(c, "not json");
  sql("UPDATE blocks SET collapsed = 1, heading = 3 WHERE id = '" + b + "'");
  block(page_, target_, "existing", 1.0);
  // A template row whose parent lies on another page (rows can arrive by
  // sync): its copy becomes a top-level block.
  const std::string elsewhere = block(page_, std::nullopt, "elsewhere", 3.0);
  // Inserted by raw SQL because the row is meant to break the usual rule that parent and child
  // share a page.
  sql("INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES ('stray', "
      "'sttpl:T', '" +
      elsewhere + "', 9, 'E', 'x', 'x')");

  auto created = attach_supertag(db(), target_, "T", std::nullopt, std::nullopt);
  ASSERT_OK(created);
  ASSERT_EQ(created->size(), 5u);
  // Looked up by content, so the test does not depend on the order in which the copies are
  // returned. The contents A to E are distinct, otherwise entries would overwrite one another.
  std::map<std::string, blocks::Block> by_content;
  for (const auto& blk : *created) by_content[blk.content] = blk;
  EXPECT_EQ(by_content["A"].parent_id, target_);
  EXPECT_EQ(by_content["A"].left_pos, 1.0);
  EXPECT_EQ(by_content["C"].parent_id, target_);
  EXPECT_EQ(by_content["C"].left_pos, 2.0);
  EXPECT_EQ(by_content["B"].parent_id, by_content["A"].id);
  EXPECT_EQ(by_content["B"].left_pos, 1.0);
  EXPECT_TRUE(by_content["B"].collapsed);
  EXPECT_EQ(by_content["B"].heading, 3);
  EXPECT_EQ(by_content["D"].parent_id, by_content["B"].id);
  EXPECT_EQ(by_content["A"].meta, R"({"color":"red","fromSupertagTemplate":"T"})");
  EXPECT_EQ(by_content["C"].meta, R"({"fromSupertagTemplate":"T"})");
  EXPECT_EQ(by_content["E"].parent_id, std::nullopt);
  // The stray had position 9 in the template. Its copy has no parent and is numbered in that
  // separate group, so it gets 1.0 instead of following A and C.
  EXPECT_EQ(by_content["E"].left_pos, 1.0);
  for (const auto& blk : *created) {
    EXPECT_EQ(blk.page_id, page_);
    EXPECT_EQ(blk.created_at, (*created)[0].created_at);
  }
  // The template itself is untouched and the existing child keeps its place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'sttpl:T'"), 5);
  // The two rows at 1.0 are the existing child and the copy of A; neither was shifted to make
  // room.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE parent_id = '" + target_ + "' AND left_pos = 1.0"), 2);

  // The preview counts the template children; removal keeps them.
  auto preview = preview_supertag_removal_from_block(db(), target_, "T");
  ASSERT_OK(preview);
  // A and C count: they are direct children of the target with the mark. B and D lie deeper, E has
  // no parent, and the existing child has no mark.
  EXPECT_EQ(preview->template_child_count, 2);
  ASSERT_OK(remove_supertag(db(), target_, "T", std::nullopt, std::nullopt));
  // The three children are the existing one, A and C.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE parent_id = '" + target_ + "'"), 3);
}

// A block marked as a page property gets the tag but no template children. The mark is recognised
// by its spelling: with no space or one space after the colon nothing is created, while two
// spaces, the same value in JSON terms, still produce the child. Code that writes this meta
// therefore has to keep to the first two spellings.
TEST_F(TaggingTest, NoTemplateAndPageProperties) {
  auto none = attach_supertag(db(), target_, "T", std::nullopt, std::nullopt);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  config(R"({"templates":[["child"]]})");
  struct Case {
    const char* meta;
    size_t created;
  } cases[] = {
      {R"({"is_page_property": true})", 0},
      {R"({"is_page_property":true})", 0},
      {R"({"is_page_property":  true})", 1},
      {R"({"is_page_property":false})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    // A fresh block for each case, because a block that already has the tag would get no copies
    // whatever its meta says.
    const std::string b = block(page_, std::nullopt, "prop", 2.0);
    meta(b, c.meta);
    auto created = attach_supertag(db(), b, "T", std::nullopt, std::nullopt);
    ASSERT_OK(created);
    EXPECT_EQ(created->size(), c.created);
    EXPECT_EQ(get(b).supertag_ids, std::vector<std::string>{"T"});
  }
}

TEST_F(TaggingTest, ConfigSizeLimit) {
  const std::string head = R"({"templates":[["big"]],"pad":")";
  const std::string tail = R"("})";
  // Pads the config to exactly n bytes while keeping it valid JSON, so size is the only thing that
  // differs between the two halves of the test. n must be at least the length of head plus tail,
  // or the unsigned subtraction wraps around.
  auto sized = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), 'x') + tail; };

  // The limit is inclusive: a config of exactly this many bytes is still read and its template
  // used.
  config(sized(kMaxSupertagConfigBytes));
  auto exact = attach_supertag(db(), target_, "T", std::nullopt, std::nullopt);
  ASSERT_OK(exact);
  EXPECT_EQ(contents_of(*exact), std::vector<std::string>{"big"});

  config(sized(kMaxSupertagConfigBytes + 1));
  // Needs an untagged block. The target already carries T by now and would get no copies in any
  // case, which would hide the effect of the limit.
  const std::string other = block(page_, std::nullopt, "other", 2.0);
  auto over = attach_supertag(db(), other, "T", std::nullopt, std::nullopt);
  // One byte too many is not an error for the caller: the attach succeeds without copies, and the
  // stored config reads {} afterwards.
  ASSERT_OK(over);
  EXPECT_TRUE(over->empty());
  EXPECT_EQ(text("SELECT config FROM supertags WHERE id = 'T'"), "{}");
}

TEST_F(TaggingTest, RefusalsChangeNothing) {
  config(R"({"templates":[["child"]]})");
  sql("UPDATE blocks SET content = 'Meet @@[T]' WHERE id = '" + target_ + "'");
  // Read after the SQL update above, so that the loop compares against the state the calls really
  // start from.
  const std::string stamp = text("SELECT updated_at FROM blocks WHERE id = '" + target_ + "'");
  struct Case {
    const char* name;
    // Turns calls with different result types into a plain Status, so that one table can hold
    // attach, remove and preview.
    std::function<Status()> call;
    std::string want;
  } cases[] = {
      {"stale text on attach", [&] { return attach_supertag(db(), target_, "T", "Meet @@[T] ", "new").status(); },
       kRefused + "Block content changed; refresh and retry attaching the tag"},
      {"stale text on remove", [&] { return remove_supertag(db(), target_, "T", "Meet", "new"); },
       kRefused + "Block content changed; refresh and retry removing the tag"},
      {"unknown block on attach", [&] { return attach_supertag(db(), "nope", "T", std::nullopt, "x").status(); },
       "Query returned no rows"},
      {"unknown block on remove", [&] { return remove_supertag(db(), "nope", "T", std::nullopt, std::nullopt); },
       "Query returned no rows"},
      {"unknown supertag on attach",
       [&] { return attach_supertag(db(), target_, "nope", std::nullopt, "rewritten").status(); },
       "FOREIGN KEY constraint failed"},
      {"unknown supertag in preview",
       [&] { return preview_supertag_removal_from_block(db(), target_, "nope").status(); }, "Query returned no rows"},
      {"unknown block in preview", [&] { return preview_supertag_removal_from_block(db(), "nope", "T").status(); },
       "Query returned no rows"},
  };
  // The cases share one block, so a case that changed something would also disturb the later ones.
  // The stale attach differs from the stored text by one trailing space, which shows that the
  // comparison is exact. The unknown supertag on attach comes with a new text, and the content
  // check proves that this text is not left behind when the foreign key fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call().message(), c.want);
    EXPECT_EQ(content_of(target_), "Meet @@[T]");
    EXPECT_EQ(text("SELECT updated_at FROM blocks WHERE id = '" + target_ + "'"), stamp);
    EXPECT_EQ(count("SELECT COUNT(*) FROM block_supertags"), 0);
    EXPECT_EQ(blocks_count(), 1);
  }
  // Without an expectation nothing is compared.
  EXPECT_OK(attach_supertag(db(), target_, "T", std::nullopt, std::nullopt));
  // The expectation holds because the attach before it passed no new text and so left the content
  // alone.
  EXPECT_OK(attach_supertag(db(), target_, "T", std::string("Meet @@[T]"), std::nullopt));
}

TEST_F(TaggingTest, RemovalStripsAnchorsAndOwnValues) {
  // Without a new text, removal takes the anchors out and then tidies the spacing, but only if an
  // anchor was found. Example: from a tab, anchor, tab, x, anchor and y, the runs of blanks shrink
  // to one space and the ends are trimmed, giving "x y". The line break and the space after it
  // stay. Without an anchor even double and trailing spaces survive, and @@[TT] does not match T.
  // A given text replaces the content as it is, with no stripping.
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> new_content;
    std::string want;
  } cases[] = {
      {"anchor inside", "Meet @@[T] with  Bob", std::nullopt, "Meet with Bob"},
      {"anchor alone", "@@[T]", std::nullopt, ""},
      {"twice with tabs", "\t@@[T]\tx @@[T]  y\n z ", std::nullopt, "x y\n z"},
      {"no anchor keeps spacing", "a  b ", std::nullopt, "a  b "},
      {"another supertag's anchor", "@@[TT] x", std::nullopt, "@@[TT] x"},
      {"new text wins", "Meet @@[T]", std::string("replaced"), "replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The word 'then' is a marker no real write would produce, so a changed updated_at reveals a
    // write even within the same clock tick.
    db::Stmt s = db().prepare_uncached("UPDATE blocks SET content = ?1, updated_at = 'then' WHERE id = ?2");
    s.bind(1, c.content).bind(2, target_);
    ASSERT_OK(s.run());
    // Not tagged at all: still not an error, and the text rule applies.
    ASSERT_OK(remove_supertag(db(), target_, "T", std::nullopt, c.new_content));
    EXPECT_EQ(content_of(target_), c.want);
    const bool changed = c.want != c.content;
    // When the text comes out the same, the timestamp must stay too: a removal that alters nothing
    // in the text does not make the block look edited.
    EXPECT_EQ(text("SELECT updated_at FROM blocks WHERE id = '" + target_ + "'") != "then", changed);
  }

  // Own values go, inherited values and relation targets stay.
  supertag("P");
  // Builds the chain P, T, C from parent to child, with one field at each level. Removing the
  // middle tag shows that only values of fields defined on T itself go, not those from above or
  // below.
  sql("UPDATE supertags SET parent_id = 'P' WHERE id = 'T'");
  field("own", "T");
  field("inherited", "P");
  supertag("C", "T");
  field("child", "C");
  tag_block(target_, "T");
  tag_block(target_, "C");
  value(target_, "own", "1");
  value(target_, "inherited", "2");
  value(target_, "child", "3");
  const std::string other = block(page_, std::nullopt, "other", 2.0);
  sql("INSERT INTO relation_values (source_block_id, field_def_id, target_block_id, position) VALUES ('" + target_ +
      "', 'own', '" + other + "', 0)");
  sql("UPDATE blocks SET content = 'x @@[T]' WHERE id = '" + target_ + "'");
  auto preview = preview_supertag_removal_from_block(db(), target_, "T");
  ASSERT_OK(preview);
  // Three values are stored but only the one for 'own' belongs to a field of T, hence the count of
  // 1. The block gained no copies from a template, so that count is 0.
  EXPECT_EQ(*preview, (SupertagRemovalPreview{target_, "T", 1, true, 0, true}));

  ASSERT_OK(remove_supertag(db(), target_, "T", std::nullopt, std::nullopt));
  // The two survivors are the values of 'inherited' and 'child'.
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values WHERE block_id = '" + target_ + "'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values WHERE field_def_id = 'own'"), 0);
  // This row uses the field 'own', whose plain value was just deleted; relation rows are left out
  // of that deletion.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relation_values"), 1);
  EXPECT_EQ(get(target_).supertag_ids, std::vector<std::string>{"C"});
  // Asking about a block that does not carry the tag is not refused; the counts are simply 0.
  EXPECT_EQ(*preview_supertag_removal_from_block(db(), other, "T"),
            (SupertagRemovalPreview{other, "T", 0, false, 0, true}));
}

TEST_F(TaggingTest, CreateBlockWithMetaFillsTheTemplate) {
  config(R"({"templates":[["first"],["second"]]})");
  // Creating a block with a tag runs the same template filling as attaching: the copies hang under
  // the new block and come back in a separate list.
  auto made = create_block_with_meta(db(), page_, std::nullopt, "task", "T", {});
  ASSERT_OK(made);
  EXPECT_EQ(contents_of(made->template_blocks), (std::vector<std::string>{"first", "second"}));
  for (const auto& b : made->template_blocks) EXPECT_EQ(b.parent_id, made->block.id);
  EXPECT_EQ(create_block_with_meta(db(), page_, std::nullopt, "x", "nope", {}).status().message(),
            "FOREIGN KEY constraint failed");
}

TEST_F(TaggingTest, CreateBlockWithMetaAppendsWithValues) {
  supertag("st");
  field("f", "st");
  std::string first = block(page_, std::nullopt, "first", 4.0);
  // Field f is given twice to show that the pairs are applied in order and the last one wins. The
  // new block goes after the last sibling: 4.0 gives 5.0.
  auto got = create_block_with_meta(db(), page_, std::nullopt, "see [[Nowhere]]", "st", {{"f", "one"}, {"f", "two"}});
  ASSERT_OK(got);
  EXPECT_DOUBLE_EQ(got->block.left_pos, 5.0);
  EXPECT_TRUE(got->block.supertag_ids.empty());  // the bare row
  EXPECT_TRUE(got->template_blocks.empty());
  // Read again from the database, because the returned block does not show the tag and values
  // stored with it.
  blocks::Block stored = get(got->block.id);
  EXPECT_EQ(stored.supertag_ids, std::vector<std::string>({"st"}));
  EXPECT_EQ(stored.field_values->at("f"), "two");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE title = 'Nowhere'"), 0);  // links not indexed

  const int64_t before = blocks_count();
  // The tag is refused only once a block is being made for it, so the unchanged count shows that
  // no untagged block remains. Autocommit being on again shows that no transaction was left open,
  // which would affect later calls on this connection.
  auto unknown = create_block_with_meta(db(), page_, first, "x", "no-such-tag", {});
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(blocks_count(), before);
  EXPECT_TRUE(db().autocommit());
}

// ---- Template fields ----

class TemplateFieldsTest : public TaggingTest {
 protected:
  // The base setup has to run first, since it creates T and the target used here. The target is
  // tagged because a template field is refused on a block that does not carry its supertag or a
  // descendant of it. An empty config gives a field that takes one selection; several need the
  // cardinality "multiple".
  void SetUp() override {
    TaggingTest::SetUp();
    tag_block(target_, "T");
    single_ = define("Checklist", json::object());
    multiple_ = define("Steps", {{"cardinality", "multiple"}});
  }
  // Returns an empty id when the definition fails, so the failure is reported here and a later
  // call does not read a missing result.
  std::string define(const std::string& name, const json& config) {
    auto f = define_field(db(), "T", name, kFieldTemplate, config);
    EXPECT_OK(f);
    return f.ok() ? f->id : std::string();
  }
  // The options of a field are the root blocks of this page; blocks nested below them are copied
  // along but cannot be chosen.
  std::string option_page(const std::string& field) { return std::string(kFieldTemplatePagePrefix) + field; }
  // Sets the complete selection, not an addition: ids left out are withdrawn. By default nothing
  // is confirmed and no earlier value is expected, so a test must ask for a deletion explicitly.
  Result<TemplateFieldChangeResult> set(const std::string& field, const std::vector<std::string>& ids,
                                        bool confirm = false,
                                        const std::optional<std::vector<std::string>>& expected = std::nullopt) {
    return set_template_field_value(db(), target_, field, ids, expected, confirm);
  }
  static json meta_of(const blocks::Block& b) { return json::parse(b.meta); }

  std::string single_;
  std::string multiple_;
};

TEST_F(TemplateFieldsTest, GeneratesBreadthFirstWithMarks) {
  const std::string opt = option_page(single_);
  const std::string r = block(opt, std::nullopt, "  Review  ", 1.0);
  // C1 is inserted before C2 but placed after it, so the expected order C2, C1 can only come from
  // the positions.
  const std::string c1 = block(opt, r, "C1", 2.0);
  const std::string c2 = block(opt, r, "C2", 1.0);
  const std::string d = block(opt, c1, "D", 1.0);
  // An array cannot take the marks, so the copy's meta becomes a new object with exactly the four
  // marks. The meta of D is an object: its old field mark is overwritten and its other key stays.
  meta(c2, "[1,2]");
  meta(d, R"({"fromTemplateFieldId":"old","keep":1})");
  block(page_, target_, "first", 1.0);
  block(page_, target_, "last", 5.0);

  auto options = list_template_field_options(db(), single_);
  ASSERT_OK(options);
  // The label is trimmed for display, while the copied block further down keeps the blanks around
  // "Review".
  EXPECT_EQ(*options, (std::vector<TemplateFieldOption>{{r, "Review"}}));

  auto result = set(single_, {r});
  ASSERT_OK(result);
  const auto& made = result->created_blocks;
  ASSERT_EQ(made.size(), 4u);
  // Level by level: the root, then both its children, then D. Depth-first order would also end
  // with D here only because D belongs to the last child; the parent checks below tie each copy to
  // its own branch.
  EXPECT_EQ(contents_of(made), (std::vector<std::string>{"  Review  ", "C2", "C1", "D"}));
  EXPECT_EQ(made[0].parent_id, target_);
  // The root goes after the target's last child, 5.0 plus 1, unlike copies made by attaching a
  // supertag, which start at 1. Children inside the tree are numbered from 1 again.
  EXPECT_EQ(made[0].left_pos, 6.0);
  EXPECT_EQ(made[1].left_pos, 1.0);
  EXPECT_EQ(made[2].left_pos, 2.0);
  EXPECT_EQ(made[1].parent_id, made[0].id);
  EXPECT_EQ(made[3].parent_id, made[2].id);
  // Taken from the root and compared with every copy below: one generation id ties the tree
  // together, and the root names itself as the generated root.
  const std::string generation = meta_of(made[0])[std::string(kTemplateGenerationId)];
  const std::vector<std::string> sources = {r, c2, c1, d};
  for (size_t i = 0; i < made.size(); ++i) {
    json m = meta_of(made[i]);
    EXPECT_EQ(m[std::string(kFromTemplateFieldId)], single_);
    EXPECT_EQ(m[std::string(kSourceTemplateBlockId)], sources[i]);
    EXPECT_EQ(m[std::string(kTemplateGenerationId)], generation);
    EXPECT_EQ(m[std::string(kGeneratedTemplateRootId)], made[0].id);
    EXPECT_EQ(made[i].created_at, made[0].created_at);
    EXPECT_EQ(made[i].page_id, page_);
  }
  EXPECT_EQ(meta_of(made[1]).size(), 4u);
  EXPECT_EQ(meta_of(made[3])["keep"], 1);
  // Compared as exact text, so key order and the absence of spaces are part of what is checked.
  // The stored root id is what links the selection to the generated tree.
  EXPECT_EQ(result->field_value.value, R"({"version":1,"selections":[{"templateBlockId":")" + r +
                                           R"(","label":"Review","generatedRootBlockId":")" + made[0].id + R"("}]})");
  EXPECT_EQ(result->deleted_root_count, 0u);

  // The same selection again creates and deletes nothing.
  auto again = set(single_, {r});
  ASSERT_OK(again);
  EXPECT_TRUE(again->created_blocks.empty());
  EXPECT_EQ(again->field_value.value, result->field_value.value);
  // The same row id shows that the stored value was kept or updated in place, not replaced by a
  // new row.
  EXPECT_EQ(again->field_value.id, result->field_value.id);
}

TEST_F(TemplateFieldsTest, MultipleSelectionsWithdrawalAndConfirmation) {
  const std::string opt = option_page(multiple_);
  const std::string a = block(opt, std::nullopt, "A", 1.0);
  const std::string b = block(opt, std::nullopt, "B", 2.0);
  const std::string x = block(opt, b, "x", 1.0);
  const std::string y = block(opt, b, "y", 1.0);  // equal positions: by id bytes
  // B is chosen before A although A comes first on the option page. The trees follow the order of
  // selection, each one finished before the next: B at 1.0, its two children, then A at 2.0.
  auto both = set(multiple_, {b, a});
  ASSERT_OK(both);
  ASSERT_EQ(both->created_blocks.size(), 4u);
  EXPECT_EQ(both->created_blocks[0].left_pos, 1.0);
  EXPECT_EQ(both->created_blocks[3].content, "A");
  EXPECT_EQ(both->created_blocks[3].left_pos, 2.0);
  const std::string first_child = std::min(x, y) == x ? "x" : "y";
  EXPECT_EQ(both->created_blocks[1].content, first_child);

  auto refused = set(multiple_, {});
  // The message counts roots, not blocks: four blocks would go, but only two selections are
  // withdrawn.
  EXPECT_EQ(refused.status().message(), "Template field change requires confirmation to delete 2 generated root(s)");
  const int64_t before = blocks_count();
  auto cleared = set(multiple_, {}, true);
  ASSERT_OK(cleared);
  EXPECT_EQ(cleared->deleted_root_count, 2u);
  EXPECT_EQ(cleared->deleted_root_block_ids,
            (std::vector<std::string>{both->created_blocks[0].id, both->created_blocks[3].id}));
  EXPECT_TRUE(cleared->created_blocks.empty());
  // Deleting the two roots takes B's children with them, hence four rows fewer. The count was read
  // after the refused call, so it starts from an intact set.
  EXPECT_EQ(blocks_count(), before - 4);
  EXPECT_EQ(cleared->field_value.value, R"({"version":1,"selections":[]})");

  // A tree deleted by hand still needs confirmation and deletes nothing.
  auto one = set(single_, {});
  ASSERT_OK(one);
  const std::string opt_single = option_page(single_);
  const std::string s1 = block(opt_single, std::nullopt, "S1", 1.0);
  const std::string s2 = block(opt_single, std::nullopt, "S2", 2.0);
  auto first = set(single_, {s1});
  ASSERT_OK(first);
  ASSERT_OK(blocks::delete_block(db(), first->created_blocks[0].id));
  // Confirmation depends on the stored selection being withdrawn, not on whether its tree still
  // exists. The count of deleted roots reports what was really removed, so it is 0 once confirmed.
  EXPECT_FALSE(set(single_, {s2}).ok());
  auto replaced = set(single_, {s2}, true);
  ASSERT_OK(replaced);
  EXPECT_EQ(replaced->deleted_root_count, 0u);
  EXPECT_EQ(replaced->created_blocks.size(), 1u);

  // A root moved away or marked for another field is not deleted.
  sql("UPDATE blocks SET parent_id = NULL WHERE id = '" + replaced->created_blocks[0].id + "'");
  auto moved = set(single_, {}, true);
  ASSERT_OK(moved);
  EXPECT_EQ(moved->deleted_root_count, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = '" + replaced->created_blocks[0].id + "'"), 1);

  // Unreadable stored text counts as no selections: nothing to confirm.
  sql("UPDATE field_values SET value = 'garbage' WHERE field_def_id = '" + single_ + "'");
  EXPECT_OK(set(single_, {s1}));
}

TEST_F(TemplateFieldsTest, RefusalsChangeNothing) {
  const std::string opt = option_page(multiple_);
  const std::string a = block(opt, std::nullopt, "A", 1.0);
  const std::string b = block(opt, std::nullopt, "B", 2.0);
  const std::string nested = block(opt, a, "nested", 1.0);
  // Stored in the order b, a. The table relies on this: expecting a, b counts as stale, although
  // the ids are the same.
  ASSERT_OK(set(multiple_, {b, a}));
  field("plain", "T");
  const std::string untagged = block(page_, std::nullopt, "untagged", 9.0);
  const std::string other_page_block = block(page_, std::nullopt, "elsewhere", 10.0);
  supertag("Child", "T");
  // Carries only Child, not T itself, to show that fields of a parent supertag apply as well.
  const std::string tagged_child = block(page_, std::nullopt, "child", 11.0);
  tag_block(tagged_child, "Child");

  // Most cases pass confirm as true, so the refusal under test is not masked by a demand for
  // confirmation. The bytes in the blank id are U+3000, a wide space: blankness covers more than
  // ASCII. An id with a leading space is not trimmed, so it is no duplicate of a but an unknown
  // option. Two ids on the single field are refused for their number, even though they also belong
  // to another field's page.
  struct Case {
    const char* name;
    std::string block;
    std::string field;
    std::vector<std::string> ids;
    std::optional<std::vector<std::string>> expected;
    bool confirm;
    std::string want;
  } cases[] = {
      {"unknown field", target_, "nope", {}, std::nullopt, true, "Query returned no rows"},
      {"not a template field", target_, "plain", {}, std::nullopt, true, "Field is not a template field"},
      {"untagged block", untagged, multiple_, {}, std::nullopt, true, "Template field does not apply to this block"},
      {"unknown block", "nope", multiple_, {}, std::nullopt, true, "Template field does not apply to this block"},
      {"blank id",
       target_,
       multiple_,
       {a, " \xE3\x80\x80"},
       std::nullopt,
       true,
       "Template selections must be non-empty and unique"},
      {"repeated id",
       target_,
       multiple_,
       {a, a},
       std::nullopt,
       true,
       "Template selections must be non-empty and unique"},
      {"two on a single field",
       target_,
       single_,
       {a, b},
       std::nullopt,
       true,
       "Single template field accepts at most one selection"},
      {"stale expectation",
       target_,
       multiple_,
       {a},
       std::vector<std::string>{a, b},
       true,
       "Template field value changed; refresh and retry"},
      {"withdrawal unconfirmed",
       target_,
       multiple_,
       {a},
       std::nullopt,
       false,
       "Template field change requires confirmation to delete 1 generated root(s)"},
      {"nested option after a withdrawal",
       target_,
       multiple_,
       {nested},
       std::nullopt,
       true,
       "Template option must be a root block of this field's template page"},
      {"blank-led id is another id",
       target_,
       multiple_,
       {b, a, " " + a},
       std::nullopt,
       true,
       "Template option must be a root block of this field's template page"},
      {"block of another page",
       target_,
       multiple_,
       {b, a, other_page_block},
       std::nullopt,
       true,
       "Template option must be a root block of this field's template page"},
  };
  const int64_t blocks_before = blocks_count();
  const std::string stored = text("SELECT value FROM field_values WHERE field_def_id = '" + multiple_ + "'");
  // The nested option is the hardest case: with confirmation given, both stored trees would be
  // withdrawn, yet the new id is refused. Equal block counts and an equal stored value show that
  // the deletion does not outlast the failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = set_template_field_value(db(), c.block, c.field, c.ids, c.expected, c.confirm);
    EXPECT_EQ(r.status().message(), c.want);
    EXPECT_EQ(blocks_count(), blocks_before);
    EXPECT_EQ(text("SELECT value FROM field_values WHERE field_def_id = '" + multiple_ + "'"), stored);
    EXPECT_TRUE(db().autocommit());
  }
  // A block carrying a child supertag has the field; the right expectation passes.
  EXPECT_OK(set_template_field_value(db(), tagged_child, multiple_, {a}, std::vector<std::string>{}, false));
  // Passes without confirmation because the selection is the stored one, so no tree is withdrawn.
  EXPECT_OK(set(multiple_, {b, a}, false, std::vector<std::string>{b, a}));

  // Listing options reports this refusal with the prefix, while the table above compares the
  // messages of the setter without it.
  EXPECT_EQ(list_template_field_options(db(), "plain").status().message(), kRefused + "Field is not a template field");
  EXPECT_EQ(list_template_field_options(db(), "nope").status().message(), "Query returned no rows");
  auto empty = list_template_field_options(db(), single_);
  ASSERT_OK(empty);
  // A field whose page has no blocks is a normal state and gives an empty list, not an error.
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tavrin::supertags

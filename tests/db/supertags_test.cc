// The supertag store and hierarchy: create and update with their checks,
// effective fields, descendants and their blocks, paths and resolution, deletion with its
// rewrites, the deletion preview, the person search and supertag views.
#include "db/supertags/supertags.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/errors.h"
#include "db/notes_fixture.h"
#include "db/supertag_views/supertag_views.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_json.h"
#include "db/transaction.h"

namespace tavrin::supertags {
namespace {

using notes_test::NotesTest;

class SupertagsTest : public NotesTest {
 protected:
  std::string tag(const std::string& name, const std::optional<std::string>& parent = std::nullopt) {
    auto s = create_supertag(db(), name, kDefaultSupertagColor, "", parent);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? s->id : std::string();
  }
  std::string field_of(const std::string& supertag_id, const std::string& name, std::string_view type = "text",
                       const json& config = json::object()) {
    auto f = define_field(db(), supertag_id, name, type, config);
    EXPECT_TRUE(f.ok()) << f.status().message();
    return f.ok() ? f->id : std::string();
  }
  // "owner.name" of each field, to read inheritance at a glance.
  std::vector<std::string> labels(const std::vector<FieldDefinition>& fields) {
    std::vector<std::string> out;
    for (const FieldDefinition& f : fields) {
      out.push_back(text("SELECT name FROM supertags WHERE id = '" + f.supertag_id + "'") + "." + f.name);
    }
    return out;
  }
  Supertag get_tag(const std::string& id) {
    auto s = get_supertag_by_id(db(), id);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : Supertag{};
  }
  std::string refusal(std::string_view message) {
    return std::string(db::kInvalidParameterPrefix) + std::string(message);
  }
};

TEST_F(SupertagsTest, CreateTrimsNamesAndChecksTheParent) {
  auto s = create_supertag(db(), "  Project  ", kDefaultSupertagColor, "", std::nullopt);
  ASSERT_OK(s);
  EXPECT_EQ(s->name, "Project");
  EXPECT_EQ(s->color, "#6366f1");
  EXPECT_EQ(s->icon, "");
  EXPECT_EQ(s->description, "");
  EXPECT_EQ(s->config, "{}");
  EXPECT_FALSE(s->parent_id);
  EXPECT_FALSE(s->pinned);

  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> parent;
    std::string want;
  } cases[] = {
      {"blanks", "   ", std::nullopt, refusal("Supertag name cannot be empty")},
      {"ideographic space", "\xE3\x80\x80\t", std::nullopt, refusal("Supertag name cannot be empty")},
      {"missing parent", "Task", "nope", refusal("Parent supertag does not exist: nope")},
      {"root name taken", "Project", std::nullopt, "UNIQUE constraint failed: supertags.name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = create_supertag(db(), c.input, kDefaultSupertagColor, "", c.parent);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.want);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM supertags"), 1);

  // Same name under different parents, and names differing in case, are fine.
  std::string work = tag("Work");
  std::string home = tag("Home");
  tag("Task", work);
  tag("Task", home);
  tag("task");
  auto dup = create_supertag(db(), "Task", "", "", work);
  EXPECT_EQ(dup.status().message(), "UNIQUE constraint failed: supertags.parent_id, supertags.name");
}

TEST_F(SupertagsTest, UpdateChecksInOrderAndWritesNothingOnRefusal) {
  std::string a = tag("A");
  std::string b = tag("B", a);
  std::string c = tag("C", b);
  std::string big(kMaxSupertagConfigBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string id;
    SupertagUpdate update;
    std::string want;
  } cases[] = {
      {"unknown id", "nope", {}, "Query returned no rows"},
      {"empty name", a, {.name = "\xE3\x80\x80"}, refusal("Supertag name cannot be empty")},
      {"own parent", a, {.parent = ParentChange::set(a)}, refusal("A supertag cannot be its own parent")},
      {"grandchild as parent",
       a,
       {.parent = ParentChange::set(c)},
       refusal("Cannot move a supertag below one of its descendants")},
      {"missing parent", a, {.parent = ParentChange::set("ghost")}, refusal("Parent supertag does not exist: ghost")},
      {"name checked before parent",
       a,
       {.name = " ", .parent = ParentChange::set(a)},
       refusal("Supertag name cannot be empty")},
      {"parent checked before config",
       a,
       {.parent = ParentChange::set(a), .config = big},
       refusal("A supertag cannot be its own parent")},
      {"config too large", a, {.config = big}, refusal("Supertag config is too large: 1000001 bytes")},
      {"sibling name taken",
       c,
       {.name = "B", .parent = ParentChange::set(a)},
       "UNIQUE constraint failed: supertags.parent_id, supertags.name"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = update_supertag(db(), k.id, k.update);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), k.want);
  }
  EXPECT_EQ(get_tag(a).parent_id, std::nullopt);
  EXPECT_EQ(get_tag(c).parent_id, b);
  EXPECT_EQ(get_tag(c).name, "C");
  EXPECT_TRUE(db().autocommit());

  auto ok = update_supertag(db(), a, {.config = std::string(kMaxSupertagConfigBytes, 'y')});
  ASSERT_OK(ok);
  EXPECT_EQ(ok->config.size(), kMaxSupertagConfigBytes);

  // Only pinned: everything else stays, the name written back trimmed.
  sql("UPDATE supertags SET name = ' C ' WHERE id = '" + c + "'");
  auto pinned = update_supertag(db(), c, {.pinned = true});
  ASSERT_OK(pinned);
  EXPECT_TRUE(pinned->pinned);
  EXPECT_EQ(pinned->name, "C");
  EXPECT_EQ(pinned->parent_id, b);

  // Move, then clear.
  auto moved = update_supertag(db(), c, {.parent = ParentChange::set(a)});
  ASSERT_OK(moved);
  EXPECT_EQ(moved->parent_id, a);
  auto cleared = update_supertag(db(), c, {.parent = ParentChange::clear()});
  ASSERT_OK(cleared);
  EXPECT_FALSE(cleared->parent_id);
}

TEST_F(SupertagsTest, UpdateEndsOnACyclicHierarchy) {
  supertag("x");
  supertag("y", "x");
  supertag("z");
  sql("UPDATE supertags SET parent_id = 'y' WHERE id = 'x'");  // x <-> y, as a sync could leave it
  auto r = update_supertag(db(), "z", {.parent = ParentChange::set("x")});
  EXPECT_EQ(r.status().message(), refusal("Supertag hierarchy already contains a cycle"));
  // A kept parent is walked too.
  r = update_supertag(db(), "x", {.pinned = true});
  EXPECT_EQ(r.status().message(), refusal("Cannot move a supertag below one of its descendants"));
  EXPECT_OK(update_supertag(db(), "x", {.parent = ParentChange::clear()}));
}

TEST_F(SupertagsTest, EffectiveFieldsNearestDefinitionWins) {
  std::string gp = tag("GP");
  std::string p = tag("P", gp);
  std::string own = tag("Own", p);
  for (const char* n : {"a", "b"}) field_of(gp, n);
  for (const char* n : {"b", "c"}) field_of(p, n);
  for (const char* n : {"c", "d"}) field_of(own, n);
  struct Case {
    const char* name;
    std::string id;
    std::vector<std::string> want;
  } cases[] = {
      {"three levels", own, {"GP.a", "P.b", "Own.c", "Own.d"}},
      {"middle", p, {"GP.a", "P.b", "P.c"}},
      {"root: own fields only", gp, {"GP.a", "GP.b"}},
      {"unknown id", "nope", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = get_effective_supertag_fields(db(), c.id);
    ASSERT_OK(fields);
    EXPECT_EQ(labels(*fields), c.want);
  }

  // The list works the same out in memory, pinned first, then names
  // ignoring case.
  ASSERT_OK(update_supertag(db(), own, {.pinned = true}));
  tag("apple");
  auto list = list_supertags(db());
  ASSERT_OK(list);
  std::vector<std::string> names;
  for (const SupertagWithFields& s : *list) {
    names.push_back(s.name);
    auto single = get_effective_supertag_fields(db(), s.id);
    ASSERT_OK(single);
    EXPECT_EQ(s.fields, *single) << s.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Own", "apple", "GP", "P"}));
  // The reply text, written without records, is the list's JSON.
  ASSERT_OK(update_supertag(db(), p, {.config = "{\"icon\":\",\\\"icon\\\":\"}"}));
  auto listing = read_supertag_listing_text(db());
  ASSERT_OK(listing);
  EXPECT_EQ(*listing, json(*list_supertags(db())).dump());

  // A cyclic chain ends; every level is visited once.
  sql("UPDATE supertags SET parent_id = '" + own + "' WHERE id = '" + gp + "'");
  auto cyclic = get_effective_supertag_fields(db(), own);
  ASSERT_OK(cyclic);
  EXPECT_EQ(labels(*cyclic), (std::vector<std::string>{"GP.a", "P.b", "Own.c", "Own.d"}));
  ASSERT_OK(list_supertags(db()));
}

// The listing's reply copies a stored field configuration only when it is
// already the writer's compact text; every other stored form comes out as
// the record's reader and writer make it, byte for byte.
TEST_F(SupertagsTest, ListingTextIsTheListsJsonForEveryStoredForm) {
  std::string root = tag("Root");
  std::string kid = tag("Kid \"quoted\" \u00e9", root);
  struct Case {
    const char* name;
    const char* config;  // SQL literal
  } cases[] = {
      {"compact, sorted", "'{\"a\":[1,\"x\"],\"b\":{}}'"},
      {"the empty object", "'{}'"},
      {"blanks, keys unsorted", "' {\"b\": 1, \"a\": [true, null]}'"},
      {"a fraction and an exponent", "'{\"n\":1.50,\"m\":2e3}'"},
      {"an escaped slash and unicode", "'{\"s\":\"\\/\\u00e9\"}'"},
      {"a repeated key", "'{\"a\":1,\"a\":2}'"},
      {"not JSON", "'{oops'"},
      {"text after the value", "'{} x'"},
      {"NULL", "NULL"},
      {"a string, not an object", "'\"text\"'"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string owner = n % 2 == 0 ? root : kid;
    sql("INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) VALUES ('f" +
        std::to_string(n) + "', '" + owner + "', 'F" + std::to_string(n) + " \t" + c.name + "', 'text', " + c.config +
        ", " + std::to_string(10 - n) + ")");
    ++n;
  }
  // A field left behind under a parent with no row (as a sync can leave
  // them), and a cycle.
  sql("PRAGMA foreign_keys = OFF");
  sql("INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('orphan', 'Orphan', 'gone', 'x')");
  sql("INSERT INTO field_definitions (id, supertag_id, name, field_type, config, position) "
      "VALUES ('fg', 'gone', 'Left', 'text', '{}', 0)");
  sql("PRAGMA foreign_keys = ON");
  sql("INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('c1', 'C1', 'c2', 'x'), ('c2', 'C2', 'c1', 'x')");
  // The supertag's own members, pinned or not, with text to escape.
  ASSERT_OK(update_supertag(db(), kid, {.icon = "\u00e9\n\x01", .config = "{\"a\": 1}", .pinned = true}));
  sql("UPDATE supertags SET description = 'line\nbreak \"q\" \\' WHERE id = '" + root + "'");
  auto text = read_supertag_listing_text(db());
  ASSERT_OK(text);
  EXPECT_EQ(*text, json(*list_supertags(db())).dump());

  // A row that does not read as a record fails both alike.
  for (const char* change : {"UPDATE field_definitions SET position = 'first' WHERE id = 'f3'",
                             "UPDATE supertags SET pinned = 'yes' WHERE id = 'orphan'"}) {
    SCOPED_TRACE(change);
    sql(change);
    auto bad = read_supertag_listing_text(db());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().message(), list_supertags(db()).status().message());
  }
}

TEST_F(SupertagsTest, DescendantsBreadthFirstInNameOrder) {
  std::string root = tag("Root");
  std::string beta = tag("Beta", root);
  std::string alpha = tag("Alpha", root);
  std::string zeta = tag("Zeta", alpha);
  auto ids = collect_supertag_descendant_ids(db(), root);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{root, alpha, beta, zeta}));
  EXPECT_EQ(collect_supertag_descendant_ids(db(), "nope").status().message(), "Query returned no rows");

  sql("UPDATE supertags SET parent_id = '" + zeta + "' WHERE id = '" + root + "'");  // a cycle through the root
  ids = collect_supertag_descendant_ids(db(), root);
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{root, alpha, beta, zeta}));
}

TEST_F(SupertagsTest, BlocksBySupertagWithDescendants) {
  const std::string p = page("P");
  supertag("parent");
  supertag("child", std::string("parent"));
  std::string x = block(p, std::nullopt, "x", 1.0);
  std::string y = block(p, std::nullopt, "y", 2.0);
  tag_block(x, "parent");
  tag_block(x, "child");
  tag_block(y, "child");
  auto plain = get_blocks_by_supertag(db(), "parent", false);
  ASSERT_OK(plain);
  EXPECT_EQ(ids_of(*plain), std::vector<std::string>({x}));
  auto family = get_blocks_by_supertag(db(), "parent", true);
  ASSERT_OK(family);
  std::vector<std::string> want = {x, y};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids_of(*family), want);  // each once, by id

  auto unknown_plain = get_blocks_by_supertag(db(), "nope", false);
  ASSERT_OK(unknown_plain);
  EXPECT_TRUE(unknown_plain->empty());
  auto unknown_family = get_blocks_by_supertag(db(), "nope", true);
  ASSERT_FALSE(unknown_family.ok());
  EXPECT_EQ(unknown_family.status().message(), "Query returned no rows");
}

TEST_F(SupertagsTest, PathsNormaliseAndCap) {
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {{" Work / Task ", "Work/Task"},
               {"/Work//Task/", "Work/Task"},
               {"\xE3\x80\x80Work/\tTask", "Work/Task"},
               {"work/Task", "work/Task"},
               {"  / ", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_supertag_path(c.input), c.want);
  }

  std::unordered_map<std::string, Supertag> by_id;
  for (int i = 0; i < 70; ++i) {
    Supertag s;
    s.id = "t" + std::to_string(i);
    s.name = "n" + std::to_string(i);
    if (i > 0) s.parent_id = "t" + std::to_string(i - 1);
    by_id.emplace(s.id, s);
  }
  std::string path = build_supertag_path("t69", by_id);
  EXPECT_EQ(path.substr(0, 4), "n5/n");  // the 65 nearest names: n5 .. n69
  EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 64);
  EXPECT_EQ(build_supertag_path("missing", by_id), "");
  by_id["t0"].parent_id = "t69";  // a cycle ends at the cap too
  path = build_supertag_path("t3", by_id);
  EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 64);
}

TEST_F(SupertagsTest, ResolutionByIdPathAndName) {
  std::string work = tag("Work");
  std::string home = tag("Home");
  std::string work_task = tag("Task", work);
  std::string home_task = tag("Task", home);
  std::string note = tag("Note", work);
  std::string named_like_id = tag(work);  // a root named like another's id

  struct Case {
    const char* name;
    std::string reference;
    std::string want_id;     // empty: a failure
    std::string want_error;  // plain text, no prefix
  } cases[] = {
      {"exact id wins over a name", work, work, ""},
      {"path with blanks", "  Work / Task ", work_task, ""},
      {"name under one parent", "Note", note, ""},
      {"case-sensitive", "note", "", "No supertag found for 'note'. Use an exact ID, name, or path like Parent/Child."},
      {"blank", " \xE3\x80\x80 ", "", "Supertag reference cannot be empty"},
      {"ambiguous", "Task", "",
       "Ambiguous supertag 'Task'. Use an exact ID or full path. Candidates: Work/Task (" + work_task +
           "), Home/Task (" + home_task + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_supertag_reference(db(), c.reference);
    if (c.want_id.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want_error);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(r->id, c.want_id);
    }
  }
  EXPECT_NE(named_like_id, work);

  // A root named Task answers the bare name; the path still names the child.
  std::string root_task = tag("Task");
  EXPECT_EQ(resolve_supertag_reference(db(), "Task")->id, root_task);
  EXPECT_EQ(resolve_supertag_reference(db(), "Work/Task")->id, work_task);
  auto candidates = find_supertags_by_name_or_path(db(), "Task");
  ASSERT_OK(candidates);
  ASSERT_EQ(candidates->size(), 1u);
  EXPECT_EQ((*candidates)[0].path, "Task");
}

TEST_F(SupertagsTest, DeleteRewritesAnchorsAndRemovesSystemPages) {
  std::string parent = tag("Parent");
  std::string person = tag("Person", parent);
  std::string child = tag("Child", person);
  std::string tpl = field_of(person, "Template", kFieldTemplate);
  std::string plain = field_of(person, "Notes");
  std::string pg = page("People");
  std::string b1 = block(pg, std::nullopt, "met @@[" + person + "] and @@[" + person + "] today", 1);
  std::string b2 = block(pg, std::nullopt, "@@[" + person + "]", 2);
  std::string b3 = block(pg, std::nullopt, "bare id " + person, 3);
  std::string gen = block(pg, std::nullopt, "generated", 4);
  sql("UPDATE blocks SET updated_at = '2000-01-01T00:00:00+00:00'");
  sql("UPDATE blocks SET meta = '{\"fromTemplateFieldId\":\"" + tpl +
      "\",\"templateGenerationId\":\"g\",\"keep\":1}' "
      "WHERE id = '" +
      gen + "'");
  tag_block(b3, person);
  value(b3, plain, "x");
  ASSERT_OK(supertag_views::create_supertag_view(db(), person, "Table", "{}"));
  for (const std::string& prefix : {"stpage:", "sttpl:", "streserve:"}) {
    ASSERT_OK(pages::insert_page_with_id(db(), prefix + person, "system"));
  }

  ASSERT_OK(delete_supertag(db(), person));
  EXPECT_EQ(get(b1).content, "met #Person and #Person today");
  EXPECT_EQ(get(b2).content, "#Person");
  EXPECT_NE(get(b1).updated_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(get(b3).content, "bare id " + person);
  EXPECT_EQ(get(b3).updated_at, "2000-01-01T00:00:00+00:00");
  EXPECT_EQ(get(b3).supertag_ids, std::vector<std::string>{});
  EXPECT_EQ(get(gen).meta, "{\"keep\":1}");
  EXPECT_EQ(count("SELECT COUNT(*) FROM pages WHERE id LIKE 'st%:%'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_definitions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM field_values"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM supertag_views"), 0);
  EXPECT_EQ(get_tag(child).parent_id, std::nullopt);  // a root now
  EXPECT_EQ(delete_supertag(db(), person).message(), "Query returned no rows");
  // Without any system page or anchor the deletion still succeeds.
  EXPECT_OK(delete_supertag(db(), parent));
}

TEST_F(SupertagsTest, DeleteThatWouldClashWithARootChangesNothing) {
  std::string a = tag("A");
  std::string task = tag("Task", a);
  tag("Task");
  std::string pg = page("P");
  std::string b = block(pg, std::nullopt, "see @@[" + a + "]", 1);
  Status st = delete_supertag(db(), a);
  EXPECT_EQ(st.message(), "UNIQUE constraint failed: supertags.name");
  EXPECT_EQ(get(b).content, "see @@[" + a + "]");
  EXPECT_EQ(get_tag(task).parent_id, a);
  EXPECT_TRUE(db().autocommit());
}

TEST_F(SupertagsTest, DeletionPreviewCounts) {
  std::string p = tag("P");
  std::string b = tag("B", p);
  tag("Note", b);
  tag("Note", p);
  tag("Note");
  std::string own_name = tag("B", b);  // the supertag's own name is no conflict
  std::string f = field_of(b, "f");
  std::string inherited = field_of(p, "g");
  std::string pg = page("Pg");
  std::string x = block(pg, std::nullopt, "@@[" + b + "] @@[" + b + "] @@[" + b + "]", 1);
  std::string y = block(pg, std::nullopt, "plain", 2);
  tag_block(x, b);
  tag_block(y, b);
  value(x, f, "1");
  value(y, inherited, "2");
  ASSERT_OK(supertag_views::create_supertag_view(db(), b, "v", "{}"));
  sql("INSERT INTO saved_views (id, name, scope, scope_id, query_ast, created_at, updated_at) VALUES "
      "('sv', 'n', 'supertag', '" +
      b + "', '{}', 'now', 'now')");

  auto preview = preview_supertag_deletion(db(), b);
  ASSERT_OK(preview);
  EXPECT_EQ(preview->name, "B");
  EXPECT_EQ(preview->instance_count, 2);
  EXPECT_EQ(preview->child_count, 2);
  EXPECT_EQ(preview->field_count, 1);
  EXPECT_EQ(preview->field_value_count, 1);
  EXPECT_EQ(preview->inline_anchor_count, 1);
  EXPECT_EQ(preview->saved_view_count, 2);
  EXPECT_EQ(preview->child_promote_name_conflicts, std::vector<std::string>{"Note"});

  // A root: its children clash with roots.
  std::string a = tag("Alpha");
  tag("Task", a);
  tag("Task");
  preview = preview_supertag_deletion(db(), a);
  ASSERT_OK(preview);
  EXPECT_EQ(preview->child_promote_name_conflicts, std::vector<std::string>{"Task"});
  EXPECT_EQ(preview->instance_count + preview->field_count + preview->inline_anchor_count, 0);

  EXPECT_EQ(preview_supertag_deletion(db(), "nope").status().message(), "Query returned no rows");
  sql("DROP TABLE saved_views");
  preview = preview_supertag_deletion(db(), b);
  ASSERT_OK(preview);
  EXPECT_EQ(preview->saved_view_count, 1);
  EXPECT_NE(own_name, b);
}

TEST_F(SupertagsTest, PersonSearch) {
  std::string person = tag("Person");
  std::string zh = tag("联系人");
  std::string other = tag("Project");
  std::string pg = page("People");
  struct Row {
    std::string content;
    std::vector<std::string> tags;
    std::string updated;
  } rows[] = {
      {"Ada 100% sure", {person}, "2024-01-05"},      {"Ada 100 sure", {person}, "2024-01-04"},
      {"snake_case Bob", {zh, person}, "2024-01-03"}, {"snakeXcase Bob", {zh}, "2024-01-02"},
      {"Ada in a project", {other}, "2024-01-01"},
  };
  for (const Row& r : rows) {
    std::string id = block(pg, std::nullopt, r.content, 1);
    for (const std::string& t : r.tags) tag_block(id, t);
    sql("UPDATE blocks SET updated_at = '" + r.updated + "' WHERE id = '" + id + "'");
  }
  ASSERT_OK(pages::insert_page_with_id(db(), "stpage:x", "system"));
  sql("UPDATE pages SET is_system = 1 WHERE id = 'stpage:x'");
  std::string hidden = block("stpage:x", std::nullopt, "Ada hidden", 1);
  tag_block(hidden, person);

  struct Case {
    const char* query;
    std::vector<std::string> want;
  } cases[] = {
      {"100%", {"Ada 100% sure"}},
      {"e_c", {"snake_case Bob", "snake_case Bob"}},  // two person supertags: two rows
      {"ada", {"Ada 100% sure", "Ada 100 sure"}},
      {"", {"Ada 100% sure", "Ada 100 sure", "snake_case Bob", "snake_case Bob", "snakeXcase Bob"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = search_person_blocks(db(), c.query);
    ASSERT_OK(found);
    EXPECT_EQ(contents_of(*found), c.want);
  }
  auto found = search_person_blocks(db(), "snake_");
  ASSERT_OK(found);
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].supertag_ids.size(), 2u);
  EXPECT_FALSE((*found)[0].field_values);

  for (int i = 0; i < 12; ++i) tag_block(block(pg, std::nullopt, "many " + std::to_string(i), 1), person);
  EXPECT_EQ(search_person_blocks(db(), "many")->size(), 10u);
}

TEST_F(SupertagsTest, CountsAndViews) {
  EXPECT_TRUE(count_supertag_instances(db())->empty());
  std::string a = tag("A");
  std::string b = tag("B");
  std::string pg = page("P");
  tag_block(block(pg, std::nullopt, "1", 1), a);
  tag_block(block(pg, std::nullopt, "2", 2), a);
  EXPECT_EQ(*count_supertag_instances(db()), (std::map<std::string, int64_t>{{a, 2}}));

  using namespace supertag_views;
  auto v1 = create_supertag_view(db(), a, "One", "{}");
  ASSERT_OK(v1);
  EXPECT_EQ(v1->config, "{}");
  EXPECT_EQ(v1->sort_order, 0);
  ASSERT_OK(create_supertag_view(db(), b, "Other", "not json"));
  ASSERT_OK(create_supertag_view(db(), a, "", "[1]"));
  EXPECT_EQ(create_supertag_view(db(), "nope", "x", "{}").status().message(), "FOREIGN KEY constraint failed");
  auto listed = list_supertag_views(db(), a);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "One");
  EXPECT_EQ((*listed)[1].config, "[1]");
  EXPECT_EQ(list_all_supertag_views(db())->size(), 3u);
  EXPECT_TRUE(list_supertag_views(db(), "nope")->empty());

  sql("UPDATE supertag_views SET updated_at = 'old'");
  struct Case {
    const char* name;
    std::optional<std::string> new_name, new_config;
    std::string want_name, want_config, want_updated;
  } cases[] = {
      {"neither", std::nullopt, std::nullopt, "One", "{}", "old"},
      {"name only keeps the config", "Renamed", std::nullopt, "Renamed", "{}", ""},
      {"config only keeps the name", std::nullopt, "{\"a\":1}", "Renamed", "{\"a\":1}", ""},
      {"both", "Both", "x", "Both", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(update_supertag_view(db(), v1->id, c.new_name, c.new_config));
    auto v = get_supertag_view(db(), v1->id);
    ASSERT_OK(v);
    EXPECT_EQ(v->name, c.want_name);
    EXPECT_EQ(v->config, c.want_config);
    if (!c.want_updated.empty()) {
      EXPECT_EQ(v->updated_at, c.want_updated);
    } else {
      EXPECT_NE(v->updated_at, "old");
    }
  }
  EXPECT_OK(update_supertag_view(db(), "nope", std::string("x"), std::nullopt));
  EXPECT_OK(delete_supertag_view(db(), "nope"));
  EXPECT_OK(delete_supertag_view(db(), v1->id));
  EXPECT_EQ(get_supertag_view(db(), v1->id).status().message(), "Query returned no rows");
  ASSERT_OK(delete_supertag(db(), a));
  EXPECT_TRUE(list_supertag_views(db(), a)->empty());
}

// Only a missing row becomes an existence message; any other failure of the
// lookup is reported as it is.
TEST_F(SupertagsTest, ExistenceChecksReportDatabaseFailures) {
  std::string s = tag("S");
  sql("ALTER TABLE supertags RENAME TO supertags_gone");
  EXPECT_EQ(create_supertag(db(), "T", "", "", s).status().message(), "no such table: supertags");
  EXPECT_EQ(define_field(db(), s, "f", kFieldText, json::object()).status().message(), "no such table: supertags");
  EXPECT_EQ(resolve_supertag_reference(db(), s).status().message(), "no such table: supertags");
  EXPECT_TRUE(db().autocommit());
}

TEST_F(SupertagsTest, ReadsWithoutThePinnedColumn) {
  tag("beta");
  tag("Alpha");
  // An old file: no pinned column, hence none of the later triggers on it.
  std::vector<std::string> triggers;
  {
    db::Stmt s =
        db().prepare_uncached("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'supertags'");
    auto names = s.read_text_column();
    ASSERT_OK(names);
    triggers = *names;
  }
  for (const std::string& t : triggers) sql("DROP TRIGGER \"" + t + "\"");
  sql("DROP INDEX idx_supertags_pinned_name; ALTER TABLE supertags DROP COLUMN pinned");
  auto has = has_pinned_column(db());
  ASSERT_OK(has);
  EXPECT_FALSE(*has);
  auto list = list_supertags(db());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Alpha");
  EXPECT_FALSE((*list)[0].pinned);
  EXPECT_OK(resolve_supertag_reference(db(), "beta"));
}

}  // namespace
}  // namespace tavrin::supertags

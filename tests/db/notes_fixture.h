// Shared fixture of the note store tests: a fresh database with small
// builders for pages, blocks, supertags and field values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "support/test_db.h"

namespace tavrin::notes_test {

// Gives a test a database held in tdb_ and short builders over it, so the body of a test reads as
// the rows it needs. page and block go through the store's own create functions and hand back the
// new ids, while supertag, field, tag_block and value write their rows as SQL through sql. count,
// text and get read the result back for the assertions. GoogleTest builds a new fixture object for
// each test, so rows don't carry over from one test to the next.
class NotesTest : public ::testing::Test {
 protected:
  db::Database& db() { return tdb_.db(); }

  std::string page(const std::string& title) {
    auto p = pages::create_page(db(), title);
    // EXPECT is used because ASSERT can't appear in a function that returns a value. A failure is
    // recorded, the caller gets an empty id and the test goes on.
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? p->id : std::string();
  }
  std::string block(const std::string& page_id, const std::optional<std::string>& parent, const std::string& content,
                    double pos) {
    auto b = blocks::create_block(db(), page_id, parent, content, pos, std::nullopt);
    EXPECT_TRUE(b.ok()) << b.status().message();
    return b.ok() ? b->id : std::string();
  }
  // Runs SQL written by the test (seed rows the note store never writes).
  void sql(const std::string& text) {
    Status st = db().exec(text);
    // ASSERT leaves only this helper; the calling test continues after the recorded failure.
    ASSERT_TRUE(st.ok()) << st.message() << "\n" << text;
  }
  int64_t count(const std::string& query) {
    db::Stmt s = db().prepare_uncached(query);
    EXPECT_TRUE(s.step_row().ok()) << query;
    return s.int64(0);
  }
  std::string text(const std::string& query) {
    db::Stmt s = db().prepare_uncached(query);
    EXPECT_TRUE(s.step_row().ok()) << query;
    return s.text(0);
  }
  blocks::Block get(const std::string& id) {
    auto b = blocks::get_block(db(), id);
    EXPECT_TRUE(b.ok()) << b.status().message();
    // On failure the caller gets a default Block, so its later comparisons run on a valid object.
    return b.ok() ? *b : blocks::Block{};
  }
  static std::vector<std::string> ids_of(const std::vector<blocks::Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.id);
    return out;
  }
  static std::vector<std::string> contents_of(const std::vector<blocks::Block>& blocks) {
    std::vector<std::string> out;
    for (const auto& b : blocks) out.push_back(b.content);
    return out;
  }
  // A supertag row (and, given a name, its field definition).
  void supertag(const std::string& id, const std::optional<std::string>& parent = std::nullopt) {
    sql("INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('" + id + "', '" + id + "', " +
        (parent ? "'" + *parent + "'" : std::string("NULL")) + ", '2024-01-01T00:00:00+00:00')");
  }
  void field(const std::string& id, const std::string& supertag_id) {
    sql("INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('" + id + "', '" + supertag_id +
        "', '" + id + "', 'text')");
  }
  void tag_block(const std::string& block_id, const std::string& supertag_id) {
    sql("INSERT INTO block_supertags (block_id, supertag_id) VALUES ('" + block_id + "', '" + supertag_id + "')");
  }
  void value(const std::string& block_id, const std::string& field_id, const std::string& v) {
    // The row id joins both ids, so block "b1" and field "f1" give "b1f1", and each pair is meant
    // to be written once.
    sql("INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('" + block_id + field_id + "', '" +
        block_id + "', '" + field_id + "', '" + v + "')");
  }

  testing::TestDb tdb_;
};

}  // namespace tavrin::notes_test

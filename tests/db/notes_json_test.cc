// JSON forms of the note store's records: blocks written and read back,
// the reader's refusals, and the page editor mode.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/blocks/blocks_json.h"
#include "db/pages/pages_json.h"

namespace tavrin::notes_test {
namespace {

using blocks::Block;

// Checks how blocks are written as JSON, read back and refused when malformed, and how page editor
// modes are named. The block tests mostly start from one record with all its fields filled, then
// change or drop single fields, so a difference in the result points at that field. Expected texts
// and error messages are compared exactly, which makes key names, key order and wording part of
// the contract. The direct text writer is held against the output of the JSON library instead of a
// fixed string.
Block sample() {
  Block b;
  b.id = "b1";
  b.page_id = "p1";
  b.parent_id = "b0";
  b.left_pos = 1.0;
  b.content = "text \"quoted\"";
  b.collapsed = true;
  b.heading = 2;
  b.meta = "{\"k\":1}";
  b.supertag_ids = {"s1"};
  b.field_values = std::map<std::string, std::string>{{"f2", "x"}, {"f1", "y"}};
  b.created_at = "2024-01-01T00:00:00+00:00";
  b.updated_at = "2024-01-02T00:00:00+00:00";
  return b;
}

// Comparing the whole dump fixes key names and their alphabetical order. The field values come out
// as f1, f2 although the sample lists f2 first, because std::map keeps its keys sorted.
TEST(BlockJsonTest, WritesTheValueForm) {
  Block b = sample();
  EXPECT_EQ(json(b).dump(),
            R"({"collapsed":true,"content":"text \"quoted\"","createdAt":"2024-01-01T00:00:00+00:00",)"
            R"("fieldValues":{"f1":"y","f2":"x"},"heading":2,"id":"b1","leftPos":1.0,"meta":"{\"k\":1}",)"
            R"("pageId":"p1","parentId":"b0","supertagIds":["s1"],"updatedAt":"2024-01-02T00:00:00+00:00"})");
  // The three empty states are written differently: a missing parent becomes null, missing field
  // values leave out the key, and no supertags still gives an array.
  b.parent_id.reset();
  b.field_values.reset();
  b.supertag_ids.clear();
  json j = b;
  EXPECT_TRUE(j["parentId"].is_null());
  EXPECT_FALSE(j.contains("fieldValues"));
  EXPECT_EQ(j["supertagIds"], json::array());
}

// blocks_value_text must give the same bytes as dumping the JSON values, so the library's output
// serves as the reference for escaping, key order and number format.
TEST(BlockJsonTest, PreparedTextMatchesTheValueWriter) {
  std::vector<Block> list;
  struct Case {
    const char* name;
    std::string content;
    double left_pos;
  };
  // Each case pairs a content that tests string escaping with a position that tests number
  // formatting: 1.0 has to keep its fraction, and 1e-10 and 1e21 are far enough out to need an
  // exponent.
  const Case cases[] = {
      {"plain", "hello", 1.0},
      {"quotes, backslash and controls", "a\"b\\c\n\t\r\b\f\x01\x1f\x7f end", 1.5},
      {"multi-byte text", "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x93\x85", 1e-10},
      {"invalid UTF-8 is replaced", "bad \xFF\xC3 x", 123456789.125},
      {"empty", "", -0.5},
      {"large position", "x", 1e21},
  };
  for (const Case& c : cases) {
    Block b = sample();
    b.content = c.content;
    b.left_pos = c.left_pos;
    list.push_back(b);
  }
  // The optional fields vary across the same records, so the list also covers a null parent, a
  // left-out fieldValues key, a quote inside a supertag id, and key order by byte, where "A" comes
  // before "z".
  list[1].parent_id.reset();
  list[2].field_values.reset();
  list[3].supertag_ids = {"a", "b\"c"};
  list[4].field_values = std::map<std::string, std::string>{{"z", "1"}, {"A", "\n"}};
  // The replace handler is needed for the record with invalid UTF-8; the default strict handler
  // would throw there. An indent of -1 asks for compact output without line breaks.
  EXPECT_EQ(blocks::blocks_value_text(list), json(list).dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_EQ(blocks::blocks_value_text({}), "[]");
}

TEST(BlockJsonTest, WritesTheTextFormsInRecordOrder) {
  Block b = sample();
  b.field_values.reset();
  std::string text;
  blocks::write_block_object_json(b, text);
  // rfind with position 0 can match only at the start, so this is a prefix test. The text form
  // begins with id, pageId and parentId, while the value form sorts its keys and begins with
  // collapsed.
  EXPECT_EQ(text.rfind("{\"id\":\"b1\",\"pageId\":\"p1\",\"parentId\":\"b0\"", 0), 0u) << text;
  // The closing brace is part of the searched text, which shows that updatedAt is the last key.
  EXPECT_NE(text.find("\"updatedAt\":\"2024-01-02T00:00:00+00:00\"}"), std::string::npos) << text;
  std::string levels;
  blocks::write_blocks_with_level_json({{b, 3}}, levels);
  json parsed = json::parse(levels);
  // ASSERT stops here if the text isn't an array, since the next lines index into it. The level is
  // expected as a key of the block's own object, next to id.
  ASSERT_TRUE(parsed.is_array());
  EXPECT_EQ(parsed[0]["level"], 3);
  EXPECT_EQ(parsed[0]["id"], "b1");
}

TEST(BlockJsonTest, ReadsBothFormsBack) {
  const Block b = sample();
  auto keyed = blocks::parse_block_value(json(b));
  ASSERT_TRUE(keyed.ok()) << keyed.status().message();
  EXPECT_EQ(*keyed, b);
  // The array form has no keys, so position alone decides the field. These twelve elements follow
  // the record order, from id to updated_at.
  json positional = json::array({b.id, b.page_id, *b.parent_id, b.left_pos, b.content, b.collapsed, b.heading, b.meta,
                                 b.supertag_ids, *b.field_values, b.created_at, b.updated_at});
  auto array = blocks::parse_block_value(positional);
  ASSERT_TRUE(array.ok()) << array.status().message();
  EXPECT_EQ(*array, b);

  // supertagIds and parentId may be missing, and fieldValues may be null. A null supertagIds is a
  // different matter and is refused in the next test.
  json minimal = json(b);
  minimal.erase("supertagIds");
  minimal.erase("parentId");
  minimal["fieldValues"] = nullptr;
  minimal["level"] = 7;  // unknown keys are skipped
  auto got = blocks::parse_block_value(minimal);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_TRUE(got->supertag_ids.empty());
  EXPECT_FALSE(got->field_values.has_value());
  EXPECT_FALSE(got->parent_id.has_value());
}

TEST(BlockJsonTest, RefusesMalformedRecords) {
  const json good = json(sample());
  // Both helpers copy the good record before changing it, so each case has one fault and the
  // shared record stays intact for the others.
  auto without = [&](const char* key) {
    json j = good;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, json v) {
    json j = good;
    j[key] = std::move(v);
    return j;
  };
  const json twelve = json::array({"a", "p", nullptr, 1.0, "", false, 0, "{}", json::array(), nullptr, "c", "u"});
  // The iterator pair copies the first eight elements, id to meta. The expected error still says
  // length 10: positions 8 and 9 are the supertag ids and field values, and position 10,
  // created_at, is the one reported.
  const json eight(twelve.begin(), twelve.begin() + 8);
  json thirteen = twelve;
  thirteen.push_back(1);
  struct Case {
    const char* name;
    json input;
    std::string error;
  };
  // The messages name the offending type and value as well as what was expected. 4294967296 is 2
  // to the 32nd, which is an integer but beyond the i32 maximum of 2147483647, so it is an invalid
  // value and not an invalid type.
  const Case cases[] = {
      {"missing meta", without("meta"), "missing field `meta`"},
      {"collapsed as a number", with("collapsed", 1), "invalid type: integer `1`, expected a boolean"},
      {"heading beyond 32 bits", with("heading", 4294967296LL), "invalid value: integer `4294967296`, expected i32"},
      {"supertagIds null", with("supertagIds", nullptr), "invalid type: null, expected a sequence"},
      {"eight elements", eight, "invalid length 10, expected struct Block with 12 elements"},
      {"thirteen elements", thirteen, "invalid length 13, expected fewer elements in array"},
      {"a string", json("x"), "invalid type: string \"x\", expected struct Block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = blocks::parse_block_value(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.error);
  }
  // One bad record refuses the whole list, even after a good one, and its message is passed on
  // unchanged.
  auto list = blocks::parse_block_list(json::array({good, without("id")}));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.status().message(), "missing field `id`");
  EXPECT_EQ(blocks::parse_block_list(nullptr).status().message(), "invalid type: null, expected a sequence");
}

TEST(PageJsonTest, EditorModeNames) {
  struct Case {
    json input;
    std::string error;  // empty: reads as `want`
    pages::PageEditorMode want;
  };
  // Names match by exact case, so "Prose" is refused although its own error message lists "prose"
  // as a variant.
  const Case cases[] = {
      {"outline", "", pages::PageEditorMode::kOutline},
      {"mindmap", "", pages::PageEditorMode::kMindmap},
      {"Prose", "unknown variant `Prose`, expected one of `outline`, `prose`, `mindmap`", {}},
      {"board", "unknown variant `board`, expected one of `outline`, `prose`, `mindmap`", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto got = pages::parse_page_editor_mode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
      // Writing the parsed mode again must give the input back, so reader and writer agree on the
      // names.
      EXPECT_EQ(json(*got), c.input);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
  // A number is refused too; only its failure is checked here, not the wording.
  EXPECT_FALSE(pages::parse_page_editor_mode(3).ok());
}

}  // namespace
}  // namespace tavrin::notes_test

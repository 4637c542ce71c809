// One argument record read through the three doors: each keeps its own
// words for what is missing and its own reading of empty texts and of
// members nested in `input`; the schema follows the record.
#include "common/arg_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::jsonr {
namespace {

struct Sample {
  std::string id;
  std::optional<std::string> title;   // nested in `input` for commands
  std::optional<std::string> label;   // "" is a value at every door
  std::string kind = "plain";
  std::optional<double> position;
  bool pinned = false;
  std::optional<std::vector<std::string>> tags;
  json extra;
};

const RecordShape<Sample>& sample_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<Sample>("struct Sample");
    s->field<&Sample::id>("id", Presence::kRequired)
        .field<&Sample::title>("title", Presence::kOptional).in_input().schema(R"({"type":"string","minLength":1})")
        .field<&Sample::label>("label", Presence::kOptional).empty_is_value().listed_required()
        .field<&Sample::kind>("kind", Presence::kDefault)
        .field<&Sample::position>("position", Presence::kOptional)
        .field<&Sample::pinned>("pinned", Presence::kDefault)
        .field<&Sample::tags>("tags", Presence::kOptional)
        .field<&Sample::extra>("extra", Presence::kDefault);
    return s;
  }();
  return *s;
}

TEST(ArgReader, DoorsKeepTheirWording) {
  struct Case {
    const char* name;
    Door door;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {"command: no input", Door::kCommand, R"({"id":"a"})", "Missing argument: input"},
      {"command: input before the id", Door::kCommand, R"({})", "Missing argument: input"},
      {"command: id of the wrong type", Door::kCommand, R"({"id":5,"input":{}})", "Missing string argument: id"},
      {"command: list of the wrong type", Door::kCommand, R"({"id":"a","input":{},"tags":"x"})",
       "Missing array argument: tags"},
      {"command: list item", Door::kCommand, R"({"id":"a","input":{},"tags":["x",1]})",
       "Invalid string array item: tags"},
      {"tool: empty id", Door::kTool, R"({"id":""})", "Missing required parameter: id"},
      {"tool: list", Door::kTool, R"({"id":"a","tags":{}})", "tags must be an array"},
      {"tool: list item", Door::kTool, R"({"id":"a","tags":[null]})", "tags must contain strings"},
      {"tool: null list is no list", Door::kTool, R"({"id":"a","tags":null})", "tags must be an array"},
      {"action: id", Door::kAction, R"({"title":"t"})", "Missing action input: id"},
      {"not an object", Door::kAction, R"([1])", "Missing action input: id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_args(sample_shape(), json::parse(c.args), c.door);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
}

// Members whose command wording or order of refusal is their own: a list
// refused in the tool's words, a list whose present null is refused, a list
// of which only the texts are taken, and a check of the members read so far
// made before a later one is read.
struct Flagged {
  std::vector<std::string> ids;
  std::string from;
  std::string to;
  std::optional<std::vector<std::string>> expected;
  std::string after;
  std::optional<std::vector<std::string>> texts;
};

Status check_order(const Flagged& f) {
  if (f.from > f.to) return Status::invalid_argument("from after to");
  return Status();
}

const RecordShape<Flagged>& flagged_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<Flagged>("struct Flagged");
    s->field<&Flagged::ids>("ids", Presence::kRequired)
        .tool_list_words()
        .field<&Flagged::from>("from", Presence::kRequired)
        .field<&Flagged::to>("to", Presence::kRequired)
        .then_check<&check_order>()
        .field<&Flagged::expected>("expected", Presence::kOptional)
        .null_is_given()
        .field<&Flagged::after>("after", Presence::kRequired)
        .field<&Flagged::texts>("texts", Presence::kOptional)
        .texts_taken();
    return s;
  }();
  return *s;
}

TEST(ArgReader, MembersWithWordsAndChecksOfTheirOwn) {
  struct Case {
    const char* name;
    Door door;
    const char* args;
    const char* error;  // null: read
  };
  const Case cases[] = {
      {"list missing", Door::kCommand, R"({})", "ids must be an array"},
      {"list null", Door::kCommand, R"({"ids":null})", "ids must be an array"},
      {"list of the wrong type", Door::kCommand, R"({"ids":"a"})", "ids must be an array"},
      {"list item", Door::kCommand, R"({"ids":[1]})", "ids must contain strings"},
      {"tool door keeps its words", Door::kTool, R"({})", "Missing required parameter: ids"},
      {"check before a later member", Door::kCommand, R"({"ids":[],"from":"b","to":"a"})", "from after to"},
      {"check at every door", Door::kAction, R"({"ids":[],"from":"b","to":"a"})", "from after to"},
      {"missing before the check", Door::kCommand, R"({"ids":[],"from":"b"})", "Missing string argument: to"},
      {"null list given", Door::kCommand, R"({"ids":[],"from":"a","to":"b","expected":null,"after":"x"})",
       "Missing array argument: expected"},
      {"null list is no list at the tool door", Door::kTool, R"({"ids":[],"from":"a","to":"b","expected":null})",
       "expected must be an array"},
      {"absent list none", Door::kCommand, R"({"ids":[],"from":"a","to":"b"})", "Missing string argument: after"},
      {"all read", Door::kCommand, R"({"ids":["i"],"from":"a","to":"b","expected":["e"],"after":"x"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_args(flagged_shape(), json::parse(c.args), c.door);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->ids, std::vector<std::string>{"i"});
      EXPECT_EQ(r->expected, std::vector<std::string>{"e"});
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
  }
  // The texts of any list; any other value is none at the command door.
  const std::string given = R"({"ids":[],"from":"a","to":"b","after":"x","texts":)";
  for (auto [texts, taken] : std::initializer_list<std::pair<const char*, std::optional<std::vector<std::string>>>>{
           {R"(["a",1,null,"b"])", std::vector<std::string>{"a", "b"}},
           {R"([])", std::vector<std::string>{}},
           {R"("a")", std::nullopt},
           {R"(null)", std::nullopt},
           {R"({"a":"b"})", std::nullopt},
       }) {
    auto r = read_args(flagged_shape(), json::parse(given + texts + "}"), Door::kCommand);
    ASSERT_TRUE(r.ok()) << texts << ": " << r.status().message();
    EXPECT_EQ(r->texts, taken) << texts;
  }
  auto tool = read_args(flagged_shape(), json::parse(given + R"(["a",1]})"), Door::kTool);
  EXPECT_EQ(tool.status().message(), "texts must contain strings");
}

// A second spelling read where the first is absent (a present null is a
// value), whose missing member is named by its first spelling.
struct Spelled {
  json list;
};

TEST(ArgReader, AMissingMemberMayBeNamedByItsKey) {
  static const auto* shape = [] {
    auto* s = new RecordShape<Spelled>("struct Spelled");
    s->field<&Spelled::list>("firstKey", Presence::kRequired).alias("first_key").missing_named_by_key();
    return s;
  }();
  EXPECT_EQ(read_args(*shape, json::object(), Door::kCommand).status().message(), "Missing argument: firstKey");
  EXPECT_EQ(read_args(*shape, json::parse(R"({"first_key":[1]})"), Door::kCommand)->list, json::parse("[1]"));
  EXPECT_EQ(read_args(*shape, json::parse(R"({"firstKey":null,"first_key":[1]})"), Door::kCommand)->list, json());
}

TEST(ArgReader, WhatEachDoorTakes) {
  // The command door reads title from `input`; only the tool door reads ""
  // as absent, unless the member keeps it.
  auto cmd = read_args(sample_shape(),
                       json::parse(R"({"id":"a","input":{"title":""},"title":"top","label":"","kind":"",
                                       "position":2,"pinned":"yes","tags":null,"extra":null})"),
                       Door::kCommand);
  ASSERT_TRUE(cmd.ok()) << cmd.status().message();
  EXPECT_EQ(cmd->title, "");
  EXPECT_EQ(cmd->label, "");
  EXPECT_EQ(cmd->kind, "");
  EXPECT_EQ(cmd->position, 2.0);
  EXPECT_FALSE(cmd->pinned);
  EXPECT_FALSE(cmd->tags);
  EXPECT_TRUE(cmd->extra.is_null());

  auto tool = read_args(sample_shape(),
                        json::parse(R"({"id":"a","title":"","label":"","kind":"","pinned":true,"tags":["x"],
                                        "position":"2"})"),
                        Door::kTool);
  ASSERT_TRUE(tool.ok()) << tool.status().message();
  EXPECT_FALSE(tool->title);
  EXPECT_EQ(tool->label, "");
  EXPECT_EQ(tool->kind, "plain");
  EXPECT_FALSE(tool->position);
  EXPECT_TRUE(tool->pinned);
  EXPECT_EQ(tool->tags, std::vector<std::string>{"x"});

  auto action = read_args(sample_shape(), json::parse(R"({"id":"a","title":"","input":{"title":"no"}})"),
                          Door::kAction);
  ASSERT_TRUE(action.ok());
  EXPECT_EQ(action->title, "");
}

struct Counted {
  std::string id;
  uint32_t limit = 7;
  std::optional<int32_t> offset;
};

const RecordShape<Counted>& counted_shape() {
  static const auto* s = [] {
    auto* s = new RecordShape<Counted>("struct Counted");
    s->field<&Counted::id>("id", Presence::kRequired).tool_key("countedId")
        .field<&Counted::limit>("limit", Presence::kDefault)
        .field<&Counted::offset>("offset", Presence::kOptional);
    return s;
  }();
  return *s;
}

// Counts take non-negative integers' low 32 bits (the command door only
// those held unsigned); 32-bit integers take the
// low 32 bits of any integer; the tool names the id its own way.
TEST(ArgReader, CountsIntegersAndToolKeys) {
  struct Case {
    const char* name;
    Door door;
    const char* args;
    const char* error;
    uint32_t limit;
    std::optional<int32_t> offset;
  };
  const Case cases[] = {
      {"a count past 32 bits", Door::kCommand, R"({"id":"a","limit":4294967298,"offset":-1})", "", 2, -1},
      {"a negative count keeps the default", Door::kAction, R"({"id":"a","limit":-3})", "", 7, std::nullopt},
      {"a fraction is no count", Door::kCommand, R"({"id":"a","limit":2.5,"offset":4294967295})", "", 7, -1},
      {"the tool's key", Door::kTool, R"({"countedId":"a","limit":1})", "", 1, std::nullopt},
      {"the tool takes a count held signed", Door::kTool, R"({"countedId":"a","limit":-0})", "", 0, std::nullopt},
      {"the command does not", Door::kCommand, R"({"id":"a","limit":-0})", "", 7, std::nullopt},
      {"the command's key is not the tool's", Door::kTool, R"({"id":"a"})", "Missing required parameter: countedId",
       0, std::nullopt},
      {"nor the tool's the command's", Door::kCommand, R"({"countedId":"a"})", "Missing string argument: id", 0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_args(counted_shape(), json::parse(c.args), c.door);
    if (*c.error != '\0') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->limit, c.limit);
    EXPECT_EQ(r->offset, c.offset);
  }
  EXPECT_EQ(args_schema(counted_shape().desc()), json::parse(R"({"type":"object","properties":{
      "countedId":{"type":"string"},"limit":{"type":"integer"},"offset":{"type":"integer"}},
      "required":["countedId"]})"));
}

TEST(ArgReader, SchemaFollowsTheRecord) {
  const json schema = args_schema(sample_shape().desc());
  EXPECT_EQ(schema, json::parse(R"({"type":"object","properties":{
      "id":{"type":"string"},"title":{"type":"string","minLength":1},"label":{"type":"string"},
      "kind":{"type":"string"},"position":{"type":"number"},"pinned":{"type":"boolean"},
      "tags":{"type":"array","items":{"type":"string"}},"extra":{"type":"object"}},
      "required":["id","label"]})"));
}

// Record members: read in their place by the record reader, so a bad one
// is refused before the members after it, and only once marked as an
// argument.
struct Point {
  int64_t x = 0;
};
const RecordShape<Point>& record_shape(const Point*) {
  static const auto* s = [] {
    auto* s = new RecordShape<Point>("struct Point");
    s->field<&Point::x>("x", Presence::kRequired);
    return s;
  }();
  return *s;
}

struct Placed {
  Point at;
  std::vector<Point> trail;
  std::string page_id;
  Point unread;
};

TEST(ArgReader, RecordMembersAreReadInTheirPlace) {
  static const auto* shape = [] {
    auto* s = new RecordShape<Placed>("struct Placed");
    s->field<&Placed::at>("at", Presence::kRequired).argument()
        .field<&Placed::trail>("trail", Presence::kDefault).argument()
        .field<&Placed::page_id>("pageId", Presence::kRequired)
        .field<&Placed::unread>("unread", Presence::kDefault);
    return s;
  }();
  struct Case {
    Door door;
    const char* args;
    const char* error;
  };
  const Case cases[] = {
      {Door::kCommand, R"({})", "Missing argument: at"},
      {Door::kTool, R"({})", "Missing required parameter: at"},
      {Door::kAction, R"({"pageId":"p"})", "Missing action input: at"},
      {Door::kCommand, R"({"at":null})", "invalid type: null, expected struct Point"},
      {Door::kCommand, R"({"at":{}})", "missing field `x`"},
      {Door::kCommand, R"({"at":{"x":1},"trail":[{"x":"y"}]})",
       "invalid type: string \"y\", expected i64"},
      {Door::kCommand, R"({"at":{"x":1},"trail":null})", "invalid type: null, expected a sequence"},
      {Door::kCommand, R"({"at":{"x":1},"trail":[]})", "Missing string argument: pageId"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_args(*shape, json::parse(c.args), c.door).status().message(), c.error) << c.args;
  }
  auto read = read_args(*shape, json::parse(R"({"at":{"x":2},"trail":[{"x":3}],"pageId":"p","unread":{"x":9}})"),
                        Door::kCommand);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->at.x, 2);
  ASSERT_EQ(read->trail.size(), 1u);
  EXPECT_EQ(read->trail[0].x, 3);
  EXPECT_EQ(read->unread.x, 0);  // not marked: never read from the arguments
  EXPECT_EQ(args_schema(shape->desc()),
            json::parse(R"({"type":"object","properties":{"at":{"type":"object"},"trail":{"type":"object"},)"
                        R"("pageId":{"type":"string"}},"required":["at","pageId"]})"));
}

}  // namespace
}  // namespace tavrin::jsonr

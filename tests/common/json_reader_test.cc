#include "common/json_reader.h"

#include <array>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::jsonr {
namespace {

// ---------------------------------------------------------------------------
// Test records.

struct ExecuteActionArgs {
  std::string action_id;
  json input;
  bool dry_run = false;
};

const RecordShape<ExecuteActionArgs>& execute_spec() {
  static const auto* shape = [] {
    auto* s =
        new RecordShape<ExecuteActionArgs>("struct ExecuteActionArgs", "struct ExecuteActionArgs with 3 elements");
    s->field<&ExecuteActionArgs::action_id>("actionId", Presence::kRequired)
        .field<&ExecuteActionArgs::input>("input", Presence::kDefault)
        .field<&ExecuteActionArgs::dry_run>("dryRun", Presence::kDefault);
    return s;
  }();
  return *shape;
}

// Every member has a default; one comes from the shape, not the struct.
struct Overview {
  uint64_t page = 1;
  uint64_t limit = 0;
};

const RecordShape<Overview>& overview_spec() {
  static const auto* shape = [] {
    auto* s = new RecordShape<Overview>("struct Overview", "struct Overview with 2 elements");
    s->field<&Overview::page>("page", Presence::kDefault)
        .field<&Overview::limit>("limit", Presence::kDefault)
        .initial(Overview{1, 1000});
    return s;
  }();
  return *shape;
}

struct Inner {
  std::string name;
  bool flag = false;
};

const RecordShape<Inner>& inner_spec() {
  static const auto* shape = [] {
    auto* s = new RecordShape<Inner>("struct Inner", "struct Inner with 2 elements");
    s->member("name", Presence::kRequired, [](Reader& r, Inner& in) -> Status {
       TAVRIN_RETURN_IF_ERROR(r.read(in.name));
       if (in.name.empty()) return Status::invalid_argument("name is empty");
       return Status();
     }).field<&Inner::flag>("flag", Presence::kDefault);
    return s;
  }();
  return *shape;
}

struct Outer {
  std::string id;
  std::optional<std::string> parent;
  int32_t heading = 0;
  std::vector<std::string> tags;
  std::optional<std::map<std::string, std::string>> fields;
  Inner inner;
  std::optional<uint32_t> limit;
};

const RecordShape<Outer>& outer_spec() {
  static const auto* shape = [] {
    auto* s = new RecordShape<Outer>("struct Outer", "struct Outer with 7 elements");
    s->field<&Outer::id>("id", Presence::kRequired)
        .field<&Outer::parent>("parentId", Presence::kOptional)
        .alias("parent_id")
        .field<&Outer::heading>("heading", Presence::kRequired)
        .field<&Outer::tags>("tags", Presence::kDefault)
        .field<&Outer::fields>("fields", Presence::kDefault)
        .member("inner", Presence::kRequired,
                [](Reader& r, Outer& o) -> Status { return r.read(inner_spec(), o.inner); })
        .field<&Outer::limit>("limit", Presence::kDefault);
    return s;
  }();
  return *shape;
}

template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.status().message();
}

std::string nested(size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

struct Case {
  const char* name;
  std::string text;
  std::string want;  // "ok" or the whole error text
};

// ---------------------------------------------------------------------------
// Errors of a record read from text.

TEST(JsonReaderTest, ExecuteActionArgsErrors) {
  const Case cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"form feed is not white space", "\f{}", "expected value at line 1 column 1"},
      {"empty object", "{}", "missing field `actionId` at line 1 column 2"},
      {"empty array", "[]", "invalid length 0, expected struct ExecuteActionArgs with 3 elements at line 1 column 2"},
      {"string record", R"("pages.create")",
       "invalid type: string \"pages.create\", expected struct ExecuteActionArgs at line 1 "
       "column 14"},
      {"null record", "null", "invalid type: null, expected struct ExecuteActionArgs at line 1 column 4"},
      {"duplicate known key", R"({"actionId":"a","actionId":"b"})", "duplicate field `actionId` at line 1 column 26"},
      {"duplicate refused before its bad value", R"({"actionId":"a","actionId" : 5})",
       "duplicate field `actionId` at line 1 column 27"},
      {"snake case key is unknown", R"({"action_id":"a"})", "missing field `actionId` at line 1 column 17"},
      {"missing field reported after the brace, on its line", "{\n  \"dryRun\": true\n}",
       "missing field `actionId` at line 3 column 1"},
      {"dryRun null", R"({"actionId":"a","dryRun":null})",
       "invalid type: null, expected a boolean at line 1 column 29"},
      {"dryRun string", R"({"actionId":"a","dryRun":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 31"},
      {"dryRun object", R"({"actionId":"a","dryRun":{}})", "invalid type: map, expected a boolean at line 1 column 25"},
      {"bad literal", R"({"actionId":"a","dryRun":tru})", "expected ident at line 1 column 29"},
      {"actionId number", R"({"actionId":2.50})",
       "invalid type: floating point `2.5`, expected a string at line 1 column 16"},
      {"trailing characters", R"({"actionId":"a"} x)", "trailing characters at line 1 column 18"},
      {"array one too long", R"(["a",null,false,1])", "trailing characters at line 1 column 17"},
      {"array trailing comma", R"(["a",null,false,])", "trailing comma at line 1 column 17"},
      {"object trailing comma", R"({"actionId":"a",})", "trailing comma at line 1 column 17"},
      {"missing colon", R"({"actionId" "a"})", "expected `:` at line 1 column 13"},
      {"missing comma", R"({"actionId":"a" "dryRun":true})", "expected `,` or `}` at line 1 column 17"},
      {"array missing comma", R"(["a" null])", "expected `,` or `]` at line 1 column 6"},
      {"key not a string", R"({1:2})", "key must be a string at line 1 column 2"},
      {"unclosed string", R"({"actionId":"a)", "EOF while parsing a string at line 1 column 14"},
      {"unclosed object", R"({"actionId":"a")", "EOF while parsing an object at line 1 column 15"},
      {"unclosed array", R"(["a")", "EOF while parsing a list at line 1 column 4"},
      {"value missing at end", R"({"actionId":)", "EOF while parsing a value at line 1 column 12"},
      {"control character in a string", "{\"actionId\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"raw line feed in a string", "{\"actionId\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid escape", R"({"actionId":"\q"})", "invalid escape at line 1 column 15"},
      {"bad hex escape", R"({"actionId":"\u12x4"})", "invalid escape at line 1 column 19"},
      {"lone trailing surrogate", R"({"actionId":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 19"},
      {"leading surrogate alone", R"({"actionId":"\ud800"})", "unexpected end of hex escape at line 1 column 20"},
      {"leading surrogate then non-surrogate", R"({"actionId":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 25"},
      {"invalid UTF-8 in a string", "{\"actionId\":\"\xff\"}", "invalid unicode code point at line 1 column 15"},
      {"unknown key skipped twice", R"({"x":1,"x":[2],"actionId":"a"})", "ok"},
      {"input of any type", R"({"actionId":"a","input":[1,"b",{"c":null}]})", "ok"},
      {"trailing line feed", "{\"actionId\":\"a\"}\n", "ok"},
      {"surrogate pair", R"({"actionId":"\ud83d\ude00"})", "ok"},
      // Skipped values use the lenient skipping grammar but must still be JSON.
      {"skipped object with trailing comma", R"({"junk":{"a":1,},"actionId":"a"})",
       "key must be a string at line 1 column 16"},
      {"skipped array with trailing comma", R"({"junk":[1,],"actionId":"a"})", "expected value at line 1 column 12"},
      {"skipped string control character is reported before it", "{\"junk\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {"skipped bad number", R"({"junk":-x})", "invalid number at line 1 column 10"},
      {"skipped lone surrogate is accepted", R"({"junk":"\udc00","actionId":"a"})", "ok"},
      {"skipped unclosed", R"({"junk":[{"a":[)", "EOF while parsing a list at line 1 column 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_record_text(execute_spec(), c.text)), c.want);
  }
}

TEST(JsonReaderTest, ExecuteActionArgsValues) {
  auto a = parse_record_text(execute_spec(), R"(["pages.create"])");
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->action_id, "pages.create");
  EXPECT_TRUE(a->input.is_null());
  EXPECT_FALSE(a->dry_run);

  auto b = parse_record_text(
      execute_spec(), R"( {"dryRun":true,"input":{"n":-3,"u":3,"f":1.5,"z":-0},"actionId":"\u00e9\ud83d\ude00"} )");
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_EQ(b->action_id, "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_TRUE(b->dry_run);
  EXPECT_TRUE(b->input["n"].is_number_integer() && !b->input["n"].is_number_unsigned());
  EXPECT_TRUE(b->input["u"].is_number_unsigned());
  EXPECT_TRUE(b->input["f"].is_number_float());
  EXPECT_TRUE(b->input["z"].is_number_float());  // "-0" is a float inside records
  EXPECT_TRUE(std::signbit(b->input["z"].get<double>()));

  auto c = parse_record_text(execute_spec(), R"({"actionId":"a","input":"text"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->input, json("text"));
}

TEST(JsonReaderTest, UnsignedMember) {
  struct Want {
    const char* name;
    std::string text;
    std::string error;
    uint64_t limit;
  };
  const Want cases[] = {
      {"empty object keeps the initial value", "{}", "ok", 1000},
      {"empty array keeps the initial value", "[]", "ok", 1000},
      {"zero", R"({"limit":0})", "ok", 0},
      {"largest", R"({"limit":18446744073709551615})", "ok", 18446744073709551615ull},
      {"positional", "[2,3]", "ok", 3},
      {"negative", R"({"limit":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11", 0},
      {"fraction", R"({"limit":2.5})", "invalid type: floating point `2.5`, expected usize at line 1 column 12", 0},
      {"exponent", R"({"limit":1e3})", "invalid type: floating point `1000.0`, expected usize at line 1 column 12", 0},
      {"beyond 64 bits", R"({"limit":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 29", 0},
      {"minus zero", R"({"limit":-0})", "invalid type: floating point `-0.0`, expected usize at line 1 column 11", 0},
      {"null", R"({"limit":null})", "invalid type: null, expected usize at line 1 column 13", 0},
      {"string", R"({"limit":"5"})", "invalid type: string \"5\", expected usize at line 1 column 12", 0},
      {"leading zero", R"({"limit":01})", "invalid number at line 1 column 11", 0},
      {"dot without digits", R"({"limit":1.})", "invalid number at line 1 column 12", 0},
      {"lone minus", R"({"limit":-})", "invalid number at line 1 column 11", 0},
      {"exponent without digits", R"({"limit":1e})", "invalid number at line 1 column 12", 0},
      {"number at end of text", R"({"limit":1.)", "EOF while parsing a value at line 1 column 11", 0},
      {"out of range", R"({"limit":1e400})", "number out of range at line 1 column 14", 0},
      {"tiny float is zero, still a float", R"({"limit":1e-400})",
       "invalid type: floating point `0.0`, expected usize at line 1 column 15", 0},
      {"array too long", "[1,2,3]", "trailing characters at line 1 column 6", 0},
  };
  for (const Want& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_record_text(overview_spec(), c.text);
    EXPECT_EQ(error_of(r), c.error);
    if (r.ok()) EXPECT_EQ(r->limit, c.limit);
  }
}

TEST(JsonReaderTest, NestedRecordListsAndMaps) {
  const Case cases[] = {
      {"full object",
       R"({"id":"b","parentId":"p","heading":-2,"tags":["x","y"],"fields":{"f":"v"},"inner":{"name":"n","flag":true},"limit":7})",
       "ok"},
      {"alias spelling", R"({"id":"b","parent_id":"p","heading":1,"inner":{"name":"n"}})", "ok"},
      {"both spellings are a duplicate", R"({"id":"b","parentId":"p","parent_id":"q","heading":1})",
       "duplicate field `parentId` at line 1 column 36"},
      {"optional member may be absent from an object", R"({"id":"b","heading":1,"inner":{"name":"n"}})", "ok"},
      {"optional element must be present in an array", R"(["b"])",
       "invalid length 1, expected struct Outer with 7 elements at line 1 column 5"},
      {"short array names the first required member", R"(["b",null,0])",
       "invalid length 5, expected struct Outer with 7 elements at line 1 column 12"},
      {"positional with nested positional", R"(["b",null,0,[],null,["n"]])", "ok"},
      {"missing field of the nested record", R"({"id":"b","heading":1,"inner":{}})",
       "missing field `name` at line 1 column 32"},
      {"nested record of the wrong type", R"({"id":"b","heading":1,"inner":"x"})",
       "invalid type: string \"x\", expected struct Inner at line 1 column 33"},
      {"i32 too large", R"({"id":"b","heading":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 30"},
      {"i32 too small", R"({"id":"b","heading":-2147483649})",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 31"},
      {"list null", R"({"id":"b","heading":1,"inner":{"name":"n"},"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 54"},
      {"list item not a string", R"({"tags":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 14"},
      {"map value not a string", R"({"fields":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 16"},
      {"map given as a list", R"({"fields":[]})", "invalid type: sequence, expected a map at line 1 column 10"},
      {"u32 too large", R"({"limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {"optional text of the wrong type", R"({"parentId":5})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      // A member reader's own error is placed where its object ends.
      {"custom error, object continues", R"({"inner":{"name":"","flag":true}})", "name is empty at line 1 column 19"},
      {"custom error, object closes", R"({"inner":{"flag":true,"name":""}})", "name is empty at line 1 column 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_record_text(outer_spec(), c.text)), c.want);
  }

  auto full = parse_record_text(outer_spec(), cases[0].text);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->parent, "p");
  EXPECT_EQ(full->heading, -2);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(full->fields.has_value());
  EXPECT_EQ(full->fields->at("f"), "v");
  EXPECT_EQ(full->inner.name, "n");
  EXPECT_TRUE(full->inner.flag);
  EXPECT_EQ(full->limit, 7u);

  auto positional = parse_record_text(outer_spec(), R"(["b",null,0,[],null,["n"]])");
  ASSERT_TRUE(positional.ok());
  EXPECT_FALSE(positional->parent.has_value());
  EXPECT_FALSE(positional->fields.has_value());
  EXPECT_FALSE(positional->limit.has_value());
  EXPECT_EQ(positional->inner.name, "n");

  // Lists of records mix both forms; the first bad element fails the list.
  std::vector<Inner> list;
  Status st = read_text(R"([{"name":"a"},["b",true]])", [&](Reader& r) { return r.read(inner_spec(), list); });
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "b");
  EXPECT_TRUE(list[1].flag);
  st = read_value(json::parse(R"([{"name":"a"},["b",true,1]])"), [&](Reader& r) { return r.read(inner_spec(), list); });
  EXPECT_EQ(st.message(), "invalid length 3, expected fewer elements in array");
  std::optional<Inner> maybe = Inner{"x", true};
  st = read_text(" null ", [&](Reader& r) { return r.read(inner_spec(), maybe); });
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(maybe.has_value());
}

// ---------------------------------------------------------------------------
// Depth.

TEST(JsonReaderTest, DepthLimit) {
  const std::string prefix = R"({"actionId":"a","input":)";
  // The record is level 1, so its input may hold 126 levels.
  EXPECT_EQ(error_of(parse_record_text(execute_spec(), prefix + nested(126, "[", "]") + "}")), "ok");
  // The 127th bracket of the input is the 128th level; the error counts it.
  EXPECT_EQ(error_of(parse_record_text(execute_spec(), prefix + nested(127, "[", "]") + "}")),
            "recursion limit exceeded at line 1 column 151");
  // Deep input as a known member fails at the limit without exhausting the stack.
  EXPECT_EQ(error_of(parse_record_text(execute_spec(), prefix + nested(100000, "[", "]") + "}")),
            "recursion limit exceeded at line 1 column 151");
  // Skipped values have no limit, however deep.
  const std::string deep_junk = nested(50000, "{\"k\":[", "]}");
  EXPECT_EQ(error_of(parse_record_text(execute_spec(), R"({"junk":)" + deep_junk + R"(,"actionId":"a"})")), "ok");
  const std::string unclosed(100000, '[');
  EXPECT_EQ(error_of(parse_record_text(execute_spec(), R"({"junk":)" + unclosed)),
            "EOF while parsing a list at line 1 column 100008");
}

// ---------------------------------------------------------------------------
// Enumerations.

TEST(JsonReaderTest, Variants) {
  static constexpr std::array<std::string_view, 3> kJoin = {"space", "newline", "paragraph"};
  static constexpr std::array<std::string_view, 2> kTwo = {"add", "replace"};
  static constexpr std::array<std::string_view, 1> kOne = {"only"};
  struct VariantCase {
    const char* name;
    std::span<const std::string_view> names;
    std::string text;
    std::string want;  // index as text, or the error
  };
  const VariantCase cases[] = {
      {"named", kJoin, R"("newline")", "1"},
      {"object form", kJoin, R"({"paragraph":null})", "2"},
      {"unknown", kJoin, R"("tab")",
       "unknown variant `tab`, expected one of `space`, `newline`, `paragraph` at line 1 column 5"},
      {"case matters", kTwo, R"("Add")", "unknown variant `Add`, expected `add` or `replace` at line 1 column 5"},
      {"single name", kOne, R"("x")", "unknown variant `x`, expected `only` at line 1 column 3"},
      {"number", kJoin, "5", "expected value at line 1 column 1"},
      {"object form with a value", kJoin, R"({"space":1})",
       "invalid type: integer `1`, expected unit at line 1 column 10"},
      {"object form with two members", kJoin, R"({"space":null,"x":1})", "expected value at line 1 column 13"},
  };
  for (const VariantCase& c : cases) {
    SCOPED_TRACE(c.name);
    size_t index = 99;
    Status st = read_text(c.text, [&](Reader& r) { return r.read_variant(c.names, index); });
    EXPECT_EQ(st.ok() ? std::to_string(index) : st.message(), c.want);
  }

  size_t index = 0;
  Status st = read_text("5", [&](Reader& r) { return r.read_variant_name(kJoin, index); });
  EXPECT_EQ(st.message(), "invalid type: integer `5`, expected variant identifier at line 1 column 1");
  st = read_value(json(5), [&](Reader& r) { return r.read_variant(kJoin, index); });
  EXPECT_EQ(st.message(), "invalid type: integer `5`, expected string or map");
  st = read_value(json::parse(R"({"space":null,"x":null})"), [&](Reader& r) { return r.read_variant(kJoin, index); });
  EXPECT_EQ(st.message(), "invalid value: map, expected map with a single key");
  st = read_value(json::parse(R"({"newline":null})"), [&](Reader& r) { return r.read_variant(kJoin, index); });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(index, 1u);
}

// ---------------------------------------------------------------------------
// Reading parsed values.

TEST(JsonReaderTest, RecordFromValue) {
  struct ValueCase {
    const char* name;
    json value;
    std::string want;
  };
  const ValueCase cases[] = {
      {"empty object", json::object(), "missing field `actionId`"},
      {"array too long is measured whole", json::array({"a", nullptr, false, 1, 2}),
       "invalid length 5, expected fewer elements in array"},
      {"array too short", json::array(), "invalid length 0, expected struct ExecuteActionArgs with 3 elements"},
      {"string", json("x"), "invalid type: string \"x\", expected struct ExecuteActionArgs"},
      {"keys are met in sorted order", json::parse(R"({"dryRun":1,"actionId":2})"),
       "invalid type: integer `2`, expected a string"},
      {"float member", json::parse(R"({"actionId":"a","dryRun":2.0})"),
       "invalid type: floating point `2.0`, expected a boolean"},
      {"deep input has no limit here", json::parse("{\"actionId\":\"a\",\"input\":" + nested(120, "[", "]") + "}"),
       "ok"},
      {"ok", json::parse(R"({"actionId":"a","input":{"x":[1]},"other":true})"), "ok"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_record_value(execute_spec(), c.value)), c.want);
  }
  auto ok = parse_record_value(execute_spec(), cases[7].value);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->input, json::parse(R"({"x":[1]})"));

  EXPECT_EQ(error_of(parse_record_value(overview_spec(), json::parse(R"({"limit":-1})"))),
            "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(error_of(parse_record_value(overview_spec(), json::parse(R"({"limit":2.5})"))),
            "invalid type: floating point `2.5`, expected usize");
}

// ---------------------------------------------------------------------------
// Whole documents.

TEST(JsonReaderTest, ParseJsonText) {
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"array trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"object trailing comma", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"truncated literal", "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", "nulx", "expected ident at line 1 column 4"},
      {"trailing characters", "[1] x", "trailing characters at line 1 column 5"},
      {"two documents", "{} {}", "trailing characters at line 1 column 4"},
      {"out of range", "1e400", "number out of range at line 1 column 5"},
      {"not JSON", "<html>", "expected value at line 1 column 1"},
      {"invalid UTF-8 in a string", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"deepest allowed", nested(128, "[", "]"), "ok"},
      {"one level too deep", nested(129, "[", "]"), "JSON nesting too deep"},
      {"far too deep", std::string(100000, '['), "JSON nesting too deep"},
      {"syntax error before depth matters", "[[1,]]", "trailing comma at line 1 column 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(parse_json_text(c.text, 128)), c.want);
  }
  // An object level holds a value: 128 objects nest the innermost "a" at 128.
  EXPECT_EQ(error_of(parse_json_text(nested(128, "{\"a\":", "") + "1" + nested(128, "", "}"), 128)), "ok");
  EXPECT_EQ(error_of(parse_json_text(nested(129, "{\"a\":", "") + "1" + nested(129, "", "}"), 128)),
            "JSON nesting too deep");
}

TEST(JsonReaderTest, ParseJsonTextNumbersAndValues) {
  struct NumberCase {
    const char* text;
    json::value_t type;
  };
  const NumberCase numbers[] = {
      {"5", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"18446744073709551616", json::value_t::number_float},
      {"-5", json::value_t::number_integer},
      {"-0", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"-9223372036854775809", json::value_t::number_float},
      {"2.5", json::value_t::number_float},
      {"1E2", json::value_t::number_float},
      {"1e-400", json::value_t::number_float},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(c.text);
    auto v = parse_json_text(c.text, 128);
    ASSERT_TRUE(v.ok()) << v.status().message();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(*v, json::parse(c.text));
  }
  auto v = parse_json_text(R"( {"a":1,"a":[true,false,null],"b":"\u00e9\n","":{}} )", 128);
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(*v, json::parse(R"({"a":[true,false,null],"b":"\u00e9\n","":{}})"));
}

// ---------------------------------------------------------------------------
// Descriptions.

TEST(JsonReaderTest, Descriptions) {
  const std::pair<double, const char*> floats[] = {
      {2.5, "2.5"},       {1000, "1000.0"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e16, "1.5e16"}, {0.1, "0.1"},
      {0.0001, "0.0001"}, {1e-5, "0.00001"},  {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"}, {-0.0, "-0.0"},     {123.456, "123.456"},
      {1e300, "1e300"},   {5e-324, "5e-324"}, {-2.0, "-2.0"},
  };
  for (const auto& [d, want] : floats) {
    SCOPED_TRACE(want);
    EXPECT_EQ(describe_float(d), std::string("floating point `") + want + "`");
  }
  EXPECT_EQ(describe_string("a\"b\\c\nd\x01\x7f\xc3\xa9\t\r"), "string \"a\\\"b\\\\c\\nd\\u{1}\\u{7f}\xc3\xa9\\t\\r\"");
  EXPECT_EQ(describe_string(std::string("\0x", 2)), "string \"\\0x\"");
  EXPECT_EQ(describe_value(json(nullptr)), "null");
  EXPECT_EQ(describe_value(json(true)), "boolean `true`");
  EXPECT_EQ(describe_value(json(-3)), "integer `-3`");
  EXPECT_EQ(describe_value(json(3u)), "integer `3`");
  EXPECT_EQ(describe_value(json::array()), "sequence");
  EXPECT_EQ(describe_value(json::object()), "map");
  static constexpr std::array<std::string_view, 0> kNone = {};
  EXPECT_EQ(unknown_variant("x", kNone), "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace tavrin::jsonr

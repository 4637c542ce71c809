// The record shape's writers and row reads: one declaration gives the JSON
// value, the same bytes as text, the record-order text and the row mapping.
#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_reader.h"

namespace tavrin::recordtest {

struct Child {
  std::string name;
  std::optional<int64_t> rank;
};

const jsonr::RecordShape<Child>& record_shape(const Child*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Child>("struct Child", "struct Child with 2 elements");
    s->field<&Child::name>("name", jsonr::Presence::kRequired).field<&Child::rank>("rank", jsonr::Presence::kOptional);
    return s;
  }();
  return *shape;
}

void to_json(json& j, const Child& c) {
  j = record_shape(&c).to_value(c);
}

struct Parent {
  std::string id;
  double weight = 0;
  bool open = false;
  std::optional<std::string> note;                          // null when none
  std::optional<std::map<std::string, std::string>> extra;  // left out when none
  std::vector<std::string> tags;
  Child first;
  std::vector<Child> children;
  json payload;
  uint32_t count = 0;
  std::string created_at;
  std::string stored;  // column "raw_text"

  bool operator==(const Parent& o) const {
    return id == o.id && weight == o.weight && open == o.open && note == o.note && extra == o.extra && tags == o.tags &&
           count == o.count && created_at == o.created_at && stored == o.stored;
  }
};

const jsonr::RecordShape<Parent>& record_shape(const Parent*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Parent>("struct Parent", "struct Parent with 12 elements");
    s->field<&Parent::id>("id", Presence::kRequired)
        .field<&Parent::weight>("weight", Presence::kRequired)
        .field<&Parent::open>("open", Presence::kDefault)
        .field<&Parent::note>("note", Presence::kOptional)
        .field<&Parent::extra>("extra", Presence::kDefault, jsonr::WhenNone::kOmit)
        .field<&Parent::tags>("tags", Presence::kDefault)
        .field<&Parent::first>("first", Presence::kDefault)
        .field<&Parent::children>("children", Presence::kDefault)
        .field<&Parent::payload>("payload", Presence::kDefault)
        .field<&Parent::count>("count", Presence::kDefault)
        .field<&Parent::created_at>("createdAt", Presence::kDefault)
        .field<&Parent::stored>("stored", Presence::kDefault)
        .column("raw_text")
        .columns("id, weight, open, note, count, created_at, raw_text");
    return s;
  }();
  return *shape;
}

const auto& parent_shape() {
  return record_shape(static_cast<const Parent*>(nullptr));
}

// A row of given column values (text, integers, reals, null).
class FakeRow final : public RowReader {
 public:
  explicit FakeRow(std::vector<json> values) : values_(std::move(values)) {}
  Status read(int i, std::string& out) const override {
    if (!values_[i].is_string()) return Status::database("Invalid column type at " + std::to_string(i));
    out = values_[i].get<std::string>();
    return Status();
  }
  Status read(int i, int64_t& out) const override {
    if (!values_[i].is_number_integer()) return Status::database("Invalid column type at " + std::to_string(i));
    out = values_[i].get<int64_t>();
    return Status();
  }
  Status read(int i, int32_t& out) const override {
    int64_t v = 0;
    TAVRIN_RETURN_IF_ERROR(read(i, v));
    out = static_cast<int32_t>(v);
    return Status();
  }
  Status read(int i, uint32_t& out) const override {
    int64_t v = 0;
    TAVRIN_RETURN_IF_ERROR(read(i, v));
    out = static_cast<uint32_t>(v);
    return Status();
  }
  Status read(int i, double& out) const override {
    if (!values_[i].is_number()) return Status::database("Invalid column type at " + std::to_string(i));
    out = values_[i].get<double>();
    return Status();
  }
  Status read(int i, bool& out) const override {
    int64_t v = 0;
    TAVRIN_RETURN_IF_ERROR(read(i, v));
    out = v != 0;
    return Status();
  }
  bool is_null(int i) const override { return values_[i].is_null(); }

 private:
  std::vector<json> values_;
};

Parent sample() {
  Parent p;
  p.id = "a\"b\\c\n\t\x01\x7f é 中";
  p.weight = 2.5;
  p.open = true;
  p.tags = {"x", "", "y\"z"};
  p.first = {"first", 3};
  p.children = {{"c1", std::nullopt}, {"c2", -7}};
  p.payload = json::parse(R"({"z":1,"a":[true,null,1.5e300]})");
  p.count = 4000000000u;
  p.created_at = "2026-01-01T00:00:00+00:00";
  return p;
}

TEST(RecordShape, SortedTextIsTheValueWritersDump) {
  struct Case {
    const char* name;
    Parent value;
  };
  Parent with_extra = sample();
  with_extra.extra = std::map<std::string, std::string>{{"k2", "v"}, {"k1", "w\x02"}};
  with_extra.note = "note";
  Parent odd_numbers = sample();
  odd_numbers.weight = 1.0;
  Parent tiny = sample();
  tiny.weight = 0.1;
  Parent negative_zero = sample();
  negative_zero.weight = -0.0;
  Parent huge = sample();
  huge.weight = 1e300;
  auto weighted = [](double w) {
    Parent p = sample();
    p.weight = w;
    p.id = "plain-ascii-0123";
    return p;
  };
  Parent bad_utf8 = sample();
  bad_utf8.id = std::string("bad \xff\xfe end");
  bad_utf8.tags = {std::string("\xc3")};
  // Escapes written before a bad sequence must not survive its rewrite.
  Parent escaped = sample();
  escaped.id = "quote \" tab\t \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \x01";
  escaped.tags = {std::string("line\nthen bad \xe2\x82"), std::string("\xed\xa0\x80 surrogate")};
  const Case cases[] = {
      {"default", Parent{}},
      {"sample", sample()},
      {"extra and note", with_extra},
      {"whole double", odd_numbers},
      {"tenth", tiny},
      {"negative zero", negative_zero},
      {"huge", huge},
      {"invalid utf-8", bad_utf8},
      {"negative whole", weighted(-123.0)},
      {"largest short whole", weighted(999999999.0)},
      {"whole at the short limit", weighted(1e9)},
      {"long whole", weighted(123456789012.0)},
      {"near a whole", weighted(2.0000000001)},
      {"escapes, multibyte text and bad sequences", escaped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = parent_shape().to_value(c.value).dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(parent_shape().text(c.value, /*sorted=*/true), want);
  }
}

TEST(RecordShape, WritesMembersByTheirRules) {
  Parent p = sample();
  json v = parent_shape().to_value(p);
  EXPECT_FALSE(v.contains("extra"));    // omitted when none
  EXPECT_TRUE(v.at("note").is_null());  // null when none
  EXPECT_EQ(v.at("first"), json::parse(R"({"name":"first","rank":3})"));
  EXPECT_EQ(v.at("children"), json::parse(R"([{"name":"c1","rank":null},{"name":"c2","rank":-7}])"));

  // Record order: members as declared, nested records in their own order.
  std::string ordered = parent_shape().text(Parent{});
  EXPECT_EQ(ordered, R"({"id":"","weight":0.0,"open":false,"note":null,"tags":[],"first":{"name":"","rank":null},)"
                     R"("children":[],"payload":null,"count":0,"createdAt":"","stored":""})");
}

TEST(RecordShape, TextReadsBackToTheSameRecord) {
  Parent p = sample();
  p.extra = std::map<std::string, std::string>{{"a", "b"}};
  for (bool sorted : {false, true}) {
    auto back = jsonr::parse_record_text(parent_shape(), parent_shape().text(p, sorted));
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(*back, p);
    EXPECT_EQ(back->children.size(), 2u);
    EXPECT_EQ(back->children[1].rank, -7);
    EXPECT_EQ(back->payload, p.payload);
  }
}

TEST(RecordShape, ReadsRowsInColumnOrder) {
  FakeRow row({json("skip"), json("id-1"), json(3), json(1), json(nullptr), json(7), json("t"), json("raw")});
  auto p = parent_shape().read_row(row, /*first=*/1);
  ASSERT_TRUE(p.ok()) << p.status().message();
  EXPECT_EQ(p->id, "id-1");
  EXPECT_EQ(p->weight, 3.0);  // an integer column read as a real
  EXPECT_TRUE(p->open);
  EXPECT_FALSE(p->note.has_value());
  EXPECT_EQ(p->count, 7u);
  EXPECT_EQ(p->created_at, "t");
  EXPECT_EQ(p->stored, "raw");

  FakeRow wrong({json("id"), json("not a number"), json(0), json(nullptr), json(0), json(""), json("")});
  EXPECT_EQ(parent_shape().read_row(wrong).status().message(), "Invalid column type at 1");
}

TEST(RecordShape, ColumnNamingNoMemberFailsEveryRead) {
  jsonr::RecordShape<Child> shape("struct Child", "struct Child with 2 elements");
  shape.field<&Child::name>("name", jsonr::Presence::kRequired).columns("name, missing");
  FakeRow row({json("n"), json("m")});
  EXPECT_EQ(shape.read_row(row).status().message(), "column missing fills no member of struct Child");
}

enum class Color { kRed, kGreen };

std::span<const std::string_view> variant_names(const Color*) {
  static constexpr std::string_view kNames[] = {"red", "green"};
  return kNames;
}

void to_json(json& j, Color c) {
  j = variant_names(&c)[static_cast<size_t>(c)];
}

struct Light {
  std::string id;
  Color color = Color::kRed;
};

// An enumeration member: read by its names, written through its to_json,
// filled from its column by a column reader (unknown names keep red).
TEST(RecordShape, EnumerationMembers) {
  jsonr::RecordShape<Light> shape("struct Light", "struct Light with 2 elements");
  shape.field<&Light::id>("id", jsonr::Presence::kRequired)
      .field<&Light::color>("color", jsonr::Presence::kRequired)
      .column_reader([](const RowReader& row, int i, Light& l) -> Status {
        std::string name;
        TAVRIN_RETURN_IF_ERROR(row.read(i, name));
        l.color = name == "green" ? Color::kGreen : Color::kRed;
        return Status();
      })
      .columns("id, color");
  auto keyed = jsonr::parse_record_value(shape, json({{"id", "a"}, {"color", "green"}}));
  ASSERT_TRUE(keyed.ok()) << keyed.status().message();
  EXPECT_EQ(keyed->color, Color::kGreen);
  EXPECT_EQ(shape.to_value(*keyed), json({{"color", "green"}, {"id", "a"}}));
  EXPECT_EQ(shape.text(*keyed), R"({"id":"a","color":"green"})");
  EXPECT_EQ(jsonr::parse_record_value(shape, json::array({"a", "blue"})).status().message(),
            "unknown variant `blue`, expected `red` or `green`");
  FakeRow row({json("b"), json("green")});
  auto read = shape.read_row(row);
  ASSERT_TRUE(read.ok()) << read.status().message();
  EXPECT_EQ(read->color, Color::kGreen);
}

struct Solo {
  std::string id;
};

const jsonr::RecordShape<Solo>& record_shape(const Solo*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Solo>("struct Solo");
    s->field<&Solo::id>("id", jsonr::Presence::kRequired);
    return s;
  }();
  return *shape;
}

// A record with a shape that writes itself its own way.
struct Labelled {
  std::string id;
};

const jsonr::RecordShape<Labelled>& record_shape(const Labelled*) {
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<Labelled>("struct Labelled");
    s->field<&Labelled::id>("id", jsonr::Presence::kRequired);
    return s;
  }();
  return *shape;
}

void to_json(json& j, const Labelled& l) {
  j = "label " + l.id;
}

// A record with a shape and no to_json converts to JSON through its shape,
// alone, as a member value and in lists; one with a to_json of its own keeps
// it.
TEST(RecordShape, ConvertsToJsonThroughItsShape) {
  EXPECT_EQ(json(Solo{"a"}), json::parse(R"({"id":"a"})"));
  json object;
  object["solo"] = Solo{"b"};
  EXPECT_EQ(object, json::parse(R"({"solo":{"id":"b"}})"));
  json list = std::vector<Solo>{{"c"}, {"d"}};
  EXPECT_EQ(list, json::parse(R"([{"id":"c"},{"id":"d"}])"));
  EXPECT_EQ(json(Labelled{"e"}), json("label e"));
  EXPECT_EQ(json(std::vector<Labelled>{{"f"}}), json::parse(R"(["label f"])"));
}

// A too-short array is refused with the count the shape makes of its own
// members, whatever count an older declaration wrote out.
TEST(RecordShape, CountsItsOwnMembers) {
  jsonr::RecordShape<Child> stale("struct Child", "struct Child with 9 elements");
  stale.field<&Child::name>("name", jsonr::Presence::kRequired).field<&Child::rank>("rank", jsonr::Presence::kOptional);
  struct Case {
    const char* name;
    Status got;
    std::string want;
  };
  const Case cases[] = {
      {"one member", jsonr::parse_record_value(record_shape(static_cast<const Solo*>(nullptr)), json::array()).status(),
       "invalid length 0, expected struct Solo with 1 element"},
      {"stale text", jsonr::parse_record_text(stale, R"(["n"])").status(),
       "invalid length 1, expected struct Child with 2 elements at line 1 column 5"},
      {"twelve members", jsonr::parse_record_value(parent_shape(), json::array()).status(),
       "invalid length 0, expected struct Parent with 12 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.want);
  }
}

// Stored text goes through as it stands only where it is exactly the
// compact writer's text for its value; everything else is parsed and
// written again, so the reply bytes never depend on which path ran.
TEST(RawJson, StoredTextThroughOrRewritten) {
  struct Case {
    const char* stored;
    bool through;  // kept as stored
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"a":[1,-2,true,false,null],"b":{"c":"d"}})", true},
      {R"(["\"\\\b\f\n\r\t\u0000\u001f","é€😀",0,-7,123456789012345678])", true},
      {R"({"":1,"A":2,"a":3,"é":4})", true},
      {R"({"a":"x/y"})", true},
      {" {}", false},
      {"{} ", false},
      {R"({"a": 1})", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {R"({"a\n":1})", false},
      {R"(["\/"])", false},
      {R"(["\u0041"])", false},
      {R"(["\u000a"])", false},
      {R"(["\u001F"])", false},
      {"[1.5]", false},
      {"[1e3]", false},
      {"[-0]", false},
      {"[01]", false},
      {"[1234567890123456789012]", false},
      {"[\"\xC0\xAF\"]", false},
      {"[\"\xED\xA0\x80\"]", false},
      {"[\"\xF4\x90\x80\x80\"]", false},
      {"[\"a\x01\"]", false},
      {"[1,]", false},
      {"{\"a\":}", false},
      {"[tru]", false},
      {"{broken", false},
      {"", false},
      {"1 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(jsontext::is_compact(c.stored), c.through);
    auto parsed = jsonr::parse_json_text(c.stored, 128);
    if (c.through) {
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(jsontext::compact(*parsed), c.stored);
    }
    jsonr::RawJson raw;
    FakeRow row(std::vector<json>{json(c.stored)});
    ASSERT_TRUE(jsonr::read_raw_json(row, 0, raw, json::object()).ok());
    EXPECT_EQ(raw.text, parsed.ok() ? jsontext::compact(*parsed) : "{}");
    EXPECT_EQ(raw.get(), parsed.ok() ? *parsed : json::object());
  }
  std::string deep(65, '[');
  deep += std::string(65, ']');
  EXPECT_FALSE(jsontext::is_compact(deep));
  EXPECT_TRUE(jsontext::is_compact(deep.substr(1, 128)));
}

// Texts are scanned through a table of plain bytes: a byte that needs an
// escape or a check must be found at every offset, and bytes at the edges
// of the plain range must not be taken for one.
TEST(RawJson, ScansFindEveryByteThatIsNotPlain) {
  struct Case {
    const char* name;
    std::string bytes;
    bool compact;  // ["<text>"] is the writer's own text
  } cases[] = {
      {"space and tilde", " ~", true},
      {"delete", "\x7f", true},
      {"quote", "\"", false},
      {"backslash", "\\", false},
      {"control", "\x01", false},
      {"unit separator", "\x1f", false},
      {"two-byte sequence", "\xc3\xa9", true},
      {"lone lead byte", "\xc3", false},
      {"high byte", "\xff", false},
      {"four-byte sequence", "\xf0\x9f\x98\x80", true},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 17; ++at) {
      std::string text = std::string(at, 'a') + c.bytes + std::string(20 - at, 'x');
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(at));
      std::string written;
      jsontext::append(written, text);
      const std::string want = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
      EXPECT_EQ(written, want);
      EXPECT_EQ(jsontext::is_compact("[\"" + text + "\"]"), c.compact);
      EXPECT_TRUE(jsontext::is_compact("[" + want + "]") || !c.compact);
    }
  }
}

// A list of texts is written as the value writer writes it, whether all of
// them are plain (one pass) or one is not (each text on its own).
TEST(RawJson, TextListsAsTheValueWriterWritesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> list;
  } cases[] = {
      {"empty", {}},
      {"one", {"b-1"}},
      {"plain", {"b-784", "", "b-746", "page 7"}},
      {"an escape among them", {"b-1", "say \"hi\"", "b-2"}},
      {"control at the end", {"b-1", "tab\t"}},
      {"utf-8 first", {"caf\xc3\xa9", "b-1"}},
      {"not utf-8", {"b-1", "\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written = "x";
    jsontext::append(written, c.list);
    EXPECT_EQ(written, "x" + json(c.list).dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// Rows written from texts: all plain members go in with one append, any
// other member sends the whole row member by member; both must give what
// writing each member alone gives.
TEST(MemberText, RowsMatchMemberByMember) {
  using jsontext::MemberText;
  const std::string nul_inside("a\0b", 3);
  struct Case {
    const char* name;
    std::vector<MemberText> members;
  } cases[] = {
      {"none", {}},
      {"plain, null and raw", {{"{\"a\":", "x"}, {",\"b\":", std::nullopt}, {",\"c\":", "[1,{}]", true}}},
      {"empty text and raw null", {{"{\"a\":", ""}, {",\"b\":", std::nullopt, true}}},
      {"escape first", {{"{\"a\":", "q\"t"}, {",\"b\":", std::nullopt}, {",\"c\":", "{\"k\":1}", true}}},
      {"escape last", {{"{\"a\":", "x"}, {",\"c\":", "{}", true}, {",\"b\":", "tab\t"}}},
      {"multibyte in the middle", {{"{\"a\":", "x"}, {",\"b\":", "\u00e9"}, {",\"c\":", std::nullopt}}},
      {"not UTF-8", {{"{\"a\":", "bad \xff"}, {",\"b\":", "y"}}},
      {"a NUL byte", {{"{\"a\":", nul_inside}, {",\"b\":", "y"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = "<";
    for (const MemberText& m : c.members) {
      want += m.key_text;
      if (!m.value) {
        want += "null";
      } else if (m.raw) {
        want += *m.value;
      } else {
        want += json(std::string(*m.value)).dump(-1, ' ', false, json::error_handler_t::replace);
      }
    }
    std::string got = "<";
    jsontext::append_members(got, c.members);
    EXPECT_EQ(got, want);
  }
}

struct Note {
  std::string id;
  jsonr::RawJson body;
};

// A raw member is written into text as it stands and as its value into JSON
// values; the JSON reader keeps the compact text of what it read.
TEST(RawJson, MemberOfARecord) {
  jsonr::RecordShape<Note> shape("struct Note");
  shape.field<&Note::id>("id", jsonr::Presence::kRequired).field<&Note::body>("body", jsonr::Presence::kRequired);
  Note n{"n1", {R"({"k":[1,"x"]})"}};
  EXPECT_EQ(shape.text(n), R"({"id":"n1","body":{"k":[1,"x"]}})");
  EXPECT_EQ(shape.text(n, /*sorted=*/true), shape.to_value(n).dump());
  EXPECT_EQ(shape.to_value(n)["body"], json({{"k", {1, "x"}}}));
  auto back = jsonr::parse_record_text(shape, R"({"body": {"z": 1, "a": [ 2 ]}, "id": "n2"})");
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->body.text, R"({"a":[2],"z":1})");
}

}  // namespace tavrin::recordtest

/*
 * Pins how command arguments are read out of JSON. A required reader answers the value or a status
 * whose text names the expected type and the key, while the optional number readers turn a value
 * of the wrong kind into none. The optional string array stands between the two: absent or null is
 * none, but a wrong type is still an error. Texts are compared in full, so rewording one breaks
 * these tests.
 */
#include "commands/args.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrin::args {
namespace {

json parse(const char* text) {
  return json::parse(text);
}

TEST(ArgsTest, RequiredReadersReportTheirMissingTexts) {
  struct Case {
    const char* name;
    const char* args;
    std::string want;  // empty = ok
  };
  // Absent, null, mistyped and non-object input share one text; only a real string passes, and ""
  // is one.
  const Case cases[] = {
      {"string ok", R"({"k":"v"})", ""},
      {"empty string is a string", R"({"k":""})", ""},
      {"string absent", R"({})", "Missing string argument: k"},
      {"string null", R"({"k":null})", "Missing string argument: k"},
      {"string wrong type", R"({"k":1})", "Missing string argument: k"},
      {"args not an object", R"(["k"])", "Missing string argument: k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = require_string(parse(c.args), "k");
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.want);
    }
  }
  // Nothing is converted: the texts "true" and "1" are not a bool and a number, and -1 is not
  // wrapped into a u32.
  EXPECT_EQ(require_bool(parse(R"({"f":"true"})"), "f").status().message(), "Missing bool argument: f");
  EXPECT_EQ(require_u32(parse(R"({"n":-1})"), "n").status().message(), "Missing u32 argument: n");
  EXPECT_EQ(require_f64(parse(R"({"x":"1"})"), "x").status().message(), "Missing number argument: x");
  EXPECT_EQ(require_string_field(parse(R"({})"), "fieldDefId").status().message(), "Missing string field: fieldDefId");
}

TEST(ArgsTest, NumbersFollowTheirJsonClass) {
  // 3.0 is whole but of the float class, so the integer readers give none. `big` is 2^63, one
  // above the largest int64; `wide` is 2^32 + 1.
  json a = parse(R"({"three":3, "float":3.0, "neg":-3, "big":9223372036854775808, "wide":4294967297})");
  EXPECT_EQ(optional_i64(a, "three"), 3);
  EXPECT_EQ(optional_i64(a, "float"), std::nullopt);
  EXPECT_EQ(optional_i64(a, "neg"), -3);
  EXPECT_EQ(optional_i64(a, "big"), std::nullopt);
  EXPECT_EQ(optional_u32(a, "neg"), std::nullopt);
  EXPECT_EQ(optional_u32(a, "float"), std::nullopt);
  EXPECT_EQ(optional_u32(a, "wide"), 1u);  // low 32 bits
  EXPECT_EQ(optional_f64(a, "three"), 3.0);
  EXPECT_EQ(require_f64(a, "float").value(), 3.0);
}

TEST(ArgsTest, ByteArrays) {
  // The length 2 is needed: the literal starts with a NUL, which would otherwise end the string at
  // once.
  EXPECT_EQ(require_byte_array(parse(R"({"bytes":[0,255]})")).value(), std::string("\0\xff", 2));
  EXPECT_EQ(require_byte_array(parse(R"({"bytes":[]})")).value(), "");
  for (const char* bad : {R"({"bytes":[1,256]})", R"({"bytes":[1.0]})", R"({"bytes":[-1]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(require_byte_array(parse(bad)).status().message(), "Invalid byte array item: bytes");
  }
  EXPECT_EQ(require_byte_array(parse(R"({"bytes":"AAE="})")).status().message(), "Missing byte array argument: bytes");
}

TEST(ArgsTest, StringArrays) {
  // Two layers: the outer result is ok, and the optional inside it is none.
  EXPECT_FALSE(optional_string_array(parse(R"({"columns":null})"), "columns")->has_value());
  EXPECT_FALSE(optional_string_array(parse(R"({})"), "columns")->has_value());
  EXPECT_EQ(optional_string_array(parse(R"({"columns":"a"})"), "columns").status().message(),
            "Missing array argument: columns");
  EXPECT_EQ(optional_string_array(parse(R"({"columns":["a",1]})"), "columns").status().message(),
            "Invalid string array item: columns");
  // Null is refused here, where the optional reader takes it as none.
  EXPECT_EQ(require_string_array(parse(R"({"ids":null})"), "ids").status().message(), "Missing array argument: ids");
  EXPECT_EQ(require_string_array(parse(R"({"ids":["a","b"]})"), "ids").value(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tavrin::args

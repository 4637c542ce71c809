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

TEST(ArgReader, SchemaFollowsTheRecord) {
  const json schema = args_schema(sample_shape().desc());
  EXPECT_EQ(schema, json::parse(R"({"type":"object","properties":{
      "id":{"type":"string"},"title":{"type":"string","minLength":1},"label":{"type":"string"},
      "kind":{"type":"string"},"position":{"type":"number"},"pinned":{"type":"boolean"},
      "tags":{"type":"array","items":{"type":"string"}},"extra":{"type":"object"}},
      "required":["id","label"]})"));
}

}  // namespace
}  // namespace tavrin::jsonr

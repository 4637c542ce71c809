// A declared operation through its command door: the record read with the
// command wording, the door's signer, the body's result as the reply.
#include "commands/operation.h"

#include "commands/forward.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "common/json_reader.h"
#include "support/test_db.h"

namespace tavrin::ops {
namespace {

// `id` comes from the caller's arguments, while `actor` has no field in signed_shape and is filled
// by the door.
struct Signed {
  std::string id;
  std::string actor;
};

// Serves in both directions: read as the arguments of refuse and as_text, and written as the
// answer of the echo bodies.
struct Named {
  std::string name;
};

// A record that reads an actor of its own from the arguments.
struct OwnActor {
  std::string actor;
};

// Built on the first call and never deleted, so the reference stays valid until the program ends.
// The tables below take the address of this function, not the shape, as a template argument, which
// lets them be constexpr. The other shape functions follow the same pattern.
const jsonr::RecordShape<Signed>& signed_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<Signed>("struct Signed");
    s->field<&Signed::id>("id", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

const jsonr::RecordShape<OwnActor>& own_actor_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<OwnActor>("struct OwnActor");
    // kDefault lets the key be absent without an error: `{}` is accepted, and the body then sees
    // the door's signer.
    s->field<&OwnActor::actor>("actor", jsonr::Presence::kDefault);
    return s;
  }();
  return *s;
}

const jsonr::RecordShape<Named>& named_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<Named>("struct Named");
    s->field<&Named::name>("name", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

// Named is written through its shape, found by argument-dependent lookup.
const jsonr::RecordShape<Named>& record_shape(const Named*) { return named_shape(); }

// The signer is put into the answer so that the test can see which actor reached the body.
Result<Named> echo_signer(db::Database&, const Signed& a) { return Named{a.id + " by " + a.actor}; }
Result<Named> echo_own(db::Database&, const OwnActor& a) { return Named{a.actor}; }
// A bare Status has no value to answer with. The name goes into the text, which shows that the
// arguments were read before the body ran.
Status refuse(db::Database&, const Named& a) { return Status::invalid_argument("no " + a.name); }
// Answers JSON that is already written out: the name `t` gives ["t"]. declare_text passes it on as
// text, where declare would take the result as a value to be written.
Result<std::string> as_text(db::Database&, const Named& a) { return "[\"" + a.name + "\"]"; }

// Registry entries point back into this table, so it has to outlive them. `elsewhere` turns its
// command door off and add_operations leaves it out: five rows give four commands.
constexpr OperationEntry kEntries[] = {
    declare<&signed_shape, &echo_signer>({.name = "sign", .summary = "Signs."}),
    declare<&own_actor_shape, &echo_own>({.name = "own", .summary = "Own actor."}),
    declare<&named_shape, &refuse>({.name = "refuse", .summary = "Refuses.", .read_only = true}),
    declare_text<&named_shape, &as_text>({.name = "text", .summary = "Answers text."}),
    declare<&named_shape, &refuse>({.name = "elsewhere", .summary = "Its command is hand-written.",
                                    .command_door = false}),
};

TEST(OperationTest, CommandDoor) {
  commands::CommandRegistry registry;
  commands::add_operations(registry, kEntries);
  tavrin::testing::TestDb db;
  commands::CommandContext ctx(db.handle(), nullptr, &db.db());
  // Serves the rows with a JSON answer only: std::get throws when the entry holds a TextHandler,
  // so `text` is run by hand further down. The lambda returns a value, which rules out the ASSERT
  // macros inside it.
  auto call = [&](std::string_view name, const char* args) -> Result<json> {
    const commands::CommandEntry* e = registry.find(name);
    EXPECT_NE(e, nullptr);
    // Compares addresses: the command must refer to the table's own row and not to a copy of it.
    EXPECT_EQ(e->operation, find_operation(kEntries, name));
    return std::get<commands::Handler>(e->handler)(ctx, json::parse(args));
  };
  // The caller's actor is dropped because signed_shape has no such field, so the body joins "x"
  // with the signer `user`. An operation that signs with its caller must not read the actor from
  // the arguments.
  EXPECT_EQ(*call("sign", R"({"id":"x","actor":"someone"})"), json({{"name", "x by user"}}));
  EXPECT_EQ(call("sign", R"({"id":1})").status().message(), "Missing string argument: id");
  // Here the shape does read `actor`, so the caller's value stands and `user` only fills the gap
  // when it is absent.
  EXPECT_EQ(*call("own", R"({"actor":"someone"})"), json({{"name", "someone"}}));
  EXPECT_EQ(*call("own", R"({})"), json({{"name", "user"}}));
  EXPECT_EQ(call("refuse", R"({"name":"way"})").status().message(), "no way");
  EXPECT_TRUE(registry.find("refuse")->read_only);
  EXPECT_EQ(registry.find("sign")->summary, "Signs.");
  // A text answer goes out as it stands; the other doors parse it.
  const commands::CommandEntry* text = registry.find("text");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*std::get<commands::TextHandler>(text->handler)(ctx, json{{"name", "t"}}), R"(["t"])");
  // The same row through the tool door with another signer: run parses the text, so the answer
  // compares equal to a JSON array and not to a string. `*out` gives the answer and value() its
  // JSON.
  auto out = find_operation(kEntries, "text")->run(db.db(), json{{"name", "t"}}, Door::kTool, "ai");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(std::move(*out).value(), json::array({"t"}));
  EXPECT_EQ(registry.find("elsewhere"), nullptr);
  EXPECT_EQ(registry.size(), 4u);
}

// Area functions an operation may call straight: a plain value, a status,
// a result.
std::vector<int> count_up(db::Database&) { return {1, 2}; }
// Two different texts, so the test can tell an empty key that reached the body from a missing one
// refused before it.
Status forbid(db::Database&, std::string_view key) {
  return key.empty() ? Status::invalid_argument("empty") : Status::not_found("no " + std::string(key));
}
// Echoes its key, whatever the table calls it: `find` reads it from "id", `aliased` from either of
// two spellings, and `shout` calls it from a lambda.
Result<Named> find_named(db::Database&, const std::string& key) { return Named{key}; }
// An absent `b` shows up as the word "none", which makes the optional's state visible in the
// answer.
Result<Named> join(db::Database&, const std::string& a, const std::optional<std::string>& b) {
  return Named{a + "/" + b.value_or("none")};
}

// More keys take a record with named members.
struct JoinArgs {
  std::string a;
  std::optional<std::string> b;
  std::string c;
};

const jsonr::RecordShape<JoinArgs>& join_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<JoinArgs>("struct JoinArgs");
    // The order of these calls is the order of reading, and it decides which key an error names:
    // `{"b":"2"}` lacks both a and c, and the text names a.
    s->field<&JoinArgs::a>("a", jsonr::Presence::kRequired)
        .field<&JoinArgs::b>("b", jsonr::Presence::kOptional)
        .field<&JoinArgs::c>("c", jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

// Returns a plain Named, with no Result around it, since this body cannot fail.
Named join_all(db::Database&, const JoinArgs& j) { return Named{j.a + "/" + j.b.value_or("none") + "/" + j.c}; }

// The type allows an error, none or a value. An empty key gives none, which is a success and is
// answered as null.
Result<std::optional<Named>> maybe(db::Database&, const std::string& key) {
  if (key.empty()) return std::optional<Named>();
  return std::optional<Named>(Named{key});
}
Result<std::string> listed(db::Database&, const std::string& key) { return "[\"" + key + "\"]"; }
// A limit of none is written as null, so it can be told apart from a limit of 0.
json listed_count(db::Database&, const std::vector<std::string>& ids, const std::optional<uint32_t>& limit) {
  return json{{"ids", ids}, {"limit", limit ? json(*limit) : json()}};
}
// None and false give the same answer here, so a mistyped flag reads as false. `config` is handed
// on as it came, whatever its JSON type.
json flagged(db::Database&, const std::optional<bool>& flag, const json& config) {
  return json{{"flag", flag.value_or(false)}, {"config", config}};
}
json numbers(db::Database&, const std::optional<int64_t>& at, const std::optional<double>& x) {
  return json{{"at", at ? json(*at) : json()}, {"x", x ? json(*x) : json()}};
}

// Each key string stands for one parameter after the database, in the same order. A leading "?"
// makes it optional, a ":" suffix names its type, with string when there is none, and "|"
// separates two spellings. A key must agree with its parameter: "?limit:u32" goes with an optional
// uint32_t.
constexpr OperationEntry kForwarded[] = {
    call_with<&maybe, "key">({.name = "maybe", .summary = "Maybe."}),
    declare_text<&key_shape<"key">, &listed>({.name = "listed", .summary = "Lists."}),
    call_with<[](db::Database& db, const std::string& key) { return find_named(db, key + "!"); }, "key">(
        {.name = "shout", .summary = "Shouts."}),
    call_with<&count_up>({.name = "count", .summary = "Counts."}),
    call_with<&forbid, "key">({.name = "forbid", .summary = "Forbids."}),
    call_with<&find_named, "id">({.name = "find", .summary = "Finds."}),
    call_with<&join, "a", "?b">({.name = "join", .summary = "Joins."}),
    declare<&join_shape, &join_all>({.name = "join_all", .summary = "Joins all."}),
    call_with<&find_named, "taskId|task_id">({.name = "aliased", .summary = "Aliased."}),
    call_with<&listed_count, "ids:strings", "?limit:u32">({.name = "lists", .summary = "Lists."}),
    call_with<&flagged, "?flag:bool", "config:json">({.name = "flags", .summary = "Flags."}),
    call_with<&numbers, "?at:i64", "?x:f64">({.name = "numbers", .summary = "Numbers."}),
};

TEST(OperationTest, ForwardedCalls) {
  commands::CommandRegistry registry;
  commands::add_operations(registry, kForwarded);
  tavrin::testing::TestDb db;
  commands::CommandContext ctx(db.handle(), nullptr, &db.db());
  // Looks the name up and uses the entry at once, so it must be one the table registers with a
  // JSON answer; `listed` answers text and is fetched separately.
  auto call = [&](std::string_view name, const char* args) -> Result<json> {
    return std::get<commands::Handler>(registry.find(name)->handler)(ctx, json::parse(args));
  };
  EXPECT_EQ(*call("count", "{}"), json::array({1, 2}));
  EXPECT_EQ(call("forbid", R"({"key":"k"})").status().message(), "no k");
  // The command door keeps "" as a value; a missing or mistyped key is refused.
  EXPECT_EQ(call("forbid", R"({"key":""})").status().message(), "empty");
  // The refusal comes from reading the key, before forbid runs; its own text for an empty key
  // would be "empty".
  EXPECT_EQ(call("forbid", R"({})").status().message(), "Missing string argument: key");
  EXPECT_EQ(call("find", R"({"id":7})").status().message(), "Missing string argument: id");
  EXPECT_EQ(*call("find", R"({"id":"n"})"), json({{"name", "n"}}));
  // Two keys: in the order given, the optional one passed as none when
  // absent or mistyped.
  EXPECT_EQ(*call("join", R"({"b":"2","a":"1"})"), json({{"name", "1/2"}}));
  EXPECT_EQ(*call("join", R"({"a":"1","b":5})"), json({{"name", "1/none"}}));
  EXPECT_EQ(call("join", R"({"b":"2"})").status().message(), "Missing string argument: a");
  // A record is read in member order; its body may answer a plain value.
  EXPECT_EQ(*call("join_all", R"({"c":"3","a":"1","b":"2"})"), json({{"name", "1/2/3"}}));
  // An optional member of a record follows the same rule as an optional key: 5 is not a string, so
  // b is none and the call goes on.
  EXPECT_EQ(*call("join_all", R"({"a":"1","b":5,"c":"3"})"), json({{"name", "1/none/3"}}));
  EXPECT_EQ(call("join_all", R"({"b":"2"})").status().message(), "Missing string argument: a");
  // With `a` given, reading gets as far as `c`, the next required member.
  EXPECT_EQ(call("join_all", R"({"a":"1"})").status().message(), "Missing string argument: c");
  // None answers null; text goes out as it stands; a lambda may stand in.
  EXPECT_EQ(*call("maybe", R"({"key":""})"), json());
  EXPECT_EQ(*call("maybe", R"({"key":"m"})"), json({{"name", "m"}}));
  EXPECT_EQ(*std::get<commands::TextHandler>(registry.find("listed")->handler)(ctx, json{{"key", "l"}}), R"(["l"])");
  // The lambda adds the "!" before calling find_named, so "s" comes back as "s!".
  EXPECT_EQ(*call("shout", R"({"key":"s"})"), json({{"name", "s!"}}));
  // Typed keys: read in order with the command wording for their type; an
  // optional one of the wrong type is none.
  EXPECT_EQ(*call("lists", R"({"ids":["a"],"limit":3})"), json::parse(R"({"ids":["a"],"limit":3})"));
  // An empty array is a value and passes. -1 does not fit a u32, so the limit becomes none and is
  // answered as null.
  EXPECT_EQ(*call("lists", R"({"ids":[],"limit":-1})"), json::parse(R"({"ids":[],"limit":null})"));
  EXPECT_EQ(*call("flags", R"({"flag":true,"config":{"k":1}})"), json::parse(R"({"config":{"k":1},"flag":true})"));
  // For a json key, null is a value: it reaches the body. Only an absent `config` is refused, as
  // the error rows below show.
  EXPECT_EQ(*call("flags", R"({"flag":"yes","config":null})"), json::parse(R"({"config":null,"flag":false})"));
  EXPECT_EQ(*call("numbers", R"({"at":-2,"x":1.5})"), json::parse(R"({"at":-2,"x":1.5})"));
  // 1.5 is not an integer and "1" is not a number; both are optional, so the call succeeds with
  // two nulls.
  EXPECT_EQ(*call("numbers", R"({"at":1.5,"x":"1"})"), json::parse(R"({"at":null,"x":null})"));
  // A second spelling: read where the first gives no value; a missing one
  // is named by it.
  EXPECT_EQ(*call("aliased", R"({"taskId":"a","task_id":"b"})"), json({{"name", "a"}}));
  EXPECT_EQ(*call("aliased", R"({"taskId":5,"task_id":"b"})"), json({{"name", "b"}}));
  EXPECT_EQ(call("aliased", R"({"taskId":5})").status().message(), "Missing string argument: task_id");
  // Errors of typed keys. A value that is not an array counts as missing, while an array with a
  // wrong item gets a text of its own.
  for (auto [name, args, error] : std::initializer_list<std::tuple<const char*, const char*, const char*>>{
           {"lists", R"({})", "Missing array argument: ids"},
           {"lists", R"({"ids":"a"})", "Missing array argument: ids"},
           {"lists", R"({"ids":[1]})", "Invalid string array item: ids"},
           {"flags", R"({"flag":true})", "Missing argument: config"},
       }) {
    // The name and arguments are added to the failure message because several rows share a tool
    // name.
    EXPECT_EQ(call(name, args).status().message(), error) << name << " " << args;
  }
}

// Command-only operations over the command's context: the lock mode the
// table names reaches the registry, and the body sees the context.
constexpr OperationEntry kContextual[] = {
    call_with<[](commands::CommandContext& ctx, const std::string& key) -> Result<json> {
      // Reports whether the context has settings instead of using them, so the body can run on a
      // context built without any.
      return json{{"key", key}, {"settings", ctx.settings() != nullptr}};
    }, "key">({.name = "own", .summary = "Own storage.", .lock = commands::LockMode::kNone}),
};

TEST(OperationTest, CommandOnlyBodiesSeeTheContext) {
  commands::CommandRegistry registry;
  commands::add_operations(registry, kContextual);
  const commands::CommandEntry* own = registry.find("own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->lock, commands::LockMode::kNone);
  // As in the table tests above, the command refers to the row itself, not to a copy.
  EXPECT_EQ(own->operation, &kContextual[0]);
  tavrin::testing::TestDb db;
  // The last argument, the database in the other tests, is null here: this body takes the context
  // and never asks for a database.
  commands::CommandContext ctx(db.handle(), nullptr, nullptr);
  auto call = [&](const char* args) { return std::get<commands::Handler>(own->handler)(ctx, json::parse(args)); };
  EXPECT_EQ(*call(R"({"key":"k"})"), json::parse(R"({"key":"k","settings":false})"));
  // Keys are read the same way for a body over the context, with the same wording when one is
  // missing.
  EXPECT_EQ(call("{}").status().message(), "Missing string argument: key");
}

}  // namespace
}  // namespace tavrin::ops

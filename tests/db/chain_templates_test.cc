// Chain templates: the document readers and writers, validation,
// normalisation, rendering, the store with its versions, chains made from
// templates, upgrades and saving a chain as a template.
#include "db/chain_templates/chain_templates.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/chain_templates/chain_templates_json.h"
#include "db/chain_templates/config.h"
#include "db/chain_templates/instantiate.h"
#include "db/chain_templates/save.h"
#include "db/chain_templates/upgrade.h"
#include "db/chains/hooks.h"
#include "db/chains/render.h"
#include "db/chains_fixture.h"

namespace tavrin::chain_templates_test {
namespace {

using namespace chain_templates;
using chains_test::ChainNode;
using chains_test::error_of;

// ---- Readers and writers ----

struct ReadCase {
  // Printed through SCOPED_TRACE when a case fails, so it should stay distinct within the table.
  const char* name;
  const char* doc;
  const char* want;  // the compact text written back, or the message from a value
};

// Sends each document through both readers, one taking a parsed JSON value and one taking raw
// text. They must agree on what is accepted and on the message, apart from the position the text
// reader appends.
TEST(TemplateConfigReader, ReadsAndRefusesDocuments) {
  // Objects are read by key and unknown keys such as `extra` or `edge_type` are skipped, while
  // arrays fill the fields in written order. For a short array the reported length is the position
  // of the first missing field that has no default: `[]` as a node gives 1 because the id may be
  // absent but the key may not, and `[1]` as a config gives 2 because parameters default and nodes
  // do not. A field with a default may be left out, yet `required` or `allowedSupertags` given as
  // null is refused.
  const ReadCase cases[] = {
      {"blank", R"({"version":1,"nodes":[],"edges":[]})", R"({"version":1,"parameters":[],"nodes":[],"edges":[]})"},
      {"minimal node", R"({"version":1,"nodes":[{"key":"k","name":"K","role":"step","extra":[1]}],"edges":[]})",
       R"({"version":1,"parameters":[],"nodes":[{"id":null,"key":"k","name":"K","description":null,"role":"step",)"
       R"("defaultStatus":null,"required":false,"allowMultiple":false,"allowedSupertags":[],"skippable":false,)"
       R"("isCheckpoint":false,"isOutput":false,"defaultContent":null,"defaultContentType":null,)"
       R"("onEnterActions":[],"onCompleteActions":[]}],"edges":[]})"},
      {"positional node", R"({"version":1,"nodes":[[null,"k","K",null,"step"]],"edges":[]})",
       R"({"version":1,"parameters":[],"nodes":[{"id":null,"key":"k","name":"K","description":null,"role":"step",)"
       R"("defaultStatus":null,"required":false,"allowMultiple":false,"allowedSupertags":[],"skippable":false,)"
       R"("isCheckpoint":false,"isOutput":false,"defaultContent":null,"defaultContentType":null,)"
       R"("onEnterActions":[],"onCompleteActions":[]}],"edges":[]})"},
      {"edge defaults and skipped keys", R"({"version":-1,"nodes":[],"edges":[{"from":"a","to":"b","edge_type":"x"}]})",
       R"({"version":-1,"parameters":[],"nodes":[],"edges":[{"id":null,"from":"a","to":"b","edgeType":null,)"
       R"("label":null,"condition":null,"priority":0,"isDefault":false}]})"},
      {"parameter defaults", R"({"version":1,"parameters":[["p1","k","K","text"]],"nodes":[],"edges":[]})",
       R"({"version":1,"parameters":[{"id":"p1","key":"k","name":"K","type":"text","required":false,)"
       R"("defaultValue":null,"options":[],"description":""}],"nodes":[],"edges":[]})"},
      {"hook values kept",
       R"({"version":1,"nodes":[{"key":"k","name":"K","role":"step","onEnterActions":[5,"x",{}]}],)"
       R"("edges":[{"from":"a","to":"b","priority":-3,"condition":{"param":"p"}}]})",
       R"({"version":1,"parameters":[],"nodes":[{"id":null,"key":"k","name":"K","description":null,"role":"step",)"
       R"("defaultStatus":null,"required":false,"allowMultiple":false,"allowedSupertags":[],"skippable":false,)"
       R"("isCheckpoint":false,"isOutput":false,"defaultContent":null,"defaultContentType":null,)"
       R"("onEnterActions":[5,"x",{}],"onCompleteActions":[]}],"edges":[{"id":null,"from":"a","to":"b",)"
       R"("edgeType":null,"label":null,"condition":{"param":"p"},"priority":-3,"isDefault":false}]})"},
      {"no version", R"({})", "missing field `version`"},
      {"no nodes", R"({"version":1})", "missing field `nodes`"},
      {"version too big", R"({"version":2147483648,"nodes":[],"edges":[]})",
       "invalid value: integer `2147483648`, expected i32"},
      {"version fraction", R"({"version":1.5,"nodes":[],"edges":[]})",
       "invalid type: floating point `1.5`, expected i32"},
      {"node missing role", R"({"version":1,"nodes":[{"key":"k","name":"K"}],"edges":[]})", "missing field `role`"},
      {"required null", R"({"version":1,"nodes":[{"key":"k","name":"K","role":"r","required":null}],"edges":[]})",
       "invalid type: null, expected a boolean"},
      {"supertags null",
       R"({"version":1,"nodes":[{"key":"k","name":"K","role":"r","allowedSupertags":null}],"edges":[]})",
       "invalid type: null, expected a sequence"},
      {"node short array", R"({"version":1,"nodes":[[null,"k","K",null]],"edges":[]})",
       "invalid length 4, expected struct TemplateNode with 16 elements"},
      {"node empty array", R"({"version":1,"nodes":[[]],"edges":[]})",
       "invalid length 1, expected struct TemplateNode with 16 elements"},
      {"node string", R"({"version":1,"nodes":["x"],"edges":[]})",
       "invalid type: string \"x\", expected struct TemplateNode"},
      {"config version only", R"([1])", "invalid length 2, expected struct TemplateConfig with 4 elements"},
      {"config without edges", R"([1,[],[]])", "invalid length 3, expected struct TemplateConfig with 4 elements"},
      {"config too long", R"([1,[],[],[],5])", "invalid length 5, expected fewer elements in array"},
      {"config null", R"(null)", "invalid type: null, expected struct TemplateConfig"},
      {"priority fraction", R"({"version":1,"nodes":[],"edges":[{"from":"a","to":"b","priority":2.5}]})",
       "invalid type: floating point `2.5`, expected i64"},
      {"priority too big", R"({"version":1,"nodes":[],"edges":[{"from":"a","to":"b","priority":9223372036854775808}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"isDefault number", R"({"version":1,"nodes":[],"edges":[{"from":"a","to":"b","isDefault":1}]})",
       "invalid type: integer `1`, expected a boolean"},
      {"edge without from", R"({"version":1,"nodes":[],"edges":[{}]})", "missing field `from`"},
      {"edge short array", R"({"version":1,"nodes":[],"edges":[["e1","a"]]})",
       "invalid length 2, expected struct TemplateEdge with 8 elements"},
      {"parameter without id",
       R"({"version":1,"parameters":[{"key":"k","name":"K","type":"text"}],"nodes":[],)"
       R"("edges":[]})",
       "missing field `id`"},
      {"parameter short array", R"({"version":1,"parameters":[["p1","k","K"]],"nodes":[],"edges":[]})",
       "invalid length 3, expected struct TemplateParameter with 8 elements"},
      {"parameter description null",
       R"({"version":1,"parameters":[{"id":"p","key":"k","name":"K","type":"text","description":null}],)"
       R"("nodes":[],"edges":[]})",
       "invalid type: null, expected a string"},
      {"option number",
       R"({"version":1,"parameters":[{"id":"p","key":"k","name":"K","type":"text","options":[1]}],)"
       R"("nodes":[],"edges":[]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The value reader sees the document only after the JSON library has parsed it, so it has no
    // line or column to put in its messages.
    auto from_value = parse_template_config(json::parse(c.doc));
    auto from_text = parse_template_config_text(c.doc);
    // The first character of `want` picks the branch: the compact text of a config starts with a
    // brace and the error messages in the table do not. A new expected message must not start with
    // one.
    if (c.want[0] == '{') {
      ASSERT_TRUE(from_value.ok()) << from_value.status().message();
      ASSERT_TRUE(from_text.ok()) << from_text.status().message();
      // Written text is compared character by character, so field order and the spelled-out
      // defaults are part of what is checked.
      EXPECT_EQ(template_config_text(*from_value), c.want);
      EXPECT_EQ(template_config_text(*from_text), c.want);
      // The value writer must give the same document as the text writer, compared here as parsed
      // JSON.
      EXPECT_EQ(template_config_value(*from_value), json::parse(c.want));
    } else {
      EXPECT_EQ(error_of(from_value), c.want);
      const std::string text_error = error_of(from_text);
      // A surplus array element is the one case where the readers word it differently. The value
      // reader can count five elements, while the text reader stops where it expected the closing
      // bracket and reports trailing characters.
      if (std::string_view(c.want).starts_with("invalid length 5, expected fewer")) {
        EXPECT_TRUE(text_error.starts_with("trailing characters at line 1 column ")) << text_error;
      } else {
        // Only the start of the message is compared, so the exact column of each failure is left
        // open here. One exact column is checked after the loop.
        EXPECT_TRUE(text_error.starts_with(std::string(c.want) + " at line 1 column ")) << text_error;
      }
    }
  }
  // A repeated key can only be tested through the text reader, since a parsed JSON object holds
  // one value per key. Column 31 is the closing quote of the second `nodes`: the first 24
  // characters end with the comma before it, and the quoted key takes seven more.
  EXPECT_EQ(error_of(parse_template_config_text(R"({"version":1,"nodes":[],"nodes":[],"edges":[]})")),
            "duplicate field `nodes` at line 1 column 31");
}

// ---- Validation and normalisation ----

struct ValidateCase {
  // Labels the failing case in the trace output.
  const char* name;
  const char* doc;
  const char* want;  // "" for a valid document
};

// Every document here reads without error, so the messages come from validation alone. Some
// documents break two rules on purpose to fix the order of checks: an edge from `x` to `x` with no
// such node is reported as an unknown node, not as a self loop.
TEST(TemplateValidation, FirstFailureWins) {
  constexpr const char* kPrefix = "Invalid parameter name: ";
  // Parameter keys, select options and node keys are compared after trimming, so `task` clashes
  // with ` task`, and `a` with `a `. Edge ends are matched against the node key as written, so an
  // edge from `a` does not find a node keyed ` a`. Parameter types, roles and statuses are case
  // sensitive. An edge without a type counts as `next`, which is why it duplicates an explicit
  // `next` edge but not a `dependency` edge between the same nodes.
  const ValidateCase cases[] = {
      {"empty", R"({"version":1,"nodes":[],"edges":[]})", ""},
      {"good keys",
       R"({"version":1,"parameters":[{"id":"1","key":"a","name":"n","type":"text"},)"
       R"({"id":"2","key":"_1","name":"n","type":"date"},{"id":"3","key":" task ","name":"n",)"
       R"("type":"supertag"},{"id":"4","key":"A_b9","name":"n","type":"select","options":["a","b"]}],)"
       R"("nodes":[],"edges":[]})",
       ""},
      {"digit key",
       R"({"version":1,"parameters":[{"id":"1","key":"9a","name":"n","type":"text"}],"nodes":[],)"
       R"("edges":[]})",
       "Invalid template parameter key: 9a"},
      {"dash key",
       R"({"version":1,"parameters":[{"id":"1","key":"a-b","name":"n","type":"text"}],"nodes":[],)"
       R"("edges":[]})",
       "Invalid template parameter key: a-b"},
      {"blank key",
       R"({"version":1,"parameters":[{"id":"1","key":"  ","name":"n","type":"text"}],"nodes":[],)"
       R"("edges":[]})",
       "Invalid template parameter key:   "},
      {"duplicate key",
       R"({"version":1,"parameters":[{"id":"1","key":"task","name":"n","type":"text"},)"
       R"({"id":"2","key":" task","name":"n","type":"text"}],"nodes":[],"edges":[]})",
       "Duplicate template parameter key: task"},
      {"blank name",
       R"({"version":1,"parameters":[{"id":"1","key":"k","name":" ","type":"text"}],"nodes":[],)"
       R"("edges":[]})",
       "Template parameter k needs a name"},
      {"type case",
       R"({"version":1,"parameters":[{"id":"1","key":"k","name":"n","type":"Text"}],"nodes":[],)"
       R"("edges":[]})",
       "Unsupported template parameter type: Text"},
      {"select repeated",
       R"({"version":1,"parameters":[{"id":"1","key":"k","name":"n","type":"select",)"
       R"("options":["a","a "]}],"nodes":[],"edges":[]})",
       "Select parameter k needs unique non-empty options"},
      {"select none",
       R"({"version":1,"parameters":[{"id":"1","key":"k","name":"n","type":"select"}],)"
       R"("nodes":[],"edges":[]})",
       "Select parameter k needs unique non-empty options"},
      {"node keys",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"},)"
       R"({"key":"a ","name":"A","role":"step"}],"edges":[]})",
       "Template node keys must be non-empty and unique: a "},
      {"role case", R"({"version":1,"nodes":[{"key":"a","name":"A","role":"Root"}],"edges":[]})",
       "Invalid template node role: Root"},
      {"status case",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"deliverable","defaultStatus":"Pending"}],"edges":[]})",
       "Invalid template node status: Pending"},
      {"unknown end over self loop",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"}],)"
       R"("edges":[{"from":"x","to":"x"}]})",
       "Template edge references an unknown node: x -> x"},
      {"edge end names a key that is only equal once trimmed",
       R"({"version":1,"nodes":[{"key":" a","name":"A","role":"step"},{"key":"b","name":"B","role":"step"}],)"
       R"("edges":[{"from":"a","to":"b"}]})",
       "Template edge references an unknown node: a -> b"},
      {"self loop",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"}],)"
       R"("edges":[{"from":"a","to":"a"}]})",
       "Template edge cannot point to itself: a"},
      {"edge type",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"},{"key":"b","name":"B",)"
       R"("role":"step"}],"edges":[{"from":"a","to":"b","edgeType":"jump"}]})",
       "Invalid template edge type: jump"},
      {"duplicate edge",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"},{"key":"b","name":"B",)"
       R"("role":"step"}],"edges":[{"from":"a","to":"b"},{"from":"a","to":"b","edgeType":"next"}]})",
       "Duplicate template edge: a -> b (next)"},
      {"two types",
       R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"},{"key":"b","name":"B",)"
       R"("role":"step"}],"edges":[{"from":"a","to":"b"},{"from":"a","to":"b","edgeType":"dependency"}]})",
       ""},
  };
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = parse_template_config(json::parse(c.doc));
    // A reading failure would say nothing about validation, so the test stops here if the document
    // cannot be read.
    ASSERT_TRUE(config.ok()) << config.status().message();
    // The prefix is added to refusals only; a valid document is expected to leave the status
    // message empty.
    const std::string want = c.want[0] == '\0' ? std::string() : kPrefix + std::string(c.want);
    EXPECT_EQ(validate_template_config(*config).message(), want);
  }
}

// Normalising fills in what a document leaves out and never refuses anything itself. The ids it
// leaves or derives can still be blank or repeated, and `check_template_config_ids` is the step
// that catches that.
TEST(TemplateValidation, NormalisesAndChecksIds) {
  // The nodes cover a missing id, an empty id with an empty key, a null in place of a node, and an
  // id of spaces. The edges cover missing fields, a `from` that is not a string, and an id that is
  // already set.
  json n = normalize_template_config_value(json::parse(
      R"({"nodes":[{"key":"k"},{"id":"","key":""},null,{"id":"   ","key":"s"}],)"
      R"("edges":[{"from":"a","to":"b"},{"from":1,"to":"b","edgeType":"merge","condition":null},{"id":"e"}]})"));
  // A document without a version gets 2, and the absent parameter list becomes an empty array.
  EXPECT_EQ(n["version"], 2);
  EXPECT_EQ(n["parameters"], json::array());
  // A node without an id takes its key as the id, so the id stays the same between versions as
  // long as the key does.
  EXPECT_EQ(n["nodes"][0]["id"], "k");
  // With neither id nor key to use, a 36-character id is generated. Its text cannot be predicted,
  // so only the length is checked.
  EXPECT_EQ(n["nodes"][1]["id"].get<std::string>().size(), 36u);
  // The null entry is turned into a node object with a generated id, and keeps its place so the
  // later indexes do not shift.
  EXPECT_EQ(n["nodes"][2]["id"].get<std::string>().size(), 36u);
  // An id of spaces is not empty, so normalising leaves it as it is even though the key `s` could
  // have replaced it.
  EXPECT_EQ(n["nodes"][3]["id"], "   ");
  // A missing edge id is built as from->to:type, with a missing type taken as `next`.
  EXPECT_EQ(n["edges"][0]["id"], "a->b:next");
  // A missing condition becomes an empty object, but an explicit null below stays null. The two
  // remain distinct all the way into the stored edges.
  EXPECT_EQ(n["edges"][0]["condition"], json::object());
  // The numeric `from` contributes nothing to the derived id, so the text before the arrow is
  // empty.
  EXPECT_EQ(n["edges"][1]["id"], "->b:merge");
  EXPECT_TRUE(n["edges"][1]["condition"].is_null());
  // An id that is present is kept even when the edge has no ends to derive one from.
  EXPECT_EQ(n["edges"][2]["id"], "e");
  // The id of three spaces fails the check because it is blank once trimmed. The message carries
  // the trimmed id, so nothing follows the last space.
  EXPECT_EQ(check_template_config_ids(n).message(),
            "Invalid parameter name: Template nodes IDs must be non-empty and "
            "unique: ");
  // Input that is not an object at all is replaced by an empty document rather than refused.
  EXPECT_EQ(normalize_template_config_value(json("x")), json::parse(R"({"version":2,"parameters":[],"nodes":[],)"
                                                                    R"("edges":[]})"));
  // The second node has no id and takes its key `a`, which the first node already uses as an
  // explicit id. The keys differ, so a check on keys alone would miss this clash.
  json clash = normalize_template_config_value(
      json::parse(R"({"version":1,"nodes":[{"id":"a","key":"b"},{"key":"a"}],"edges":[]})"));
  EXPECT_EQ(check_template_config_ids(clash).message(),
            "Invalid parameter name: Template nodes IDs must be non-empty and unique: a");
  // Two equal edges derive the same id, so the id check catches them without comparing the edges
  // themselves.
  json edges =
      normalize_template_config_value(json::parse(R"({"edges":[{"from":"a","to":"b"},{"from":"a","to":"b"}]})"));
  EXPECT_EQ(check_template_config_ids(edges).message(),
            "Invalid parameter name: Template edges IDs must be non-empty and unique: a->b:next");
}

// ---- Rendering (the chain tests cover the rest of the placeholder rules) ----

TEST(TemplateRendering, FillsPlaceholders) {
  // A string that is nothing but a placeholder becomes the parameter's value with its JSON type,
  // so `{{params.count}}` with 3 gives the number 3. Inside longer text the value is written as
  // JSON text, giving `Ids: [1,2]` or `x=null`. A placeholder with no matching parameter stays as
  // it is, and so does one with spaces inside the braces, even though `title` is given.
  struct Case {
    const char* name;
    const char* value;
    const char* params;
    const char* want;
  } cases[] = {
      {"whole number", R"("{{params.count}}")", R"({"count":3})", "3"},
      {"array value", R"(["{{params.ids}}","Ids: {{params.ids}}"])", R"({"ids":[1,2]})", R"([[1,2],"Ids: [1,2]"])"},
      {"null value", R"(["{{params.x}}","x={{params.x}}"])", R"({"x":null})", R"([null,"x=null"])"},
      {"missing and spaced", R"(["{{params.missing}}","{{ params.title }}"])", R"({"title":"t"})",
       R"(["{{params.missing}}","{{ params.title }}"])"},
      {"real number", R"("x {{params.r}}")", R"({"r":3.0})", R"("x 3.0")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are compared as JSON values, so a number 3 and a string "3" count as different
    // results.
    EXPECT_EQ(chains::render_template_params(json::parse(c.value), json::parse(c.params)), json::parse(c.want));
  }
}

// ---- The store, chains from templates, upgrades ----

class ChainTemplatesTest : public chains_test::ChainsTest {
 protected:
  // A document that cannot be read marks the test as failed but still returns an empty config, so
  // the caller carries on without touching an error result.
  static TemplateConfig config_of(const std::string& doc) {
    auto c = parse_template_config(json::parse(doc));
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : TemplateConfig{};
  }
  // Takes the document through the typed config, not as raw JSON. Optional fields that were absent
  // are therefore written out as null before the template is stored, which matters for edge
  // conditions.
  ChainTemplate create(const std::string& doc, const std::string& name = "T") {
    auto t = create_chain_template(db(), name, std::nullopt, config_of(doc));
    EXPECT_TRUE(t.ok()) << error_of(t);
    return t.ok() ? *t : ChainTemplate{};
  }
  // Hands over the raw JSON document, so missing versions, ids and conditions are still missing
  // when publishing normalises it. The same edge can end up with a different condition than it
  // would through `create`.
  ChainTemplateVersion publish(const std::string& id, const std::string& doc) {
    auto v = publish_chain_template_version(db(), id, json::parse(doc), "note", "user");
    EXPECT_TRUE(v.ok()) << error_of(v);
    return v.ok() ? *v : ChainTemplateVersion{};
  }
  // Makes a chain without an initial block. With no name given, the chain's name comes from the
  // template's own name with its placeholders filled.
  chains::ChainDetails instantiate(const std::string& id, const json& params = json::object(),
                                   const std::optional<std::string>& name = std::nullopt) {
    auto d = create_chain_from_template(db(), id, name, params, std::nullopt);
    EXPECT_TRUE(d.ok()) << error_of(d);
    return d.ok() ? *d : chains::ChainDetails{};
  }
  // The table name is pasted into the SQL text, so pass only fixed names from this file.
  int64_t rows(const std::string& table) { return count("SELECT COUNT(*) FROM " + table); }
  // Everything a failed operation might have left behind.
  std::vector<int64_t> footprint() {
    // The order matters: the refusal test adjusts index 3, the block count, by number. Row counts
    // show rows added or removed, not changed values, so tests that care about contents check them
    // separately.
    return {rows("chains"),
            rows("chain_nodes"),
            rows("chain_edges"),
            rows("blocks"),
            rows("pages"),
            rows("chain_templates"),
            rows("chain_template_versions"),
            rows("chain_template_upgrades"),
            rows("chain_node_action_runs")};
  }
};

// Follows one template through creation, archiving, publishing and updating, then damages its
// stored text. The version numbers build on each other, so a step added in between shifts the
// numbers expected later.
TEST_F(ChainTemplatesTest, CreatePublishUpdateArchive) {
  // The name is tested for being blank after trimming, but a name that passes is stored untrimmed,
  // as ` Plan ` shows below.
  EXPECT_EQ(error_of(create_chain_template(db(), "   ", std::nullopt,
                                           config_of(R"({"version":1,"nodes":[],)"
                                                     R"("edges":[]})"))),
            "Invalid parameter name: Template name cannot be empty");
  ChainTemplate t = create(R"({"version":1,"nodes":[{"key":"k","name":"K","role":"root"}],"edges":[]})", " Plan ");
  EXPECT_EQ(t.name, " Plan ");
  // A description that was not given is read back as an empty string.
  EXPECT_EQ(t.description, "");
  ASSERT_EQ(t.config.nodes.size(), 1u);
  // The document gave no id, so the returned config already carries the one taken from the key.
  EXPECT_EQ(t.config.nodes[0].id, "k");
  auto versions = list_chain_template_versions(db(), t.id);
  ASSERT_OK(versions);
  ASSERT_EQ(versions->size(), 1u);
  // Version ids are built from the template id and the version number. Other tests here spell them
  // out by hand, so the format cannot change without them.
  EXPECT_EQ((*versions)[0].id, "template-version:" + t.id + ":1");
  EXPECT_EQ((*versions)[0].change_note, "Initial version");
  EXPECT_EQ((*versions)[0].created_by, "user");
  // The template row and its first version row must hold the same text. The subquery for versions
  // is unambiguous only while there is a single version.
  EXPECT_EQ(text("SELECT config FROM chain_templates WHERE id = '" + t.id + "'"),
            text("SELECT config_json FROM chain_template_versions WHERE template_id = '" + t.id + "'"));

  ASSERT_OK(delete_template(db(), t.id));
  // Deleting a second time succeeds as well. The template is hidden from the list but its rows
  // remain, which is why publishing to it works just below.
  ASSERT_OK(delete_template(db(), t.id));
  auto live = list_chain_templates(db());
  ASSERT_OK(live);
  for (const auto& s : *live) EXPECT_NE(s.id, t.id);
  // Publishing to a deleted template succeeds and brings it back into the list.
  ChainTemplateVersion v2 = publish(t.id, R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(v2.version, 2);
  // The version number inside the config is a separate thing from the template's version count. It
  // is 2 here because the document left it out and normalising filled it in.
  EXPECT_EQ(v2.config["version"], 2);
  live = list_chain_templates(db());
  auto listed = std::find_if(live->begin(), live->end(), [&](const auto& s) { return s.id == t.id; });
  ASSERT_NE(listed, live->end());
  // The count follows the newly published config, which has no nodes, and not the first version,
  // which had one.
  EXPECT_EQ(listed->node_count, 0);

  auto updated = update_chain_template(db(), t.id, std::string("Renamed"), std::nullopt, std::nullopt);
  ASSERT_OK(updated);
  // Renaming without passing a config adds no version, so there are still two.
  EXPECT_EQ(list_chain_template_versions(db(), t.id)->size(), 2u);
  // Passing a config adds a version even though this one equals the first version's content.
  updated = update_chain_template(db(), t.id, std::nullopt, std::string("d"), t.config);
  ASSERT_OK(updated);
  versions = list_chain_template_versions(db(), t.id);
  ASSERT_EQ(versions->size(), 3u);
  // Versions are listed newest first.
  EXPECT_EQ((*versions)[0].version, 3);
  EXPECT_EQ((*versions)[0].change_note, "Updated template");
  EXPECT_EQ((*versions)[2].version, 1);

  // Taken before the refused calls below, which must not leave a partial version or template row
  // behind.
  const auto before = footprint();
  EXPECT_EQ(error_of(update_chain_template(db(), "nope", std::string("x"), std::nullopt, t.config)),
            "Query returned no rows");
  // A missing `nodes` list is refused, unlike a missing version, which is filled in. The reader's
  // own message is passed on behind the parameter prefix.
  EXPECT_EQ(error_of(publish_chain_template_version(db(), t.id, json::parse(R"({"version":1})"), "", "user")),
            "Invalid parameter name: missing field `nodes`");
  EXPECT_EQ(error_of(publish_chain_template_version(db(), t.id,
                                                    json::parse(R"({"nodes":[{"key":"a","name":"A",)"
                                                                R"("role":"x"}],"edges":[]})"),
                                                    "", "user")),
            "Invalid parameter name: Invalid template node role: x");
  // The empty document would fail too, but the unknown template is what gets reported.
  EXPECT_EQ(error_of(publish_chain_template_version(db(), "nope", json::object(), "", "user")),
            "Query returned no rows");
  EXPECT_EQ(footprint(), before);

  // Stored text that cannot be read must not break loading or listing. The template falls back to
  // an empty version 1 config, the version to an empty object, and the list to a node count of
  // zero.
  sql("UPDATE chain_templates SET config = 'garbage' WHERE id = '" + t.id + "'");
  sql("UPDATE chain_template_versions SET config_json = 'garbage' WHERE version = 1 AND template_id = '" + t.id + "'");
  auto broken = load_chain_template(db(), t.id);
  ASSERT_OK(broken);
  EXPECT_EQ(broken->config.version, 1);
  EXPECT_TRUE(broken->config.nodes.empty());
  EXPECT_EQ(load_chain_template_version(db(), "template-version:" + t.id + ":1")->config, json::object());
  for (const auto& s : *list_chain_templates(db())) EXPECT_EQ(s.node_count, 0);
  // This test never creates this template, so it has to come with the database the fixture opens.
  EXPECT_EQ(load_chain_template(db(), "builtin-blank")->name, "空白链");
}

// One parameter of each type, with only `title` required and only `count` having a default. Node
// `a` has an id that differs from its key, `b` has content made of spaces, and `c` sets its own
// status, so each takes a different path when the chain is built. Edges name nodes by key, not by
// id.
constexpr const char* kTypedTemplate = R"({"version":1,"parameters":[
  {"id":"p1","key":"title","name":"Title","type":"text","required":true},
  {"id":"p2","key":"count","name":"Count","type":"number","defaultValue":10},
  {"id":"p3","key":"flag","name":"Flag","type":"boolean"},
  {"id":"p4","key":"due","name":"Due","type":"date"},
  {"id":"p5","key":"level","name":"Level","type":"select","options":["low","high"]},
  {"id":"p6","key":"page","name":"Page","type":"page"},
  {"id":"p7","key":"block","name":"Block","type":"block"},
  {"id":"p8","key":"tag","name":"Tag","type":"supertag"}],
 "nodes":[
  {"id":"plan","key":"a","name":"Plan {{params.title}}","role":"step","defaultContent":"Prepare {{params.title}}",
   "defaultContentType":"markdown","onEnterActions":[{"actionId":"x","input":{"n":"{{params.count}}"}}]},
  {"key":"b","name":"B","role":"review","required":true,"allowedSupertags":["t1"],"defaultContent":"   "},
  {"key":"c","name":"C","role":"output","skippable":true,"defaultContent":"Out","defaultStatus":"blocked"}],
 "edges":[{"from":"a","to":"b","label":"go","priority":2,"condition":{"param":"flag","value":true}},
          {"from":"b","to":"c","edgeType":"reference","isDefault":true}]})";

TEST_F(ChainTemplatesTest, ChainFromTemplateWithEveryParameterType) {
  // Supertag, page and block values must name existing rows, so the tag, and the block below, are
  // created before the chain.
  sql("INSERT INTO supertags (id, name, created_at) VALUES ('tag1', 'Tag', '')");
  ChainTemplate t = create(kTypedTemplate, "Plan for {{params.title}}");
  const std::string b = blk("target");
  // `count` is left out so that its default applies, and `extra` is not declared by the template
  // at all.
  const json params = {{"title", "Launch"}, {"flag", true}, {"due", "2024-05-01"}, {"level", "high"},
                       {"page", page_},     {"block", b},   {"tag", "tag1"},       {"extra", "kept"}};
  chains::ChainDetails d = instantiate(t.id, params);
  EXPECT_EQ(d.chain.name, "Plan for Launch");
  EXPECT_EQ(d.chain.template_id, t.id);
  // The chain remembers which version it was made from; an upgrade later compares against it.
  EXPECT_EQ(d.chain.template_version_id, "template-version:" + t.id + ":1");
  // The default 10 is stored with the chain's values, and the undeclared `extra` is kept rather
  // than dropped.
  EXPECT_EQ(d.chain.parameter_values["count"], 10);
  EXPECT_EQ(d.chain.parameter_values["extra"], "kept");
  ASSERT_EQ(d.nodes.size(), 3u);
  EXPECT_EQ(d.chain.current_node_id, d.nodes[0].id);
  // Node `a` is the start and has content, so it becomes active. The content of `b` is only
  // spaces, so it gets no block and stays empty. The default status of `c` is used as given.
  EXPECT_EQ(d.nodes[0].status, "active");
  EXPECT_EQ(d.nodes[1].status, "empty");
  EXPECT_EQ(d.nodes[2].status, "blocked");
  EXPECT_TRUE(d.nodes[1].required);
  EXPECT_EQ(d.nodes[1].allowed_supertags, std::vector<std::string>{"t1"});
  EXPECT_TRUE(d.nodes[2].skippable);
  ASSERT_TRUE(d.nodes[0].block_id);
  EXPECT_EQ(get(*d.nodes[0].block_id).content, "Prepare Launch");
  // The block records the template node's id `plan`, not its key `a`.
  EXPECT_EQ(text("SELECT meta FROM blocks WHERE id = '" + *d.nodes[0].block_id + "'"),
            R"({"contentType":"markdown","templateNodeId":"plan"})");
  // The first node uses its explicit id, while the other two fall back to their keys.
  EXPECT_EQ(text("SELECT group_concat(template_node_id || ':' || origin, ',') FROM (SELECT * FROM chain_nodes "
                 "WHERE chain_id = '" +
                 d.chain.id + "' ORDER BY sort_order)"),
            "plan:template,b:template,c:template");
  ASSERT_EQ(d.edges.size(), 2u);
  // In SQLite, joining text with a NULL gives NULL and group_concat skips it, so a full row here
  // also proves that no column is NULL. The missing label is stored as an empty string. The second
  // edge's condition is the text `null` because `create` writes the absent field out as null
  // before storing.
  EXPECT_EQ(text("SELECT group_concat(edge_type || '|' || label || '|' || template_edge_id || '|' || condition_json "
                 "|| '|' || priority || '|' || is_default, ';') FROM (SELECT * FROM chain_edges WHERE chain_id = '" +
                 d.chain.id + "' ORDER BY priority DESC)"),
            R"(next|go|a->b:next|{"param":"flag","value":true}|2|0;reference||b->c:reference|null|0|1)");
  auto runs = chains::list_chain_node_action_runs(db(), d.chain.id);
  ASSERT_OK(runs);
  // Only the start node is entered when the chain is made, and it has one enter action, so one run
  // is recorded.
  ASSERT_EQ(runs->size(), 1u);
  // The input holds the number 10 and not the text "10", because the placeholder is the whole
  // string.
  EXPECT_EQ((*runs)[0].action, json::parse(R"({"actionId":"x","input":{"n":10}})"));
}

// Each refusal must carry its exact message and add no rows. The later part covers failures that
// involve an initial block, where the order of the checks also shows.
TEST_F(ChainTemplatesTest, ChainFromTemplateRefusals) {
  sql("INSERT INTO supertags (id, name, created_at) VALUES ('tag1', 'Tag', '')");
  ChainTemplate t = create(kTypedTemplate);
  // The parameter is valid as a number, but the placeholder is the node's whole name, so rendering
  // turns the name into a number and reading the rendered config fails.
  ChainTemplate named = create(R"({"version":1,"parameters":[{"id":"p","key":"count","name":"C","type":"number"}],)"
                               R"("nodes":[{"key":"a","name":"{{params.count}}","role":"step"}],"edges":[]})");
  ChainTemplate colour = create(R"({"version":1,"parameters":[],"nodes":[],"edges":[]})");
  // A declared type the validation would refuse, stored by hand.
  sql(R"(UPDATE chain_template_versions SET config_json = '{"version":1,"parameters":[{"id":"p","key":"c",)"
      R"("name":"C","type":"color"}],"nodes":[],"edges":[]}' WHERE template_id = ')" +
      colour.id + "'");
  struct Case {
    const char* name;
    std::string id;
    json params;
    std::string want;
  } cases[] = {
      {"required missing", t.id, json::object(), "Missing required template parameter: title"},
      {"required empty", t.id, {{"title", ""}}, "Missing required template parameter: title"},
      {"number as text", t.id, {{"title", "x"}, {"count", "5"}}, "Invalid number value for template parameter: count"},
      {"boolean as text",
       t.id,
       {{"title", "x"}, {"flag", "true"}},
       "Invalid boolean value for template parameter: flag"},
      {"impossible date",
       t.id,
       {{"title", "x"}, {"due", "2024-02-30"}},
       "Invalid date value for template parameter: due"},
      {"other date form",
       t.id,
       {{"title", "x"}, {"due", "05/01/2024"}},
       "Invalid date value for template parameter: due"},
      {"option not offered",
       t.id,
       {{"title", "x"}, {"level", "medium"}},
       "Invalid select value for template parameter: level"},
      {"unknown page", t.id, {{"title", "x"}, {"page", "nope"}}, "Invalid page value for template parameter: page"},
      {"unknown block", t.id, {{"title", "x"}, {"block", "nope"}}, "Invalid block value for template parameter: block"},
      {"unknown supertag",
       t.id,
       {{"title", "x"}, {"tag", "nope"}},
       "Invalid supertag value for template parameter: tag"},
      {"undeclared type", colour.id, {{"c", "red"}}, "Invalid color value for template parameter: c"},
      {"number into a name", named.id, {{"count", 3}}, "invalid type: integer `3`, expected a string"},
      {"no template", "nope", json::object(), "Query returned no rows"},
  };
  const auto before = footprint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Unknown templates come back as a plain missing-row error. The other refusals share the
    // parameter prefix.
    std::string want = c.want == "Query returned no rows" ? c.want : "Invalid parameter name: " + c.want;
    EXPECT_EQ(error_of(create_chain_from_template(db(), c.id, std::nullopt, c.params, std::nullopt)), want);
  }
  EXPECT_EQ(footprint(), before);
  // The unsupported type matters only once a value is given for it. With no value and `required`
  // unset, the chain is made.
  EXPECT_OK(create_chain_from_template(db(), colour.id, std::nullopt, json::object(), std::nullopt).status());
  // An explicit null for an optional number is not treated as a value of the wrong type.
  EXPECT_OK(create_chain_from_template(db(), t.id, std::nullopt, {{"title", "x"}, {"count", nullptr}}, std::nullopt)
                .status());

  // A failure inside the build keeps nothing: the start node refuses the block.
  ChainTemplate tagged = create(R"({"version":1,"nodes":[{"key":"a","name":"A","role":"root",)"
                                R"("allowedSupertags":["tag1"]}],"edges":[]})");
  // Taken before `blk("plain")` runs inside the next call, so the one extra block has to be
  // subtracted before comparing.
  const auto mid = footprint();
  EXPECT_EQ(error_of(create_chain_from_template(db(), tagged.id, std::nullopt, json::object(), blk("plain"))),
            "Invalid parameter name: Block does not have required supertag");
  auto after = footprint();
  after[3] -= 1;  // the test's own block
  EXPECT_EQ(after, mid);
  // This template has no nodes either, so the initial block could not be attached. The parameter
  // check runs first and its message is the one returned.
  EXPECT_EQ(error_of(create_chain_from_template(db(), colour.id, std::nullopt, {{"c", "x"}}, blk("b"))),
            "Invalid parameter name: Invalid color value for template parameter: c");
  // Drops the parameter from the stored version so that the call below reaches the check for a
  // template without nodes.
  sql(R"(UPDATE chain_template_versions SET config_json = '{"version":1,"nodes":[],"edges":[]}' WHERE template_id = ')" +
      colour.id + "'");
  EXPECT_EQ(error_of(create_chain_from_template(db(), colour.id, std::nullopt, json::object(), blk("b"))),
            "Invalid parameter name: Cannot attach an initial block to an empty template");
}

// The nodes are listed as c, a, b while the edges run a to b to c. The start must be found from
// the edges, since taking the first listed node would start at the end of the path.
TEST_F(ChainTemplatesTest, StartNodeAndInitialBlock) {
  ChainTemplate t = create(R"({"version":1,"nodes":[{"key":"c","name":"C","role":"step","defaultContent":"c"},)"
                           R"({"key":"a","name":"A","role":"step","defaultContent":"a"},)"
                           R"({"key":"b","name":"B","role":"step","defaultContent":"b"}],)"
                           R"("edges":[{"from":"a","to":"b"},{"from":"b","to":"c"}]})");
  chains::ChainDetails d = instantiate(t.id, json::object(), std::string("{{params.x}}"));
  // No value for `x` is given, so the name keeps its placeholder text.
  EXPECT_EQ(d.chain.name, "{{params.x}}");
  // Index 1 is node `a`, the only one that no edge points to.
  EXPECT_EQ(d.chain.current_node_id, d.nodes[1].id);
  // All three nodes have content, so the two that are not the start wait as pending instead of
  // being empty.
  EXPECT_EQ(d.nodes[0].status, "pending");
  EXPECT_EQ(d.nodes[1].status, "active");
  EXPECT_EQ(d.nodes[2].status, "pending");
  const std::string initial = blk("Given");
  auto bound = create_chain_from_template(db(), t.id, std::string("Bound"), json::object(), initial);
  ASSERT_OK(bound);
  // The given block replaces the start node's default content.
  EXPECT_EQ(bound->nodes[1].block_id, initial);
  EXPECT_EQ(bound->nodes[1].status, "active");
  // Two blocks were made on the chain's own page, for `b` and `c`. A third would mean that default
  // content was also created for the start node.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE page_id = 'chainpage:" + bound->chain.id + "'"), 2);
}

// Upgrades a chain whose template changes in every way at once: one node changed, one removed, one
// given content, one added. Hand-made parts must survive, and the preview must match what applying
// it records.
TEST_F(ChainTemplatesTest, UpgradeAddsRemovesAndKeepsNodes) {
  ChainTemplate t = create(R"({"version":1,"parameters":[{"id":"p","key":"who","name":"W","type":"text",)"
                           R"("defaultValue":"Ann"}],"nodes":[{"key":"a","name":"A","role":"root"},)"
                           R"({"key":"b","name":"B","role":"step","defaultContent":"B"},)"
                           R"({"key":"c","name":"C","role":"step"}],)"
                           R"("edges":[{"from":"a","to":"b"},{"from":"b","to":"c"}]})");
  // The chain stores `who` as Ann from the default at this point. The next version has no default,
  // so the later `Ann` texts can only come from the chain's stored values.
  chains::ChainDetails d = instantiate(t.id);
  const std::string c = d.chain.id;
  // This node and its edge have no counterpart in either version, so the upgrade must leave them
  // alone.
  ChainNode manual = add(c, "by hand");
  edge(c, d.nodes[0].id, manual.id, "reference");
  // An open branch decision on a node whose template edges are about to be replaced.
  sql("INSERT INTO chain_branch_decisions (id, chain_id, from_node_id, created_at) VALUES ('dec', '" + c + "', '" +
      d.nodes[0].id + "', '')");
  // Drops `b`, changes the role of `a`, gives `c` its first content and adds `d`. One edge leaves
  // the condition out and the other sets it to null, which end up stored differently.
  ChainTemplateVersion v2 =
      publish(t.id, R"({"version":1,"parameters":[{"id":"p","key":"who","name":"W","type":"text"}],)"
                    R"("nodes":[{"key":"a","name":"A","role":"checkpoint","required":true},)"
                    R"({"key":"c","name":"C","role":"step","defaultContent":"Hi {{params.who}}"},)"
                    R"({"key":"d","name":"D","role":"output","defaultContent":"New {{params.who}}"}],)"
                    R"("edges":[{"from":"a","to":"d","priority":-3},{"from":"d","to":"c","condition":null}]})");

  auto preview = preview_chain_template_upgrade(db(), c, v2.id);
  ASSERT_OK(preview);
  // Converted to JSON so that it can be compared as a whole with the stored record further down.
  json p = *preview;
  EXPECT_EQ(p["fromVersionId"], "template-version:" + t.id + ":1");
  EXPECT_EQ(p["toVersion"], 2);
  // Nodes `a` and `c` are found in both versions. The hand-made node is not part of this count.
  EXPECT_EQ(p["preservedNodeCount"], 2);
  ASSERT_EQ(p["addedNodes"].size(), 1u);
  // The preview shows template text with its placeholder unfilled; values are put in only when the
  // upgrade is applied.
  EXPECT_EQ(p["addedNodes"][0]["defaultContent"], "New {{params.who}}");
  ASSERT_EQ(p["removedNodes"].size(), 1u);
  // The node counts as having content because its default text gave it a block when the chain was
  // made.
  EXPECT_EQ(p["removedNodes"][0],
            json({{"hasContent", true}, {"nodeId", d.nodes[1].id}, {"status", "pending"}, {"templateNodeId", "b"}}));
  EXPECT_EQ(p["removedContentPolicy"], "archive_node");
  EXPECT_EQ(p["manualNodesPreserved"], true);

  auto applied = apply_chain_template_upgrade(db(), c, v2.id);
  ASSERT_OK(applied);
  EXPECT_EQ(applied->chain.template_version_id, v2.id);
  // The four nodes of the old chain plus the new `d`. The removed node is archived in its place
  // rather than deleted, so it still counts.
  ASSERT_EQ(applied->nodes.size(), 5u);
  EXPECT_EQ(applied->nodes[0].role, "checkpoint");
  EXPECT_TRUE(applied->nodes[0].required);
  EXPECT_EQ(applied->nodes[1].status, "archived");
  // Archiving keeps the block attached, so content written in a removed node is not lost.
  EXPECT_TRUE(applied->nodes[1].block_id);
  EXPECT_EQ(applied->nodes[2].status, "pending");  // kept, first block from the rendered content
  EXPECT_EQ(get(*applied->nodes[2].block_id).content, "Hi Ann");
  EXPECT_EQ(applied->nodes[3].id, manual.id);
  EXPECT_EQ(applied->nodes[4].role, "output");
  EXPECT_EQ(applied->nodes[4].status, "pending");
  EXPECT_EQ(get(*applied->nodes[4].block_id).content, "New Ann");
  // The old template edges are gone and the manual one is left. The edge without a condition has
  // `{}` from normalising, while the explicit null is stored as `null`. Sorting by origin after
  // priority settles the order of the two edges with priority 0.
  EXPECT_EQ(text("SELECT group_concat(priority || '|' || condition_json || '|' || origin, ';') FROM (SELECT * FROM "
                 "chain_edges WHERE chain_id = '" +
                 c + "' ORDER BY priority, origin)"),
            "-3|{}|template;0|{}|manual;0|null|template");
  // Dismissed rather than deleted: the row is still there to be read.
  EXPECT_EQ(text("SELECT status FROM chain_branch_decisions WHERE id = 'dec'"), "dismissed");
  // The record must equal the preview taken before the upgrade, field for field.
  EXPECT_EQ(json::parse(text("SELECT diff_json FROM chain_template_upgrades WHERE chain_id = '" + c + "'")), p);

  // Again to the same version: nothing archived, edges rebuilt, one more record.
  auto again = apply_chain_template_upgrade(db(), c, v2.id);
  ASSERT_OK(again);
  // Still five, so neither `d` nor the archived `b` was added a second time.
  EXPECT_EQ(again->nodes.size(), 5u);
  // Each apply writes its own record, even when the target version is already in use.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chain_template_upgrades WHERE chain_id = '" + c + "'"), 2);
  // The archived row for `b` is still in the chain and has no match in this version, so the
  // preview goes on listing it as removed.
  EXPECT_EQ(preview_chain_template_upgrade(db(), c, v2.id)->removed_nodes.size(), 1u);  // b, archived
}

// The first part covers requests refused outright. The second lets an upgrade start and fail at an
// edge, which must undo the whole upgrade and not just that edge.
TEST_F(ChainTemplatesTest, UpgradeRefusals) {
  ChainTemplate t = create(R"({"version":1,"nodes":[{"key":"a","name":"A","role":"root"},)"
                           R"({"key":"b","name":"B","role":"step"}],"edges":[]})");
  ChainTemplate other = create(R"({"version":1,"nodes":[],"edges":[]})");
  chains::ChainDetails d = instantiate(t.id);
  const std::string v1 = "template-version:" + t.id + ":1";
  ChainNode m1 = add(d.chain.id, "m1");
  sql("UPDATE chain_nodes SET origin = 'manual' WHERE id = '" + d.nodes[1].id + "'");
  // A template edge that repeats a manual one fails the whole upgrade.
  ChainTemplateVersion clash =
      publish(t.id, R"({"nodes":[{"key":"a","name":"A","role":"root"},{"key":"n","name":"N","role":"step"}],)"
                    R"("edges":[{"from":"a","to":"n"}]})");
  // A chain marked as unmapped is refused before the version is looked up: its case also passes an
  // unknown version, yet the mapping message is what comes back.
  const std::string plain = chain("Plain");
  sql("UPDATE chains SET template_mapping_status = 'legacy_unmapped' WHERE id = '" + plain + "'");
  const auto before = footprint();
  struct Case {
    const char* name;
    std::string chain_id, version_id, want;
  } cases[] = {
      {"legacy", plain, "nope", "Invalid parameter name: Legacy instance requires manual node mapping before upgrade"},
      {"other template", d.chain.id, "template-version:" + other.id + ":1",
       "Invalid parameter name: Target version belongs to another template"},
      {"no chain", "nope", v1, "Query returned no rows"},
      {"no version", d.chain.id, "nope", "Query returned no rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preview and apply must refuse for the same reason, so that a preview never promises an
    // upgrade that cannot be applied.
    EXPECT_EQ(error_of(preview_chain_template_upgrade(db(), c.chain_id, c.version_id)), c.want);
    EXPECT_EQ(error_of(apply_chain_template_upgrade(db(), c.chain_id, c.version_id)), c.want);
  }
  EXPECT_EQ(footprint(), before);
  // This first upgrade succeeds and creates node `n`, which the manual edge below needs as its
  // end.
  auto ok = apply_chain_template_upgrade(db(), d.chain.id, clash.id);
  ASSERT_OK(ok);
  // Now a manual edge between the same two nodes as the next template edge.
  const std::string n_node = text("SELECT id FROM chain_nodes WHERE template_node_id = 'n'");
  // Clears the edges made by the first upgrade so that the manual edge can take the same pair of
  // nodes without a clash of its own.
  sql("DELETE FROM chain_edges WHERE chain_id = '" + d.chain.id + "'");
  // The template edge has no type and is stored as `next`, so the manual edge must use `next` to
  // collide with it.
  edge(d.chain.id, d.nodes[0].id, n_node, "next");
  const auto mid = footprint();
  // SQLite's own message is passed through. It names the four columns that together make an edge
  // unique: chain, both ends and type.
  EXPECT_EQ(error_of(apply_chain_template_upgrade(db(), d.chain.id, clash.id)),
            "UNIQUE constraint failed: chain_edges.chain_id, chain_edges.from_node_id, chain_edges.to_node_id, "
            "chain_edges.edge_type");
  EXPECT_EQ(footprint(), mid);
  // Row counts would not show a changed status, so the hand-made node is checked on its own.
  EXPECT_EQ(text("SELECT status FROM chain_nodes WHERE id = '" + m1.id + "'"), "pending");
}

// Saves a hand-made chain as a template, then builds a new chain from it and compares the two, so
// that a loss in either direction shows up.
TEST_F(ChainTemplatesTest, SaveChainAsTemplateKeepsItsShape) {
  const std::string c = chain("Hand made");
  ChainNode root = add(c, "  Plan the quarter  ");
  // Has no text to take a name from, so the saved template must find another one for it.
  ChainNode mid = empty_node(c);
  ChainNode out = add(c, "x", std::string("deliverable"));
  // One character over the 30 that a name keeps, which is just enough to be shortened.
  ChainNode check = add(c, std::string(31, 'y'), std::string("checkpoint"));
  edge(c, root.id, mid.id);
  edge(c, mid.id, out.id, "dependency");
  edge(c, out.id, check.id, "review");
  // Sets the status directly in the database, since what matters here is only how saving copies
  // it.
  set_status_sql(out.id, "done");
  // A chain without nodes is refused instead of being saved as an empty template.
  EXPECT_EQ(error_of(save_chain_as_template(db(), chain("Empty"), "T")), "Invalid parameter name: Chain has no nodes");
  EXPECT_EQ(error_of(save_chain_as_template(db(), c, " ")), "Invalid parameter name: Template name cannot be empty");
  auto saved = save_chain_as_template(db(), c, "Saved");
  ASSERT_OK(saved);
  const TemplateConfig& cfg = saved->config;
  EXPECT_EQ(cfg.version, 1);
  ASSERT_EQ(cfg.nodes.size(), 4u);
  // Saved nodes get keys by position, starting at n0, and the id is then filled in from the key.
  EXPECT_EQ(cfg.nodes[0].key, "n0");
  EXPECT_EQ(cfg.nodes[0].id, "n0");
  // Names come from the block's content with the outer spaces removed.
  EXPECT_EQ(cfg.nodes[0].name, "Plan the quarter");
  EXPECT_EQ(cfg.nodes[1].name, "step");
  // The node's current status is saved as its default status, so progress in the source chain
  // carries over into the template.
  EXPECT_EQ(cfg.nodes[2].default_status, "done");
  // The output and checkpoint flags are set for the nodes with the deliverable and checkpoint
  // roles.
  EXPECT_TRUE(cfg.nodes[2].is_output);
  EXPECT_TRUE(cfg.nodes[3].is_checkpoint);
  // The first 30 characters stay and three dots are added, so a shortened name is 33 characters
  // long.
  EXPECT_EQ(cfg.nodes[3].name, std::string(30, 'y') + "...");
  ASSERT_EQ(cfg.edges.size(), 3u);
  // The ordinary edge is saved without a type. The comparison of shapes below shows that it gets
  // the same type back in the new chain.
  EXPECT_FALSE(cfg.edges[0].edge_type);
  EXPECT_EQ(cfg.edges[1].edge_type, "dependency");

  chains::ChainDetails made = instantiate(saved->id);
  ASSERT_EQ(made.nodes.size(), 4u);
  auto original = chains::get_chain(db(), c);
  ASSERT_OK(original);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(made.nodes[i].role, original->nodes[i].role);
  }
  ASSERT_EQ(made.edges.size(), 3u);
  // Describes each edge by the positions of its ends and its type, for example `0>1:next`, because
  // node ids differ between the two chains. The result is sorted, so the order in which edges are
  // listed does not matter.
  auto shape = [&](const chains::ChainDetails& d) {
    std::vector<std::string> out;
    auto pos = [&](const std::string& id) {
      for (size_t i = 0; i < d.nodes.size(); ++i) {
        if (d.nodes[i].id == id) return std::to_string(i);
      }
      // An edge end that is not in the node list shows up as a question mark and makes the
      // comparison fail visibly.
      return std::string("?");
    };
    for (const auto& e : d.edges) out.push_back(pos(e.from_node_id) + ">" + pos(e.to_node_id) + ":" + e.edge_type);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(shape(made), shape(*original));
  EXPECT_EQ(made.nodes[2].status, "empty");  // "done" needs a block the template cannot give
}

}  // namespace
}  // namespace tavrin::chain_templates_test

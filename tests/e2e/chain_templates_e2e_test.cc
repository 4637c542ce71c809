// End-to-end: chain templates over HTTP against the real binary: the
// store and its versions, chains made with parameters, an upgrade, saving
// a chain as a template, and the error texts of bad requests (with and
// without their prefix), each of which leaves the workspace as it was.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// The tests send commands to a running server and compare its JSON replies. The first test follows
// one template through its life, each step using ids from earlier replies: template, chain, second
// version, upgrade, a template saved from the chain, deletion. Its steps can't be reordered,
// because later expectations rest on the state the earlier ones left. The second test records the
// store, sends a table of bad requests and compares the store with the record. The server handle
// is static, so the tests look for their own ids or compare with earlier replies, not with fixed
// totals.
class ChainTemplatesE2eTest : public SharedServerTest {
 protected:
  static json data(std::string_view cmd, const json& args) { return server_->data(cmd, args); }
  static std::string error(std::string_view cmd, const json& args) { return server_->error(cmd, args); }
};

// The smallest document that exercises substitution: "who" is required and has no default, "n"
// falls back to 2. Placeholders stand in node content and in the edge label, so both places are
// checked.
const json kDoc = json::parse(R"({"version":1,
  "parameters":[{"id":"p","key":"who","name":"Who","type":"text","required":true},
                {"id":"q","key":"n","name":"N","type":"number","defaultValue":2}],
  "nodes":[{"key":"a","name":"Start","role":"root","defaultContent":"Hello {{params.who}}"},
           {"key":"b","name":"Next","role":"step","defaultContent":"{{params.n}} more"}],
  "edges":[{"from":"a","to":"b","label":"{{params.n}} steps"}]})");

TEST_F(ChainTemplatesE2eTest, TemplateToChainToUpgrade) {
  json t = data("create_template", {{"config", kDoc}, {"name", "Greeting"}});
  const std::string id = t["id"];
  // The document gives nodes only a key, so the id must have been filled in from it.
  EXPECT_EQ(t["config"]["nodes"][0]["id"], "a");
  // Four fields were sent for this node and 16 come back, because the reply spells out the
  // optional ones. A field added to the node format changes this count.
  EXPECT_EQ(t["config"]["nodes"][0].size(), 16u);
  EXPECT_EQ(data("get_template", {{"id", id}}), t);

  // "n" is left out as well, but its default covers it, so the error names only "who".
  EXPECT_EQ(error("create_chain_from_template", {{"templateId", id}, {"parameters", {{"who", "x"}}}}),
            "Invalid parameter name: Missing required template parameter: who");
  json chain = data("create_executable_chain_from_template",
                    {{"templateId", id}, {"parameters", {{"who", "Ann"}}}, {"chainName", "For {{params.who}}"}});
  EXPECT_EQ(chain["chain"]["name"], "For Ann");
  // "n" was not sent: the default is stored with the chain, and as the number 2, not as text.
  EXPECT_EQ(chain["chain"]["parameterValues"], json({{"who", "Ann"}, {"n", 2}}));
  ASSERT_EQ(chain["nodes"].size(), 2u);
  EXPECT_EQ(chain["nodes"][0]["status"], "active");
  EXPECT_EQ(chain["edges"][0]["edgeType"], "next");
  EXPECT_EQ(chain["edges"][0]["label"], "2 steps");
  const std::string chain_id = chain["chain"]["id"];

  // Against the first version this one keeps "a", drops "b" and adds "c", so the upgrade has one
  // node of each kind to handle. It also declares no parameters, which the last step of this test
  // relies on.
  json v2 = data("publish_chain_template_version",
                 {{"templateId", id}, {"config", json::parse(R"({"nodes":[{"key":"a","name":"Start","role":"root"},
                      {"key":"c","name":"C","role":"output","defaultContent":"Bye {{params.who}}"}],
                      "edges":[{"from":"a","to":"c"}]})")}});
  EXPECT_EQ(v2["version"], 2);
  EXPECT_EQ(v2["changeNote"], "");
  EXPECT_EQ(v2["createdBy"], "user");
  json versions = data("list_chain_template_versions", {{"templateId", id}});
  ASSERT_EQ(versions.size(), 2u);
  // The newest version comes first, so index 1 is the one create_template stored.
  EXPECT_EQ(versions[1]["changeNote"], "Initial version");

  json preview = data("preview_chain_template_upgrade", {{"chainId", chain_id}, {"toVersionId", v2["id"]}});
  EXPECT_EQ(preview["preservedNodeCount"], 1);
  EXPECT_EQ(preview["addedNodes"][0]["key"], "c");
  // The removed node is named by its id in the template, which equals its key "b".
  EXPECT_EQ(preview["removedNodes"][0]["templateNodeId"], "b");
  EXPECT_EQ(preview.size(), 10u);
  // Comparing the whole chain catches any write by the preview, and it must come before the
  // upgrade is applied.
  EXPECT_EQ(data("get_chain", {{"chainId", chain_id}}), chain);  // the preview changed nothing
  json upgraded = data("apply_chain_template_upgrade", {{"chainId", chain_id}, {"toVersionId", v2["id"]}});
  EXPECT_EQ(upgraded["chain"]["templateVersionId"], v2["id"]);
  ASSERT_EQ(upgraded["nodes"].size(), 3u);
  // The node the new version dropped stays in the chain as archived. That makes three nodes: "a"
  // kept, "b" archived, "c" added as pending.
  EXPECT_EQ(upgraded["nodes"][1]["status"], "archived");
  EXPECT_EQ(upgraded["nodes"][2]["status"], "pending");
  EXPECT_EQ(data("get_chain", {{"chainId", chain_id}}), upgraded);

  json saved = data("save_chain_as_template", {{"chainId", chain_id}, {"templateName", "Copy"}});
  // The node's name is taken from the chain's filled-in content, not from the template's "Start".
  EXPECT_EQ(saved["config"]["nodes"][0]["name"], "Hello Ann");
  EXPECT_EQ(saved["config"]["nodes"][1]["defaultStatus"], "archived");
  // No parameters are sent, so the saved template must not require any. With no chainName either,
  // the chain takes the template's name, "Copy".
  json again = data("create_chain_from_template", {{"templateId", saved["id"]}});
  EXPECT_EQ(again["chain"]["name"], "Copy");
  EXPECT_EQ(again["nodes"].size(), 3u);
  EXPECT_EQ(again["edges"].size(), upgraded["edges"].size());

  EXPECT_TRUE(data("delete_template", {{"id", id}}).is_null());
  // Deleting only takes the template off the list; the next line still reads it by id.
  for (const json& s : data("list_templates", json::object())) EXPECT_NE(s["id"], id);
  EXPECT_EQ(data("get_template", {{"id", id}})["id"], id);
  // A null config is accepted here, unlike in create_template, and publishes nothing: the version
  // count below stays at 2.
  data("update_template", {{"id", id}, {"config", nullptr}, {"name", "Back"}});
  EXPECT_EQ(data("list_chain_template_versions", {{"templateId", id}}).size(), 2u);
  // This works without "who", which the first version requires, so the chain is made from version
  // 2, with its nodes "a" and "c".
  EXPECT_EQ(data("create_chain_from_template", {{"templateId", id}})["nodes"].size(), 2u);  // archived still works
}

TEST_F(ChainTemplatesE2eTest, BadRequestsChangeNothing) {
  json t = data("create_template", {{"config", kDoc}, {"name", "Bad input"}});
  const std::string id = t["id"];
  // The upgrade case needs a real chain of this template, so that the request gets as far as
  // comparing the version's owner.
  json chain = data("create_executable_chain_from_template", {{"templateId", id}, {"parameters", {{"who", "B"}}}});
  const json templates = data("list_templates", json::object());
  const json versions = data("list_chain_template_versions", {{"templateId", id}});
  // Taken before the table below is built, because building it creates one more chain for the
  // "empty chain" case.
  const json chains = data("list_chains", json::object());
  struct Case {
    const char* name;
    const char* cmd;
    json args;
    std::string want;
  } cases[] = {
      {"no config", "create_template", {{"name", "x"}}, "Missing argument: config"},
      {"config null",
       "create_template",
       {{"name", "x"}, {"config", nullptr}},
       "invalid type: null, expected struct TemplateConfig"},
      {"config checked before name", "create_template", {{"config", {{"version", 1}}}}, "missing field `nodes`"},
      {"no name", "create_template", {{"config", kDoc}}, "Missing string argument: name"},
      {"unknown role",
       "create_template",
       {{"name", "x"},
        {"config", json::parse(R"({"version":1,"nodes":[{"key":"a","name":"A","role":"boss"}],)"
                               R"("edges":[]})")}},
       "Invalid parameter name: Invalid template node role: boss"},
      {"duplicate keys",
       "create_template",
       {{"name", "x"},
        {"config", json::parse(R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"},)"
                               R"({"key":"a","name":"A","role":"step"}],"edges":[]})")}},
       "Invalid parameter name: Template node keys must be non-empty and unique: a"},
      {"edge to nowhere",
       "update_template",
       {{"id", id},
        {"config", json::parse(R"({"version":1,"nodes":[{"key":"a","name":"A","role":"step"}],)"
                               R"("edges":[{"from":"a","to":"z","edgeType":"loop"}]})")}},
       "Invalid parameter name: Template edge references an unknown node: a -> z"},
      {"unknown edge type",
       "publish_chain_template_version",
       {{"templateId", id},
        {"config", json::parse(R"({"nodes":[{"key":"a","name":"A","role":"step"},{"key":"b","name":"B",)"
                               R"("role":"step"}],"edges":[{"from":"a","to":"b","edgeType":"loop"}]})")}},
       "Invalid parameter name: Invalid template edge type: loop"},
      {"publish without config", "publish_chain_template_version", {{"templateId", id}}, "Missing argument: config"},
      {"wrong element count",
       "update_template",
       {{"id", id}, {"config", json::parse(R"([1,[],[]])")}},
       "invalid length 3, expected struct TemplateConfig with 4 elements"},
      {"parameter of the wrong type",
       "create_executable_chain_from_template",
       {{"templateId", id}, {"parameters", {{"who", "B"}, {"n", "two"}}}},
       "Invalid parameter name: Invalid number value for template parameter: n"},
      {"unknown template", "get_template", {{"id", "nope"}}, "Query returned no rows"},
      {"no chain id", "preview_chain_template_upgrade", {{"toVersionId", "v"}}, "Missing string argument: chainId"},
      {"other template's version",
       "apply_chain_template_upgrade",
       {{"chainId", chain["chain"]["id"]}, {"toVersionId", "template-version:builtin-blank:1"}},
       "Invalid parameter name: Target version belongs to another template"},
      {"empty chain",
       "save_chain_as_template",
       {{"chainId", data("create_chain", {{"name", "Empty"}})["id"]}, {"templateName", "E"}},
       "Invalid parameter name: Chain has no nodes"},
  };
  // A mismatch doesn't stop the loop, so each case is reported under its own name. The store is
  // compared once after the loop, so a difference there doesn't tell which case caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(c.cmd, c.args), c.want);
  }
  // Whole documents are compared, so a rejected update or publish that still altered the template
  // shows up here.
  EXPECT_EQ(data("list_templates", json::object()), templates);
  EXPECT_EQ(data("list_chain_template_versions", {{"templateId", id}}), versions);
  EXPECT_EQ(data("list_chains", json::object()).size(), chains.size() + 1);  // the empty chain made above
}

}  // namespace
}  // namespace tavrin::testing

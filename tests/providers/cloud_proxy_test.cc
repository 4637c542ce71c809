// The cloud-proxy commands against a fake controller and a fake outbound
// proxy: the controller URL rule, the requests made, every error text.
#include "providers/cloud_proxy.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_upstream.h"

namespace tavrin::providers {
namespace {

using tavrin::testing::FakeUpstream;

// Joins a fake controller to the command handler. Settings read variables through a lambda over
// env_, looked up at the moment of the call, so a test changes the configuration just by editing
// the map between two runs.
class CloudProxy : public ::testing::Test {
 protected:
  CloudProxy() {
    settings_.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      // An absent name and an empty value stay distinct: the outbound proxy test expects "not
      // configured" for the first and an invalid URL for the second.
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // The padding, path, query and fragment must all be stripped for a run to succeed: the
    // handlers below match bare targets such as /version.
    env_["TAVRIN_MIHOMO_CONTROLLER_URL"] = " " + controller_.url("/ui?x=1#frag") + " ";
  }
  Result<json> run(std::string_view command, const json& args = json::object()) {
    return handle_cloud_proxy_command(command, args, settings_);
  }
  std::string error(std::string_view command, const json& args = json::object()) {
    auto r = run(command, args);
    EXPECT_FALSE(r.ok());
    // Yields an empty string on an unexpected success, so status() is not read from a good result
    // and the caller's text comparison fails too.
    return r.ok() ? "" : r.status().message();
  }

  // A controller reply full of odd entries: b lists an unknown name, a number and a repeat; a has
  // no current node; B has no list and a numeric current node; url-test and sel-lower are not of
  // type Selector; n1 ends its history with a delay of 0; n2 has no type and a negative delay.
  static json proxies() {
    return json::parse(R"({"proxies":{
      "b":{"type":"Selector","now":"n1","all":["n1","missing",3,"n2","n1"]},
      "a":{"type":"Selector","all":["n2"]},
      "B":{"type":"Selector","now":5},
      "url-test":{"type":"URLTest","all":["n1"]},
      "sel-lower":{"type":"selector","all":[]},
      "n1":{"type":"Shadowsocks","history":[{"delay":120},{"delay":0}]},
      "n2":{"history":[{"delay":-3}]}}})");
  }

  FakeUpstream controller_;
  std::map<std::string, std::string, std::less<>> env_;
  CloudProxySettings settings_;
};

TEST_F(CloudProxy, ControllerUrlRule) {
  struct Case {
    std::optional<std::string> value;
    std::string want;  // base URL, or the error text
  };
  std::vector<Case> cases = {
      {" http://127.0.0.1:9090/ui?q=1#f ", "http://127.0.0.1:9090/"},
      {"HTTP://LOCALHOST:9090", "http://localhost:9090/"},
      {"http://127.1:9090", "http://127.0.0.1:9090/"},
      {"http://u:p@mihomo:9090/x", "http://u:p@mihomo:9090/"},
      {std::nullopt, "Cloud proxy control is not configured for this runtime"},
      {"https://127.0.0.1:9090", "Cloud proxy controller must use the private HTTP network"},
      {"localhost:9090", "Cloud proxy controller must use the private HTTP network"},
      {"127.0.0.1:9090", "Invalid cloud proxy controller URL"},
      {"http://[::1]:9090", "Cloud proxy controller must stay on the local host or Docker network"},
      {"http://192.168.1.2:9090", "Cloud proxy controller must stay on the local host or Docker network"},
      {"http://example.com", "Cloud proxy controller must stay on the local host or Docker network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      env_["TAVRIN_MIHOMO_CONTROLLER_URL"] = *c.value;
    } else {
      env_.erase("TAVRIN_MIHOMO_CONTROLLER_URL");
    }
    auto r = resolve_controller_url(settings_);
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.want);
  }
}

TEST_F(CloudProxy, Overview) {
  env_["TAVRIN_MIHOMO_CONTROLLER_SECRET"] = "  s3cret ";
  controller_.set_handler([](const FakeUpstream::Request& req) {
    if (req.target == "/version") return FakeUpstream::Reply::json_body(200, json{{"version", "v1.18"}});
    if (req.target == "/configs") return FakeUpstream::Reply::json_body(200, json{{"mode", "GLOBAL"}});
    if (req.target == "/proxies") return FakeUpstream::Reply::json_body(200, proxies());
    return FakeUpstream::Reply::text(404, "");
  });
  auto r = run("get_cloud_proxy_overview");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Groups come out in byte order of their names, capitals first: B, a, b. The type must be
  // exactly Selector, which drops url-test and sel-lower. From b's five options the unknown name
  // and the number are dropped and the repeat of n1 is kept. The last history entry gives the
  // delay, so n1 has 0 and not 120; the -3 of n2 becomes null.
  EXPECT_EQ(*r, json::parse(R"({"available":true,"mode":"global","version":"v1.18","groups":[
      {"name":"B","options":[],"selected":null},
      {"name":"a","options":[{"delayMs":null,"kind":"Unknown","name":"n2"}],"selected":null},
      {"name":"b","options":[{"delayMs":0,"kind":"Shadowsocks","name":"n1"},{"delayMs":null,"kind":"Unknown","name":"n2"},
                             {"delayMs":0,"kind":"Shadowsocks","name":"n1"}],"selected":"n1"}]})"));
  for (const auto& req : controller_.requests()) EXPECT_EQ(req.header("authorization"), "Bearer s3cret");

  // Missing members fall back; one failing request fails the command.
  env_["TAVRIN_MIHOMO_CONTROLLER_SECRET"] = "  ";
  controller_.set_handler([](const FakeUpstream::Request& req) {
    if (req.target == "/proxies") return FakeUpstream::Reply::json_body(200, json{{"proxies", json::object()}});
    return FakeUpstream::Reply::json_body(200, json::object());
  });
  r = run("get_cloud_proxy_overview");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["mode"], "rule");
  EXPECT_EQ((*r)["version"], nullptr);
  // The secret is blank after trimming, so no header is sent. back() picks a request of this
  // second run, since those of the first did carry the header.
  EXPECT_FALSE(controller_.requests().back().has_header("authorization"));

  struct Case {
    std::string name;
    FakeUpstream::Reply version;
    std::string want;
  };
  std::vector<Case> cases = {
      {"401", FakeUpstream::Reply::text(401, ""), "Cloud proxy controller rejected the request (401 Unauthorized)"},
      {"599", FakeUpstream::Reply::text(599, ""), "Cloud proxy controller rejected the request (599 <unknown status code>)"},
      {"not json", FakeUpstream::Reply::text(200, "<html>"), "Invalid cloud proxy controller response: "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only /version varies; the other replies are good, so the error must come from that one
    // request.
    controller_.set_handler([&](const FakeUpstream::Request& req) {
      if (req.target == "/version") return c.version;
      if (req.target == "/proxies") return FakeUpstream::Reply::json_body(200, json{{"proxies", json::object()}});
      return FakeUpstream::Reply::json_body(200, json::object());
    });
    // Compares the beginning only, since the "not json" text continues after its colon with a
    // detail the test does not fix.
    EXPECT_EQ(error("get_cloud_proxy_overview").rfind(c.want, 0), 0u);
  }
  controller_.set_handler([](const FakeUpstream::Request&) { return FakeUpstream::Reply::json_body(200, json{{"proxies", json::array()}}); });
  EXPECT_EQ(error("get_cloud_proxy_overview"), "Cloud proxy controller returned no proxy data");
  env_["TAVRIN_MIHOMO_CONTROLLER_URL"] = "http://127.0.0.1:1";
  EXPECT_EQ(error("get_cloud_proxy_overview").rfind("Cloud proxy controller is unavailable: error sending request for url (http://127.0.0.1:1/", 0), 0u);
}

TEST_F(CloudProxy, ModeAndGroup) {
  controller_.set_handler([](const FakeUpstream::Request& req) {
    if (req.target == "/proxies") return FakeUpstream::Reply::json_body(200, proxies());
    if (req.method == "PUT" && req.target == "/proxies/b") return FakeUpstream::Reply::text(204, "");
    if (req.method == "PATCH") return FakeUpstream::Reply::text(req.body_json()["mode"] == "direct" ? 400 : 204, "");
    return FakeUpstream::Reply::text(404, "");
  });
  auto r = run("set_cloud_proxy_mode", json{{"mode", "  Global "}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, (json{{"mode", "global"}}));
  EXPECT_EQ(controller_.requests().back().body, R"({"mode":"global"})");
  EXPECT_EQ(controller_.requests().back().header("content-type"), "application/json");
  EXPECT_EQ(error("set_cloud_proxy_mode", json{{"mode", "direct"}}),
            "Cloud proxy controller rejected the mode change (400 Bad Request)");
  size_t before = controller_.request_count();
  env_.erase("TAVRIN_MIHOMO_CONTROLLER_URL");
  // With the URL unset, the order of checks shows: a bad mode is reported as such, and only a
  // valid one gets as far as the configuration error. None of these calls may reach the
  // controller, which the count below confirms.
  EXPECT_EQ(error("set_cloud_proxy_mode", json{{"mode", "auto"}}), "Proxy mode must be rule, global, or direct");
  for (const json& bad : {json::object(), json{{"mode", 1}}, json{{"mode", "  "}}}) {
    EXPECT_EQ(error("set_cloud_proxy_mode", bad), "Missing argument: mode");
  }
  EXPECT_EQ(error("set_cloud_proxy_mode", json{{"mode", "rule"}}), "Cloud proxy control is not configured for this runtime");
  EXPECT_EQ(controller_.request_count(), before);

  env_["TAVRIN_MIHOMO_CONTROLLER_URL"] = controller_.url();
  EXPECT_EQ(error("set_cloud_proxy_group"), "Missing argument: group");
  struct Case {
    json args;
    std::string want;
  };
  // Types and names match by exact case: selector is not Selector, N1 is not n1. B passes the type
  // check but has no "all" list, so no node belongs to it.
  std::vector<Case> cases = {
      {json{{"group", "url-test"}, {"name", "n1"}}, "The requested proxy group is not selectable"},
      {json{{"group", "sel-lower"}, {"name", "n1"}}, "The requested proxy group is not selectable"},
      {json{{"group", "nope"}, {"name", "n1"}}, "The requested proxy group is not selectable"},
      {json{{"group", "b"}, {"name", "N1"}}, "The requested node does not belong to this proxy group"},
      {json{{"group", "B"}, {"name", "n1"}}, "The requested node does not belong to this proxy group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(error("set_cloud_proxy_group", c.args), c.want);
  }
  // Membership in the group's "all" list decides, even for a name with no entry of its own among
  // the proxies; the overview leaves that same name out of b's options.
  r = run("set_cloud_proxy_group", json{{"group", "b"}, {"name", "missing"}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, (json{{"group", "b"}, {"selected", "missing"}}));
  EXPECT_EQ(controller_.requests().back().body, R"({"name":"missing"})");
  EXPECT_EQ(error("no_such_command"), "Unsupported cloud proxy command: no_such_command");
}

TEST_F(CloudProxy, CandidateDelay) {
  json p = proxies();
  // The space and the slash in the name exercise the path encoding: they must arrive as %20 and
  // %2F, as a bare slash would split the name into two path segments.
  p["proxies"]["my group/x"] = json{{"type", "Selector"}, {"all", json::array()}};
  int delay_status = 200;
  std::string delay_body = R"({"delay":87})";
  controller_.set_handler([&](const FakeUpstream::Request& req) {
    if (req.target == "/proxies") return FakeUpstream::Reply::json_body(200, p);
    if (req.target.find("/delay?") != std::string::npos) return FakeUpstream::Reply::text(delay_status, delay_body);
    return FakeUpstream::Reply::text(404, "");
  });
  settings_.connectivity_check_url = "https://check.test/generate_204";
  auto r = run("test_cloud_proxy_candidate", json{{"name", "my group/x"}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, (json{{"delayMs", 87}, {"name", "my group/x"}, {"reachable", true}}));
  EXPECT_EQ(controller_.requests().back().target,
            "/proxies/my%20group%2Fx/delay?timeout=10000&url=https%3A%2F%2Fcheck.test%2Fgenerate_204");
  // A success status is enough for reachable; an unreadable body only costs the delay, which
  // becomes null.
  delay_body = "not json";
  r = run("test_cloud_proxy_candidate", json{{"name", "n1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["delayMs"], nullptr);
  EXPECT_EQ((*r)["reachable"], true);
  // A refused delay test is a result, not a failed command: run() stays ok and carries the status.
  // The elapsed time differs from run to run, so only its type is checked.
  delay_status = 503;
  r = run("test_cloud_proxy_candidate", json{{"name", "n1"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["reachable"], false);
  EXPECT_EQ((*r)["status"], 503);
  EXPECT_TRUE((*r)["elapsedMs"].is_number_unsigned());
  size_t before = controller_.request_count();
  EXPECT_EQ(error("test_cloud_proxy_candidate", json{{"name", "zz"}}), "Unknown proxy candidate");
  EXPECT_EQ(controller_.request_count(), before + 1);  // the list only, no delay test
}

TEST_F(CloudProxy, DiagnoseThroughTheOutboundProxy) {
  EXPECT_EQ(error("diagnose_cloud_proxy"), "Cloud proxy outbound routing is not configured");
  env_["TAVRIN_OUTBOUND_PROXY"] = "";
  EXPECT_EQ(error("diagnose_cloud_proxy"), "Invalid cloud proxy outbound URL");
  FakeUpstream proxy;
  int dead;
  {
    // Lends its port number and is destroyed at the closing brace, leaving an address where a
    // connection should find no listener.
    FakeUpstream gone;
    dead = gone.port();
  }
  env_["TAVRIN_OUTBOUND_PROXY"] = "127.0.0.1:" + std::to_string(proxy.port());
  // Plain http matters here: a client asks a proxy for an http URL by its full address, which the
  // handler matches, whereas https would open a CONNECT tunnel and hide the target path.
  settings_.gemini_probe_url = "http://gemini.test/";
  settings_.openai_probe_url = "http://openai.test/v1/models";
  settings_.deepseek_probe_url = "http://deepseek.test/";
  proxy.set_handler([](const FakeUpstream::Request& req) {
    if (req.target == "http://openai.test/v1/models") return FakeUpstream::Reply::text(401, "no key");
    if (req.target == "http://deepseek.test/") return FakeUpstream::Reply::redirect(301, "https://elsewhere.test/");
    return FakeUpstream::Reply::text(200, "");
  });
  auto r = run("diagnose_cloud_proxy");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // Answers of 401 and 301 do not spoil the overall ok. The redirect is reported, not followed, so
  // three probes make exactly three requests.
  EXPECT_EQ((*r)["ok"], true);
  ASSERT_EQ((*r)["results"].size(), 3u);
  EXPECT_EQ((*r)["results"][0]["name"], "Gemini API");
  EXPECT_EQ((*r)["results"][1]["status"], 401);
  EXPECT_EQ((*r)["results"][2]["status"], 301);
  EXPECT_EQ(proxy.request_count(), 3u);
  for (const auto& req : proxy.requests()) EXPECT_FALSE(req.has_header("authorization"));

  env_["TAVRIN_OUTBOUND_PROXY"] = "http://127.0.0.1:" + std::to_string(dead);
  // A dead proxy still gives a good Result; the failure shows inside it, as ok false and, for the
  // probe checked, a null status with an error text.
  r = run("diagnose_cloud_proxy");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_EQ((*r)["results"][2]["reachable"], false);
  EXPECT_EQ((*r)["results"][2]["status"], nullptr);
  EXPECT_TRUE((*r)["results"][2]["error"].is_string());
}

}  // namespace
}  // namespace tavrin::providers

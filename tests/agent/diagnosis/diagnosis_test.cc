// Connection diagnosis: the fingerprint, reading the model's answer and
// checking its recommendations, and the commands end to end on the real
// server with a scripted model on 127.0.0.1.
#include "agent/diagnosis/diagnosis.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/blocks/blocks.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "support/fake_upstream.h"
#include "support/test_db.h"
#include "support/test_server.h"

namespace tavrin::agent {
namespace {

using testing::FakeUpstream;

// The hex strings are pinned because the end-to-end tests below compare contentFingerprint only
// with this same function, so they would still pass if its output changed.
TEST(DiagnosisTest, ContentFingerprint) {
  EXPECT_EQ(content_fingerprint("abc"), "ef09e0f4895a251d");
  EXPECT_EQ(content_fingerprint(""), "30406ea523c53def");
  EXPECT_NE(content_fingerprint("abd"), content_fingerprint("abc"));
}

// An earlier readable object is not used when a later braced word cannot be parsed: the text
// ending in {word} is an error, while {maybe} before the object does no harm. One malformed
// recommendation fails the whole answer instead of being left out. A recommendation may also come
// as an array of values in field order.
TEST(DiagnosisTest, AnswerTextIsReadFromItsLastObject) {
  // An empty error marks a text that must be read. The error rows leave out summary and
  // recommendations, which are not compared for them.
  struct Case {
    std::string name, text, error, summary;
    size_t recommendations = 0;
  } cases[] = {
      {"empty object", "{}", "", "", 0},
      {"no closing brace", "just prose", "Diagnosis model returned no JSON object"},
      {"single opening brace", "{", "Diagnosis model returned no JSON object"},
      {"fenced between prose", "Here:\n```json\n{\"summary\":\"s\",\"recommendations\":[{\"kind\":\"k\",\"targetId\":"
                               "\"t\"}]}\n```\nDone.",
       "", "s", 1},
      {"a braced word after the object", "{\"summary\":\"s\"} and {word}", "Diagnosis model returned invalid JSON"},
      {"recommendation without targetId", R"({"recommendations":[{"kind":"k"}]})",
       "Diagnosis model returned invalid JSON"},
      {"confidence as text", R"({"recommendations":[{"kind":"k","targetId":"t","confidence":"high"}]})",
       "Diagnosis model returned invalid JSON"},
      {"fieldValues not an object", R"({"recommendations":[{"kind":"k","targetId":"t","fieldValues":[]}]})",
       "Diagnosis model returned invalid JSON"},
      {"positional recommendation",
       R"({"recommendations":[["k","t","","","",null,0.5,null,{},null,null,null]]})", "", "", 1},
      {"braces in prose before", "I thought {maybe} then {\"summary\":\"x\"}", "", "x", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = extract_raw_diagnosis(c.text);
    // A refused text has no diagnosis to look into, so the case ends at its message.
    if (!c.error.empty()) {
      EXPECT_EQ(r.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->recommendations.size(), c.recommendations);
  }
}

class RecommendationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Database& d = db_.db();
    auto page = pages::create_page(d, "Garden");
    ASSERT_TRUE(page.ok());
    page_ = page->id;
    // Each text serves one check: "foo" is an anchor that can be found, 300 letters are more than
    // a title keeps, and the blank block has no text to make a title from.
    auto self = blocks::create_block(d, page_, std::nullopt, "a foo b [[x]]", 0, std::nullopt);
    auto other = blocks::create_block(d, page_, std::nullopt, std::string(300, 'o'), 1, std::nullopt);
    auto blank = blocks::create_block(d, page_, std::nullopt, "  ", 2, std::nullopt);
    ASSERT_TRUE(self.ok() && other.ok() && blank.ok());
    self_ = self->id;
    other_ = other->id;
    blank_ = blank->id;
    const std::string now = "2026-01-01T00:00:00Z";
    // Two types are needed to show that relations to the same target under different types are not
    // taken for repeats.
    ASSERT_TRUE(d.exec("INSERT INTO semantic_relation_types(id, name, forward_label, inverse_label, created_at, updated_at) "
                       "VALUES ('rt1', 'diag supports', 's', 'sb', '" + now + "', '" + now + "'), ('rt2', 'diag refutes', 'r', "
                       "'rb', '" + now + "', '" + now + "')")
                    .ok());
    ASSERT_TRUE(d.exec("INSERT INTO pages(id, title, is_system, created_at, updated_at) VALUES ('sys', 'System', 1, '" +
                       now + "', '" + now + "')")
                    .ok());
  }
  // Every entry carries the same title, so an expected title other than "model title" must have
  // come from the database. Members in `extra` replace those of the same name.
  json rec(const std::string& kind, const std::string& target, json extra = json::object()) {
    json r = {{"kind", kind}, {"targetId", target}, {"title", "model title"}};
    r.update(extra);
    return r;
  }

  tavrin::testing::TestDb db_;
  std::string page_, self_, other_, blank_;
};

// Of the fourteen entries five are kept, in the order they were given. Confidence is brought into
// 0 to 1: 1.7 becomes 1.0, -0.2 becomes 0.0, and a missing one counts as 0.0. The anchor "Foo"
// does not match "foo" in the content, which clears the anchor but keeps the entry. A relation
// type on a page reference is cleared in the same way.
TEST_F(RecommendationTest, EachRecommendationIsCheckedAgainstTheDatabase) {
  json list = json::array({
      rec("block_reference", self_),                                   // the block itself: dropped
      rec("block_reference", other_, {{"confidence", 1.7}, {"anchorText", "foo"}}),
      rec("block_reference", other_),                                  // repeat: dropped
      rec("semantic_relation", other_, {{"relationTypeId", "rt1"}, {"confidence", -0.2}}),
      rec("semantic_relation", other_, {{"relationTypeId", "rt2"}, {"anchorText", "Foo"}}),
      rec("semantic_relation", other_, {{"relationTypeId", "nope"}}),  // unknown type
      rec("semantic_relation", other_),                                // no type
      rec("promote_block_reference", other_, {{"relationTypeId", "rt1"}}),  // no block_ref link
      rec("page_reference", self_),                                    // not a page id
      rec("page_reference", "sys"),                                    // system page
      rec("page_reference", page_, {{"relationTypeId", "rt1"}}),
      rec("tag", page_),                                               // unknown kind
      rec("block_reference", blank_),
      rec("add_to_chain", "ghost"),
  });
  // Going through the answer reader gives the entries the same form and defaults as a real model
  // answer, before any of them is checked against the database.
  auto raw = extract_raw_diagnosis(json{{"recommendations", list}}.dump());
  ASSERT_TRUE(raw.ok()) << raw.status().message();
  auto got = check_recommendations(db_.db(), self_, "a foo b", raw->recommendations);

  struct Want {
    std::string kind, target, title;
    json relation_type, anchor;
    double confidence;
  };
  // The target block holds 300 letters, and its title keeps the first 120.
  const std::string cut(120, 'o');
  std::vector<Want> want = {
      {"block_reference", other_, cut, nullptr, "foo", 1.0},
      {"semantic_relation", other_, cut, "rt1", nullptr, 0.0},
      {"semantic_relation", other_, cut, "rt2", nullptr, 0.0},
      {"page_reference", page_, "Garden", nullptr, nullptr, 0.0},
      {"block_reference", blank_, "model title", nullptr, nullptr, 0.0},
  };
  // The loop below indexes `got` by the positions of `want`, so a different length has to stop the
  // test here.
  ASSERT_EQ(got.size(), want.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    json j = got[i];
    // The size is checked before the lookups because operator[] on a non-const json adds a missing
    // key as null. Only this line tells a member that is absent from one that is present and null.
    EXPECT_EQ(j.size(), 13u);
    EXPECT_EQ(j["kind"], want[i].kind);
    EXPECT_EQ(j["targetId"], want[i].target);
    EXPECT_EQ(j["title"], want[i].title);
    EXPECT_EQ(j["relationTypeId"], want[i].relation_type);
    EXPECT_EQ(j["anchorText"], want[i].anchor);
    EXPECT_EQ(j["confidence"].get<double>(), want[i].confidence);
    EXPECT_EQ(j["id"].get<std::string>().size(), 36u);
    ids.insert(j["id"]);
  }
  EXPECT_EQ(ids.size(), want.size());

  // Twelve acceptable entries give the first eight.
  std::vector<RawRecommendation> many;
  // Pages P0 to P11 are all valid targets, so only the limit can shorten the list. The entries
  // have no title of their own, and P7 in last place shows that the first eight were kept in
  // order.
  for (int i = 0; i < 12; ++i) {
    auto p = pages::create_page(db_.db(), "P" + std::to_string(i));
    ASSERT_TRUE(p.ok());
    many.push_back({"page_reference", p->id});
  }
  auto first = check_recommendations(db_.db(), self_, "", many);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[7].title, "P7");
}

// The commands end to end: the model answers the context phase with a
// summary and the discovery phase with the JSON diagnosis.
class DiagnosisE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = tavrin::testing::TestServer::start(tavrin::testing::TestServer::Options{}, &why);
    ASSERT_TRUE(server_) << why;
    // The profile is stored but not selected, so each test chooses it through set_app_config and
    // can first see the refusal without it.
    json p{{"id", "p1"},          {"name", "Local"},       {"baseUrl", model_.url("/v1")},
           {"apiKey", "sk-test"}, {"model", "fake-model"}, {"createdAt", "2026-01-01T00:00:00+00:00"}};
    server_->data("upsert_api_profile", json{{"profile", p}});
    page_ = server_->data("create_page", {{"title", "Garden"}})["id"];
    block_ = server_->data("create_block", {{"pageId", page_}, {"content", "stored text"}, {"leftPos", 0}})["id"];
  }
  // A streamed chat completion: one chunk with the whole text, one that ends the turn with "stop",
  // then the end marker. The blank line after each closes the event.
  static FakeUpstream::Reply text(const std::string& t) {
    auto d = [](const json& j) { return "data: " + j.dump() + "\n\n"; };
    return FakeUpstream::Reply::sse({d({{"choices", {{{"delta", {{"content", t}}}}}}}),
                                     d({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}),
                                     "data: [DONE]\n\n"});
  }
  // One diagnosis uses up two replies, the context phase's first, so both must be queued in this
  // order before the command is sent.
  void answer(const std::string& discovery) {
    model_.enqueue(text("context summary"));
    model_.enqueue(text(discovery));
  }

  // Declared before the server so that it is destroyed after it, and the server never outlives the
  // model it calls.
  FakeUpstream model_;
  std::unique_ptr<tavrin::testing::TestServer> server_;
  std::string page_, block_;
};

TEST_F(DiagnosisE2eTest, DiagnosisRunsBothPhasesAndChecksTheAnswer) {
  EXPECT_EQ(server_->error("diagnose_block_connections", {{"blockId", block_}}), "请先在设置中选择 AI 连接诊断 API");
  // The stored id is compared with its leading space, so " p1" finds no profile.
  server_->data("set_app_config", {{"key", "connection_diagnosis_profile_id"}, {"value", " p1"}});
  EXPECT_EQ(server_->error("diagnose_block_connections", {{"blockId", block_}}), "AI 连接诊断 API 配置不存在");
  server_->data("set_app_config", {{"key", "connection_diagnosis_profile_id"}, {"value", "p1"}});
  EXPECT_EQ(server_->error("diagnose_block_connections", json::object()), "Missing string argument: blockId");
  // All the refusals above came before any call to the model.
  EXPECT_EQ(model_.request_count(), 0u);

  // The second entry points at the diagnosed block itself and is dropped, which leaves one. The
  // anchor "draft" occurs in the draft but not in the stored text, so keeping it shows that the
  // draft is what gets checked.
  json reply = {{"summary", "links"},
                {"recommendations",
                 {{{"kind", "page_reference"}, {"targetId", page_}, {"anchorText", "draft"}},
                  {{"kind", "block_reference"}, {"targetId", block_}}}}};
  answer("```json\n" + reply.dump() + "\n```");
  json d = server_->data("diagnose_block_connections", {{"blockId", block_}, {"draftContent", "my draft"}});
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_EQ(d["blockId"], block_);
  EXPECT_EQ(d["contentFingerprint"], content_fingerprint("my draft"));
  EXPECT_EQ(d["summary"], "links");
  ASSERT_EQ(d["recommendations"].size(), 1u);
  EXPECT_EQ(d["recommendations"][0]["title"], "Garden");
  EXPECT_EQ(d["recommendations"][0]["anchorText"], "draft");

  ASSERT_EQ(model_.request_count(), 2u);
  json context = model_.requests()[0].body_json();
  json discovery = model_.requests()[1].body_json();
  // Only the end of each prompt is pinned, so the wording before it may change. The size test
  // comes first because the subtraction would wrap on a shorter text.
  auto ends_with = [](const json& text, std::string_view tail) {
    std::string s = text;
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  EXPECT_TRUE(ends_with(context["messages"][1]["content"], "\npageTitle: Garden\ncontent:\nmy draft"));
  EXPECT_TRUE(ends_with(discovery["messages"][1]["content"],
                        "\ncontent:\nmy draft\n\nCONTEXT PHASE SUMMARY:\ncontext summary"));
  // A request without tools counts as an empty list and passes.
  for (const json* body : {&context, &discovery}) {
    for (const json& t : body->value("tools", json::array())) EXPECT_NE(t["function"]["name"], "route_tool_groups");
  }
}

TEST_F(DiagnosisE2eTest, BackgroundDiagnosisIsPolled) {
  server_->data("set_app_config", {{"key", "connection_diagnosis_profile_id"}, {"value", "p1"}});
  // An unknown task answers as done with an error, so a client that polls until done will stop.
  json none = server_->data("poll_connection_diagnosis", {{"taskId", "nope"}});
  EXPECT_EQ(none, json({{"done", true}, {"error", "Diagnosis task not found"}}));
  EXPECT_EQ(server_->error("start_connection_diagnosis", {{"draftContent", 1}}), "Missing string argument: blockId");

  struct Case {
    std::string name, discovery;
    // Null stands for success, when the result is looked at instead.
    json want_error;
  } cases[] = {
      {"answer", R"({"summary":"ok"})", nullptr},
      {"no JSON", "no braces here", "Diagnosis model returned no JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.discovery);
    // A draft that is not a string is ignored here, not refused: the fingerprint below is that of
    // the stored text.
    json started = server_->data("start_connection_diagnosis", {{"blockId", block_}, {"draftContent", 5}});
    EXPECT_EQ(started["taskId"], started["task_id"]);
    server_->data("cancel_ai_task", {{"taskId", started["taskId"]}});  // does not stop a diagnosis
    json polled;
    // `polled` keeps the last answer, so the checks after the wait read the one that reported
    // done.
    EXPECT_TRUE(FakeUpstream::wait_for([&] {
      polled = server_->data("poll_connection_diagnosis", {{"task_id", started["taskId"]}});
      return polled["done"] == true;
    }));
    EXPECT_EQ(polled["error"], c.want_error);
    if (c.want_error.is_null()) {
      EXPECT_EQ(polled["result"]["summary"], "ok");
      EXPECT_EQ(polled["result"]["contentFingerprint"], content_fingerprint("stored text"));
    } else {
      EXPECT_TRUE(polled["result"].is_null());
    }
  }
}

}  // namespace
}  // namespace tavrin::agent

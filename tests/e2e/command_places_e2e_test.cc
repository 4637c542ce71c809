// End to end through the real server with a single place for commands: a
// command waiting on a remote end (a model endpoint that holds its reply)
// gives its place to the others, which are answered meanwhile.
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_upstream.h"
#include "support/test_server.h"

namespace tavrin {
namespace {

using testing::FakeUpstream;
using testing::TestServer;

TEST(CommandPlacesE2E, ACommandWaitingOnAModelKeepsNoneFromRunning) {
  FakeUpstream model;
  auto gate = std::make_shared<FakeUpstream::Gate>();
  model.set_handler([gate](const FakeUpstream::Request&) {
    FakeUpstream::Reply reply = FakeUpstream::Reply::json_body(200, json::parse(R"({"object":"list","data":[]})"));
    reply.gate = gate;
    return reply;
  });
  // The gate opens however the test ends, so the server's call returns.
  struct OpenAtEnd {
    std::shared_ptr<FakeUpstream::Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};
  std::string why;
  auto s = TestServer::start({.env = {{"TAVRIN_TEST_COMMANDS_AT_ONCE", "1"}}}, &why);
  ASSERT_TRUE(s) << why;

  const json profile{{"id", "p1"},         {"name", "Local"},     {"baseUrl", model.url("/v1")},
                     {"apiKey", "sk-test"}, {"model", "fake-model"}, {"createdAt", "2026-01-01T00:00:00+00:00"}};
  auto waiting = std::async(std::launch::async, [&] { return s->command("test_api_profile", {{"profile", profile}}); });
  ASSERT_TRUE(FakeUpstream::wait_for([&] { return model.request_count() >= 1; }));
  // The one place is free while the call waits: reads and writes go on.
  for (int i = 0; i < 3; ++i) {
    s->data("list_pages", json::object());
    s->data("create_page", {{"title", "While waiting " + std::to_string(i)}});
  }
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate->open();
  EXPECT_EQ(waiting.get().status, 200);
}

}  // namespace
}  // namespace tavrin

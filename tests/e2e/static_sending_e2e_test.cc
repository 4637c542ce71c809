// End to end through the real server: static files leave as they are, head
// and bytes, small or far larger than the socket's buffers, many at once
// and beside commands, and every file descriptor they take is given back;
// what cannot be served is answered, never closed on.
#include <chrono>
#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include "http/response.h"
#include "support/test_server.h"

// A namespace of its own: the files of this program are compiled in
// batches, where names at file scope must differ.
namespace tavrin::static_sending {
namespace {

using testing::TestServer;

std::string get_request(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Waits until `done()` holds, looking every few milliseconds; false after 10 s.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

// Bytes that show a shift or a gap anywhere.
std::string patterned(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return bytes;
}

TEST(StaticSendingE2E, FilesLeaveWholeWithTheirHeadAndTakeNoDescriptorAfter) {
  testing::TempDir web;
  const std::string small = patterned(4096);
  const std::string large = patterned(size_t{3} << 20);
  testing::write_file(web.path() / "index.html", "<html></html>");
  testing::write_file(web.path() / "small.js", small);
  testing::write_file(web.path() / "large.bin", large);
  std::string why;
  auto s = TestServer::start({.args = {"--web-dir", web.path().string()}}, &why);
  ASSERT_TRUE(s) << why;
  ASSERT_EQ(s->get("/health").status, 200);
  EXPECT_EQ(s->stderr_text().find("web directory"), std::string::npos) << "a web directory that is there is named";
  const size_t idle = s->open_descriptors();

  struct Case {
    std::string path;
    std::string type;
    const std::string* bytes;
  } cases[] = {
      {"/small.js", "text/javascript; charset=utf-8", &small},
      {"/large.bin", "application/octet-stream", &large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::HttpReply r = s->raw(get_request(c.path));
    // The head a reply that carries the bytes has, to the byte.
    EXPECT_EQ(r.head + "\r\n", http::build_head(200, c.type, c.bytes->size(), "*"));
    EXPECT_EQ(r.body.size(), c.bytes->size());
    EXPECT_TRUE(r.body == *c.bytes);
  }

  // Many at once, beside commands: each whole.
  std::vector<std::future<testing::HttpReply>> files;
  for (int i = 0; i < 48; ++i) {
    files.push_back(
        std::async(std::launch::async, [&, i] { return s->raw(get_request(i % 2 ? "/large.bin" : "/small.js")); }));
  }
  for (int i = 0; i < 5; ++i) s->data("create_page", {{"title", "Beside files " + std::to_string(i)}});
  for (size_t i = 0; i < files.size(); ++i) {
    testing::HttpReply r = files[i].get();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body == (i % 2 ? large : small)) << i;
  }
  EXPECT_TRUE(eventually([&] { return s->open_descriptors() <= idle; }));
}

// Every static request gets an answer. A web directory that is not there
// is named once at start, answers 404 until it is, then serves; one
// without index.html answers 404 where the page would be sent; a path that
// climbs out is refused with 404 (sent as written, not tidied by a client).
TEST(StaticSendingE2E, WhatCannotBeServedAnswersFileNotFound) {
  testing::TempDir root;
  const std::filesystem::path web = root.path() / "web";
  std::string why;
  auto s = TestServer::start({.args = {"--web-dir", web.string()}}, &why);
  ASSERT_TRUE(s) << why;
  const std::string named = "the web directory " + web.string() + " does not exist";
  ASSERT_TRUE(s->wait_for_stderr("Tavrin server listening"));

  const std::string kNotFound = R"({"error":"File not found"})";
  for (std::string path : {"/", "/app.js", "/../../etc/passwd"}) {
    SCOPED_TRACE(path);
    testing::HttpReply r = s->raw(get_request(path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
  }

  // The folder arrives without its page: files are served, the page is not.
  testing::write_file(web / "app.js", "x()");
  ASSERT_TRUE(eventually([&] { return s->raw(get_request("/app.js")).status == 200; }));
  for (std::string path : {"/", "/settings/profile", "/../../etc/passwd", "/assets/../app.js"}) {
    SCOPED_TRACE(path);
    testing::HttpReply r = s->raw(get_request(path));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
  }
  testing::write_file(web / "index.html", "<html></html>");
  EXPECT_EQ(s->raw(get_request("/settings/profile")).body, "<html></html>");
  EXPECT_EQ(s->raw(get_request("/../../etc/passwd")).status, 404);

  const std::string err = s->stderr_text();
  const size_t first = err.find(named);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(named, first + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace tavrin::static_sending

// End-to-end: requests and replies whose size once held the connection
// lock or the server's memory without bound: a search of a million words,
// and file replies many times larger than the read buffer, which are
// streamed while the file is read.
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The most memory the server has held at once so far (VmHWM), in bytes.
size_t peak_memory_bytes(const TestServer& s) {
  const auto pid = json::parse(s.ready_line())["pid"].get<int>();
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string key;
  size_t kib = 0;
  while (in >> key) {
    if (key == "VmHWM:" && in >> kib) return kib * 1024;
  }
  return 0;
}

// A file of `size` bytes that takes almost no disk: `head` at its start,
// `tail` at its end and a hole of zeros between.
void write_sparse_file(const std::filesystem::path& path, size_t size, std::string_view head, std::string_view tail) {
  write_file(path, head);
  std::filesystem::resize_file(path, size);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - tail.size()));
  f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// Every word is new, so none can be dropped as a repeat, and the index has
// nothing to find: the time is all in taking the words apart and in the
// statements built from them.
TEST(LargeRequestsE2eTest, ASearchOfAMillionWordsAnswersPromptly) {
  auto server = TestServer::start_checked();
  ASSERT_TRUE(server);
  std::string query;
  for (int i = 0; i < 1000000; ++i) query += "w" + std::to_string(i) + " ";
  const auto start = Clock::now();
  HttpReply r = server->command("search_all", {{"query", query}});
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_EQ(r.body, R"({"data":[]})");
  EXPECT_LT(took, std::chrono::seconds(30));  // once it held the lock for many minutes
  EXPECT_EQ(server->data("search_all", {{"query", "w1 w2"}}), json::array());
}

// The reply's text is the same array of numbers it always was; a large one
// comes in chunks while the file is read, so the server's memory does not
// grow with the file.
TEST(LargeRequestsE2eTest, FileRepliesStreamInBoundedMemory) {
  auto server = TestServer::start_checked();
  ASSERT_TRUE(server);
  TempDir files;
  constexpr size_t kLarge = 32 * 1024 * 1024;
  write_file(files.path() / "small.txt", "abc");
  write_sparse_file(files.path() / "large.bin", kLarge, "\x01\x02\x03", "\x04\x05\x06");
  {
    auto db = db::Database::open(server->data_dir() / "tavrin.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    for (const char* name : {"small.txt", "large.bin"}) {
      ASSERT_OK((*db)->exec("INSERT INTO sources (id, format, title, file_path, created_at, updated_at) VALUES ('" +
                            std::string(name) + "', 'pdf', 'T', '" + (files.path() / name).string() +
                            "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
    }
  }
  const json asset = server->data("import_asset_bytes", {{"fileName", "large.bin"}, {"bytes", {9}}})["asset"];
  write_sparse_file(server->data_dir() / asset["relativePath"].get<std::string>(), kLarge, "\x01\x02\x03",
                    "\x04\x05\x06");
  std::string large_text = "{\"data\":[1,2,3";
  large_text.reserve(2 * kLarge + 32);
  for (size_t i = 6; i < kLarge; ++i) large_text += ",0";
  large_text += ",4,5,6]}";

  struct Case {
    std::string name;
    std::string command;
    json args;
    const std::string* want;
    bool chunked;
  };
  const std::string small_text = R"({"data":[97,98,99]})";
  const Case cases[] = {
      {"small source file, sent whole", "get_source_file_bytes", {{"sourceId", "small.txt"}}, &small_text, false},
      {"large source file", "get_source_file_bytes", {{"sourceId", "large.bin"}}, &large_text, true},
      {"large asset file", "get_asset_file_bytes", {{"assetId", asset["id"]}}, &large_text, true},
  };
  const size_t before = peak_memory_bytes(*server);
  ASSERT_GT(before, 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = server->command(c.command, c.args);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("transfer-encoding") == "chunked", c.chunked);
    EXPECT_EQ(r.header("content-length").empty(), c.chunked);
    EXPECT_TRUE(r.body == *c.want) << r.body.size() << " bytes, want " << c.want->size();
  }
  // Building the text whole would take twice the file's size at least.
  EXPECT_LT(peak_memory_bytes(*server) - before, kLarge / 2);
}

}  // namespace
}  // namespace tavrin::testing

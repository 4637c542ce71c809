// End-to-end robustness of the real binary: writes survive another process
// touching the database, file modes of a new data directory, stalled,
// trickling and silent clients, and running out of file descriptors.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/raw_connection.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// A server over a data directory the test owns, so it can start again on
// the same directory.
std::unique_ptr<TestServer> start_in(const std::filesystem::path& data_dir) {
  std::string why;
  auto s = TestServer::start(TestServer::Options{.args = {"--app-data-dir", data_dir.string()}, .own_data_dir = false},
                             &why);
  EXPECT_TRUE(s) << why;
  return s;
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The time-out the servers of these tests use for every stalled client.
constexpr int kTestIoTimeoutMs = 1000;
// How long a test waits for something that should take about one time-out.
constexpr milliseconds kPatience{15000};

std::unique_ptr<TestServer> start_with_short_timeouts(std::vector<std::string> args = {},
                                                      int timeout_ms = kTestIoTimeoutMs) {
  std::string why;
  auto s = TestServer::start(
      TestServer::Options{.args = std::move(args), .env = {{"TAVRIN_TEST_IO_TIMEOUT_MS", std::to_string(timeout_ms)}}},
      &why);
  EXPECT_TRUE(s) << why;
  return s;
}

// Waits until `done()` holds, looking every 10 ms; false at the deadline.
bool wait_until(milliseconds within, const std::function<bool()>& done) {
  auto deadline = Clock::now() + within;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

// The server's process id, from its ready record.
pid_t server_pid(const TestServer& s) {
  return json::parse(s.ready_line())["pid"].get<pid_t>();
}

// CPU time (user and system) the process has used so far.
milliseconds cpu_time(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

size_t count_of(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Lowers the soft descriptor limit of a running process (the server
// raises its own at start, so one inherited from here would not hold).
bool lower_descriptor_limit(pid_t pid, rlim_t descriptors) {
  rlimit old{};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &old) != 0) return false;
  rlimit lower = old;
  lower.rlim_cur = descriptors;
  return ::prlimit(pid, RLIMIT_NOFILE, &lower, nullptr) == 0;
}

// Raises this process's own soft descriptor limit to `wanted` where the
// hard limit allows; false when it cannot have that many.
bool have_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::set<std::string> page_titles(const TestServer& s) {
  std::set<std::string> out;
  for (const json& p : s.data("list_pages", json::object())) out.insert(p["title"].get<std::string>());
  return out;
}

// Another process that opens the file, reads it and closes its connection,
// as a backup tool or the sqlite3 shell would. Its exit code is 0 when the
// read succeeded.
int touch_database_from_another_process(const std::filesystem::path& file) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    ::_exit(rc == SQLITE_OK ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DurabilityE2E, AcknowledgedPagesSurviveAnotherConnectionAndAKill) {
  TempDir root;
  const auto data_dir = root.path() / "data";
  {
    auto s = start_in(data_dir);
    ASSERT_TRUE(s);
    s->data("create_page", {{"title", "first"}});
    s->data("set_app_config", {{"key", "theme"}, {"value", "dark"}});
    ASSERT_EQ(touch_database_from_another_process(data_dir / "tavrin.db"), 0);
    s->data("create_page", {{"title", "second"}});
  }  // the server is killed with SIGKILL here
  auto s = start_in(data_dir);
  ASSERT_TRUE(s);
  std::set<std::string> titles = page_titles(*s);
  EXPECT_TRUE(titles.contains("first"));
  EXPECT_TRUE(titles.contains("second"));
}

TEST(StalledClientsE2E, AreClosedAfterTheTimeOutWhileOthersAreServed) {
  auto s = start_with_short_timeouts();
  ASSERT_TRUE(s);
  const std::string head = "POST /api/commands/create_page HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string full_head = head + "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n";
  struct Case {
    std::string name;
    std::string sent;
  } cases[] = {
      {"head never finishes", head},
      {"body never starts", full_head},
      {"body stalls part way", full_head + "{\"ti"},
  };
  constexpr int kConnections = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawConnection> stalled;
    for (int i = 0; i < kConnections; ++i) {
      stalled.emplace_back(s->port());
      ASSERT_TRUE(stalled.back().connected());
      ASSERT_TRUE(stalled.back().send(c.sent));
    }
    EXPECT_EQ(s->get("/health").status, 200);
    auto deadline = Clock::now() + kPatience;
    for (auto& conn : stalled) {
      std::string reply;
      EXPECT_TRUE(conn.read_until_closed(deadline, &reply));
      EXPECT_EQ(reply, "");  // closed without an answer
    }
    EXPECT_EQ(s->get("/health").status, 200);
  }
  // None of the half-sent pages was created.
  EXPECT_EQ(s->data("list_pages", json::object()), json::array());
}

TEST(StalledClientsE2E, ABodyThatKeepsComingIsServed) {
  auto s = start_with_short_timeouts();
  ASSERT_TRUE(s);
  const std::string body = R"({"title":"slow but steady"})";
  RawConnection conn(s->port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.send("POST /api/commands/create_page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n"));
  // Pieces a fifth of the time-out apart: the whole body takes longer than
  // one time-out, but no silence is that long.
  constexpr size_t kPieces = 8;
  for (size_t i = 0; i < kPieces; ++i) {
    size_t from = body.size() * i / kPieces;
    size_t to = body.size() * (i + 1) / kPieces;
    ASSERT_TRUE(conn.send(std::string_view(body).substr(from, to - from)));
    if (i + 1 < kPieces) ::poll(nullptr, 0, kTestIoTimeoutMs / 5);
  }
  std::string reply;
  ASSERT_TRUE(conn.read_until_closed(Clock::now() + kPatience, &reply));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
  EXPECT_NE(reply.find("slow but steady"), std::string::npos);
}

TEST(StalledClientsE2E, ABodyThatTricklesPastTheRequestLimitIsClosed) {
  auto s = start_with_short_timeouts();  // the whole request: twice the time-out
  ASSERT_TRUE(s);
  RawConnection conn(s->port());
  ASSERT_TRUE(conn.connected());
  const auto start = Clock::now();
  ASSERT_TRUE(conn.send("POST /api/commands/create_page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{"));
  // A byte every tenth of the time-out: no silence ends it, only the
  // limit on the whole request does; and the server's end of stream is
  // read while it still drains what comes.
  bool closed = false;
  bool reset = true;
  std::string received;
  while (!closed && Clock::now() - start < kPatience) {
    closed = conn.read_until_closed(Clock::now() + milliseconds(kTestIoTimeoutMs / 10), &received, &reset);
    if (!closed) (void)conn.send(" ");
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, milliseconds(2 * kTestIoTimeoutMs));
  EXPECT_EQ(received, "");
  // The server shut its side before closing: an end of stream, not a reset.
  EXPECT_FALSE(reset);
  EXPECT_EQ(s->data("list_pages", json::object()), json::array());
}

TEST(SlowClientsE2E, OthersAreAnsweredBesideTricklingAndIdleConnections) {
  constexpr int kTrickling = 256;
  constexpr int kIdle = 1000;
  constexpr int kRounds = 10;
  if (!have_descriptors(kTrickling + kIdle + 256)) GTEST_SKIP() << "needs " << kTrickling + kIdle + 256 << " descriptors";
  // The real time-outs: none of them passes during the test.
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  const pid_t pid = server_pid(*s);
  const json page = s->data("create_page", {{"title", "busy"}});
  for (int i = 0; i < 20; ++i) {
    s->data("create_block", {{"pageId", page["id"]}, {"content", "block " + std::to_string(i)}, {"leftPos", i + 1}});
  }
  const size_t before = s->open_descriptors();

  std::vector<RawConnection> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(s->port());
    ASSERT_TRUE(idle.back().connected()) << i;
  }
  // Each promises a large body and sends it a byte at a time.
  const std::string head =
      "POST /api/commands/create_page HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000000\r\n\r\n{";
  std::vector<RawConnection> trickling;
  for (int i = 0; i < kTrickling; ++i) {
    trickling.emplace_back(s->port());
    ASSERT_TRUE(trickling.back().send(head)) << i;
  }
  // The server holds every one of them open, none waits in the backlog.
  EXPECT_TRUE(wait_until(kPatience, [&] { return s->open_descriptors() >= before + kTrickling + kIdle; }));

  std::vector<double> health_ms;
  std::vector<double> blocks_ms;
  for (int round = 0; round < kRounds; ++round) {
    for (RawConnection& t : trickling) ASSERT_TRUE(t.send(" "));
    auto t0 = Clock::now();
    HttpReply health = s->get("/health");
    auto t1 = Clock::now();
    HttpReply blocks = s->command("get_page_blocks", {{"pageId", page["id"]}});
    auto t2 = Clock::now();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(blocks.status, 200);
    EXPECT_EQ(blocks.body_json()["data"].size(), 20u);
    health_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    blocks_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  // Generous: once they waited until the slow clients were gone.
  EXPECT_LT(median_ms(health_ms), 5000);
  EXPECT_LT(median_ms(blocks_ms), 5000);
  std::cout << "beside " << kTrickling << " trickling and " << kIdle << " idle connections: /health median "
            << median_ms(health_ms) << " ms, get_page_blocks median " << median_ms(blocks_ms) << " ms\n";
  // Nothing the slow clients sent has run.
  EXPECT_EQ(s->data("list_pages", json::object()).size(), 1u);
}

TEST(StalledClientsE2E, AReaderThatStopsReadingIsDropped) {
  TempDir web;
  // Far more than the socket buffers of both ends hold.
  write_file(web.path() / "big.bin", std::string(48 * 1024 * 1024, 'b'));
  write_file(web.path() / "index.html", "<html></html>");
  auto s = start_with_short_timeouts({"--web-dir", web.path().string()});
  ASSERT_TRUE(s);
  const pid_t pid = server_pid(*s);
  ASSERT_EQ(s->get("/health").status, 200);
  const size_t idle = s->open_descriptors();

  RawConnection conn(s->port());
  ASSERT_TRUE(conn.send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(wait_until(kPatience, [&] { return s->open_descriptors() > idle; }));
  // Not reading: the server must give up on its own.
  EXPECT_TRUE(wait_until(kPatience, [&] { return s->open_descriptors() <= idle; }));
  std::string received;
  EXPECT_TRUE(conn.read_until_closed(Clock::now() + kPatience, &received));
  EXPECT_LT(received.size(), 48u * 1024 * 1024);
  EXPECT_EQ(s->get("/health").status, 200);
}

TEST(ConnectionFloodE2E, ServesAtMostTheBoundAtOnce) {
  constexpr size_t kBound = 4096;  // the server's limit on connections open at once
  if (!have_descriptors(kBound + 512)) GTEST_SKIP() << "needs " << kBound + 512 << " descriptors";
  // Time enough to open them all before the first times out.
  constexpr int kTimeoutMs = 3000;
  auto s = start_with_short_timeouts({}, kTimeoutMs);
  ASSERT_TRUE(s);
  const pid_t pid = server_pid(*s);
  ASSERT_EQ(s->get("/health").status, 200);
  const size_t idle = s->open_descriptors();

  std::vector<RawConnection> silent;
  for (size_t i = 0; i < kBound + 60; ++i) {
    silent.emplace_back(s->port());
    ASSERT_TRUE(silent.back().connected()) << i;  // the rest wait in the backlog
  }
  size_t most = 0;
  auto sample = [&] {
    most = std::max(most, s->open_descriptors());
    return most >= idle + kBound;
  };
  EXPECT_TRUE(wait_until(kPatience, sample));
  // Keep looking until the first of them time out.
  wait_until(milliseconds(kTimeoutMs / 2), [&] {
    sample();
    return false;
  });
  EXPECT_EQ(most, idle + kBound);

  // Once those time out, the ones from the backlog and a new request get in.
  auto deadline = Clock::now() + kPatience;
  EXPECT_EQ(s->get("/health").status, 200);
  for (auto& conn : silent) EXPECT_TRUE(conn.read_until_closed(deadline));
}

TEST(ConnectionFloodE2E, OutOfDescriptorsBacksOffQuietlyAndRecovers) {
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  const pid_t pid = server_pid(*s);
  ASSERT_TRUE(lower_descriptor_limit(pid, 64));

  // Silent connections: each holds a descriptor of the server until its
  // head time-out (30 s), far more than 64 of them.
  std::vector<RawConnection> flood;
  for (int i = 0; i < 200; ++i) flood.emplace_back(s->port());
  const std::string kFailure = "Connection failed: Too many open files";
  ASSERT_TRUE(s->wait_for_stderr(kFailure)) << s->stderr_text().substr(0, 2000);

  const size_t err_before = s->stderr_text().size();
  const milliseconds cpu_before = cpu_time(pid);
  constexpr milliseconds kWindow{2000};
  wait_until(kWindow, [] { return false; });  // watch the server for a while
  const milliseconds cpu_used = cpu_time(pid) - cpu_before;
  const std::string err = s->stderr_text().substr(err_before);

  // A line a second at most, and no spinning.
  EXPECT_LE(count_of(err, kFailure), 3u) << err.substr(0, 2000);
  EXPECT_LT(err.size(), 1000u);
  EXPECT_LT(cpu_used, kWindow / 4);

  flood.clear();
  auto start = Clock::now();
  EXPECT_EQ(s->get("/health").status, 200);
  EXPECT_LT(Clock::now() - start, kPatience);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(FileModesE2E, NewDataDirectoryIsPrivate) {
  TempDir root;
  const auto data_dir = root.path() / "data";
  auto s = start_in(data_dir);
  ASSERT_TRUE(s);
  // A write makes sure the write-ahead log and its index exist.
  s->data("create_page", {{"title", "private"}});
  s->data("set_app_config", {{"key", "theme"}, {"value", "dark"}});
  struct Case {
    std::string name;
    mode_t want;
  } cases[] = {
      {"", 0700}, {"tavrin.db", 0600}, {"tavrin.db-wal", 0600}, {"tavrin.db-shm", 0600}, {"config.json", 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.empty() ? "data directory" : c.name);
    ASSERT_TRUE(std::filesystem::exists(data_dir / c.name));
    EXPECT_EQ(mode_of(data_dir / c.name), c.want);
  }
}

}  // namespace
}  // namespace tavrin::testing

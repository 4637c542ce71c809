// Starts the real tavrin-server binary on 127.0.0.1 with port 0 and a
// temporary data directory, and speaks raw HTTP/1.1 to it over sockets.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "common/json.h"
#include "support/test_db.h"

namespace tavrin::testing {

struct HttpReply {
  int status = 0;  // 0 when the server closed without a (complete) reply
  std::string head;
  std::string body;  // decoded when it came in chunks
  // Value of the first header `name` (lower case), or "" when absent.
  std::string header(std::string_view name) const;
  json body_json() const;
};

// Sends `request` bytes to 127.0.0.1:port and reads until the server closes.
HttpReply send_raw(int port, std::string_view request, bool half_close = false);

// The outcome of running the binary to its exit (for start-up failures).
struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs the binary to its exit; `started` is called with its process id
// right after it was started. Past `patience` it is killed (exit code -1).
ProcessResult run_binary(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env = {},
                         const std::function<void(pid_t)>& started = {},
                         std::chrono::milliseconds patience = std::chrono::minutes(2));

// How a server process ended.
struct ExitStatus {
  bool in_time = false;  // it ended by itself within the patience given
  int code = -1;         // its exit code when it exited, else -1
  int signal = 0;        // the signal that ended it, else 0
};

// Rows by table name, each row its columns joined by "|".
using DatabaseRows = std::map<std::string, std::multiset<std::string>>;
// The tables whose rows differ between two reads, as " name: +added -removed"
// (counts); "" when none do.
std::string database_changes(const DatabaseRows& before, const DatabaseRows& after);

// The commit trace (dispatch/command_trace.h): when the test process has
// TAVRIN_COMMIT_TRACE_DIR set (ctest sets it for the end-to-end suite),
// every server it starts appends its trace to a file of its own there,
// named "<suite>.<pid>.<n>.trace", and each test that starts leaves a mark
// there, for the check that runs after the suite (commit_trace_e2e_test.cc).
inline constexpr const char* kCommitTraceDirVariable = "TAVRIN_COMMIT_TRACE_DIR";
inline constexpr std::string_view kCommitTraceSuffix = ".trace";
// The next server's trace file; none when no trace is kept.
std::optional<std::filesystem::path> commit_trace_file();
// The name of the mark a test leaves.
std::string commit_trace_mark(std::string_view suite, std::string_view test);

class TestServer {
 public:
  struct Options {
    std::vector<std::string> args;  // extra arguments
    std::vector<std::pair<std::string, std::string>> env;
    std::string token;         // sent as bearer token by the helpers
    bool own_data_dir = true;  // add --app-data-dir <temp>
    std::optional<std::filesystem::path> working_dir;
  };

  // Starts the server and waits for its ready record; null on failure,
  // with the reason in `*why` when given.
  static std::unique_ptr<TestServer> start(Options options, std::string* why = nullptr);
  static std::unique_ptr<TestServer> start() { return start(Options{}); }
  // start() that records a test failure with the reason when it fails.
  static std::unique_ptr<TestServer> start_checked(Options options);
  static std::unique_ptr<TestServer> start_checked() { return start_checked(Options{}); }
  ~TestServer();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Sends `sig` to the server process.
  void signal(int sig) const;
  // Waits up to `patience` for the process to end (killing it after that)
  // and reaps it; the destructor then has nothing left to do.
  ExitStatus wait_for_exit(std::chrono::milliseconds patience);
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // What the server wrote to standard error so far.
  std::string stderr_text() const;
  // Waits (up to 10 s) until standard error contains `text`.
  bool wait_for_stderr(std::string_view text) const;
  std::string ready_line() const { return ready_line_; }
  // The most memory the server has held at once so far (VmHWM), in bytes.
  size_t peak_memory_bytes() const;
  // How many descriptors the server has open now, and how many of them
  // are sockets (its listener and its connections).
  size_t open_descriptors() const;
  size_t open_sockets() const;

  HttpReply command(std::string_view name, const json& args) const;
  HttpReply command_text(std::string_view name, std::string_view body) const;
  // Expects status 200 and returns `data`; records a test failure otherwise.
  json data(std::string_view name, const json& args) const;
  // Expects status 400 and returns `error`; records a test failure otherwise.
  std::string error(std::string_view name, const json& args) const;
  HttpReply get(std::string_view path, const std::vector<std::string>& headers = {}) const;
  HttpReply raw(std::string_view request, bool half_close = false) const {
    return send_raw(port_, request, half_close);
  }
  // Every row of every table of the database file (virtual tables aside),
  // by table, read through a read-only connection of its own: what the
  // server has committed. Two reads are equal when nothing was written.
  DatabaseRows database_rows() const;
  // Records a test failure for each reply the server's durability witness
  // saw go out before its commit was on disk since the last check. Runs
  // after every command() and when the server is destroyed.
  void check_durability_witness() const;

 private:
  TestServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<TempDir> temp_;
  std::filesystem::path data_dir_;
  std::filesystem::path stderr_path_;
  std::string ready_line_;
  // Tests send commands from several threads at once; each check reads
  // standard error and moves the mark, so they take turns.
  mutable std::mutex witness_mu_;
  mutable size_t witness_checked_ = 0;  // bytes of standard error already checked
};

// A fixture whose tests share one server with default options, started
// once per test process.
class SharedServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TestServer* server_;
};

}  // namespace tavrin::testing

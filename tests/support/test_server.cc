/*
 * Runs the server binary as a child process, talks HTTP/1.1 to it over plain sockets and reads its
 * database file and stderr from outside. start() spawns it on a free port and learns that port
 * from the ready record. The command helpers build a request, pass it to send_raw() and then scan
 * stderr for durability reports, each of which becomes a test failure; the destructor scans once
 * more before it kills the child. run_binary() is the one-shot variant, which collects output and
 * exit code. Where a trace folder is named, servers and started tests also leave files there.
 */
#include "support/test_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/database.h"
#include "db/durability_witness.h"
#include "test_paths.h"

namespace tavrin::testing {

namespace {

// fork + exec of the server binary with stdout to a pipe and stderr to a file.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
            const std::optional<std::filesystem::path>& cwd, int* stdout_fd, const std::filesystem::path& err_path) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    close(out_pipe[0]);
    close(out_pipe[1]);
    // Opened before the chdir below, so a relative path is taken from the parent's folder.
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) {
      dup2(err, 2);
      close(err);
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // Exit code 126 means the working folder could not be entered, 127 that exec failed. _exit
    // skips the exit handlers and stdio buffers inherited from the test process.
    if (cwd && chdir(cwd->c_str()) != 0) _exit(126);
    // Set in order with overwriting on, so the last of several entries with one name wins; start()
    // relies on it.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string bin = TAVRIN_SERVER_BINARY;
    argv.push_back(bin.data());
    // execv takes pointers to mutable characters, so the arguments are copied; both `copy` and
    // `bin` must outlive the call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held the write end, reading the pipe would not reach end of file after the
  // child exits.
  close(out_pipe[1]);
  *stdout_fd = out_pipe[0];
  return pid;
}

// The body of a chunked reply; none when it is malformed or cut short
// before its last chunk.
std::optional<std::string> decode_chunked(std::string_view raw) {
  // Traced on "5\r\nhello\r\n0\r\n\r\n": size 5 is read, "hello" is appended and 7 bytes are
  // dropped with its line end; then size 0 ends the loop and returns "hello".
  std::string out;
  while (true) {
    size_t line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    size_t size = 0;
    try {
      // stoul stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      size = std::stoul(std::string(raw.substr(0, line_end)), nullptr, 16);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    raw.remove_prefix(line_end + 2);
    // The 2 stands for the line end after the data, or for the blank line after the last chunk, so
    // a reply cut just there counts as malformed.
    if (raw.size() < size + 2) return std::nullopt;
    if (size == 0) return out;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

}  // namespace

// `name` must be in lower case, as only the names in the reply are lowered. The first match wins,
// and lines without a colon, such as the status line, are passed over.
std::string HttpReply::header(std::string_view name) const {
  std::istringstream in(head);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (key == name) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

json HttpReply::body_json() const {
  // Malformed text gives a discarded value instead of an exception; is_object() is false on it,
  // which data() and error() rely on.
  return json::parse(body, nullptr, false);
}

HttpReply send_raw(int port, std::string_view request, bool half_close) {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return reply;
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Ends the sending side only; the reply can still be read.
  if (half_close) shutdown(fd, SHUT_WR);
  std::string all;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // The reply ends when the server closes, not at its Content-Length. The 60 seconds limit each
    // wait, not the whole reply.
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // Keeps the line end of the last header, so each line of the head ends alike; the body starts
  // after the blank line.
  reply.head = all.substr(0, end + 2);
  reply.body = all.substr(end + 4);
  // "HTTP/1.1 " takes 9 characters, so the status digits start at index 9 and a head longer than
  // 12 reaches past all three.
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
  if (reply.header("transfer-encoding") == "chunked") {
    std::optional<std::string> body = decode_chunked(reply.body);
    // Status 0 and an empty body keep a truncated chunked reply from passing for a complete one.
    if (!body) reply.status = 0;
    reply.body = body ? std::move(*body) : std::string();
  }
  return reply;
}

ProcessResult run_binary(const std::vector<std::string>& args,
                         const std::vector<std::pair<std::string, std::string>>& env,
                         const std::function<void(pid_t)>& started, std::chrono::milliseconds patience) {
  TempDir tmp;
  int out_fd = -1;
  pid_t pid = spawn(args, env, std::nullopt, &out_fd, tmp.path() / "stderr");
  // Called while the child runs and before its output is read, so a test can send it signals.
  if (started) started(pid);
  ProcessResult r;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + patience;
  bool killed = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{out_fd, POLLIN, 0};
    // Timeouts and interrupted polls go back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(out_fd, buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(out_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a child killed here at the deadline as well as for one ended by a signal.
  r.exit_code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read after the child is reaped, when it can write no more. As stderr goes to a file, it cannot
  // fill up and block the child as a pipe would.
  r.err = read_file(tmp.path() / "stderr");
  return r;
}

std::optional<std::filesystem::path> commit_trace_file() {
  const char* dir = std::getenv(kCommitTraceDirVariable);
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Named by the test suite, so the check can tell which suites ran.
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  std::string name = suite != nullptr ? suite->name() : "none";
  // Parameterized suites have a slash in their name, which would otherwise name a subfolder:
  // "Inst/Suite" becomes "Inst_Suite".
  std::replace(name.begin(), name.end(), '/', '_');
  // Numbers the servers of this process; the process id in the name keeps parallel test binaries
  // apart.
  static std::atomic<int> servers{0};
  return std::filesystem::path(dir) /
         (name + "." + std::to_string(::getpid()) + "." + std::to_string(servers++) + std::string(kCommitTraceSuffix));
}

namespace {

// Notes each test that starts in the trace folder, so the check after the
// suite can tell whether the suite ran whole. Installed while the test
// binary starts, before any test runs; only where a trace is kept.
class TraceMarks : public ::testing::EmptyTestEventListener {
 public:
  explicit TraceMarks(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    // The temporary stream creates an empty file and closes it at once; its name is the whole
    // record.
    std::ofstream(dir_ / commit_trace_mark(test.test_suite_name(), test.name()));
  }

 private:
  std::filesystem::path dir_;
};

// The variable exists so that the lambda runs during static initialization. GoogleTest takes
// ownership of an appended listener.
[[maybe_unused]] const bool kTraceMarksInstalled = [] {
  const char* dir = std::getenv(kCommitTraceDirVariable);
  if (dir != nullptr && *dir != '\0') ::testing::UnitTest::GetInstance()->listeners().Append(new TraceMarks(dir));
  return true;
}();

}  // namespace

// Suite "A/B" with test "C/0" gives "A_B.C_0.ran".
std::string commit_trace_mark(std::string_view suite, std::string_view test) {
  std::string out = std::string(suite) + "." + std::string(test) + ".ran";
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// A failed start is recorded as a test failure, but the null pointer is still returned, so callers
// have to check it.
std::unique_ptr<TestServer> TestServer::start_checked(Options options) {
  std::string why;
  auto s = start(std::move(options), &why);
  EXPECT_TRUE(s) << why;
  return s;
}

std::unique_ptr<TestServer> TestServer::start(Options options, std::string* why) {
  std::unique_ptr<TestServer> s(new TestServer());
  s->temp_ = std::make_unique<TempDir>();
  s->token_ = options.token;
  s->data_dir_ = s->temp_->path() / "data";
  s->stderr_path_ = s->temp_->path() / "stderr.log";
  // Port 0 lets the system choose a free port.
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0"};
  if (options.own_data_dir) {
    args.push_back("--app-data-dir");
    args.push_back(s->data_dir_.string());
  }
  args.insert(args.end(), options.args.begin(), options.args.end());
  // Every reply is watched for a commit not yet on disk; a test may
  // still turn the witness off by naming the variable itself.
  std::vector<std::pair<std::string, std::string>> env = {{"TAVRIN_TEST_DURABILITY_WITNESS", "1"}};
  if (std::optional<std::filesystem::path> trace = commit_trace_file()) {
    env.emplace_back("TAVRIN_TEST_COMMIT_TRACE", trace->string());
  }
  // Appended last so that the test's own values override the ones above.
  env.insert(env.end(), options.env.begin(), options.env.end());
  int out_fd = -1;
  // From here `s` owns the child: a later early return destroys `s`, which kills and reaps it.
  s->pid_ = spawn(args, env, options.working_dir, &out_fd, s->stderr_path_);
  if (s->pid_ < 0) {
    if (why) *why = "spawn failed";
    return nullptr;
  }
  // Wait for the ready record (one line on standard output).
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_fd, POLLIN, 0};
    // Waits of one second let the deadline be checked while the server is silent.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(out_fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    line += c;
  }
  close(out_fd);
  s->ready_line_ = line;
  json ready = json::parse(line, nullptr, false);
  // A server that exits early leaves an empty or partial line, which does not parse to an object;
  // its stderr then goes into the reason.
  if (!ready.is_object() || !ready.contains("port")) {
    if (why) *why = "no ready record; stderr: " + s->stderr_text();
    return nullptr;
  }
  s->port_ = ready["port"].get<int>();
  return s;
}

TestServer::~TestServer() {
  // Comes before the kill; temp_, which holds the stderr file, is a member and so still exists
  // here.
  check_durability_witness();
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    // Reaps the child, so that it does not stay behind as a zombie.
    waitpid(pid_, &status, 0);
  }
}

void TestServer::signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

ExitStatus TestServer::wait_for_exit(std::chrono::milliseconds patience) {
  ExitStatus e;
  if (pid_ <= 0) return e;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  // With WNOHANG, 0 means that the child still runs; any other result ends the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return e;
    }
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);  // a short pause between looks
  }
  // Once reaped, the process id may be given to another process, so signal() and the destructor
  // must not use it again.
  pid_ = -1;
  e.in_time = true;
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  return e;
}

size_t TestServer::peak_memory_bytes() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  size_t kib = 0;
  while (in >> key) {
    // VmHWM is the peak resident size in kB: "VmHWM: 1234 kB" gives 1234 * 1024 = 1263616.
    if (key == "VmHWM:" && in >> kib) return kib * 1024;
  }
  return 0;
}

namespace {

// The descriptors of process `pid` that `count` accepts, by what they link to.
size_t count_descriptors(pid_t pid, const std::function<bool(const std::string&)>& count) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    // A descriptor closed since the listing gives an empty link: open_descriptors() still counts
    // it, open_sockets() does not.
    n += count(std::filesystem::read_symlink(it->path(), link_ec).string());
  }
  return n;
}

}  // namespace

size_t TestServer::open_descriptors() const {
  return count_descriptors(pid_, [](const std::string&) { return true; });
}

size_t TestServer::open_sockets() const {
  // Linux shows a socket's link as "socket:[inode]".
  return count_descriptors(pid_, [](const std::string& target) { return target.starts_with("socket:"); });
}

std::string TestServer::stderr_text() const {
  return read_file(stderr_path_);
}

void TestServer::check_durability_witness() const {
  // Guards witness_checked_, so that scans from several threads do not report one line twice.
  std::lock_guard<std::mutex> lock(witness_mu_);
  const std::string err = stderr_text();
  if (err.size() <= witness_checked_) return;
  // Whole lines only: the rest is looked at next time.
  const size_t end = err.rfind('\n');
  if (end == std::string::npos || end < witness_checked_) return;
  for (size_t at = err.find(db::witness::kViolation, witness_checked_); at != std::string::npos && at < end;
       at = err.find(db::witness::kViolation, at + 1)) {
    ADD_FAILURE() << err.substr(at, err.find('\n', at) - at);
  }
  // With "aaa\nbb" in the file the last line end is at 3, so the next scan starts at 4 and sees
  // "bb" once its line is complete.
  witness_checked_ = end + 1;
}

std::string database_changes(const DatabaseRows& before, const DatabaseRows& after) {
  // Static, because rows_of returns a reference to it for a table that one side lacks.
  static const std::multiset<std::string> kNone;
  auto rows_of = [](const DatabaseRows& rows, const std::string& table) -> const std::multiset<std::string>& {
    auto it = rows.find(table);
    return it == rows.end() ? kNone : it->second;
  };
  // Names from both sides, so a table created or dropped in between is compared with an empty one.
  std::set<std::string> tables;
  for (const auto& [t, rows] : before) tables.insert(t);
  for (const auto& [t, rows] : after) tables.insert(t);
  std::string out;
  for (const std::string& t : tables) {
    const auto& was = rows_of(before, t);
    const auto& now = rows_of(after, t);
    if (was == now) continue;
    size_t added = 0, removed = 0;
    for (const std::string& r : now) added += was.count(r) < now.count(r) ? 1 : 0;
    for (const std::string& r : was) removed += now.count(r) < was.count(r) ? 1 : 0;
    // One row of `notes` whose text changed reads " notes: +1 -1"; equal databases give an empty
    // string.
    out += " " + t + ": +" + std::to_string(added) + " -" + std::to_string(removed);
  }
  return out;
}

DatabaseRows TestServer::database_rows() const {
  DatabaseRows out;
  auto db = db::Database::open(data_dir_ / "tavrin.db", {.create = false, .read_only = true, .query_only = true});
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return out;
  std::vector<std::string> tables;
  // The underscore is escaped because LIKE takes a bare one for any character. SQLite's own tables
  // and virtual tables are left out.
  db::Stmt names = (*db)->prepare_uncached(
      "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
      "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'");
  EXPECT_TRUE(names.for_each_row([&]() -> Status {
                     tables.push_back(names.text(0));
                     return Status();
                   }).ok());
  for (const std::string& t : tables) {
    std::string quoted;
    // Doubles quotes inside the name, as SQL asks of a quoted identifier.
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    db::Stmt rows = (*db)->prepare_uncached("SELECT * FROM \"" + quoted + "\"");
    // Creates the entry even for an empty table. A multiset keeps duplicate rows and makes
    // comparison independent of row order.
    std::multiset<std::string>& kept = out[t];
    EXPECT_TRUE(rows.for_each_row([&]() -> Status {
                      std::string row;
                      for (int i = 0; i < rows.column_count(); ++i) {
                        row += (rows.is_null(i) ? "<null>" : rows.text(i)) + "|";
                      }
                      kept.insert(std::move(row));
                      return Status();
                    }).ok())
        << t;
  }
  return out;
}

bool TestServer::wait_for_stderr(std::string_view text) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stderr_text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);  // a short pause between looks at the file
  }
  return true;
}

// Sends `body` unparsed, so a test can also post malformed JSON.
HttpReply TestServer::command_text(std::string_view name, std::string_view body) const {
  std::string req = "POST /api/commands/" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token_.empty()) req += "Authorization: Bearer " + token_ + "\r\n";
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  HttpReply reply = send_raw(port_, req);
  // Scanned right after the reply, so a report fails the test that is running now.
  check_durability_witness();
  return reply;
}

HttpReply TestServer::command(std::string_view name, const json& args) const {
  return command_text(name, args.dump());
}

json TestServer::data(std::string_view name, const json& args) const {
  HttpReply r = command(name, args);
  json body = r.body_json();
  EXPECT_EQ(r.status, 200) << name << ": " << r.body;
  // A reply without "data" gives a null value rather than an exception; the status check above
  // does not stop the test either.
  if (!body.is_object() || !body.contains("data")) return json();
  return body["data"];
}

std::string TestServer::error(std::string_view name, const json& args) const {
  HttpReply r = command(name, args);
  json body = r.body_json();
  EXPECT_EQ(r.status, 400) << name << ": " << r.body;
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return "";
  return body["error"].get<std::string>();
}

// Adds no token: callers pass whole header lines, without line ends. It does not scan stderr,
// which is left to the next command or the destructor.
HttpReply TestServer::get(std::string_view path, const std::vector<std::string>& headers) const {
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n";
  return send_raw(port_, req);
}

TestServer* SharedServerTest::server_ = nullptr;

void SharedServerTest::SetUpTestSuite() {
  std::string why;
  // release() hands the server to the static pointer, so TearDownTestSuite() must delete it.
  server_ = TestServer::start({}, &why).release();
  ASSERT_NE(server_, nullptr) << why;
}

void SharedServerTest::TearDownTestSuite() {
  delete server_;
  server_ = nullptr;
}

}  // namespace tavrin::testing

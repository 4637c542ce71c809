// The shared benchmark harness: workspace, server, client, direct SQL,
// samples and summary.
#include "support/harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/schema/open.h"

namespace tavrin::bench {

namespace {

// Starts as the short name of the running executable, so a message from die() has a prefix even
// before set_program has run.
std::string& program() {
  static std::string name = program_invocation_short_name;
  return name;
}

// Written by start_server and use_port and read by http(), which connects to whichever port was
// set last.
int g_port = 0;

// Keyed by operation and side, as in "list_supertags/direct", or plain "health"; values are
// milliseconds where the summary reads them.
std::map<std::string, std::vector<double>>& samples() {
  static std::map<std::string, std::vector<double>> all;
  return all;
}

}  // namespace

void set_program(std::string_view name) {
  program() = std::string(name);
}

// std::exit does not unwind the stack, so a Session local to main is not destroyed here; the
// server child ends through the parent-death signal set in start_server.
void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program().c_str(), why.c_str());
  std::exit(1);
}

// ---- Workspace ----

std::filesystem::path make_temp_dir() {
  // For the program name "supertags_bench" the template becomes tavrin-supertags-bench-XXXXXX.
  std::string name = program();
  std::replace(name.begin(), name.end(), '_', '-');
  // mkdtemp replaces the X characters in place, so the template must be writable, and afterwards
  // it holds the path of the new directory.
  std::string tmpl = (std::filesystem::temp_directory_path() / ("tavrin-" + name + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
  return tmpl;
}

// The rows go in as one transaction with suppress_recording set to '1' around it. The flag is
// changed outside the transaction and put back after the commit. COMMIT is appended directly, so
// rows must end with a complete statement, semicolon included.
void fill(db::Database& conn, std::string_view rows) {
  std::string script = "UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';\nBEGIN;\n";
  script += rows;
  script += "COMMIT;\nUPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording';\n";
  Status st = conn.exec(script);
  if (!st.ok()) die("fill: " + st.message());
}

namespace {

// Opens the workspace with the real opening function, fills it with `rows`
// unless they are empty, and runs the check.
void open_filled(const Workspace& w, std::string_view rows, std::string_view check_sql,
                 const std::function<void(db::Stmt&)>& check) {
  // The handle and the check statement are local to this function, so both are released before
  // Session::start launches the server on the same file.
  auto h = db::schema::open_database(w.dir, w.db_file);
  if (!h.ok()) die("open: " + h.status().message());
  if (!rows.empty()) fill((*h)->connection(), rows);
  if (check) {
    db::Stmt stmt = (*h)->connection().statement(check_sql);
    check(stmt);
  }
}

}  // namespace

Workspace build_workspace(std::string_view rows, std::string_view check_sql,
                          const std::function<void(db::Stmt&)>& check) {
  Workspace w{make_temp_dir(), {}};
  w.db_file = w.dir / "tavrin.db";
  open_filled(w, rows, check_sql, check);
  return w;
}

// The name alone selects the cache directory; rows are not compared with what is stored there.
// After a change to the rows, use another name or delete the directory, or the earlier content is
// reused as long as it passes the check.
Workspace cached_workspace(std::string_view name, std::string_view rows, std::string_view check_sql,
                           const std::function<void(db::Stmt&)>& check) {
  const std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "bench-cache" / std::string(name);
  const std::filesystem::path mark = dir / "complete";
  Workspace w{dir, dir / "tavrin.db"};
  if (std::filesystem::exists(mark)) {
    std::fprintf(stderr, "reusing the workspace in %s\n", dir.c_str());
    // Empty rows skip the fill, while the check still runs against the reused database.
    open_filled(w, {}, check_sql, check);
    return w;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  std::fprintf(stderr, "building the workspace in %s (once)...\n", dir.c_str());
  open_filled(w, rows, check_sql, check);
  // Written last, after the fill and the check have passed. A build that stops earlier leaves no
  // mark, so the next call clears the directory and starts again.
  std::FILE* f = std::fopen(mark.c_str(), "w");
  if (f == nullptr) die("cannot mark the workspace complete");
  std::fclose(f);
  return w;
}

// Creates just the directory; the database path is named but no file is made for it here.
Workspace server_workspace() {
  Workspace w{make_temp_dir(), {}};
  w.db_file = w.dir / "tavrin.db";
  return w;
}

void remove_workspace(const Workspace& w) {
  if (std::getenv("TAVRIN_BENCH_KEEP") != nullptr) {
    std::fprintf(stderr, "workspace kept in %s\n", w.dir.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(w.dir, ec);
  }
}

// ---- The server and its client ----

Server start_server(const Workspace& w) {
  std::string binary;
  if (const char* env = std::getenv("TAVRIN_SERVER_BINARY")) {
    binary = env;
  } else {
    binary = (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavrin-server").string();
  }
  // Carries the child's standard output back to this process, where the first line is read as the
  // ready record.
  int out[2];
  if (::pipe(out) != 0) die("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    // The server goes with this process, also when it dies early.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(out[1], 1);
    // Standard error goes to a file in the workspace, so the log is deleted or kept together with
    // it.
    std::string log = (w.dir / "server.log").string();
    std::freopen(log.c_str(), "w", stderr);
    ::close(out[0]);
    ::close(out[1]);
    std::string dir = w.dir.string();
    ::execl(binary.c_str(), binary.c_str(), "--host", "127.0.0.1", "--port", "0", "--app-data-dir", dir.c_str(),
            static_cast<char*>(nullptr));
    // Reached when execl fails. _Exit skips the exit handlers and stdio buffers copied from the
    // parent, which then sees end of file and dies for lack of a ready record.
    std::_Exit(127);
  }
  ::close(out[1]);
  // Read byte by byte up to the newline. The parent has closed its own write end, so a server that
  // exits early gives end of file instead of blocking the read.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  // Parsing without exceptions yields a discarded value for bad or empty text, which fails
  // is_object and ends in die(). The port has to come from this record because the server was
  // started with port 0.
  json ready = json::parse(line, nullptr, false);
  if (!ready.is_object() || !ready.contains("port")) die("no ready record from " + binary + ": " + line);
  Server s{pid, ready["port"].get<int>()};
  g_port = s.port;
  return s;
}

void stop_server(const Server& s) {
  // kill() with 0 or a negative number addresses process groups, so a Server that was not started
  // must not get that far.
  if (s.pid <= 0) return;
  ::kill(s.pid, SIGTERM);
  // Waiting for the exit lets the caller remove the workspace after the server has gone.
  int status = 0;
  ::waitpid(s.pid, &status, 0);
}

void use_port(int port) { g_port = port; }

namespace {

// A figure of /proc/<pid>/status given in KiB ("VmHWM:", "VmRSS:").
long status_kib(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the blanks after the key and stops at the unit, so "VmRSS:   20480 kB" gives
    // 20480.
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  }
  // Also the result when the process has gone and the file cannot be opened.
  return -1;
}

}  // namespace

long peak_kib(int pid) { return status_kib(pid, "VmHWM:"); }
long resident_kib(int pid) { return status_kib(pid, "VmRSS:"); }

// Writing 5 to clear_refs resets the kernel's peak resident size, so a later peak_kib covers the
// time from this call on.
void reset_peak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Opens a new connection per request and reads until the peer closes it, so the request must ask
// for "Connection: close". The returned view points into a static buffer and holds until the next
// call; copy or parse the reply before sending again.
std::string_view http(std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) die("connect failed");
  size_t sent = 0;
  // send may accept part of the data, so the loop continues from the first unsent byte.
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) die("send failed");
    sent += static_cast<size_t>(n);
  }
  // Starts at 8 MiB and keeps its size between calls, so later requests do not pay for allocation
  // inside the timed section. A larger reply doubles it, to 16 MiB first.
  static std::string buffer(8 << 20, '\0');
  size_t got = 0;
  while (true) {
    if (got == buffer.size()) buffer.resize(buffer.size() * 2);
    ssize_t n = ::recv(fd, buffer.data() + got, buffer.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(buffer.data(), got);
}

std::string command_request(std::string_view name, std::string_view body) {
  std::string r = "POST /api/commands/";
  r += name;
  r += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n\r\n";
  r += body;
  return r;
}

// Takes a finished request, so a caller can build it outside the timed section. The name serves
// the error message; the result is the body after the blank line, still inside the buffer of
// http().
std::string_view send_command(std::string_view name, std::string_view request) {
  std::string_view reply = http(request);
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) {
    die(std::string(name) + " failed: " + std::string(reply.substr(0, 300)));
  }
  return reply.substr(reply.find("\r\n\r\n") + 4);
}

std::string_view command_body(std::string_view name, const json& args) {
  return send_command(name, command_request(name, args.dump()));
}

// Parsing makes the result independent of the reply buffer, unlike command_body, so it may be kept
// across calls.
json command(std::string_view name, const json& args) {
  return json::parse(command_body(name, args))["data"];
}

void health() {
  std::string_view reply = http("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (reply.compare(0, 12, "HTTP/1.1 200") != 0) die("health failed");
}

// ---- The same SQL, directly through SQLite ----

Direct::Direct(const std::filesystem::path& file) {
  auto opened = db::Database::open(file);
  if (!opened.ok()) die("direct open: " + opened.status().message());
  db_ = std::move(*opened);
}

Direct::~Direct() {
  // The destructor body runs before the members are destroyed, so the statements are finalized
  // while the connection is still open.
  for (auto& [sql, s] : cache_) sqlite3_finalize(s);
}

// Compiles a statement the first time its text is seen and then reuses it, so later runs measure
// execution without preparation. Resetting does not clear parameters, hence the separate call. The
// cache owns the result, and asking again for the same text rewinds the same statement.
sqlite3_stmt* Direct::stmt(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(raw(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
      SQLITE_OK) {
    die(std::string("prepare: ") + sqlite3_errmsg(raw()) + " in " + std::string(sql));
  }
  cache_.emplace(std::string(sql), s);
  return s;
}

void Direct::exec(const char* sql) {
  if (sqlite3_exec(raw(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(sqlite3_errmsg(raw()));
}

// Fetches the values of a row by their stored type, so the direct side also pays for reading and
// copying them. Just text and blob values can be kept; an integer or NULL in the kept column adds
// nothing.
void Direct::read_columns(sqlite3_stmt* s, std::vector<std::string>* kept, int keep) {
  const int n = sqlite3_column_count(s);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(s, i)); break;
      case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(s, i)); break;
      case SQLITE_NULL: break;
      default: {
        // The text is fetched before its length, because a conversion to text may change the byte
        // count.
        const unsigned char* p = sqlite3_column_text(s, i);
        std::string v(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s, i)));
        if (kept != nullptr && i == keep) kept->push_back(v);
        benchmark::DoNotOptimize(v);
      }
    }
  }
}

void Direct::check_done(int rc) {
  if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(raw()));
}

size_t Direct::drain(sqlite3_stmt* s, std::vector<std::string>* kept, int keep) {
  size_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++rows;
    read_columns(s, kept, keep);
  }
  check_done(rc);
  return rows;
}

size_t Direct::run(std::string_view sql, std::initializer_list<std::string_view> params,
                   std::vector<std::string>* first_column) {
  sqlite3_stmt* s = stmt(sql);
  int i = 0;
  // SQLite numbers parameters from 1, so the first entry binds to ?1.
  for (std::string_view p : params) text(s, ++i, p);
  return drain(s, first_column);
}

// Steps to the end so that errors surface in check_done. Returns the first column of the last row,
// or 0 when there are no rows.
int64_t Direct::scalar(sqlite3_stmt* s) {
  int rc;
  int64_t last = 0;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) last = sqlite3_column_int64(s, 0);
  check_done(rc);
  return last;
}

Session::Session(std::string_view program, std::string_view rows, std::string_view check_sql,
                 const std::function<void(db::Stmt&)>& check) {
  // Must come first, since the temporary directory and the error messages use this name.
  set_program(program);
  std::fprintf(stderr, "building the workspace...\n");
  workspace_ = build_workspace(rows, check_sql, check);
  start();
}

Session::Session(std::string_view program, std::string_view cache_name, std::string_view rows,
                 std::string_view check_sql, const std::function<void(db::Stmt&)>& check) {
  set_program(program);
  workspace_ = cached_workspace(cache_name, rows, check_sql, check);
  // Tells run() to leave the directory in place for the next run.
  cached_ = true;
  start();
}

void Session::start() {
  // start_server returns after the ready record, so the direct connection is opened once the
  // server is up.
  server_ = start_server(workspace_);
  direct_ = std::make_unique<Direct>(workspace_.db_file);
}

int Session::run(const std::function<void()>& summary) {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  summary();
  // The server stops before its files are removed. The summary needs neither, as it works from
  // samples in memory.
  stop_server(server_);
  if (!cached_) remove_workspace(workspace_);
  return 0;
}

// ---- Samples ----

void record(const std::string& key, double value) {
  samples()[key].push_back(value);
}

double median(const std::string& key) {
  return median(samples()[key]);
}

// Takes its own copy to sort, so stored samples keep their order. With 60 samples it averages
// v[29] and v[30]; with 3 it returns v[1]; with none, 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2.0;
}

benchmark::internal::Benchmark* add(const char* name, void (*fn)(benchmark::State&), int iterations,
                                    benchmark::TimeUnit unit) {
  // Manual time means the function must call SetIterationTime in its loop.
  return benchmark::RegisterBenchmark(name, fn)->Iterations(iterations)->UseManualTime()->Unit(unit);
}

void health_runs(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    health();
    const double ms = since_ms(t0);
    record("health", ms);
    // The library expects seconds, while samples are kept in milliseconds.
    state.SetIterationTime(ms / 1000.0);
  }
}

// ---- Summary ----

bool print_table(const SummaryTable& t) {
  const double rtt = median("health");
  const int w = t.op_width;
  const int bw = t.budgets_as_text ? 12 : 10;
  std::printf("\nMedians over the runs above (ms); /health round trip %.3f ms\n", rtt);
  std::printf("%-*s %10s %10s %8s %*s %s\n", w, "operation", t.label.c_str(), "direct", "ratio", bw, "budget", "");
  bool all_ok = true;
  for (const SummaryRow& r : t.rows) {
    const double m = median(r.op + "/" + t.label);
    const double d = median(r.op + "/direct");
    // With a direct median of 4 ms and a round trip of 0.3 ms the budget is 8.3 ms, so 7.9 ms
    // passes and 8.5 ms is OVER.
    const double budget = 2.0 * d + rtt;
    const double ratio = d > 0 ? m / d : 0.0;
    // A row without a target passes. A positive below_ms adds a second limit that the median must
    // stay strictly under, whereas the budget itself may be met exactly.
    const bool ok = !r.target || (m <= budget && (r.below_ms <= 0 || m < r.below_ms));
    all_ok = all_ok && ok;
    const char* verdict = !r.target ? "" : ok ? "ok" : "OVER";
    if (t.budgets_as_text) {
      const std::string shown = r.target ? std::to_string(budget).substr(0, 8) : "-";
      std::printf("%-*s %10.3f %10.3f %8.2f %12s %s\n", w, r.op.c_str(), m, d, ratio, shown.c_str(), verdict);
    } else {
      std::printf("%-*s %10.3f %10.3f %8.2f %10.3f %s\n", w, r.op.c_str(), m, d, ratio, budget, verdict);
    }
  }
  return all_ok;
}

void print_targets(bool met) {
  std::printf("targets: %s\n", met ? "met" : "NOT met");
}

}  // namespace tavrin::bench

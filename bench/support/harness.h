// What every benchmark program shares: a temporary workspace filled by a
// SQL script, the real server started on it, a one-connection-per-request
// HTTP/1.1 client on 127.0.0.1, a direct SQLite connection to the same file
// issuing the same SQL, samples with their medians, and the summary table
// that sets the measured side against the direct one.
//
// The server binary is found beside the running executable (override with
// TAVRIN_SERVER_BINARY); TAVRIN_BENCH_KEEP keeps the workspace afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/types.h>

#include "common/json.h"
#include "db/database.h"

namespace tavrin::bench {

// The name that prefixes every message; the executable's name until set.
void set_program(std::string_view name);
[[noreturn]] void die(const std::string& why);

// ---- Workspace ----

struct Workspace {
  std::filesystem::path dir;
  std::filesystem::path db_file;
};

// A new empty folder "tavrin-<program>-XXXXXX" under the temporary folder.
std::filesystem::path make_temp_dir();

// Runs `rows` on `conn` in one transaction with change recording off, as
// a sync bringing them in would.
void fill(db::Database& conn, std::string_view rows);

// A data folder whose database was created by the real opening function and
// then filled with `rows`; `check`, when given, inspects `check_sql` (not yet
// stepped) and dies when the shape is wrong.
Workspace build_workspace(std::string_view rows, std::string_view check_sql = {},
                          const std::function<void(db::Stmt&)>& check = {});

// The same, built once into "bench-cache/<name>" beside the running
// executable (in the build folder) and reused by later runs: a workspace
// too large to build on every run. A half-built one (no "complete" mark)
// is built again.
Workspace cached_workspace(std::string_view name, std::string_view rows, std::string_view check_sql = {},
                           const std::function<void(db::Stmt&)>& check = {});
// An empty data folder whose database the server creates when it starts:
// the file is the server's own, whatever build of it runs (a bench program
// may drive a server of another commit through TAVRIN_SERVER_BINARY).
Workspace server_workspace();
// Removes the workspace, or names it on standard error when
// TAVRIN_BENCH_KEEP is set.
void remove_workspace(const Workspace& w);

// ---- The server and its client ----

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Starts the server on the workspace (its log in the workspace) and points
// the client at it.
Server start_server(const Workspace& w);
void stop_server(const Server& s);
// Points the client at a server the program runs itself on 127.0.0.1.
void use_port(int port);
// The most resident memory process `pid` has held (VmHWM), in KiB; -1 when
// it cannot be read.
long peak_kib(int pid);
// The resident memory it holds now, in KiB; -1 when it cannot be read.
long resident_kib(int pid);
// Forgets the process's peak so far: the next peak_kib is the peak from now.
void reset_peak(int pid);

// Sends one request and reads the reply until the server closes, into a
// buffer kept from call to call so the client's own copying stays out of
// the figures. The view is valid until the next call.
std::string_view http(std::string_view request);

// The request of one command: built apart when its serialisation must stay
// out of the timed part.
std::string command_request(std::string_view name, std::string_view body);
// The reply body of a prepared request, or death when it did not answer 200.
// The timed runs stop here: parsing the reply is the client's work.
std::string_view send_command(std::string_view name, std::string_view request);
std::string_view command_body(std::string_view name, const json& args);
// The reply's `data`, for checks outside the timed runs.
json command(std::string_view name, const json& args);
void health();

// ---- The same SQL, directly through SQLite ----

class Direct {
 public:
  // Opened with the same pragmas as the server's connection.
  explicit Direct(const std::filesystem::path& file);
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  db::Database& database() { return *db_; }
  sqlite3* raw() const { return db_->raw(); }

  // A prepared statement kept for the whole run, reset before each use.
  sqlite3_stmt* stmt(std::string_view sql);
  void exec(const char* sql);
  static void text(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  // Steps to the end, reading every column by its type and copying texts
  // out, as the server's row mapping does; the texts of column `keep` are
  // collected into `kept` when given.
  size_t drain(sqlite3_stmt* s, std::vector<std::string>* kept = nullptr, int keep = 0);
  // The same, with `on_row` seeing each row first.
  template <typename F>
  size_t drain(sqlite3_stmt* s, F&& on_row) {
    size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      on_row(s);
      read_columns(s, nullptr, 0);
    }
    check_done(rc);
    return rows;
  }
  // `sql` with texts bound to ?1, ?2, ... in order, drained.
  size_t run(std::string_view sql, std::initializer_list<std::string_view> params = {},
             std::vector<std::string>* first_column = nullptr);
  // Steps to the end; the first column of the last row (0 when none).
  int64_t scalar(sqlite3_stmt* s);

 private:
  static void read_columns(sqlite3_stmt* s, std::vector<std::string>* kept, int keep);
  void check_done(int rc);

  std::unique_ptr<db::Database> db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// A program's run: the workspace announced and built, the server started
// on it and the direct connection opened.
class Session {
 public:
  Session(std::string_view program, std::string_view rows, std::string_view check_sql = {},
          const std::function<void(db::Stmt&)>& check = {});
  // On the cached workspace `cache_name` (cached_workspace), kept after the run.
  Session(std::string_view program, std::string_view cache_name, std::string_view rows, std::string_view check_sql,
          const std::function<void(db::Stmt&)>& check);
  const Workspace& workspace() const { return workspace_; }
  Direct& direct() { return *direct_; }
  // Runs the registered benchmarks, prints the summary, stops the server and
  // removes the workspace; the program's exit code.
  int run(const std::function<void()>& summary);

 private:
  void start();

  Workspace workspace_;
  bool cached_ = false;
  Server server_;
  std::unique_ptr<Direct> direct_;
};

// ---- Samples ----

using Clock = std::chrono::steady_clock;

inline double since_ms(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Samples by key, in whatever unit the program records.
void record(const std::string& key, double value);
double median(const std::string& key);
double median(std::vector<double> v);

// Registers `fn` for a fixed number of iterations, timed by hand.
benchmark::internal::Benchmark* add(const char* name, void (*fn)(benchmark::State&), int iterations,
                                    benchmark::TimeUnit unit = benchmark::kMillisecond);

// One GET /health round trip per iteration, recorded as "health".
void health_runs(benchmark::State& state);

// Each iteration first runs `prepare` untimed (the inputs of this run),
// then the measured form and then the direct form of one operation, so both
// see the same machine load. The benchmark's own time is the measured one;
// both are recorded as "<op>/<label>" and "<op>/direct".
template <typename M, typename D, typename P>
void side_by_side(benchmark::State& state, const std::string& op, M&& measured, D&& direct, P&& prepare,
                  const std::string& label) {
  int n = 0;
  for (auto _ : state) {
    prepare(n);
    auto t0 = Clock::now();
    measured(n);
    const double ms = since_ms(t0);
    t0 = Clock::now();
    direct(n);
    record(op + "/direct", since_ms(t0));
    record(op + "/" + label, ms);
    state.SetIterationTime(ms / 1000.0);
    ++n;
  }
}

template <typename M, typename D>
void side_by_side(benchmark::State& state, const std::string& op, M&& measured, D&& direct) {
  side_by_side(
      state, op, measured, direct, [](int) {}, "http");
}

// ---- Summary ----

struct SummaryRow {
  std::string op;
  bool target = true;   // at most twice the direct side plus one /health round trip
  double below_ms = 0;  // and, when set, under this
};

struct SummaryTable {
  int op_width = 24;
  std::string label = "http";  // the measured side, as recorded
  // Some rows have no target: budgets print as short text, "-" where none.
  bool budgets_as_text = false;
  std::vector<SummaryRow> rows;
};

// Prints the medians header, the /health round trip and one line per row;
// true when every target is met.
bool print_table(const SummaryTable& table);
void print_targets(bool met);

}  // namespace tavrin::bench

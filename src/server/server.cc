// Server start-up, serving, and the clean stop: each start-up step runs
// only when the one before succeeded; the ready record is the only thing
// ever written to standard output.
#include "server/server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "commands/registry.h"
#include "common/log.h"
#include "config/settings_store.h"
#include "agent/loop/chat_tasks.h"
#include "db/actions/recovery.h"
#include "db/automation/recovery.h"
#include "services/automation/automation.h"
#include "db/durability_witness.h"
#include "db/handle.h"
#include "db/schema/open.h"
#include "db/wal_keeper.h"
#include "dispatch/all_commands.h"
#include "dispatch/command_trace.h"
#include "http/connection.h"
#include "http/connection_loop.h"
#include "http/request.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "services/actions/actions.h"
#include "services/saved_views/seed_views.h"

namespace tavrin::server {

namespace {

using Clock = std::chrono::steady_clock;

// Connections open at once: each holds a descriptor and its buffers, never
// a thread, so far more can wait on slow clients than commands run.
constexpr size_t kMaxOpenConnections = 4096;
// Descriptors left for everything but client connections: SQLite's files,
// outbound calls, files being served.
constexpr size_t kReservedDescriptors = 1024;
// Commands answered at once, per core the process may run on: enough to
// keep the cores busy while some wait for the read connections or the
// writing one, few enough that the holder of the writing connection is
// not time-sliced among many. A command waiting for the log's flush, a
// model or a peer gives its place to another meanwhile.
constexpr size_t kCommandsPerCore = 2;
// Threads: per core, and at least a floor. A command keeps its thread
// (not its place) while it waits for the log flush that makes its write
// durable, or on a model or a peer; the floor keeps that many waiting at
// once, so that one flush serves a large group of writers: a flush costs
// the same whether it covers one commit or sixty.
constexpr size_t kWorkersPerCore = 4;
constexpr size_t kMinWorkers = 64;
// Connections the system queues while the loop is at its bound, before it
// refuses new ones (Linux caps it at net.core.somaxconn).
constexpr int kListenBacklog = 1024;
// The memory that requests in flight share (http/connection_loop.h): the
// bytes of those being received, what answering those that have arrived
// takes, and the replies their clients have not taken yet. A request
// that does not fit waits this long for room, then is refused.
constexpr uint64_t kMemoryBudgetBytes = uint64_t{1} << 30;
constexpr std::chrono::milliseconds kMemoryBudgetWait{2000};
// What a stage reserves nothing for. Requests that need at most 64 KiB
// with a read's slack (56 KiB of head and body) while they arrive, and
// replies of at most 64 KiB, take at most 256 MiB each over all open
// connections; answering a request that takes at most 1 MiB (some 25 KiB
// of text at worst, ordinary requests) is never held back. A 16 MiB body
// of a block's content takes about 256 MiB to answer, one of nested
// arrays about 750 MiB, the largest asset import (16 MiB of zeros) about
// 400 MiB.
constexpr uint64_t kOrdinaryReadBytes = uint64_t{64} << 10;
constexpr uint64_t kOrdinaryAnswerBytes = uint64_t{1} << 20;
constexpr uint64_t kOrdinaryReplyBytes = uint64_t{64} << 10;
// After a failed accept (most often: out of descriptors, which a connection
// ending frees) the loop waits this long at most before trying again.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// A failure that repeats on every attempt is reported once per interval.
constexpr std::chrono::milliseconds kRepeatedFailureReport{1000};
// How long a stop waits for the commands in flight.
constexpr std::chrono::seconds kStopGrace{10};
// How long the stop then waits for the writing connection's lock.
constexpr std::chrono::seconds kStopLockWait{1};
constexpr long kMaxTestTimeoutMs = 3600 * 1000;

// Writes a line at most once per interval and drops the ones in between,
// which during a flood would all say the same. Thread safe.
class ThrottledLog {
 public:
  explicit ThrottledLog(std::chrono::milliseconds interval) : interval_(interval) {}
  void line(std::string_view text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto now = Clock::now();
      if (written_ && now - last_ < interval_) return;
      written_ = true;
      last_ = now;
    }
    log::line(text);
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  Clock::time_point last_{};  // guarded by mu_
  bool written_ = false;      // guarded by mu_
};

void run_startup_maintenance(db::DatabaseHandle& handle) {
  std::lock_guard<std::mutex> lock(handle.connection_mutex());
  // Each step runs whatever the one before did; failures are reported only.
  db::Database& conn = handle.connection();
  Status st = saved_views::seed_default_saved_views(conn);
  if (!st.ok()) log::line("Failed to seed views: " + st.message());
  auto ai_runs = actions::recover_interrupted_ai_behavior_runs(conn);
  if (!ai_runs.ok()) log::line("Failed to recover interrupted AI behavior runs: " + ai_runs.status().message());
  auto rule_runs = automation::recover_interrupted_automation_runs(conn);
  if (!rule_runs.ok()) log::line("Failed to recover interrupted automation runs: " + rule_runs.status().message());
  (void)db::schema::remove_interrupted_work(handle.data_dir());
  st = db::hand_index_merges_to_keeper(handle);
  if (!st.ok()) log::line("Failed to hand the full-text merges to the keeper: " + st.message());
}

// A positive whole number from the environment variable `name`, at most
// `max`; none when it is unset or anything else.
std::optional<long long> test_setting(const char* name, long long max) {
  const char* env = std::getenv(name);
  if (env == nullptr) return std::nullopt;
  char* end = nullptr;
  long long v = std::strtoll(env, &end, 10);
  if (end == env || *end != '\0' || v <= 0 || v > max) return std::nullopt;
  return v;
}

// Test hooks, read once at start-up; production never sets them.
// TAVRIN_TEST_IO_TIMEOUT_MS replaces the connection time-outs (the whole
// request, and a reply before its length counts, get twice as long, as
// they do by default), so end-to-end tests can watch slow clients being
// closed without waiting 30 s; TAVRIN_TEST_REPLY_BYTES_PER_S replaces the
// rate at which a reply's length adds to its time.
http::IoTimeouts io_timeouts_from_environment() {
  http::IoTimeouts t;
  if (auto ms = test_setting("TAVRIN_TEST_IO_TIMEOUT_MS", kMaxTestTimeoutMs)) {
    t.head_ms = t.body_stall_ms = t.write_stall_ms = static_cast<int>(*ms);
    t.request_ms = t.reply_ms = static_cast<int>(2 * *ms);
  }
  if (auto rate = test_setting("TAVRIN_TEST_REPLY_BYTES_PER_S", int64_t{1} << 40)) {
    t.reply_bytes_per_s = static_cast<uint64_t>(*rate);
  }
  return t;
}

// TAVRIN_TEST_MEMORY_BUDGET_BYTES replaces the memory budget, so a test
// can spend it with bodies and replies of a few megabytes.
uint64_t budget_from_environment(const char* name, uint64_t bytes) {
  auto set = test_setting(name, static_cast<long long>(bytes));
  return set ? static_cast<uint64_t>(*set) : bytes;
}

// The most connections open at once that the descriptor limit allows,
// after raising its soft value as far as needed and allowed;
// TAVRIN_TEST_MAX_CONNECTIONS lowers it, so a test can fill it.
size_t open_connection_bound() {
  const size_t limit = platform::raise_descriptor_limit(kMaxOpenConnections + kReservedDescriptors);
  const size_t bound =
      std::max<size_t>(1, std::min(kMaxOpenConnections, limit - std::min(kReservedDescriptors, limit / 2)));
  auto set = test_setting("TAVRIN_TEST_MAX_CONNECTIONS", static_cast<long long>(bound));
  return set ? static_cast<size_t>(*set) : bound;
}

// Threads that run commands; TAVRIN_TEST_WORKERS replaces the count, so a
// test can tell what replies being made at once take from what the reply
// budget holds.
size_t worker_count() {
  if (auto set = test_setting("TAVRIN_TEST_WORKERS", 4096)) return static_cast<size_t>(*set);
  return std::max(kMinWorkers, platform::usable_cores() * kWorkersPerCore);
}

// Event loops, each answering the static files of its own connections,
// so that they need no hand-off: one per two cores, and two where there
// are two or three. A loop that runs out of ready connections sleeps and
// is woken for the next one, and the more loops share the load, the more
// of their time goes on those wakes: measured on 4 cores, 4 loops served
// static files about 15 % slower than 2 (3 between the two), while
// commands ran as fast; on 2 cores one loop alone was 20-40 % slower
// than two.
// At most half the threads, so that the rest are there for commands.
size_t loop_count(size_t workers) {
  const size_t cores = platform::usable_cores();
  return std::clamp<size_t>(std::max(cores / 2, std::min<size_t>(cores, 2)), 1, std::max<size_t>(1, workers / 2));
}

// Commands answered at once; TAVRIN_TEST_COMMANDS_AT_ONCE replaces the
// count, so a test can show a waiting command making way with one place.
size_t commands_at_once() {
  if (auto set = test_setting("TAVRIN_TEST_COMMANDS_AT_ONCE", 4096)) return static_cast<size_t>(*set);
  return platform::usable_cores() * kCommandsPerCore;
}

constexpr std::string_view kTruncateLog = "PRAGMA wal_checkpoint(TRUNCATE)";

// Copies the whole write-ahead log into the database and empties it.
// SQLite reports busy when another checkpoint runs or a reader still needs
// the log (after its own busy time-out); both are tried again briefly.
Status truncate_log(db::DatabaseHandle& handle) {
  const Clock::time_point deadline = Clock::now() + kStopLockWait;
  std::unique_lock<std::mutex> lock(handle.connection_mutex(), std::defer_lock);
  // A command still running past the grace, or a background task, may
  // hold the lock; std::mutex has no timed wait.
  while (!lock.try_lock()) {
    if (Clock::now() >= deadline) return Status::unavailable("the database connection is busy");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  db::Database& conn = handle.connection();
  while (true) {
    db::Stmt stmt = conn.prepare_uncached(kTruncateLog);
    TAVRIN_ASSIGN_OR_RETURN(bool row, stmt.step());
    int64_t busy = 1;
    if (row) TAVRIN_RETURN_IF_ERROR(stmt.read(0, busy));
    if (busy == 0) return Status();
    if (Clock::now() >= deadline) return Status::unavailable("the log is still in use");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The clean stop once serving: no new connections, the commands in flight
// finish (for kStopGrace at most) and their replies go out, then the log
// is emptied into the database.
void stop_serving(http::ConnectionLoop& loop, db::DatabaseHandle& handle) {
  log::line("Tavrin server stopping");
  if (!loop.drain(Clock::now() + kStopGrace)) log::line("Stopping with commands still running");
  Status truncated = truncate_log(handle);
  if (!truncated.ok()) log::line("The write-ahead log was not emptied: " + truncated.message());
}

// A web directory that is not there is named once: static requests answer
// 404 until it appears (the path is looked at again as requests come).
void report_missing_web_dir(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return;
  std::error_code ec;
  if (std::filesystem::is_directory(*dir, ec)) return;
  const bool exists = std::filesystem::exists(*dir, ec);
  log::line("Warning: the web directory " + dir->string() + (exists ? " is not a directory" : " does not exist") +
            "; static files answer 404 until it is there");
}

void write_ready_record(uint16_t port) {
  json ready = json::object();
  ready["pid"] = static_cast<uint32_t>(::getpid());
  ready["port"] = port;
  ready["protocolVersion"] = 1;
  ready["type"] = "ready";
  std::string line = ready.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status run_server(ServerConfig config) {
  platform::ignore_sigpipe();
  // First, before any thread starts, so that every thread leaves SIGINT
  // and SIGTERM to the one that waits for them.
  platform::StopSignals& stop = platform::StopSignals::install();
  bool has_token = config.token && !config.token->empty();
  if (!config.allow_unauthenticated && !has_token && !http::is_loopback_host_name(config.host)) {
    return Status::forbidden(kExposureError);
  }
  auto listener = platform::Listener::bind(config.host, config.port, kListenBacklog);
  if (!listener.ok()) return listener.status();
  auto address = listener->local_address();
  if (!address.ok()) return address.status();

  auto ai_tasks = std::make_shared<agent::AiTaskState>();
  auto registry = dispatch::build_registry(ai_tasks);
  if (!registry.ok()) return registry.status();
  actions::install_action_executor();
  automation::install_automation();

  // TAVRIN_TEST_DURABILITY_WITNESS=1 watches every reply for a commit not
  // yet on disk (db/durability_witness.h); before the first connection.
  if (test_setting("TAVRIN_TEST_DURABILITY_WITNESS", 1)) {
    Status witness = db::witness::install();
    if (!witness.ok()) return witness;
    // TAVRIN_TEST_COMMIT_TRACE=<file> notes, per command, whether it
    // committed (dispatch/command_trace.h).
    if (const char* trace = std::getenv("TAVRIN_TEST_COMMIT_TRACE"); trace != nullptr && *trace != '\0') {
      TAVRIN_RETURN_IF_ERROR(dispatch::trace_commands_to(trace));
    }
  }

  // A stop asked for during start-up takes effect between steps, never
  // inside one: the schema is installed whole (or, failing, not at all).
  auto handle = db::schema::open_database(config.data_dir, config.db_file);
  if (!handle.ok()) return handle.status();
  if (stop.requested()) return Status();
  run_startup_maintenance(**handle);

  auto settings = config::load_local_config(config.data_dir);
  if (!settings.ok()) return settings.status();

  auto state = std::make_shared<http::ServerState>();
  state->db = std::move(*handle);
  state->settings = std::move(*settings);
  state->auth = http::AuthState::make(config.token, config.allow_unauthenticated, config.host);
  state->disabled = std::move(config.disabled);
  report_missing_web_dir(config.web_dir);
  state->db->set_web_dir(config.web_dir);
  if (config.web_dir) state->web_dir = std::make_unique<http::WebDir>(std::move(*config.web_dir));
  state->registry = std::move(*registry);

  if (state->auth.token && !state->auth.disabled && http::is_weak_token(*state->auth.token)) {
    log::line("WARNING: TAVRIN_SERVER_TOKEN is weak. Use a long random token before exposing the server publicly.");
  }
  if (stop.requested()) return Status();

  // Lives as long as the process, like the loop that reports to it.
  auto* accept_failures = new ThrottledLog(kRepeatedFailureReport);
  http::ConnectionLoop::Handlers handlers{
      .answer = [state](const http::RequestBuffer& r) { return http::answer_request(*state, r); },
      .quick = [](const http::RequestBuffer& r) { return http::is_quick(r); },
      .reservation = [state](const http::RequestBuffer& r) { return http::body_reservation(*state, r); },
      .accept_failed = [accept_failures](const Status& st) { accept_failures->line("Connection failed: " + st.message()); },
  };
  http::ConnectionLoop::Limits limits{
      .max_open = open_connection_bound(),
      .workers = worker_count(),
      .loops = loop_count(worker_count()),
      .running = commands_at_once(),
      .timeouts = io_timeouts_from_environment(),
      .memory = {.total_bytes = budget_from_environment("TAVRIN_TEST_MEMORY_BUDGET_BYTES", kMemoryBudgetBytes),
                 .ordinary_read_bytes = kOrdinaryReadBytes,
                 .ordinary_answer_bytes = kOrdinaryAnswerBytes,
                 .ordinary_reply_bytes = kOrdinaryReplyBytes},
      .budget_wait = kMemoryBudgetWait,
      .accept_retry = kAcceptRetry,
  };
  auto loop = http::ConnectionLoop::start(std::move(*listener), std::move(handlers), limits);
  if (!loop.ok()) return loop.status();

  write_ready_record(address->port);
  log::line("Tavrin server listening on http://" + address->to_string());

  stop.wait();
  stop_serving(**loop, *state->db);
  // Threads that are still running keep using the loop and the state
  // until the process ends; neither is ever destroyed.
  (void)loop->release();
  return Status();
}

}  // namespace tavrin::server

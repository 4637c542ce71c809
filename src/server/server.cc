// Server start-up: each step runs only when the one before succeeded; the
// ready record is the only thing ever written to standard output.
#include "server/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
#include "db/handle.h"
#include "db/schema/open.h"
#include "dispatch/all_commands.h"
#include "http/connection.h"
#include "http/connection_pool.h"
#include "platform/socket.h"
#include "services/actions/actions.h"
#include "services/seed_views.h"

namespace tavrin::server {

namespace {

// Connections served at once. Each holds a thread and a descriptor for at
// most one time-out of a silent client, so this bounds both; 256 sockets
// leave most of a common 1024-descriptor limit to SQLite and outbound calls.
constexpr size_t kMaxConnections = 256;
// Connections the system queues while all slots are busy, before it refuses
// new ones (Linux caps it at net.core.somaxconn, 4096 by default).
constexpr int kListenBacklog = 1024;
constexpr size_t kMaxIdleThreads = 128;
// After a failed accept (most often: out of descriptors, which a connection
// ending frees) a thread waits this long at most before trying again.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// A failure that repeats on every attempt is reported once per interval.
constexpr std::chrono::milliseconds kRepeatedFailureReport{1000};
constexpr long kMaxTestTimeoutMs = 3600 * 1000;

// Writes a line at most once per interval and drops the ones in between,
// which during a flood would all say the same. Thread safe: every
// connection thread reports its failures to the same instances.
class ThrottledLog {
 public:
  explicit ThrottledLog(std::chrono::milliseconds interval) : interval_(interval) {}
  void line(std::string_view text) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto now = std::chrono::steady_clock::now();
      if (written_ && now - last_ < interval_) return;
      written_ = true;
      last_ = now;
    }
    log::line(text);
  }

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};  // guarded by mu_
  bool written_ = false;                          // guarded by mu_
};

void run_startup_maintenance(db::DatabaseHandle& handle) {
  std::lock_guard<std::mutex> lock(handle.connection_mutex());
  // Each step runs whatever the one before did; failures are reported only.
  db::Database& conn = handle.connection();
  Status st = services::seed_default_saved_views(conn);
  if (!st.ok()) log::line("Failed to seed views: " + st.message());
  auto ai_runs = actions::recover_interrupted_ai_behavior_runs(conn);
  if (!ai_runs.ok()) log::line("Failed to recover interrupted AI behavior runs: " + ai_runs.status().message());
  auto rule_runs = automation::recover_interrupted_automation_runs(conn);
  if (!rule_runs.ok()) log::line("Failed to recover interrupted automation runs: " + rule_runs.status().message());
  (void)db::schema::remove_interrupted_work(handle.data_dir());
}

// Test hook: TAVRIN_TEST_IO_TIMEOUT_MS (a positive number of milliseconds),
// read once at start-up, replaces every connection time-out, so end-to-end
// tests can watch stalled clients being closed without waiting 30 s.
// Production never sets it.
http::IoTimeouts io_timeouts_from_environment() {
  http::IoTimeouts t;
  const char* env = std::getenv("TAVRIN_TEST_IO_TIMEOUT_MS");
  if (env == nullptr) return t;
  char* end = nullptr;
  long ms = std::strtol(env, &end, 10);
  if (end == env || *end != '\0' || ms <= 0 || ms > kMaxTestTimeoutMs) return t;
  t.head_ms = t.body_stall_ms = t.write_stall_ms = static_cast<int>(ms);
  return t;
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

  auto handle = db::schema::open_database(config.data_dir, config.db_file);
  if (!handle.ok()) return handle.status();
  run_startup_maintenance(**handle);

  auto settings = config::load_local_config(config.data_dir);
  if (!settings.ok()) return settings.status();

  auto state = std::make_shared<http::ServerState>();
  state->db = std::move(*handle);
  state->settings = std::move(*settings);
  state->auth = http::AuthState::make(config.token, config.allow_unauthenticated, config.host);
  state->disabled = std::move(config.disabled);
  state->db->set_web_dir(config.web_dir);
  state->web_dir = std::move(config.web_dir);
  state->registry = std::move(*registry);
  state->timeouts = io_timeouts_from_environment();

  if (state->auth.token && !state->auth.disabled && http::is_weak_token(*state->auth.token)) {
    log::line("WARNING: TAVRIN_SERVER_TOKEN is weak. Use a long random token before exposing the server publicly.");
  }

  write_ready_record(address->port);
  log::line("Tavrin server listening on http://" + address->to_string());

  // Lives as long as the process, like the state its threads share; so do
  // the listener, which its threads accept from, and the failure logs.
  auto* accept_failures = new ThrottledLog(kRepeatedFailureReport);
  auto* spawn_failures = new ThrottledLog(kRepeatedFailureReport);
  auto* connections = new platform::Listener(std::move(*listener));
  auto* pool = new http::ConnectionPool(
      [connections] { return connections->accept(); },
      [state](platform::Socket s) { http::handle_connection(std::move(s), *state); },
      [accept_failures, spawn_failures](http::ConnectionPool::Failure failure, const Status& st) {
        if (failure == http::ConnectionPool::Failure::kAccept) {
          accept_failures->line("Connection failed: " + st.message());
        } else {
          spawn_failures->line("failed to spawn thread: " + st.message());
        }
      },
      {.max_active = kMaxConnections, .max_idle = kMaxIdleThreads, .accept_retry = kAcceptRetry});
  TAVRIN_RETURN_IF_ERROR(pool->start());
  // The pool's threads accept and serve from here on; this one only waits.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tavrin::server

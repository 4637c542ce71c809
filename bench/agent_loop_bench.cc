// The agent loop's own cost:
//   loop/round   one tool round of a run whose model answers at once from
//                memory and whose tool returns at once: the budget check and
//                request build (agent system text, growing history), the
//                events into a task's window, and the round stored in the
//                conversation; target < 5 ms per round
//   loop/round_unstored  the same without a conversation (no commit per round)
//   chat/start   server CPU from start_agent_chat to the first request at the
//                model: the command (arguments, system text, settings, the
//                provider, the stored conversation) and the task's start up to
//                the moment the model, a fake on 127.0.0.1 that answers at once,
//                has read the request; target < 20 ms (median). The fake's own
//                reading of the request is inside the figure.
//   chat/start_wall  the same span in wall time (it includes the commit's flush)
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include <benchmark/benchmark.h>

#include "agent/loop/agent_loop.h"
#include "agent/tasks.h"
#include "config/settings_store.h"
#include "db/database.h"
#include "db/schema/open.h"
#include "dispatch/all_commands.h"
#include "dispatch/dispatcher.h"
#include "providers/chat.h"
#include "services/actions/actions.h"
#include "services/automation/automation.h"
#include "services/conversations/conversations.h"
#include "services/prompts/prompt_texts.h"
#include "support/fake_upstream.h"
#include "support/harness.h"

namespace {

using namespace tavrin;
using bench::Clock;
using providers::StreamEvent;

constexpr uint32_t kRounds = 20;

class ListStream : public providers::ChatStream {
 public:
  explicit ListStream(std::deque<StreamEvent> events) : events_(std::move(events)) {}
  std::optional<providers::StreamItem> next() override {
    if (events_.empty()) return std::nullopt;
    StreamEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::deque<StreamEvent> events_;
};

// Calls the tool until the round budget is used, then answers.
class InstantModel : public providers::ChatProvider {
 public:
  Result<std::unique_ptr<providers::ChatStream>> chat_stream(providers::ChatRequest request,
                                                             platform::CancelToken) override {
    std::deque<StreamEvent> ev;
    if (request.tools.empty()) {
      ev = {StreamEvent::text_piece("All done."), StreamEvent::done("stop")};
    } else {
      std::string id = "call_" + std::to_string(turn_++);
      ev = {StreamEvent::text_piece("Looking."), StreamEvent::call_start(id, "noop"),
            StreamEvent::call_arguments(id, "{\"q\":\"x\"}"), StreamEvent::call_end(id),
            StreamEvent::done("tool_calls")};
    }
    return std::unique_ptr<providers::ChatStream>(new ListStream(std::move(ev)));
  }

 private:
  int turn_ = 0;
};

std::filesystem::path g_db;

void run_rounds(benchmark::State& state, bool stored) {
  agent::ToolTable table;
  (void)table.add({agent::new_tool_definition("noop", "Does nothing.", {{"type", "object"}}, false),
                   agent::text_body([](const agent::ToolCallEnv&) -> Result<std::string> {
                     return std::string("{\"ok\":true}");
                   })});
  auto tasks = std::make_shared<agent::TaskRegistry>();
  for (auto _ : state) {
    auto conn = std::make_shared<agent::TaskConnection>();
    conn->db = std::move(*db::Database::open(g_db));
    std::string conv = "c" + std::to_string(state.iterations());
    (void)conversations::create_conversation(*conn->db, conv, std::nullopt, std::nullopt);
    agent::AgentRunContext ctx;
    ctx.messages = {{chat::Role::kSystem, std::string(prompts::kAgentSystemText), {}, {}},
                    {chat::Role::kUser, "Find it", {}, {}}};
    ctx.tools = agent::build_tool_catalog(table);
    ctx.model = "gpt-4o-mini";
    if (stored) ctx.conversation_id = conv;
    ctx.config.max_steps = ctx.config.max_tool_call_rounds = kRounds;
    ctx.config.max_input_tokens = 1'000'000;
    ctx.provider = std::make_shared<InstantModel>();
    ctx.db = conn;
    ctx.replies = agent::ReplyChannel{std::make_shared<agent::PendingReplies>(), conv, agent::CancelToken()};
    ctx.table = &table;
    tasks->register_task(conv, ctx.replies.cancel);
    agent::EventSender send = [&](const agent::AgentEvent& e) {
      tasks->record_task_event(conv, e);
      return true;
    };
    auto t0 = Clock::now();
    (void)agent::run_agentic_loop(ctx, send);
    double ms = bench::since_ms(t0) / (kRounds + 1);
    bench::record(stored ? "loop/round" : "loop/round_unstored", ms);
    state.SetIterationTime(ms / 1000);
  }
}

void BM_Round(benchmark::State& state) { run_rounds(state, true); }
void BM_RoundUnstored(benchmark::State& state) { run_rounds(state, false); }

double process_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::string sse_data(const json& j) { return "data: " + j.dump() + "\n\n"; }

// The server as run_server builds it, in this process, with an active
// profile whose endpoint is a fake model that notes when each request
// arrives and answers with a short text at once.
class ChatServer {
 public:
  explicit ChatServer(const std::filesystem::path& dir) {
    auto registry = dispatch::build_registry(ai_);
    if (!registry.ok()) bench::die("registry: " + registry.status().message());
    registry_ = std::move(*registry);
    actions::install_action_executor();
    automation::install_automation();
    auto handle = db::schema::open_database(dir, dir / "tavrin.db");
    if (!handle.ok()) bench::die("open: " + handle.status().message());
    handle_ = std::move(*handle);
    auto settings = config::load_local_config(dir);
    if (!settings.ok()) bench::die("settings: " + settings.status().message());
    settings_ = std::move(*settings);
    model_.set_handler([this](const testing::FakeUpstream::Request&) {
      {
        std::lock_guard lock(mu_);
        arrival_cpu_ms_ = process_cpu_ms();
        arrival_ = bench::Clock::now();
        ++arrived_;
      }
      cv_.notify_all();
      return testing::FakeUpstream::Reply::sse(
          {sse_data({{"choices", {{{"delta", {{"content", "Noted."}}}}}}}),
           sse_data({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}), "data: [DONE]\n\n"});
    });
    json profile{{"id", "p1"},          {"name", "Local"},       {"baseUrl", model_.url("/v1")},
                 {"apiKey", "sk-bench"}, {"model", "fake-model"}, {"createdAt", "2026-01-01T00:00:00+00:00"},
                 {"maxInputTokens", 128000}};
    command("upsert_api_profile", json{{"profile", profile}});
    command("set_active_api_profile", json{{"id", "p1"}});
  }

  json command(std::string_view name, const json& args) {
    std::vector<dispatch::FeatureGroup> none;
    dispatch::DispatchContext ctx{*handle_, settings_.get(), none, *registry_};
    auto text = dispatch::dispatch_command(ctx, name, args);
    if (!text.ok()) bench::die(std::string(name) + ": " + text.status().message());
    return json::parse(*text);
  }

  // One chat: {server CPU ms, wall ms} up to the model's first request; then
  // waits, untimed, until the task has finished.
  std::pair<double, double> start_chat() {
    size_t before;
    {
      std::lock_guard lock(mu_);
      before = arrived_;
    }
    const double cpu0 = process_cpu_ms();
    const auto t0 = bench::Clock::now();
    json started = command("start_agent_chat", json{{"message", "Where are my notes on tomatoes?"}});
    std::pair<double, double> out;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ > before; })) {
        bench::die("the model was never asked");
      }
      out = {arrival_cpu_ms_ - cpu0, std::chrono::duration<double, std::milli>(arrival_ - t0).count()};
    }
    std::string task = started["taskId"];
    if (!testing::FakeUpstream::wait_for([&] { return ai_->tasks->finished(task).value_or(false); })) {
      bench::die("the chat never finished");
    }
    return out;
  }

 private:
  std::shared_ptr<agent::AiTaskState> ai_ = std::make_shared<agent::AiTaskState>();
  std::unique_ptr<commands::CommandRegistry> registry_;
  std::shared_ptr<db::DatabaseHandle> handle_;
  std::shared_ptr<config::SettingsStore> settings_;
  testing::FakeUpstream model_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t arrived_ = 0;
  double arrival_cpu_ms_ = 0;
  bench::Clock::time_point arrival_;
};

std::filesystem::path g_chat_dir;

void BM_ChatStart(benchmark::State& state) {
  static ChatServer* server = [] {
    auto* s = new ChatServer(g_chat_dir);
    (void)s->start_chat();  // the first chat builds the process's tool table and token ranks
    return s;
  }();
  for (auto _ : state) {
    auto [cpu, wall] = server->start_chat();
    bench::record("chat/start", cpu);
    bench::record("chat/start_wall", wall);
    state.SetIterationTime(cpu / 1000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::set_program("agent_loop_bench");
  auto dir = bench::make_temp_dir();
  g_db = dir / "tavrin.db";
  if (!db::schema::open_database(dir, g_db).ok()) return 1;
  g_chat_dir = dir / "chat";
  std::filesystem::create_directories(g_chat_dir);
  std::freopen("/dev/null", "w", stderr);  // the loop's diagnostic lines
  benchmark::Initialize(&argc, argv);
  bench::add("loop/round", BM_Round, 20, benchmark::kMillisecond);
  bench::add("loop/round_unstored", BM_RoundUnstored, 20, benchmark::kMillisecond);
  bench::add("chat/start", BM_ChatStart, 30, benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nMedians (ms)\nloop/round           %8.3f  (target < 5)\nloop/round_unstored  %8.3f\n"
              "chat/start           %8.3f  (target < 20, server CPU)\nchat/start_wall      %8.3f\n",
              bench::median("loop/round"), bench::median("loop/round_unstored"), bench::median("chat/start"),
              bench::median("chat/start_wall"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

// The agent loop's own cost:
//   loop/round   one tool round of a run whose model answers at once from
//                memory and whose tool returns at once: the budget check and
//                request build (agent system text, growing history), the
//                events into a task's window, and the round stored in the
//                conversation; target < 5 ms per round
//   loop/round_unstored  the same without a conversation (no commit per round)
#include <cstdio>
#include <deque>

#include <benchmark/benchmark.h>

#include "agent/loop/agent_loop.h"
#include "db/database.h"
#include "db/schema/open.h"
#include "providers/chat.h"
#include "services/conversations/conversations.h"
#include "services/prompts/prompt_texts.h"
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
                   [](const agent::ToolCallEnv&) -> Result<std::string> { return std::string("{\"ok\":true}"); }});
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

}  // namespace

int main(int argc, char** argv) {
  bench::set_program("agent_loop_bench");
  auto dir = bench::make_temp_dir();
  g_db = dir / "tavrin.db";
  if (!db::schema::open_database(dir, g_db).ok()) return 1;
  std::freopen("/dev/null", "w", stderr);  // the loop's diagnostic lines
  benchmark::Initialize(&argc, argv);
  bench::add("loop/round", BM_Round, 20, benchmark::kMillisecond);
  bench::add("loop/round_unstored", BM_RoundUnstored, 20, benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nMedians (ms)\nloop/round           %8.3f  (target < 5)\nloop/round_unstored  %8.3f\n",
              bench::median("loop/round"), bench::median("loop/round_unstored"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

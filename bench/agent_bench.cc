// The agent's ground:
//   count/cl100k_base, count/o200k_base   tokens of 1 MB of mixed text (prose,
//                                         code, CJK, emoji, white space runs)
//                                         on one core; target 20 MB/s for
//                                         cl100k_base
//   budget/100                            check_context_budget of a 100-message
//                                         chat (the agent system text, then
//                                         rounds of question, reply with a tool
//                                         call, JSON result); counted, not
//                                         pruned; target < 1 ms
//   poll/2000                             poll_agent_events of a full
//                                         2,000-event window over HTTP
//   poll/10                               the same for the last 10 events
//   poll_text/2000                        the same reply's JSON text, built
//                                         in process (the writing alone)
//   health                                one GET /health round trip
// The poll target: at most 2 x /health plus the JSON writing; each poll is
// also paired with a /health run right after it, and the median of their
// ratio is printed.
//
// The HTTP side runs in this process (the registry's task state is not
// reachable from outside a server), on 127.0.0.1 with a temporary
// workspace; its diagnostic lines go to standard error.
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent/tasks.h"
#include "agent/token_counter.h"
#include "commands/registry.h"
#include "db/schema/open.h"
#include "http/connection.h"
#include "http/request.h"
#include "platform/socket.h"
#include "services/prompts/prompt_texts.h"
#include "support/harness.h"

namespace {

using namespace tavrin;
using bench::Clock;
using bench::record;
using bench::since_ms;

std::string mixed_text(size_t bytes) {
  static const char* kParts[] = {
      "The quick brown fox jumps over the lazy dog. It's a sentence we've all seen; isn't it?\n",
      "def fib(n):\n    if n < 2:\n        return n\n    return fib(n - 1) + fib(n - 2)\n\n",
      "今天天气很好，我们去公园散步吧。日本語のテキストも数えます。한국어 문장도 있습니다.\n",
      "Launch 🚀 done ✅ — family 👨‍👩‍👧‍👦 and flags 🇯🇵🇫🇷 plus 😀😀😀\n",
      "{\"id\":\"3f2a9c1e-0b7d-4e51-9a2f-6c8d1e7b4a90\",\"tags\":[\"work\",\"urgent\"],\"score\":0.875}\n",
      "| a | b |\n|---|---|\n| 1 | 2 |\n    indented   with    runs\t\tof   space   \n\n\n",
      "In 2024 we sold 1234567 units at 3.14159 each; Größe, naïve café — Ελληνικά, русский текст.\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += kParts[i % std::size(kParts)];
  return out;
}

void count_runs(benchmark::State& state, const char* encoding) {
  static const std::string text = mixed_text(1 << 20);
  auto counter = agent::bpe_for_encoding(encoding);
  counter->count("warm up");
  uint64_t tokens = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    tokens = counter->count(text);
    const double ms = since_ms(t0);
    record(std::string("count/") + encoding, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["tokens"] = double(tokens);
}
void BM_CountCl100k(benchmark::State& state) { count_runs(state, "cl100k_base"); }
void BM_CountO200k(benchmark::State& state) { count_runs(state, "o200k_base"); }

// A chat as the loop sends it: the agent's own system text, then rounds of
// a user question, an assistant reply that calls a tool, and the tool's JSON
// result.
void BM_Budget100(benchmark::State& state) {
  const std::string question =
      "Could you look at the blocks under my project page and tell me which of the open tasks are blocked by "
      "something, and which one I should pick up first this afternoon?";
  const std::string reply =
      "I looked at the project page. Three tasks are open: the release notes, the migration script and the "
      "onboarding checklist. The migration script is blocked by the schema review [^s2]; the release notes depend "
      "on it too [^s1]. I suggest starting with the onboarding checklist, which has no blockers [^s3].";
  std::string result = "{\"blocks\":[";
  for (int b = 0; b < 4; ++b) {
    if (b > 0) result += ',';
    result += "{\"id\":\"3f2a9c1e-0b7d-4e51-9a2f-6c8d1e7b4a9" + std::to_string(b) +
              "\",\"content\":\"Draft the release notes for version 2.4 and check the changelog entries\","
              "\"pageId\":\"page-7\",\"level\":" + std::to_string(b) + ",\"citation\":\"s" + std::to_string(b + 1) + "\"}";
  }
  result += "],\"total\":4}";
  std::vector<chat::ChatMessage> history;
  history.push_back({.role = chat::Role::kSystem, .content = std::string(prompts::kAgentSystemText)});
  for (int i = 0; history.size() < 100; ++i) {
    const std::string id = "call_" + std::to_string(i);
    history.push_back({.role = chat::Role::kUser, .content = question});
    history.push_back({.role = chat::Role::kAssistant,
                       .content = reply,
                       .tool_calls = std::vector<chat::ToolCall>{
                           {.id = id, .name = "get_blocks", .arguments = "{\"ids\":[\"page-7\"]}"}}});
    history.push_back({.role = chat::Role::kTool, .content = result, .tool_call_id = id});
  }
  history.resize(100);
  auto counter = agent::bpe_for_model("gpt-4o-mini");
  for (auto _ : state) {
    std::vector<chat::ChatMessage> messages = history;  // untimed: the loop keeps its own copy
    uint32_t depth = 10;
    auto t0 = Clock::now();
    Status st = agent::check_context_budget(*counter, messages, {}, 1'000'000, depth);
    const double ms = since_ms(t0);
    if (!st.ok()) state.SkipWithError(st.message().c_str());
    record("budget/100", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

std::shared_ptr<agent::AiTaskState> g_ai = std::make_shared<agent::AiTaskState>();

void fill_task() {
  g_ai->tasks->register_task("bench-task", agent::CancelToken());
  for (int i = 0; i < 2100; ++i) {
    if (i % 10 == 0) {
      g_ai->tasks->record_task_event(
          "bench-task", agent::event::Trace{.phase = "tool", .status = "completed", .label = "工具 get_blocks 已返回结果",
                                            .step = uint32_t(i / 10), .max_steps = 10, .message_count = 12});
    } else {
      g_ai->tasks->record_task_event("bench-task", agent::event::Token{.text = "piece of the reply " + std::to_string(i)});
    }
  }
}

void BM_PollText(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto reply = g_ai->tasks->poll_task_events("bench-task", 0);
    const double ms = since_ms(t0);
    benchmark::DoNotOptimize(reply.text.data());
    record("poll_text/2000", ms);
    state.SetIterationTime(ms / 1000.0);
  }
}

// `since` 100 (all 2,000 kept events) or 2,090 (the last 10): the second
// shows what the reply's size costs on the wire.
void poll_http(benchmark::State& state, const char* since, const char* label) {
  const std::string request = bench::command_request(
      "poll_agent_events", std::string(R"({"taskId":"bench-task","since":)") + since + "}");
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string_view body = bench::send_command("poll_agent_events", request);
    const double ms = since_ms(t0);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
    record(label, ms);
    state.SetIterationTime(ms / 1000.0);
    // A /health round trip right after, so that the ratio of the two holds
    // even while the machine's load changes between runs.
    auto t1 = Clock::now();
    bench::health();
    record(std::string(label) + "/ratio", ms / since_ms(t1));
  }
  state.counters["reply_bytes"] = double(bytes);
}
void BM_PollHttp(benchmark::State& state) { poll_http(state, "100", "poll/2000"); }
void BM_PollHttp10(benchmark::State& state) { poll_http(state, "2090", "poll/10"); }

}  // namespace

int main(int argc, char** argv) {
  bench::set_program("agent_bench");
  platform::ignore_sigpipe();
  auto dir = bench::make_temp_dir();
  auto handle = db::schema::open_database(dir, dir / "tavrin.db");
  if (!handle.ok()) bench::die("open: " + handle.status().message());
  auto* state = new http::ServerState();
  state->db = *handle;
  state->auth = http::AuthState::make(std::nullopt, false, "127.0.0.1");
  state->registry = std::make_unique<commands::CommandRegistry>();
  agent::register_commands(*state->registry, g_ai);
  auto listener = platform::Listener::bind("127.0.0.1", 0, 128);
  if (!listener.ok()) bench::die("bind: " + listener.status().message());
  bench::use_port(listener->local_address()->port);
  auto loop = http::ConnectionLoop::start(
      std::move(*listener),
      {.answer = [state](const http::RequestBuffer& r) { return http::answer_request(*state, r); }},
      {.max_open = 256, .workers = 8});
  if (!loop.ok()) bench::die("serve: " + loop.status().message());
  (void)loop->release();  // serves until the process ends
  fill_task();

  benchmark::Initialize(&argc, argv);
  bench::add("count/cl100k_base", BM_CountCl100k, 20);
  bench::add("count/o200k_base", BM_CountO200k, 20);
  bench::add("budget/100", BM_Budget100, 200, benchmark::kMicrosecond);
  bench::add("poll_text/2000", BM_PollText, 200, benchmark::kMicrosecond);
  bench::add("poll/2000", BM_PollHttp, 200, benchmark::kMicrosecond);
  bench::add("poll/10", BM_PollHttp10, 200, benchmark::kMicrosecond);
  bench::add("health", bench::health_runs, 200, benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();

  const double mb = double(1 << 20) / 1e6;
  const double cl = bench::median("count/cl100k_base");
  const double o2 = bench::median("count/o200k_base");
  const double rtt = bench::median("health");
  const double text = bench::median("poll_text/2000");
  const double poll = bench::median("poll/2000");
  std::printf("\nMedians (ms)\n");
  std::printf("count 1 MB, cl100k_base   %8.2f  (%.1f MB/s, target >= 20)\n", cl, mb / (cl / 1000));
  std::printf("count 1 MB, o200k_base    %8.2f  (%.1f MB/s)\n", o2, mb / (o2 / 1000));
  std::printf("check_context_budget/100  %8.3f  (target < 1 ms)\n", bench::median("budget/100"));
  std::printf("poll 2000 events, HTTP    %8.3f  (target <= 2 x health + writing = %.3f)\n", poll, 2 * rtt + text);
  std::printf("  of which JSON writing   %8.3f\n", text);
  std::printf("poll 10 events, HTTP      %8.3f\n", bench::median("poll/10"));
  std::printf("poll 2000 / paired health %8.2f  (poll 10: %.2f)\n", bench::median("poll/2000/ratio"),
              bench::median("poll/10/ratio"));
  std::printf("GET /health               %8.3f\n", rtt);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

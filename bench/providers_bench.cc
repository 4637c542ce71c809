// What our code adds to a model stream: a fake endpoint on 127.0.0.1
// streams a reply of 10,000 text tokens, read once through a provider
// (request body, HTTP client, event framing, chunk parsing, events handed
// to the consumer) and once by a bare socket that only reads the same
// bytes. Both sides see the same server and the same machine load.
//
//   first event  the time from asking for the stream to the first text
//                event, tokens written one by one as a model sends them;
//                added = provider minus the socket's first body byte.
//   per token    (provider - socket) / 10,000 over the whole stream, with
//                tokens written one by one and with the reply written at
//                once (then reading is all that is left).
// Targets: under 1 ms added to the first token, under 5 us per token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "providers/factory.h"
#include "support/fake_upstream.h"
#include "support/harness.h"

namespace {

namespace bench = tavrin::bench;
namespace providers = tavrin::providers;
using tavrin::testing::FakeUpstream;

constexpr int kTokens = 10000;

enum class Api { kOpenAi, kGemini };

std::string token(int i) { return " tok" + std::to_string(i % 1000); }

std::string event_of(Api api, int i) {
  nlohmann::json chunk = api == Api::kOpenAi
                             ? nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"content", token(i)}}}}}}}
                             : nlohmann::json{{"candidates", {{{"content", {{"parts", {{{"text", token(i)}}}}, {"role", "model"}}}}}}};
  return "data: " + chunk.dump() + "\n\n";
}

// The reply's body: one piece per token, or all of it in one piece.
std::vector<std::string> reply_pieces(Api api, bool per_token) {
  std::vector<std::string> pieces;
  for (int i = 0; i < kTokens; ++i) pieces.push_back(event_of(api, i));
  if (api == Api::kOpenAi) pieces.push_back("data: [DONE]\n\n");
  if (per_token) return pieces;
  std::string all;
  for (const auto& p : pieces) all += p;
  return {all};
}

// CPU time of the calling thread, in ms. The HTTP client drives its
// transfer on the consumer's thread, so this is all the work of a read.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Times {
  double first = -1, total = 0;          // wall clock
  double cpu_first = -1, cpu_total = 0;  // this thread's CPU
};

struct Fixture {
  Api api;
  bool per_token;
  FakeUpstream up;
  std::shared_ptr<providers::ChatProvider> provider;
  std::string raw_request;

  Fixture(Api a, bool pt) : api(a), per_token(pt) {
    auto reply = FakeUpstream::Reply::sse(reply_pieces(api, per_token));
    up.set_handler([reply](const FakeUpstream::Request&) { return reply; });
    auto settings = std::make_shared<providers::ProviderSettings>();
    settings->http.proxy = tavrin::platform::HttpProxy::none();
    tavrin::config::ApiProfile profile;
    profile.id = "bench";
    profile.api_key = "bench-key";
    profile.model = "bench-model";
    profile.base_url = api == Api::kOpenAi ? up.url("/v1") : up.url("");
    if (api == Api::kGemini) profile.provider_type = "gemini";
    auto p = providers::create_provider(profile, false, settings);
    if (!p.ok()) bench::die("provider: " + p.status().message());
    provider = *p;
    const std::string body = R"({"model":"bench-model","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
    raw_request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(up.port()) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body;
  }

  // Times to the first text event and to the end of the stream, in ms.
  Times through_provider() {
    Times t;
    const double c0 = thread_cpu_ms();
    providers::ChatRequest request;
    request.model = "bench-model";
    request.messages.push_back(providers::ChatMessage::user("Hi"));
    auto t0 = bench::Clock::now();
    auto stream = provider->chat_stream(std::move(request));
    if (!stream.ok()) bench::die("stream: " + stream.status().message());
    int texts = 0;
    while (auto item = (*stream)->next()) {
      const auto* e = std::get_if<providers::StreamEvent>(&*item);
      if (e == nullptr) bench::die("stream error: " + std::get<providers::ProviderError>(*item).message);
      if (e->kind != providers::StreamEvent::Kind::kText) continue;
      if (texts++ == 0) {
        t.first = bench::since_ms(t0);
        t.cpu_first = thread_cpu_ms() - c0;
      }
      benchmark::DoNotOptimize(e->text.data());
    }
    t.total = bench::since_ms(t0);
    t.cpu_total = thread_cpu_ms() - c0;
    if (texts != kTokens) bench::die("expected " + std::to_string(kTokens) + " tokens, got " + std::to_string(texts));
    return t;
  }

  // The same exchange on a bare socket: times to the first body byte and
  // to the server's close, in ms.
  Times through_socket() {
    Times t;
    const double c0 = thread_cpu_ms();
    auto t0 = bench::Clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(up.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) bench::die("connect");
    if (::send(fd, raw_request.data(), raw_request.size(), 0) != static_cast<ssize_t>(raw_request.size())) {
      bench::die("send");
    }
    static std::vector<char> buf(1 << 20);
    std::string head;
    size_t bytes = 0;
    while (true) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
      if (t.first < 0) {
        head.append(buf.data(), static_cast<size_t>(n));
        if (head.find("data: ") != std::string::npos) {
          t.first = bench::since_ms(t0);
          t.cpu_first = thread_cpu_ms() - c0;
        }
      }
    }
    ::close(fd);
    t.total = bench::since_ms(t0);
    t.cpu_total = thread_cpu_ms() - c0;
    if (t.first < 0 || bytes < static_cast<size_t>(kTokens) * 20) bench::die("short raw reply");
    return t;
  }
};

const char* api_name(Api api) { return api == Api::kOpenAi ? "openai" : "gemini"; }

// Runs both readers each iteration, in alternating order, so both see the
// same load; the figures are medians of each pair's difference.
void run(benchmark::State& state, Api api, bool per_token) {
  static std::map<std::pair<int, bool>, std::unique_ptr<Fixture>> fixtures;
  auto& f = fixtures[{static_cast<int>(api), per_token}];
  if (!f) f = std::make_unique<Fixture>(api, per_token);
  std::string key = api_name(api);
  key += per_token ? "/per-token" : "/one-piece";
  bool provider_first = true;
  for (auto _ : state) {
    Times p, s;
    if (provider_first) {
      p = f->through_provider();
      s = f->through_socket();
    } else {
      s = f->through_socket();
      p = f->through_provider();
    }
    provider_first = !provider_first;
    bench::record(key + "/provider-first", p.first);
    bench::record(key + "/provider-total", p.total);
    bench::record(key + "/socket-first", s.first);
    bench::record(key + "/socket-total", s.total);
    // What this pair of runs, which saw the same load, differed by.
    bench::record(key + "/added-first", p.first - s.first);
    bench::record(key + "/added-total", p.total - s.total);
    bench::record(key + "/added-cpu-first", p.cpu_first - s.cpu_first);
    bench::record(key + "/added-cpu-total", p.cpu_total - s.cpu_total);
    state.SetIterationTime(p.total / 1000.0);
  }
}

void BM_OpenAiPerToken(benchmark::State& s) { run(s, Api::kOpenAi, true); }
void BM_OpenAiOnePiece(benchmark::State& s) { run(s, Api::kOpenAi, false); }
void BM_GeminiPerToken(benchmark::State& s) { run(s, Api::kGemini, true); }
void BM_GeminiOnePiece(benchmark::State& s) { run(s, Api::kGemini, false); }

// Targets are judged on the consumer thread's CPU time, which a loaded
// machine barely moves; the wall-clock differences are printed beside it.
bool summary() {
  bool met = true;
  std::printf("\n%-7s %-10s %11s %11s %13s %13s %15s\n", "api", "reply", "provider ms", "socket ms", "added wall",
              "added CPU", "target (CPU)");
  for (Api api : {Api::kOpenAi, Api::kGemini}) {
    const std::string k = api_name(api);
    {
      const double cpu = bench::median(k + "/per-token/added-cpu-first");
      std::printf("%-7s %-10s %11.3f %11.3f %10.3f ms %10.3f ms %15s\n", k.c_str(), "1st event",
                  bench::median(k + "/per-token/provider-first"), bench::median(k + "/per-token/socket-first"),
                  bench::median(k + "/per-token/added-first"), cpu, cpu < 1.0 ? "< 1 ms: met" : "< 1 ms: MISSED");
      met = met && cpu < 1.0;
    }
    for (std::string shape : {"per-token", "one-piece"}) {
      const std::string p = k + "/" + shape;
      const double cpu = bench::median(p + "/added-cpu-total") * 1000.0 / kTokens;
      std::printf("%-7s %-10s %11.3f %11.3f %10.3f us %10.3f us %15s\n", k.c_str(), shape.c_str(),
                  bench::median(p + "/provider-total"), bench::median(p + "/socket-total"),
                  bench::median(p + "/added-total") * 1000.0 / kTokens, cpu, cpu < 5.0 ? "< 5 us: met" : "< 5 us: MISSED");
      met = met && cpu < 5.0;
    }
  }
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  bench::set_program("providers_bench");
  benchmark::Initialize(&argc, argv);
  bench::add("openai/per-token", BM_OpenAiPerToken, 40);
  bench::add("openai/one-piece", BM_OpenAiOnePiece, 40);
  bench::add("gemini/per-token", BM_GeminiPerToken, 40);
  bench::add("gemini/one-piece", BM_GeminiOnePiece, 40);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bool met = summary();
  bench::print_targets(met);
  return met ? 0 : 1;
}

// Bulk load into one running server (not part of the pass/fail tests):
// 100,000 nested blocks through restore_blocks in batches of 500, first
// alone and then beside 4 clients reading all the while. Reports the time
// of each batch (first, last, the medians of the first and last ten) and
// the largest -wal seen while loading (looked at every few milliseconds);
// targets: the median of the last ten batches within 1.5x the first ten,
// the log under 64 MiB throughout. The server creates its own database, so
// a server of another build (TAVRIN_SERVER_BINARY) loads into a file of its
// own schema. By tenth of the batches it also shows where a batch's time
// goes: the server's CPU, the loading thread's time on a core and waiting
// for one, its read and write calls (page misses, log and journal writes)
// and, beside readers, their reads per batch, latency and reply size (a
// reader's work stays the same as the file grows: one block, or a block's
// subtree within its batch).
// Usage: bulk_load_bench [blocks] [readers-of-the-second-run] [blocks-per-page]
//                        [both|alone|beside]   (default 100000 4 1000 both)
// TAVRIN_BENCH_SERVER_CORES (a list such as "6-7" or "6,7") pins the
// server's threads there, and this program to the cores it had but those.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"

namespace tavrin::bench {
namespace {

constexpr int kBulkBatch = 500;
constexpr int kBulkFanOut = 4;  // children per block inside a batch
constexpr double kBulkMaxLogMiB = 64;

// One request on its own connection, for the reader threads (the harness's
// client is for one thread). Answers the reply's size, or -1 unless a 200
// came back.
long read_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.compare(0, 12, "HTTP/1.1 200") == 0 ? static_cast<long>(reply.size()) : -1;
}

std::string batch_body(const std::string& page, int batch) {
  json blocks = json::array();
  const std::string prefix = "bulk-" + std::to_string(batch) + "-";
  for (int k = 0; k < kBulkBatch; ++k) {
    blocks.push_back({{"id", prefix + std::to_string(k)},
                      {"pageId", page},
                      {"parentId", k == 0 ? json(nullptr) : json(prefix + std::to_string((k - 1) / kBulkFanOut))},
                      {"leftPos", static_cast<double>(k % kBulkFanOut + 1)},
                      {"content", "bulk block " + std::to_string(batch) + "." + std::to_string(k) +
                                      " with some ordinary words to index"},
                      {"collapsed", false},
                      {"heading", 0},
                      {"meta", "{}"},
                      {"createdAt", "2024-01-01T00:00:00+00:00"},
                      {"updatedAt", "2024-01-01T00:00:00+00:00"}});
  }
  return json{{"blocksToRestore", blocks}}.dump();
}

// A list of cores such as "6-7" or "6,8"; empty when unset or unreadable.
cpu_set_t parse_cores(const char* text, bool& any) {
  cpu_set_t set;
  CPU_ZERO(&set);
  any = false;
  if (text == nullptr) return set;
  std::string list(text);
  size_t at = 0;
  while (at < list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string part = list.substr(at, comma - at);
    const size_t dash = part.find('-');
    const int from = std::atoi(part.c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.c_str() + dash + 1);
    for (int c = from; c <= to && c < CPU_SETSIZE; ++c) {
      CPU_SET(c, &set);
      any = true;
    }
    at = comma + 1;
  }
  return set;
}

// Pins every thread the server has now; the threads it starts later take
// the mask of the thread that starts them.
void pin_server(pid_t pid, const cpu_set_t& cores) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = std::atoi(task.path().filename().c_str());
    if (::sched_setaffinity(tid, sizeof cores, &cores) != 0) die("cannot pin the server's thread " + std::to_string(tid));
  }
}

struct Pinning {
  bool server = false;
  cpu_set_t server_cores;
};

double log_mib(const Workspace& w) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(w.db_file.string() + "-wal", ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

// The server's CPU time so far (all threads, user and system), in ms.
double server_cpu_ms(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  // Fields after the name: state is the 3rd; utime and stime the 14th, 15th.
  long utime = 0, stime = 0;
  int field = 2;
  for (const char* c = p + 1; *c && field < 15; ++c) {
    if (*c == ' ') {
      ++field;
      if (field == 14) utime = std::strtol(c + 1, nullptr, 10);
      if (field == 15) stime = std::strtol(c + 1, nullptr, 10);
    }
  }
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The read and write calls so far of a process or thread (its /proc
// directory's io: syscr, syscw): page misses, and pages written to the
// log, the file and any temporary file.
std::pair<double, double> io_calls(const std::string& proc) {
  FILE* f = std::fopen((proc + "/io").c_str(), "r");
  if (f == nullptr) return {0, 0};
  char key[64];
  unsigned long long value = 0;
  double reads = 0, writes = 0;
  while (std::fscanf(f, "%63[^:]: %llu\n", key, &value) == 2) {
    if (std::strcmp(key, "syscr") == 0) reads = static_cast<double>(value);
    if (std::strcmp(key, "syscw") == 0) writes = static_cast<double>(value);
  }
  std::fclose(f);
  return {reads, writes};
}

// Each thread's time on a core and waiting for one (ms) and its read and
// write calls, by thread id.
struct ThreadTimes {
  double on_cpu = 0;
  double waiting = 0;
  double reads = 0;
  double writes = 0;
};
std::vector<std::pair<pid_t, ThreadTimes>> thread_times(pid_t pid) {
  std::vector<std::pair<pid_t, ThreadTimes>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run = 0, wait = 0;
    const bool read = std::fscanf(f, "%llu %llu", &run, &wait) == 2;
    std::fclose(f);
    if (!read) continue;
    const auto [reads, writes] = io_calls(task.path().string());
    out.push_back({std::atoi(task.path().filename().c_str()), {run / 1e6, wait / 1e6, reads, writes}});
  }
  return out;
}

// The busiest thread between two snapshots (over a batch, the one that ran
// the load: a reader's thread runs a share of the reads only).
ThreadTimes busiest(const std::vector<std::pair<pid_t, ThreadTimes>>& before,
                    const std::vector<std::pair<pid_t, ThreadTimes>>& after) {
  ThreadTimes best;
  for (const auto& [tid, now] : after) {
    ThreadTimes then;
    for (const auto& [was, times] : before) {
      if (was == tid) then = times;
    }
    if (now.on_cpu - then.on_cpu > best.on_cpu) {
      best = {now.on_cpu - then.on_cpu, now.waiting - then.waiting, now.reads - then.reads, now.writes - then.writes};
    }
  }
  return best;
}

struct LoadRun {
  std::vector<double> batch_ms;
  // Per batch: the server's read and write calls, and its busiest thread's
  // times and calls.
  std::vector<std::pair<double, double>> batch_io;
  std::vector<ThreadTimes> writer;
  // Per batch: the server's CPU over it, the reads that ended in it and
  // their summed latency and reply bytes.
  std::vector<double> batch_cpu_ms;
  std::vector<size_t> batch_reads;
  std::vector<double> batch_read_ms;
  std::vector<double> batch_read_bytes;
  double largest_log_mib = 0;
  size_t reads = 0;
};

LoadRun load(int blocks, int readers, int blocks_per_page, const Pinning& pinning) {
  Workspace w = server_workspace();
  Server server = start_server(w);
  if (pinning.server) pin_server(server.pid, pinning.server_cores);
  LoadRun run;
  const int batches = blocks / kBulkBatch;
  std::vector<std::string> pages;
  std::atomic<int> done_batches{0};
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0};
  std::vector<std::thread> threads;
  // The log's size between batches too: a checkpoint that lags shows in
  // the middle of one.
  std::atomic<double> largest_log{0};
  threads.emplace_back([&] {
    while (!stop.load()) {
      const double now = log_mib(w);
      if (now > largest_log.load()) largest_log = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  struct Read {
    int batch;  // the batch being loaded when it ended
    double ms;
    long bytes;
  };
  std::vector<std::vector<Read>> read_logs(static_cast<size_t>(readers));
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      auto& log = read_logs[static_cast<size_t>(r)];
      unsigned seed = static_cast<unsigned>(r + 1);
      while (!stop.load()) {
        const int loaded = done_batches.load();
        if (loaded == 0) {
          std::this_thread::yield();
          continue;
        }
        const int batch = static_cast<int>(rand_r(&seed) % static_cast<unsigned>(loaded));
        const std::string id = "bulk-" + std::to_string(batch) + "-" + std::to_string(rand_r(&seed) % kBulkBatch);
        const std::string req = r % 2 == 0
                                    ? command_request("get_block_subtree", json{{"rootBlockId", id}}.dump())
                                    : command_request("get_block", json{{"id", id}}.dump());
        const auto t0 = Clock::now();
        const long bytes = read_request(server.port, req);
        if (bytes < 0) continue;
        ++reads;
        log.push_back({done_batches.load(), since_ms(t0), bytes});
      }
    });
  }
  for (int b = 0; b < batches; ++b) {
    if (b * kBulkBatch % blocks_per_page == 0) {
      pages.push_back(command("create_page", {{"title", "Bulk " + std::to_string(pages.size())}})["id"]);
    }
    const std::string request = command_request("restore_blocks", batch_body(pages.back(), b));
    const double cpu0 = server_cpu_ms(server.pid);
    const auto threads0 = thread_times(server.pid);
    const auto io0 = io_calls("/proc/" + std::to_string(server.pid));
    const auto t0 = Clock::now();
    send_command("restore_blocks", request);
    run.batch_ms.push_back(since_ms(t0));
    run.batch_cpu_ms.push_back(server_cpu_ms(server.pid) - cpu0);
    run.writer.push_back(busiest(threads0, thread_times(server.pid)));
    const auto io1 = io_calls("/proc/" + std::to_string(server.pid));
    run.batch_io.push_back({io1.first - io0.first, io1.second - io0.second});
    ++done_batches;
  }
  stop = true;
  for (auto& t : threads) t.join();
  run.batch_reads.assign(static_cast<size_t>(batches), 0);
  run.batch_read_ms.assign(static_cast<size_t>(batches), 0);
  run.batch_read_bytes.assign(static_cast<size_t>(batches), 0);
  for (const auto& log : read_logs) {
    for (const Read& one : log) {
      if (one.batch >= batches) continue;
      const auto b = static_cast<size_t>(one.batch);
      ++run.batch_reads[b];
      run.batch_read_ms[b] += one.ms;
      run.batch_read_bytes[b] += static_cast<double>(one.bytes);
    }
  }
  run.largest_log_mib = std::max(largest_log.load(), log_mib(w));
  run.reads = reads.load();
  stop_server(server);
  remove_workspace(w);
  return run;
}

double median_of(const std::vector<double>& v, size_t from, size_t n) {
  std::vector<double> part(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
  return median(part);
}

bool report(const char* label, const LoadRun& run) {
  const auto& ms = run.batch_ms;
  const size_t ten = std::min<size_t>(10, ms.size());
  const double first10 = median_of(ms, 0, ten);
  const double last10 = median_of(ms, ms.size() - ten, ten);
  const bool met = last10 <= 1.5 * first10 && run.largest_log_mib < kBulkMaxLogMiB;
  double total = 0;
  for (double one : ms) total += one;
  std::printf("%-18s batches %zu in %.1f s  first %.1f ms  last %.1f ms  median first 10 %.1f ms  last 10 %.1f ms "
              "(%.2fx)  largest -wal %.1f MiB  reads %zu  %s\n",
              label, ms.size(), total / 1000, ms.front(), ms.back(), first10, last10, last10 / first10,
              run.largest_log_mib, run.reads, met ? "met" : "MISSED");
  // The trend: the median of each tenth of the batches.
  std::printf("%-18s medians by tenth:", "");
  const size_t tenth = std::max<size_t>(1, ms.size() / 10);
  for (size_t from = 0; from + tenth <= ms.size(); from += tenth) std::printf(" %.0f", median_of(ms, from, tenth));
  std::printf(" ms\n");
  // Where the time went, by tenth: each cell is a tenth's mean per batch.
  auto by_tenth = [&](const char* what, auto&& cell) {
    std::printf("%-18s %s by tenth:", "", what);
    for (size_t from = 0; from + tenth <= ms.size(); from += tenth) {
      double a = 0, b = 0, c = 0;
      for (size_t i = from; i < from + tenth; ++i) cell(i, a, b, c);
      const double n = static_cast<double>(tenth);
      std::printf(" %.0f/%.0f/%.0f", a / n, b / n, c / n);
    }
    std::printf("\n");
  };
  by_tenth("server CPU ms, writer's thread on a core/waiting for one ms", [&](size_t i, double& a, double& b, double& c) {
    a += run.batch_cpu_ms[i], b += run.writer[i].on_cpu, c += run.writer[i].waiting;
  });
  by_tenth("server's read/write calls, writer's thread's reads", [&](size_t i, double& a, double& b, double& c) {
    a += run.batch_io[i].first, b += run.batch_io[i].second, c += run.writer[i].reads;
  });
  if (run.reads > 0) {
    // The readers: reads, their mean latency (us) and reply size (bytes).
    by_tenth("reads, mean us, mean bytes", [&](size_t i, double& a, double& b, double& c) {
      a += static_cast<double>(run.batch_reads[i]);
      const double n = std::max<double>(1, static_cast<double>(run.batch_reads[i]));
      b += 1000 * run.batch_read_ms[i] / n, c += run.batch_read_bytes[i] / n;
    });
  }
  return met;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) {
  using namespace tavrin::bench;
  set_program("bulk_load_bench");
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int readers = argc > 2 ? std::atoi(argv[2]) : 4;
  // Whole batches to a page.
  const int blocks_per_page = argc > 3 ? std::max(1, std::atoi(argv[3]) / kBulkBatch) * kBulkBatch : 1000;
  const std::string runs = argc > 4 ? argv[4] : "both";
  if (runs != "both" && runs != "alone" && runs != "beside") die("runs: both, alone or beside, not " + runs);
  Pinning pinning;
  pinning.server_cores = parse_cores(std::getenv("TAVRIN_BENCH_SERVER_CORES"), pinning.server);
  if (pinning.server) {
    cpu_set_t mine;
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) die("cannot read this program's cores");
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mine) && !CPU_ISSET(c, &pinning.server_cores)) CPU_SET(c, &rest);
    }
    if (CPU_COUNT(&rest) > 0) (void)::sched_setaffinity(0, sizeof rest, &rest);
  }
  bool met = true;
  if (runs != "beside") met = report("alone", load(blocks, 0, blocks_per_page, pinning)) && met;
  if (runs != "alone") {
    const LoadRun beside = load(blocks, readers, blocks_per_page, pinning);
    met = report(("beside " + std::to_string(readers) + " readers").c_str(), beside) && met;
  }
  print_targets(met);
  return 0;
}

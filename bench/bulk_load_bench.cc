// Bulk load into one running server (not part of the pass/fail tests):
// 100,000 nested blocks through restore_blocks in batches of 500, first
// alone and then beside 8 clients reading all the while. Reports the time
// of each batch (first, last, the medians of the first and last ten) and
// the largest -wal seen after any batch; targets: the last batch within
// 1.5x the first, the log under 64 MiB throughout. The server creates its
// own database, so a server of another build (TAVRIN_SERVER_BINARY) loads
// into a file of its own schema.
// Usage: bulk_load_bench [blocks] [readers-of-the-second-run] [blocks-per-page]
//                        [both|alone|beside]   (default 100000 8 5000 both)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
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
// client is for one thread). Returns whether a 200 came back.
bool read_request(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply.compare(0, 12, "HTTP/1.1 200") == 0;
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

double log_mib(const Workspace& w) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(w.db_file.string() + "-wal", ec);
  return ec ? 0.0 : static_cast<double>(size) / (1024.0 * 1024.0);
}

struct LoadRun {
  std::vector<double> batch_ms;
  double largest_log_mib = 0;
  size_t reads = 0;
};

LoadRun load(int blocks, int readers, int blocks_per_page) {
  Workspace w = server_workspace();
  Server server = start_server(w);
  LoadRun run;
  const int batches = blocks / kBulkBatch;
  std::vector<std::string> pages;
  std::atomic<int> done_batches{0};
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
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
        if (read_request(server.port, req)) ++reads;
      }
    });
  }
  for (int b = 0; b < batches; ++b) {
    if (b * kBulkBatch % blocks_per_page == 0) {
      pages.push_back(command("create_page", {{"title", "Bulk " + std::to_string(pages.size())}})["id"]);
    }
    const std::string request = command_request("restore_blocks", batch_body(pages.back(), b));
    const auto t0 = Clock::now();
    send_command("restore_blocks", request);
    run.batch_ms.push_back(since_ms(t0));
    run.largest_log_mib = std::max(run.largest_log_mib, log_mib(w));
    ++done_batches;
  }
  stop = true;
  for (auto& t : threads) t.join();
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
  std::printf("%-18s batches %zu  first %.1f ms  last %.1f ms  median first 10 %.1f ms  last 10 %.1f ms (%.2fx)  "
              "largest -wal %.1f MiB  reads %zu  %s\n",
              label, ms.size(), ms.front(), ms.back(), first10, last10, last10 / first10, run.largest_log_mib,
              run.reads, met ? "met" : "MISSED");
  // The trend: the median of each tenth of the batches.
  std::printf("%-18s medians by tenth:", "");
  const size_t tenth = std::max<size_t>(1, ms.size() / 10);
  for (size_t from = 0; from + tenth <= ms.size(); from += tenth) std::printf(" %.0f", median_of(ms, from, tenth));
  std::printf(" ms\n");
  return met;
}

}  // namespace
}  // namespace tavrin::bench

int main(int argc, char** argv) {
  using namespace tavrin::bench;
  set_program("bulk_load_bench");
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int readers = argc > 2 ? std::atoi(argv[2]) : 8;
  // Whole batches to a page.
  const int per_page = argc > 3 ? std::max(1, std::atoi(argv[3]) / kBulkBatch) * kBulkBatch : 5000;
  const std::string runs = argc > 4 ? argv[4] : "both";
  if (runs != "both" && runs != "alone" && runs != "beside") die("runs: both, alone or beside, not " + runs);
  bool met = true;
  if (runs != "beside") met = report("alone", load(blocks, 0, per_page)) && met;
  if (runs != "alone") {
    met = report(("beside " + std::to_string(readers) + " readers").c_str(), load(blocks, readers, per_page)) && met;
  }
  print_targets(met);
  return 0;
}

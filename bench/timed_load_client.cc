// Load client that times every request itself, for bench/mixed_load_bench.sh.
// The server closes each connection after its reply, so every request goes
// on a connection of its own: the time counts from connect() until the
// server's close ends the reply. Each client sends its next request as soon
// as the last reply is in. The mix is the bench's: WRITES in a hundred
// requests create a block, the rest are split evenly between a page's
// blocks, a search and a query.
//
// Usage: timed_load_client PORT CLIENTS SECONDS [WRITES]
// Prints one line: requests=N errors=E rps=R p50_ms=X p99_ms=Y p999_ms=Z
// creates=C creates_per_s=S create_p50_ms=A create_p99_ms=B
// (loopback only; a reply other than 200, or a failed connection, is an
// error and its time is left out; the create figures are those of the
// create_block requests alone, 0 when there were none).
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/load_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using load_client::command_request;
using load_client::exchange;
using load_client::percentile;

struct ClientTally {
  std::vector<double> ms;         // one per answered request
  std::vector<double> create_ms;  // of those, the creates
  long errors = 0;
  std::string first_error;
};

// The same mix as the wrk script of the bench; `create` tells whether it
// is a create_block.
std::string next_request(std::mt19937& rng, int writes, long n, bool& create) {
  const int page = 1 + static_cast<int>(rng() % 1000);
  create = static_cast<int>(1 + rng() % 100) <= writes;
  if (create) {
    return command_request("create_block", "{\"pageId\":\"page-" + std::to_string(page) + "\",\"content\":\"load " +
                                               std::to_string(n) + "\",\"leftPos\":" + std::to_string(1000 + n) + "}");
  }
  const int r = 1 + static_cast<int>(rng() % 80);
  if (r <= 27) return command_request("get_page_blocks", "{\"pageId\":\"page-" + std::to_string(page) + "\"}");
  if (r <= 54) return command_request("search_all", "{\"query\":\"milestone " + std::to_string(page * 50) + "\"}");
  return command_request("execute_query",
                         "{\"dsl\":\"#Task\",\"limit\":20,\"offset\":" + std::to_string(page % 50) + "}");
}

void run_client(const sockaddr_in& addr, int writes, unsigned seed, Clock::time_point end, ClientTally& out) {
  std::mt19937 rng(seed);
  std::string reply;
  for (long n = 1; Clock::now() < end; ++n) {
    bool create = false;
    const std::string request = next_request(rng, writes, n, create);
    const auto t0 = Clock::now();
    const int status = exchange(addr, request, reply);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status == 200) {
      out.ms.push_back(ms);
      if (create) out.create_ms.push_back(ms);
    } else {
      ++out.errors;
      if (out.first_error.empty()) out.first_error = status == 0 ? "no reply" : reply.substr(0, reply.find('\r'));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT CLIENTS SECONDS [WRITES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = std::max(1, std::atoi(argv[2]));
  const double seconds = std::atof(argv[3]);
  const int writes = argc > 4 ? std::clamp(std::atoi(argv[4]), 0, 100) : 20;
  const sockaddr_in addr = load_client::loopback(port);

  std::vector<ClientTally> tallies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back(run_client, std::cref(addr), writes, 1000u + static_cast<unsigned>(i), end,
                         std::ref(tallies[static_cast<size_t>(i)]));
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  std::vector<double> creates;
  long errors = 0;
  std::string first_error;
  for (const ClientTally& t : tallies) {
    all.insert(all.end(), t.ms.begin(), t.ms.end());
    creates.insert(creates.end(), t.create_ms.begin(), t.create_ms.end());
    errors += t.errors;
    if (first_error.empty()) first_error = t.first_error;
  }
  std::sort(all.begin(), all.end());
  std::sort(creates.begin(), creates.end());
  std::printf(
      "requests=%zu errors=%ld rps=%.0f p50_ms=%.2f p99_ms=%.2f p999_ms=%.2f creates=%zu creates_per_s=%.0f "
      "create_p50_ms=%.2f create_p99_ms=%.2f\n",
      all.size(), errors, static_cast<double>(all.size()) / elapsed, percentile(all, 0.50), percentile(all, 0.99),
      percentile(all, 0.999), creates.size(), static_cast<double>(creates.size()) / elapsed,
      percentile(creates, 0.50), percentile(creates, 0.99));
  if (!first_error.empty()) std::fprintf(stderr, "first error: %s\n", first_error.c_str());
  return 0;
}

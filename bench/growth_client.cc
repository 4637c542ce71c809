// Load client of bench/growth_bench.sh: one client times each request of the
// growth table, one after the other, on a workspace the script seeded with
// BLOCKS blocks (its layout is the script's: pages of 100 blocks, block i
// named "b-" and the hex of i * 2654435761 mod 2^32, one block in 45 tagged
// Task, one in 10 tagged Item with a points value from 0 to 10, one in 50
// linking a hub page, 200 links to each hub).
//
// The reads come first, each kind `reads` times after a few untimed ones,
// then `writes` creates and `writes` updates. The two queries page through
// their answers with 100 different offsets, one more than the result cache
// holds, so that no query is answered from it. Every request goes on a
// connection of its own (the server closes each connection after its reply):
// the time counts from connect() until the close ends the reply.
//
// Usage: growth_client PORT BLOCKS [READS] [WRITES]
// Prints one line per request kind: "<kind> p50=<ms> p99=<ms> p999=<ms>
// n=<count> errors=<count>"; a reply other than 200, or a failed connection, is an
// error and its time is left out (loopback only).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/load_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using load_client::command_request;
using load_client::exchange;
using load_client::percentile;

// What the seed holds (bench/growth_bench.sh).
constexpr long kBlocksPerPage = 100;
constexpr long kTaskEvery = 45;  // block i is a Task when i % 45 == 7
constexpr long kTaskOffset = 7;
constexpr long kBlocksPerHub = 10000;  // 200 links to each hub
constexpr int kOffsets = 100;          // one more than twice the result cache's 50 entries
constexpr int kWarmup = 20;

// The id the seed gives block i.
std::string block_id(long i) {
  char id[16];
  std::snprintf(id, sizeof id, "b-%08lx", static_cast<unsigned long>((i * 2654435761L) % 4294967296L));
  return id;
}

struct Kind {
  std::string name;
  int count;
  std::function<std::string(long n)> request;  // the n-th request, n from 0
};

void run_kind(const sockaddr_in& addr, const Kind& kind) {
  std::vector<double> ms;
  long errors = 0;
  std::string reply, first_error;
  for (long n = 0; n < kWarmup + kind.count; ++n) {
    const std::string request = kind.request(n);
    const auto t0 = Clock::now();
    const int status = exchange(addr, request, reply);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (status != 200) {
      ++errors;
      if (first_error.empty()) first_error = status == 0 ? "no reply" : reply.substr(0, 300);
      continue;
    }
    if (n >= kWarmup) ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s p50=%.2f p99=%.2f p999=%.2f n=%zu errors=%ld\n", kind.name.c_str(), percentile(ms, 0.50),
              percentile(ms, 0.99), percentile(ms, 0.999), ms.size(), errors);
  std::fflush(stdout);
  if (!first_error.empty()) std::fprintf(stderr, "%s: first error: %s\n", kind.name.c_str(), first_error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT BLOCKS [READS] [WRITES]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long blocks = std::max(kBlocksPerHub, std::atol(argv[2]));
  const int reads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 300;
  const int writes = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1000;
  const sockaddr_in addr = load_client::loopback(port);

  std::mt19937 rng(61);
  const long pages = blocks / kBlocksPerPage;
  const long tasks = (blocks - kTaskOffset + kTaskEvery - 1) / kTaskEvery;
  const long hubs = blocks / kBlocksPerHub;
  auto page = [&] { return "page-" + std::to_string(1 + static_cast<long>(rng() % pages)); };
  auto offset = [](long n) { return std::to_string(n % kOffsets); };

  const std::vector<Kind> kinds = {
      {"execute_query #Task", reads,
       [&](long n) {
         return command_request("execute_query", "{\"dsl\":\"#Task\",\"limit\":100,\"offset\":" + offset(n) + "}");
       }},
      {"run_query #Task", reads,
       [&](long n) {
         return command_request(
             "run_query", "{\"ast\":{\"op\":\"supertag\",\"id\":\"Task\"},\"limit\":100,\"offset\":" + offset(n) + "}");
       }},
      {"execute_query points>5", reads,
       [&](long n) {
         return command_request("execute_query", "{\"dsl\":\"points > 5\",\"limit\":100,\"offset\":" + offset(n) + "}");
       }},
      {"search_all common word", reads,
       [&](long) { return command_request("search_all", "{\"query\":\"ordinary\"}"); }},
      {"get_backlinks 200 links", reads,
       [&](long) {
         return command_request("get_backlinks",
                                "{\"pageId\":\"hub-" + std::to_string(static_cast<long>(rng() % hubs)) + "\"}");
       }},
      {"get_page_blocks 100", reads,
       [&](long) { return command_request("get_page_blocks", "{\"pageId\":\"" + page() + "\"}"); }},
      {"create_block", writes,
       [&](long n) {
         return command_request("create_block", "{\"pageId\":\"" + page() + "\",\"content\":\"growth " +
                                                    std::to_string(n) + "\",\"leftPos\":" + std::to_string(1000 + n) +
                                                    "}");
       }},
      {"update_block (a Task)", writes,
       [&](long n) {
         const long i = kTaskOffset + kTaskEvery * static_cast<long>(rng() % tasks);
         return command_request("update_block",
                                "{\"id\":\"" + block_id(i) + "\",\"content\":\"updated " + std::to_string(n) + "\"}");
       }},
  };
  for (const Kind& kind : kinds) run_kind(addr, kind);
  return 0;
}

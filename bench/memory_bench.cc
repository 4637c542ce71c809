// The server's peak memory under heavy clients (not part of the pass/fail
// tests), each on a fresh server whose peak is forgotten just before:
//   bodies N MIB: N clients at once each send create_block with MIB MiB of
//     ordinary text; the answers by status, the slowest /health and the
//     slowest get_page_blocks of a page of 20 blocks asked meanwhile, one
//     after the other, by one more client;
//   readers N MB: N clients at once ask for a page whose blocks answer
//     about MB MB and read nothing until every reply has begun (or was
//     refused); the replies held (200) and refused, and the same slowest
//     /health and page read.
// Prints one line: "peak_mib=P after_mib=A ok=O refused=R other=X
// slowest_health_ms=H slowest_read_ms=S seconds=T", P the peak resident
// memory while the clients ran, A the resident memory once they were done.
// The server is the one beside this program or TAVRIN_SERVER_BINARY; it
// creates its own database. Loopback only.
// Usage: memory_bench bodies|readers COUNT SIZE
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.h"
#include "support/load_client.h"

namespace {

using namespace tavrin::bench;
using tavrin::json;

constexpr int kSmallPageBlocks = 20;
constexpr int kLargePageBlocks = 100;
constexpr auto kReplyPatience = std::chrono::seconds(120);

// `bytes` of ordinary words, numbered so the index holds more than a few
// distinct terms.
std::string text_of(size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (long n = 0; text.size() < bytes; ++n) text += "entry " + std::to_string(n) + " with a few more words of ordinary text ";
  text.resize(bytes);
  return text;
}

int connect_to(const sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// One request; the reply's status, its bytes read and dropped so that
// large echoed replies cost the client nothing (0: no reply).
int status_of(const sockaddr_in& addr, const std::string& request) {
  const int fd = connect_to(addr);
  if (fd < 0) return 0;
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  std::string head;
  char buf[65536];
  ssize_t r;
  while ((r = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    if (head.size() < 12) head.append(buf, static_cast<size_t>(std::min<ssize_t>(r, 64)));
  }
  ::close(fd);
  return head.size() >= 12 && head.compare(0, 5, "HTTP/") == 0 ? std::atoi(head.c_str() + 9) : 0;
}

struct Tally {
  int ok = 0, refused = 0, other = 0;
  void count(int status) { (status == 200 ? ok : status == 413 || status == 503 ? refused : other) += 1; }
};

// One client asking /health and the small page in turn until `done`; the
// slowest of each.
struct Prober {
  double slowest_health_ms = 0;
  double slowest_read_ms = 0;
  std::thread thread;

  void start(const sockaddr_in& addr, const std::string& small_page, const std::atomic<bool>& done) {
    thread = std::thread([this, addr, small_page, &done] {
      const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      const std::string read = load_client::command_request("get_page_blocks", json{{"pageId", small_page}}.dump());
      std::string reply;
      while (!done.load()) {
        auto t0 = Clock::now();
        load_client::exchange(addr, health, reply);
        slowest_health_ms = std::max(slowest_health_ms, since_ms(t0));
        t0 = Clock::now();
        load_client::exchange(addr, read, reply);
        slowest_read_ms = std::max(slowest_read_ms, since_ms(t0));
      }
    });
  }
};

std::string add_page(int blocks, size_t content_bytes) {
  const std::string id = command("create_page", {{"title", "page of " + std::to_string(blocks)}})["id"];
  const std::string content = text_of(content_bytes);
  for (int i = 0; i < blocks; ++i) command("create_block", {{"pageId", id}, {"content", content}, {"leftPos", i + 1}});
  return id;
}

// N create_block bodies of `mib` MiB at once.
void bodies(const sockaddr_in& addr, int count, double mib, const std::string& page, Tally& tally) {
  const std::string body = json{{"pageId", page}, {"content", text_of(static_cast<size_t>(mib * (1 << 20)))}}.dump();
  const std::string request = load_client::command_request("create_block", body);
  std::vector<int> statuses(static_cast<size_t>(count));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < count) std::this_thread::yield();
      statuses[static_cast<size_t>(i)] = status_of(addr, request);
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) tally.count(s);
}

// N readers of the large page that read nothing until every reply has
// begun or the connection was refused or closed; then each status.
void readers(const sockaddr_in& addr, int count, const std::string& page, Tally& tally) {
  const std::string request = load_client::command_request("get_page_blocks", json{{"pageId", page}}.dump());
  std::vector<pollfd> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_to(addr);
    if (fd < 0) die("connect failed");
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      die("send failed");
    }
    fds.push_back({fd, POLLIN, 0});
  }
  std::vector<bool> begun(fds.size(), false);
  size_t waiting = fds.size();
  const auto deadline = Clock::now() + kReplyPatience;
  while (waiting > 0 && Clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), 100) < 0) die("poll failed");
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!begun[i] && fds[i].revents != 0) {
        begun[i] = true;
        fds[i].events = 0;
        --waiting;
      }
    }
  }
  for (pollfd& p : fds) {
    char head[13] = {};
    const ssize_t r = ::recv(p.fd, head, 12, MSG_PEEK | MSG_DONTWAIT);
    tally.count(r == 12 && std::string_view(head, 5) == "HTTP/" ? std::atoi(head + 9) : 0);
    ::close(p.fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  set_program("memory_bench");
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 4 || (mode != "bodies" && mode != "readers")) die("usage: memory_bench bodies|readers COUNT SIZE");
  const int count = std::max(1, std::atoi(argv[2]));
  const double size = std::atof(argv[3]);
  Workspace w = server_workspace();
  Server server = start_server(w);
  const sockaddr_in addr = load_client::loopback(server.port);
  const std::string small = add_page(kSmallPageBlocks, 200);
  const std::string large =
      mode == "readers" ? add_page(kLargePageBlocks, static_cast<size_t>(size * 1e6 / kLargePageBlocks)) : small;

  reset_peak(server.pid);
  std::atomic<bool> done{false};
  Prober prober;
  prober.start(addr, small, done);
  Tally tally;
  const auto t0 = Clock::now();
  if (mode == "bodies") {
    bodies(addr, count, size, small, tally);
  } else {
    readers(addr, count, large, tally);
  }
  const double seconds = since_ms(t0) / 1000.0;
  done = true;
  prober.thread.join();
  const long peak = peak_kib(server.pid);
  std::printf(
      "peak_mib=%.0f after_mib=%.0f ok=%d refused=%d other=%d slowest_health_ms=%.1f slowest_read_ms=%.1f "
      "seconds=%.1f\n",
      peak / 1024.0, resident_kib(server.pid) / 1024.0, tally.ok, tally.refused, tally.other,
      prober.slowest_health_ms, prober.slowest_read_ms, seconds);
  stop_server(server);
  remove_workspace(w);
  return 0;
}

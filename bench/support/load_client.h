// What the load clients of the HTTP benches share (bench/timed_load_client.cc,
// bench/growth_client.cc): a command request, one request on a connection
// of its own with its reply read whole, the loopback address and the
// nearest-rank percentile.
// Header-only; sockets only (loopback).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace load_client {

// 127.0.0.1 at `port`: the only address the clients speak to.
inline sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

inline std::string command_request(const std::string& name, const std::string& body) {
  return "POST /api/commands/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A status line, a head and, when the head gives a length, that many bytes.
inline bool whole_reply(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 5, "HTTP/") != 0) return false;
  const size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = reply.substr(0, head_end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return true;
  const size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return reply.size() - head_end - 4 == length;
}

// One request on its own connection: the reply's status, or 0 when the
// connection failed or the reply was cut short.
inline int exchange(const sockaddr_in& addr, const std::string& request, std::string& reply) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int status = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    reply.clear();
    char buf[16384];
    for (;;) {
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        if (r == 0 && whole_reply(reply)) status = std::atoi(reply.c_str() + 9);
        break;
      }
      reply.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return status;
}

// Nearest rank: the smallest time at least q of all times are no greater than.
inline double percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0.0;
  size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}
}  // namespace load_client

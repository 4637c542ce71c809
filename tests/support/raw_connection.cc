/*
 * Owns one loopback TCP socket, closed on destruction unless it was moved away. Both reads poll
 * for the time left until the deadline and then make one recv, so a silent server cannot block
 * them past it.
 */
#include "support/raw_connection.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::testing {

RawConnection::RawConnection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect fd_ is -1, which connected() reports and the destructor skips.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE and
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::read_until_closed(Clock::time_point deadline, std::string* received, bool* reset) {
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again; the check above decides when to give up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (reset) *reset = n < 0;
      return true;
    }
    if (received) received->append(buf, static_cast<size_t>(n));
  }
}

long RawConnection::read_some(size_t max, Clock::time_point deadline, std::string* received) {
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    // With the deadline past, this still polls once with no wait, so bytes that have already
    // arrived are read.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left))) <= 0) {
      if (left <= 0) return -1;
      continue;
    }
    ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), 0);
    if (n <= 0) return 0;
    if (received) received->append(buf, static_cast<size_t>(n));
    return n;
  }
}

}  // namespace tavrin::testing

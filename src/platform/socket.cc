// POSIX socket layer.
#include "platform/socket.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace tavrin::platform {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // What this object held is closed first; otherwise its descriptor would leak when overwritten.
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  close();
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close() harmless, such as the destructor's after an explicit call. Without
    // it, the number might by then belong to another open descriptor.
    fd_ = -1;
  }
}

ReadResult Socket::read_some(char* buf, size_t n, int timeout_ms) {
  // With a time-out the read is tried first without blocking and poll waits
  // only when nothing has arrived: a request is most often there already,
  // and each system call is dear.
  const int flags = timeout_ms >= 0 ? MSG_DONTWAIT : 0;
  while (true) {
    ssize_t got = ::recv(fd_, buf, n, flags);
    if (got > 0) return {ReadResult::Kind::kBytes, static_cast<size_t>(got)};
    // recv also returns 0 when asked for 0 bytes, which is why `n` must be positive: an empty
    // buffer would look like the end of the stream.
    if (got == 0) return {ReadResult::Kind::kPeerClosed};
    if (errno == EINTR) continue;
    // With a negative time-out, EAGAIN counts as an error too: it means the socket is
    // non-blocking, and this mode relies on recv itself to wait.
    if (timeout_ms < 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return {ReadResult::Kind::kError};
    if (timeout_ms == 0) return {ReadResult::Kind::kTimedOut};
    pollfd p{fd_, POLLIN, 0};
    // A positive result may also stand for a hang-up or an error. The loop does not look at
    // revents; the next recv tells which it is.
    int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) return {ReadResult::Kind::kTimedOut};
    if (r < 0 && errno != EINTR) return {ReadResult::Kind::kError};
  }
}

Result<size_t> Socket::send_now(std::span<const std::string_view> parts) {
  constexpr size_t kMaxParts = 8;
  iovec iov[kMaxParts];
  size_t count = 0;
  for (std::string_view part : parts) {
    // Empty parts use up no slot, so the limit applies to non-empty ones.
    if (part.empty()) continue;
    // Parts beyond the eighth non-empty one are left for a later call. The caller must go on from
    // the returned byte count and not assume that all parts were offered.
    if (count == kMaxParts) break;
    // iovec has no const form; sendmsg only reads the bytes.
    iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  if (count == 0) return size_t{0};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  while (true) {
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A full send buffer is not a failure: the caller waits until the socket is writable and tries
    // again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Status::unavailable(std::strerror(errno));
  }
}

Status Socket::write_all(std::string_view data, int stall_timeout_ms) {
  return write_all({data}, stall_timeout_ms);
}

Status Socket::write_all(std::initializer_list<std::string_view> parts, int stall_timeout_ms) {
  // With a time-out, sends never block: poll waits for room instead, so
  // the wait is bounded even when the peer's window stays shut.
  int flags = MSG_NOSIGNAL | (stall_timeout_ms >= 0 ? MSG_DONTWAIT : 0);
  constexpr size_t kMaxParts = 4;
  // `left` has room for exactly this many, so callers must keep to it.
  assert(parts.size() <= kMaxParts);
  std::string_view left[kMaxParts];
  size_t n_left = 0;
  for (std::string_view part : parts) {
    if (!part.empty()) left[n_left++] = part;
  }
  size_t at = 0;  // the first part not yet sent whole
  while (at < n_left) {
    iovec iov[kMaxParts];
    size_t count = 0;
    // Built anew in each round, because a partial send moves `at` and shortens the part it stopped
    // in.
    for (size_t i = at; i < n_left; ++i) iov[count++] = {const_cast<char*>(left[i].data()), left[i].size()};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd_, POLLOUT, 0};
        // Also reached with a negative time-out if the socket itself is non-blocking; poll then
        // waits without limit. The time-out bounds a single stall, not the whole write: each send
        // that makes progress starts it afresh.
        int r = ::poll(&p, 1, stall_timeout_ms);
        if (r == 0) return Status::unavailable("write timed out");
        if (r < 0 && errno != EINTR) return Status::unavailable(std::strerror(errno));
        continue;
      }
      return Status::unavailable(std::strerror(errno));
    }
    // Every part left is non-empty, so 0 means no progress, and trying again could loop for ever.
    if (n == 0) return Status::unavailable("failed to write whole buffer");
    // Example: for parts of 100, 5000 and 2 bytes with 3000 sent, the first is done (`at` becomes
    // 1, 2900 remain) and the second loses its first 2900 bytes, so the next round starts with its
    // last 2100.
    size_t sent = size_t(n);
    while (at < n_left && sent >= left[at].size()) sent -= left[at++].size();
    if (at < n_left) left[at].remove_prefix(sent);
  }
  return Status();
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string BoundAddress::to_string() const {
  if (ipv6) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<Listener> Listener::bind(const std::string& host, uint16_t port, int backlog) {
  std::string label = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return Status::unavailable("Cannot bind " + label + ": " + gai_strerror(rc));
  std::string last_error = "no address";
  Listener l;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    // accept() relies on SOCK_NONBLOCK here: without it, a call with no connection waiting would
    // block instead of returning none.
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // Owns `fd` from here, so the `continue` below closes it before the next address is tried.
    Socket s(fd);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
      // Read before `s` is destroyed, as its close() may change errno. Only the last address's
      // failure reaches the caller.
      last_error = std::strerror(errno);
      continue;
    }
    l.sock_ = std::move(s);
    break;
  }
  ::freeaddrinfo(res);
  if (!l.sock_.valid()) return Status::unavailable("Cannot bind " + label + ": " + last_error);
  return l;
}

Result<std::optional<Socket>> Listener::accept() {
  while (true) {
    // On Linux an accepted socket does not inherit the listener's flags, so both are asked for
    // again.
    int fd = ::accept4(sock_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return std::optional<Socket>(Socket(fd));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
    return Status::unavailable(std::strerror(errno));
  }
}

bool Listener::has_waiting() const {
  pollfd p{.fd = sock_.fd(), .events = POLLIN, .revents = 0};
  int n = 0;
  do {
    // A time-out of 0 only looks: it neither waits nor takes the connection from the backlog.
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

Result<BoundAddress> Listener::local_address() const {
  // Large enough for either family; ss_family then tells which layout to read. After binding to
  // port 0, this is how the port the system picked is found.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sock_.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Status::unavailable("Cannot resolve bound address: " + std::string(std::strerror(errno)));
  }
  char buf[INET6_ADDRSTRLEN] = {0};
  BoundAddress out;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    out.port = ntohs(a->sin6_port);
    out.ipv6 = true;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    out.port = ntohs(a->sin_port);
  }
  out.host = buf;
  return out;
}

void ignore_sigpipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace tavrin::platform

// POSIX sockets behind move-only owners: the TCP listener and the accepted
// connection, both non-blocking. The only place that calls the socket API
// raw.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/status.h"

namespace tavrin::platform {

// What one read brought: `size` bytes (kBytes, size > 0), the end of the
// peer's stream, nothing before the time-out, or a failure of the socket.
struct ReadResult {
  enum class Kind { kBytes, kPeerClosed, kTimedOut, kError };
  Kind kind = Kind::kError;
  size_t size = 0;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads at most `n` (> 0) bytes, waiting at most `timeout_ms` for the
  // first one; a negative time-out waits for ever (on a blocking socket
  // only), 0 takes what has arrived and waits for nothing.
  ReadResult read_some(char* buf, size_t n, int timeout_ms = -1);
  // Sends what the socket takes now of `parts`, in order, without waiting:
  // the number of bytes sent, 0 when it takes nothing now. Fails as
  // unavailable when the peer is gone.
  Result<size_t> send_now(std::span<const std::string_view> parts);
  // Writes everything, retrying interrupted and partial writes. With
  // `stall_timeout_ms` >= 0, fails as unavailable once the peer has taken
  // no byte for that long (a client that stops reading).
  Status write_all(std::string_view data, int stall_timeout_ms = -1);
  // The same for `parts` in order, sent together without joining them (a
  // reply's head, a large body and what closes it).
  Status write_all(std::initializer_list<std::string_view> parts, int stall_timeout_ms = -1);
  // Ends our sending side only (the peer reads the end of our stream).
  void shutdown_write();
  void close();

 private:
  int fd_ = -1;
};

struct BoundAddress {
  std::string host;  // numeric address
  uint16_t port = 0;
  bool ipv6 = false;
  // "host:port", with an IPv6 host in square brackets.
  std::string to_string() const;
};

class Listener {
 public:
  // Binds "<host>:<port>", trying each resolved address in order, and
  // listens with room for `backlog` connections not yet accepted (the
  // system may cap it: net.core.somaxconn on Linux).
  static Result<Listener> bind(const std::string& host, uint16_t port, int backlog);
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;

  // The next waiting connection (non-blocking, as the listener is), or
  // none when none waits; fails as unavailable with the system's text, for
  // instance when the process is out of descriptors (the connection then
  // stays in the backlog for a later call).
  Result<std::optional<Socket>> accept();
  // Whether a connection waits to be accepted now (the next accept() has
  // one, unless its client gives up first).
  bool has_waiting() const;
  Result<BoundAddress> local_address() const;
  int fd() const { return sock_.fd(); }
  // Stops listening: connections in the backlog are refused.
  void close() { sock_.close(); }

 private:
  Listener() = default;
  Socket sock_;
};

// Ignores SIGPIPE so a vanished client fails a write instead of ending us.
void ignore_sigpipe();

}  // namespace tavrin::platform

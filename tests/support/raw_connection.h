// One raw TCP connection to 127.0.0.1, for tests that send requests in
// pieces, hold connections open or watch how the server ends them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrin::testing {

class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects at once; connected() says whether it worked.
  explicit RawConnection(int port);
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();
  bool connected() const { return fd_ >= 0; }

  // Sends all of `bytes`; false when the connection fails.
  bool send(std::string_view bytes);
  // Reads until the server ends the connection (end of stream or reset),
  // appending what arrives to `*received`; false when it has not ended it
  // by `deadline`. `*reset` tells a reset from an end of stream.
  bool read_until_closed(Clock::time_point deadline, std::string* received = nullptr, bool* reset = nullptr);
  // Reads at most `max` bytes of what has arrived, waiting until `deadline`
  // for the first, and appends them to `*received`: the number read, 0 once
  // the server has ended the connection, -1 when nothing came in time.
  long read_some(size_t max, Clock::time_point deadline, std::string* received = nullptr);

 private:
  int fd_ = -1;
};

}  // namespace tavrin::testing

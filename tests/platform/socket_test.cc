// Sockets on a local socket pair: every outcome a read can have, and
// writes to a peer that stops reading.
#include "platform/socket.h"

#include <array>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::platform {
namespace {

// Two connected stream sockets, each end owned by its own Socket, so a test can close one end
// while the other stays usable. gtest's ASSERT macros return from the function and cannot be used
// in a constructor, so a failed socketpair is only recorded; fds then still holds -1, not stray
// numbers.
struct Pair {
  Pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = Socket(fds[0]);
    theirs = Socket(fds[1]);
  }
  Socket ours;
  Socket theirs;
};

TEST(SocketRead, ReportsEachOutcome) {
  using Kind = ReadResult::Kind;
  struct Case {
    std::string name;
    // Runs to its end on the test's own thread before the read starts, so the bytes or the close
    // are already there; that is why the -1 case can wait without a limit and not hang.
    std::function<void(Pair&)> peer;  // what the other end does first
    int timeout_ms;
    Kind want;
    // Stays 0 in the rows that leave it out, so a close or a time-out must also report no bytes.
    size_t size = 0;
  } cases[] = {
      {"bytes waiting", [](Pair& p) { EXPECT_TRUE(p.theirs.write_all("hello").ok()); }, 1000, Kind::kBytes, 5},
      {"bytes, no time-out", [](Pair& p) { EXPECT_TRUE(p.theirs.write_all("hello").ok()); }, -1, Kind::kBytes, 5},
      {"peer closed", [](Pair& p) { p.theirs.close(); }, 1000, Kind::kPeerClosed},
      {"nothing within the time-out", [](Pair&) {}, 20, Kind::kTimedOut},
      {"zero time-out", [](Pair&) {}, 0, Kind::kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    c.peer(p);
    char buf[64];
    ReadResult r = p.ours.read_some(buf, sizeof buf, c.timeout_ms);
    EXPECT_EQ(r.kind, c.want);
    EXPECT_EQ(r.size, c.size);
  }
}

TEST(SocketRead, NotASocketIsAnError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The waiting byte keeps a time-out from being the answer: the pipe is readable, but socket
  // calls on it fail with ENOTSOCK.
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  Socket not_a_socket(fds[0]);
  ::close(fds[1]);
  char buf[8];
  EXPECT_EQ(not_a_socket.read_some(buf, sizeof buf, 100).kind, ReadResult::Kind::kError);
}

TEST(SocketWrite, GivesUpOnAPeerThatStopsReading) {
  const std::string big(8 * 1024 * 1024, 'x');  // more than the pair buffers
  Pair p;
  Status st = p.ours.write_all(big, 50);
  EXPECT_EQ(st.code(), StatusCode::kUnavailable);
  EXPECT_EQ(st.message(), "write timed out");
}

TEST(SocketWrite, WaitsForAPeerThatKeepsReading) {
  const std::string big(8 * 1024 * 1024, 'x');
  for (int stall_timeout_ms : {-1, 5000}) {
    SCOPED_TRACE(stall_timeout_ms);
    Pair p;
    // Written by the reader thread alone and read here after join(), so it needs no lock.
    size_t got = 0;
    std::thread reader([&] {
      char buf[65536];
      while (true) {
        ReadResult r = p.theirs.read_some(buf, sizeof buf, 10000);
        if (r.kind != ReadResult::Kind::kBytes) return;
        got += r.size;
      }
    });
    Status st = p.ours.write_all(big, stall_timeout_ms);
    // Must come before join(): the reader leaves its loop on the first result that is not bytes,
    // and the close supplies it. With our end open it would sit out its 10-second time-out.
    p.ours.close();
    reader.join();
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(got, big.size());
  }
}

TEST(SocketWrite, PartsArriveWholeAndInOrder) {
  // Larger than the pair's buffers, so sends stop part-way through a part;
  // small and empty parts around large ones (an envelope around a body).
  const std::string first(300 * 1024, 'a');
  const std::string second(3 * 1024 * 1024 + 7, 'b');
  using Parts = std::array<std::string_view, 4>;
  for (const Parts& parts : {Parts{first, second, "", ""}, Parts{"", second, "", ""}, Parts{first, "", "", ""},
                             Parts{first, "{", second, "}"}, Parts{"", "x", "", "y"}}) {
    std::string want;
    for (std::string_view part : parts) want += part;
    SCOPED_TRACE(std::to_string(parts[0].size()) + "+" + std::to_string(parts[1].size()) + "+" +
                 std::to_string(parts[2].size()) + "+" + std::to_string(parts[3].size()));
    Pair p;
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      while (true) {
        ReadResult r = p.theirs.read_some(buf, sizeof buf, 10000);
        if (r.kind != ReadResult::Kind::kBytes) return;
        got.append(buf, r.size);
      }
    });
    Status st = p.ours.write_all({parts[0], parts[1], parts[2], parts[3]}, 5000);
    p.ours.close();
    reader.join();
    EXPECT_TRUE(st.ok()) << st.message();
    // Compared outside EXPECT_EQ so a mismatch does not print megabytes; the trace names the row,
    // such as 307200+1+3145735+1.
    EXPECT_TRUE(got == want);
  }
}

// A send to a closed peer raises SIGPIPE by default, which would end the test program; reaching
// the checks means the failure came back as an ordinary error.
TEST(SocketWrite, PeerGoneFails) {
  Pair p;
  p.theirs.close();
  Status st = p.ours.write_all("hello", 1000);
  EXPECT_EQ(st.code(), StatusCode::kUnavailable);
  EXPECT_EQ(st.message(), "Broken pipe");
}

}  // namespace
}  // namespace tavrin::platform

// Replies written in turns to a client that reads a little at a time: the
// bytes are those of one write, a streamed reply comes in chunks, and a
// piece that cannot be made ends the reply before its last chunk.
#include "http/reply_writer.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

namespace tavrin::http {
namespace {

struct Pair {
  Pair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    int small = 4096;  // many turns for a reply of a few hundred KiB
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ours = platform::Socket(fds[0]);
    theirs = platform::Socket(fds[1]);
  }
  platform::Socket ours;
  platform::Socket theirs;
};

struct Written {
  std::string got;  // what the client received
  ReplyWriter::Progress progress;  // the last turn's
  int turns = 0;  // that had to wait for room
};

// Writes in turns, reading what arrived between them, until the writer is
// done or fails; then reads the rest.
// `between(received)` runs after each turn that had to wait.
Written write_in_turns(ReplyWriter& w, Pair& p, const std::function<void(const std::string&)>& between = {}) {
  std::string got;
  char buf[1024];
  ReplyWriter::Progress progress;
  int turns = 0;
  while ((progress = w.write_now(p.ours)) == ReplyWriter::Progress::kWouldBlock) {
    ++turns;
    if (between) between(got);
    platform::ReadResult r = p.theirs.read_some(buf, sizeof buf, 1000);
    if (r.kind == platform::ReadResult::Kind::kBytes) got.append(buf, r.size);
  }
  p.ours.close();
  while (true) {
    platform::ReadResult r = p.theirs.read_some(buf, sizeof buf, 1000);
    if (r.kind != platform::ReadResult::Kind::kBytes) break;
    got.append(buf, r.size);
  }
  return {got, progress, turns};
}

// A stream of `pieces` pieces of `size` bytes each, failing at piece
// `fail_at`; `*made` counts the pieces asked for.
BodyStream pieces_of(int pieces, size_t size, int fail_at = -1, std::shared_ptr<int> made = std::make_shared<int>(0)) {
  return [=](std::string& out) -> Result<bool> {
    if (*made == fail_at) return Status::unavailable("disk gone");
    out.append(size, static_cast<char>('a' + *made));
    return ++*made < pieces;
  };
}

TEST(ReplyWriter, SendsTheWholeReplyInTurns) {
  HttpResponse r = text_response(200, "text/plain", std::string(300000, 'x'));
  r.body_before = "<";
  r.body_after = ">";
  const std::string want = build_head(200, "text/plain", 300002) + "<" + std::string(300000, 'x') + ">";
  Pair p;
  ReplyWriter w(std::move(r), "*");
  auto [got, progress, turns] = write_in_turns(w, p);
  EXPECT_EQ(progress, ReplyWriter::Progress::kDone);
  EXPECT_GT(turns, 1);
  EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
  EXPECT_EQ(w.bytes_sent(), want.size());
}

TEST(ReplyWriter, StreamsInChunksAndEndsEarlyOnAFailedPiece) {
  struct Case {
    std::string name;
    int fail_at;
    ReplyWriter::Progress want_progress;
    bool want_head;
    bool want_last_chunk;
  } cases[] = {
      {"every piece made", -1, ReplyWriter::Progress::kDone, true, true},
      {"the third piece fails", 2, ReplyWriter::Progress::kFailed, true, false},
      {"the first piece fails: nothing is sent", 0, ReplyWriter::Progress::kFailed, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = text_response(200, "application/json", "[");
    r.body_before = "{\"data\":";
    r.body_after = "}";
    auto made = std::make_shared<int>(0);
    constexpr size_t kPiece = 100000;
    r.stream = pieces_of(4, kPiece, c.fail_at, made);
    Pair p;
    ReplyWriter w(std::move(r), "*");
    // A piece is made only once the one before has gone: one is held at a time.
    auto [got, progress, turns] = write_in_turns(w, p, [&](const std::string& received) {
      EXPECT_LE(static_cast<size_t>(*made), received.size() / kPiece + 2) << received.size();
    });
    EXPECT_EQ(progress, c.want_progress);
    EXPECT_EQ(turns > 1, c.want_head);
    const std::string head = build_head(200, "application/json", std::nullopt);
    EXPECT_EQ(got.starts_with(head), c.want_head);
    EXPECT_EQ(got.ends_with("1\r\n}\r\n0\r\n\r\n"), c.want_last_chunk);
    if (c.fail_at < 0) {
      std::string want = head + "8\r\n{\"data\":\r\n1\r\n[\r\n";
      for (char piece = 'a'; piece < 'e'; ++piece) want += "186a0\r\n" + std::string(kPiece, piece) + "\r\n";
      want += "1\r\n}\r\n0\r\n\r\n";
      EXPECT_TRUE(got == want) << got.size() << " bytes, want " << want.size();
    }
    if (!c.want_head) EXPECT_EQ(got, "");
  }
}

}  // namespace
}  // namespace tavrin::http

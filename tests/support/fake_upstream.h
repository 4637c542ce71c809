// A scripted HTTP/1.1 server on 127.0.0.1 for tests of outbound calls:
// model endpoints, the proxy controller, sync peers, or a proxy whose only
// job is to prove it was never contacted.
//
// Each accepted connection carries one request and one reply, then closes
// (clients reconnect, which keeps every request separate and ordered).
// Every request is recorded; the reply comes from the handler, by default
// the next reply queued with enqueue(), else 404.
//
// What a reply can do:
//   - exact status, headers and body, with the body's framing chosen:
//     Content-Length, chunked (each piece one chunk) or ended by close;
//   - arrive in pieces written one by one (TCP_NODELAY), to split streams
//     at chosen byte boundaries;
//   - announce a longer Content-Length than it sends (a truncated reply);
//   - wait at a Gate before a chosen piece, until the test opens it or
//     the client goes away (cancellation mid-stream);
//   - stall after its pieces: hold the connection silently until the
//     client gives up (deadline tests);
//   - be raw bytes, for replies no well-behaved server sends.
// disconnects() counts connections the client closed while the server
// still had something to send or was stalling; wait_for() waits on any
// condition with a deadline instead of sleeping.
//
// Example:
//   FakeUpstream up;
//   up.enqueue(FakeUpstream::Reply::sse({"data: {\"x\":1}\n\n", "data: [DONE]\n\n"}));
//   ... client posts to up.url("/v1/chat/completions") ...
//   EXPECT_EQ(up.requests()[0].header("authorization"), "Bearer k");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.h"

namespace tavrin::testing {

class FakeUpstream {
 public:
  struct Request {
    std::string method;
    std::string target;  // as sent: a path, or an absolute URL through a proxy
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    // First value of `name` (lower case), or "" when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    json body_json() const;
  };

  // A latch the test opens; replies waiting at it go on.
  class Gate {
   public:
    void open();
    // Waits until opened or `stop()` says to stop; true when opened.
    bool wait(const std::function<bool()>& stop);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
  };

  struct Reply {
    enum class Framing { kLength, kChunked, kClose };
    int status = 200;
    std::string reason;  // standard phrase when empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> pieces;  // the body, written piece by piece
    Framing framing = Framing::kLength;
    std::optional<size_t> declared_length;  // Content-Length to announce instead
    std::shared_ptr<Gate> gate;             // waited at before piece `gate_before`
    size_t gate_before = 0;
    bool stall = false;  // after the pieces: silence until the client leaves
    std::string raw;     // when not empty: sent as is instead of all the above

    static Reply json_body(int status, const json& body);
    static Reply text(int status, std::string body, std::string content_type = "text/plain");
    // A server-sent event stream; each element is written as one piece.
    static Reply sse(std::vector<std::string> pieces);
    static Reply redirect(int status, std::string location);
    Reply& with_header(std::string name, std::string value);
  };

  using Handler = std::function<Reply(const Request&)>;

  FakeUpstream();  // listening at once on 127.0.0.1, a free port
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  void enqueue(Reply reply);
  // Replaces the queue: every request is answered by `handler`.
  void set_handler(Handler handler);

  std::vector<Request> requests() const;
  size_t request_count() const;
  size_t disconnects() const;
  // Waits up to `timeout` for `pred` (called under no lock of ours).
  static bool wait_for(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  void accept_loop();
  void serve(int fd);
  Reply reply_for(const Request& request);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::deque<Reply> queue_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::atomic<size_t> disconnects_{0};
};

}  // namespace tavrin::testing

// The scripted upstream: raw POSIX sockets, one thread per connection.
#include "support/fake_upstream.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/strings.h"
#include "platform/http_client.h"

namespace tavrin::testing {

namespace {

// True when the client has closed its side (or the socket failed).
bool client_gone(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A zero timeout makes this a pure check: nothing pending means the client is still connected
  // and silent.
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  char c;
  // Peeking leaves any byte in place. A result of 0 is the end of the client's stream, so a client
  // that closes only its sending side also counts as gone.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process. One call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

}  // namespace

// The match is exact and serve() stores names in lower case, so ask for "authorization", not
// "Authorization". A repeated header yields its first value, and an absent one looks like an empty
// one; has_header tells those apart.
std::string FakeUpstream::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

bool FakeUpstream::Request::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

// With exceptions turned off, a malformed body gives a discarded json value instead of a throw.
json FakeUpstream::Request::body_json() const { return json::parse(body, nullptr, false); }

void FakeUpstream::Gate::open() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

bool FakeUpstream::Gate::wait(const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!open_) {
    if (stop()) return false;
    // Waits in 5 ms slices because nothing signals the condition variable when stop() becomes
    // true. stop() runs with mu_ held, so it must not touch this gate.
    cv_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

FakeUpstream::Reply FakeUpstream::Reply::json_body(int status, const json& body) {
  return text(status, body.dump(), "application/json");
}

FakeUpstream::Reply FakeUpstream::Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.pieces.push_back(std::move(body));
  return r;
}

FakeUpstream::Reply FakeUpstream::Reply::sse(std::vector<std::string> pieces) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.pieces = std::move(pieces);
  // Chunked framing declares no total length, and serve() sends each piece as a chunk of its own.
  r.framing = Framing::kChunked;
  return r;
}

FakeUpstream::Reply FakeUpstream::Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FakeUpstream::Reply& FakeUpstream::Reply::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

FakeUpstream::FakeUpstream() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so several fakes can run at once; getsockname below
  // finds out which.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    std::perror("FakeUpstream bind");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeUpstream::~FakeUpstream() {
  // The order matters. The flag is set before the shutdown that wakes the acceptor, so the loop
  // sees it and ends. Joining the acceptor first means no worker can be added while the list is
  // taken.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down wakes workers blocked in recv or send but leaves the close to finish(), which
    // drops the descriptor from this list under the same lock.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // The joins happen without mu_, because each worker needs it in finish() and would otherwise
  // deadlock with this thread.
  for (std::thread& t : workers) t.join();
}

std::string FakeUpstream::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void FakeUpstream::enqueue(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(reply));
}

void FakeUpstream::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  // Queued replies are dropped, and reply_for() ignores the queue for as long as a handler is set.
  queue_.clear();
  handler_ = std::move(handler);
}

std::vector<FakeUpstream::Request> FakeUpstream::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeUpstream::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

size_t FakeUpstream::disconnects() const { return disconnects_.load(); }

bool FakeUpstream::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the deadline, so it runs at least once even with a zero
  // timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void FakeUpstream::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor is listed before its worker starts, so finish() finds it there and the
    // destructor can shut it down.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

FakeUpstream::Reply FakeUpstream::reply_for(const Request& request) {
  std::unique_lock<std::mutex> lock(mu_);
  // Recorded before any reply goes out, so a test whose call has returned with an answer already
  // sees the request.
  requests_.push_back(request);
  if (handler_) {
    Handler h = handler_;
    // The handler runs on a copy and without the lock: it may then call requests() or
    // set_handler() without deadlocking, and several connections may be inside it at once.
    lock.unlock();
    return h(request);
  }
  if (queue_.empty()) return Reply::text(404, "no reply queued");
  Reply r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void FakeUpstream::serve(int fd) {
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
  };
  // Read the head, then a Content-Length body.
  std::string buf;
  size_t head_end = std::string::npos;
  char tmp[16384];
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // A client that leaves before its request is complete is neither recorded nor counted as a
    // disconnect.
    if (n <= 0) return finish();
    buf.append(tmp, static_cast<size_t>(n));
  }
  Request req;
  std::string_view head(buf.data(), head_end);
  size_t line_end = head.find("\r\n");
  std::string_view first = head.substr(0, line_end);
  size_t sp1 = first.find(' ');
  size_t sp2 = first.find(' ', sp1 + 1);
  req.method = std::string(first.substr(0, sp1));
  // For "POST /api/x HTTP/1.1" the spaces are at 4 and 11, so the target is the 6 characters from
  // position 5.
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t length = 0;
  if (line_end != std::string_view::npos) {
    for (const std::string& line : split(head.substr(line_end + 2), '\n')) {
      std::string_view l = trim_ascii(line);
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = to_lower_ascii(l.substr(0, colon));
      std::string value(trim_ascii(l.substr(colon + 1)));
      // Must come before the move on the next line, which empties value.
      if (name == "content-length") length = std::stoul(value);
      req.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  // The reads above may have taken in part of the body along with the head; the 4 skips the blank
  // line's CRLF pair.
  req.body = buf.substr(head_end + 4);
  while (req.body.size() < length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return finish();
    req.body.append(tmp, static_cast<size_t>(n));
  }

  Reply reply = reply_for(req);
  // Includes teardown, so a gate nobody opens cannot hold up the destructor.
  auto gone = [&] { return stopping_.load() || client_gone(fd); };
  auto lost = [&] {
    disconnects_++;
    finish();
  };
  // Raw bytes go out exactly as given, with no status line, framing, gate or stall applied.
  if (!reply.raw.empty()) {
    send_all(fd, reply.raw);
    return finish();
  }
  std::string reason = reply.reason;
  if (reason.empty()) {
    std::string full = platform::http_status_text(reply.status);
    reason = full.substr(full.find(' ') + 1);
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  size_t total = 0;
  for (const std::string& p : reply.pieces) total += p.size();
  switch (reply.framing) {
    case Reply::Framing::kLength:
      // A declared length may differ from what is sent: 100 declared with 10 bytes of pieces
      // leaves the client short by 90 when the connection closes.
      out += "Content-Length: " + std::to_string(reply.declared_length.value_or(total)) + "\r\n";
      break;
    case Reply::Framing::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Reply::Framing::kClose:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out)) return lost();
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // With gate_before at 2, pieces 0 and 1 are already sent while piece 2 waits.
    if (reply.gate && reply.gate_before == i && !reply.gate->wait(gone)) return lost();
    const std::string& p = reply.pieces[i];
    // In chunked framing an empty piece would be written as a zero-size chunk, which ends the body
    // early.
    if (p.empty()) continue;
    // Chunk sizes are in hex: a 26-byte piece goes out as "1a", CRLF, the bytes, CRLF.
    std::string frame = reply.framing == Reply::Framing::kChunked ? hex(p.size()) + "\r\n" + p + "\r\n" : p;
    if (!send_all(fd, frame)) return lost();
  }
  // A gate index at or past the last piece holds back only the end of the body, after all the data
  // has gone out.
  if (reply.gate && reply.gate_before >= reply.pieces.size() && !reply.gate->wait(gone)) return lost();
  // A stalled reply never gets its final chunk or close; it lasts until the client leaves or the
  // fake is torn down, and counts as a disconnect.
  if (reply.stall) {
    while (!gone()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return lost();
  }
  if (reply.framing == Reply::Framing::kChunked) send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the socket goes away.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
  finish();
}

}  // namespace tavrin::testing

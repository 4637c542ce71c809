// The outbound client against the fake upstream: exact requests, streamed
// bodies, every failure kind with its text, deadlines and cancellation,
// redirect policies, the reply cap and the proxy modes.
#include "platform/http_client.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/url.h"
#include "support/fake_upstream.h"
#include "support/scoped_env.h"

namespace tavrin::platform {
namespace {

using testing::FakeUpstream;
using testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// The 10-second time-out keeps a request that gets no answer from hanging the test. The shared
// deadline and cancellation checks below rely on it being far longer than the limits they measure.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.options.timeout = std::chrono::seconds(10);
  return r;
}

TEST(HttpClient, SendsTheRequestExactlyAndReadsTheReply) {
  FakeUpstream up;
  up.enqueue(FakeUpstream::Reply::text(201, "created!", "text/plain").with_header("X-Thing", "a b"));
  HttpRequest r = get(up.url("/v1/items?x=1"));
  r.method = HttpMethod::kPost;
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  r.body = std::string(5000, 'x');
  auto resp = http_fetch(r);
  ASSERT_TRUE(resp.ok()) << resp.status().message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created!");
  EXPECT_EQ(resp->header("x-thing").value_or(""), "a b");
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/items?x=1");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // Some HTTP clients announce a body of this size with "Expect: 100-continue" and wait for an
  // answer. This check keeps the client from adding that header, which the caller never set.
  EXPECT_FALSE(reqs[0].has_header("expect"));
  EXPECT_EQ(reqs[0].body.size(), 5000u);

  // PATCH and PUT carry their bodies too.
  for (HttpMethod m : {HttpMethod::kPatch, HttpMethod::kPut}) {
    up.enqueue(FakeUpstream::Reply::text(200, ""));
    HttpRequest p = get(up.url("/configs"));
    p.method = m;
    p.body = R"({"mode":"rule"})";
    ASSERT_TRUE(http_fetch(p).ok());
  }
  // requests() returns the full list since the start, with the POST at index 0, so the PATCH and
  // PUT are at 1 and 2.
  reqs = up.requests();
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, R"({"mode":"rule"})");
}

TEST(HttpClient, StreamsTheBodyPieceByPiece) {
  FakeUpstream up;
  FakeUpstream::Reply reply = FakeUpstream::Reply::sse({"one ", "two ", "three"});
  auto gate = std::make_shared<FakeUpstream::Gate>();
  reply.gate = gate;
  // Pieces count from 0, so "one " goes out at once and "two " waits for the gate.
  reply.gate_before = 1;
  up.enqueue(reply);
  HttpExchange ex(get(up.url("/s")));
  ASSERT_TRUE(ex.start().ok());
  EXPECT_EQ(ex.status(), 200);
  EXPECT_EQ(ex.header("Content-Type").value_or(""), "text/event-stream");
  // The first piece arrives while the server still holds the rest back.
  auto first = ex.next_chunk();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "one ");
  // The gate must open before read_body, which reads to the end and would otherwise wait until the
  // request times out.
  gate->open();
  auto rest = ex.read_body();
  ASSERT_TRUE(rest.ok());
  // read_body returns what has not yet been handed out, not the whole body.
  EXPECT_EQ(*rest, "two three");
  auto end = ex.next_chunk();
  ASSERT_TRUE(end.ok());
  // An empty piece with an ok status marks the end of the body; read loops depend on telling it
  // from an error.
  EXPECT_TRUE(end->empty());
}

TEST(HttpClient, FailuresHaveTheirKindAndText) {
  FakeUpstream up;
  int dead_port;
  {
    FakeUpstream gone;
    // The fake server goes away at the end of this block; its port then has no listener, so a
    // connection is refused.
    dead_port = gone.port();
  }
  struct Case {
    std::string name;
    HttpRequest request;
    HttpErrorKind kind;
    std::string prefix;
  };
  HttpRequest bad_header = get(up.url("/h"));
  // CR LF inside a value would end the header and start a second one on the wire. The request
  // names the live server, so its count of zero requests at the end shows that the refusal comes
  // before sending.
  bad_header.headers = {{"Authorization", "Bearer abc\r\nX-Evil: 1"}};
  std::vector<Case> cases = {
      {"refused", get("http://127.0.0.1:" + std::to_string(dead_port) + "/v1?key=SECRET"), HttpErrorKind::kConnect,
       "error sending request for url (http://127.0.0.1:" + std::to_string(dead_port) + "/v1): "},
      {"scheme", get("ftp://127.0.0.1/x"), HttpErrorKind::kBuild, "builder error for url (ftp://127.0.0.1/x): "},
      {"file", get("file:///etc/passwd"), HttpErrorKind::kBuild, "builder error for url ("},
      {"not a url", get("not a url"), HttpErrorKind::kBuild, "builder error for url (not a url): "},
      {"header injection", bad_header, HttpErrorKind::kBuild, "builder error for url ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpErrorKind kind = HttpErrorKind::kNone;
    auto r = http_fetch(c.request, &kind);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(r.status().message().rfind(c.prefix, 0), 0u) << r.status().message();
    // The "refused" row carries the key in its query, and the error names the URL only up to /v1.
    EXPECT_EQ(r.status().message().find("SECRET"), std::string::npos);
  }
  EXPECT_EQ(up.request_count(), 0u);  // the refused header never went out
}

TEST(HttpClient, TruncatedReplyAndCapFail) {
  FakeUpstream up;
  FakeUpstream::Reply cut = FakeUpstream::Reply::text(200, "short");
  // The head promises 100 bytes but only the 5 of "short" follow, so the client must report an
  // error and not pass off a partial body as a whole one.
  cut.declared_length = 100;
  up.enqueue(cut);
  HttpErrorKind kind{};
  auto r = http_fetch(get(up.url("/cut")), &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, HttpErrorKind::kTransfer);
  EXPECT_EQ(r.status().message().rfind("request or response body error for url (", 0), 0u);

  up.enqueue(FakeUpstream::Reply::text(200, std::string(10000, 'a')));
  HttpRequest capped = get(up.url("/big"));
  capped.options.max_reply_bytes = 4096;
  r = http_fetch(capped, &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, HttpErrorKind::kTooLarge);
  EXPECT_NE(r.status().message().find("reply is larger than 4096 bytes"), std::string::npos);
}

// The cap holds within one read of it, with a length announced or not: a
// body ended by the close is counted as it comes, never read on.
TEST(HttpClient, TheCapStopsWithinOneReadWithOrWithoutALength) {
  // With these figures the client must stop after more than 1000 and at most 1000 + 16384 = 17384
  // bytes off the wire, out of the 8 MiB offered.
  constexpr uint64_t kCap = 1000;
  constexpr uint64_t kOneRead = 16 * 1024;  // what the client takes off the wire at a time
  for (auto framing : {FakeUpstream::Reply::Framing::kLength, FakeUpstream::Reply::Framing::kClose,
                       FakeUpstream::Reply::Framing::kChunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    FakeUpstream up;
    FakeUpstream::Reply big = FakeUpstream::Reply::text(200, "");
    big.pieces.assign(128, std::string(64 * 1024, 'a'));  // 8 MiB
    big.framing = framing;
    up.enqueue(big);
    HttpRequest capped = get(up.url("/big"));
    capped.options.max_reply_bytes = kCap;
    HttpExchange ex(std::move(capped));
    ASSERT_TRUE(ex.start().ok());
    Status failed;
    uint64_t handed_out = 0;
    // A default Status is ok, so the loop runs until a piece fails. If the body ended normally,
    // the break would leave `failed` ok and the message check below would report it.
    while (failed.ok()) {
      auto piece = ex.next_chunk();
      if (!piece.ok()) {
        failed = piece.status();
      } else if (piece->empty()) {
        break;
      } else {
        handed_out += piece->size();
      }
    }
    EXPECT_EQ(ex.error_kind(), HttpErrorKind::kTooLarge);
    EXPECT_NE(failed.message().find("reply is larger than 1000 bytes"), std::string::npos) << failed.message();
    // Two counts are kept apart: the bytes handed to the caller may not pass the cap, while
    // body_bytes counts what was read, including the read that crossed it.
    EXPECT_LE(handed_out, kCap);
    EXPECT_GT(ex.body_bytes(), kCap);
    EXPECT_LE(ex.body_bytes(), kCap + kOneRead);
  }
}

TEST(HttpClient, DeadlineEndsAStalledReply) {
  FakeUpstream up;
  FakeUpstream::Reply stalled = FakeUpstream::Reply::sse({"data: partial\n\n"});
  stalled.stall = true;
  up.enqueue(stalled);
  HttpRequest r = get(up.url("/stall"));
  // The limit covers the exchange as a whole: the head arrives in time, yet read_body still fails
  // once the 300 ms are over.
  r.options.timeout = std::chrono::milliseconds(300);
  auto t0 = Clock::now();
  HttpExchange ex(r);
  ASSERT_TRUE(ex.start().ok());
  auto body = ex.read_body();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(ex.error_kind(), HttpErrorKind::kTimeout);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // The server notices the closed connection in its own time, so the check waits for it. `ex` is
  // still alive here, so the connection is dropped at the failure and not by the destructor.
  EXPECT_TRUE(FakeUpstream::wait_for([&] { return up.disconnects() == 1; }));

  // A stall before the head ends the same way, and a shared deadline
  // that is earlier than the request's own time-out wins.
  up.set_handler([](const FakeUpstream::Request&) {
    FakeUpstream::Reply r = FakeUpstream::Reply::text(200, "late");
    r.gate = std::make_shared<FakeUpstream::Gate>();  // never opened
    return r;
  });
  HttpRequest shared = get(up.url("/late"));
  shared.deadline = Clock::now() + std::chrono::milliseconds(200);
  HttpErrorKind kind{};
  t0 = Clock::now();
  auto late = http_fetch(shared, &kind);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(kind, HttpErrorKind::kTimeout);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
}

TEST(HttpClient, CancellationStopsMidStream) {
  FakeUpstream up;
  FakeUpstream::Reply reply = FakeUpstream::Reply::sse({"first", "never"});
  reply.gate = std::make_shared<FakeUpstream::Gate>();
  reply.gate_before = 1;
  up.enqueue(reply);
  HttpRequest r = get(up.url("/c"));
  // The exchange is built from `r`, and cancelling through `r` afterwards must still reach it,
  // even though the call in progress belongs to `ex`.
  HttpExchange ex(r);
  ASSERT_TRUE(ex.start().ok());
  ASSERT_EQ(*ex.next_chunk(), "first");
  // The cancel may land before next_chunk starts or while it waits; either order must end in
  // kCancelled. The gate is never opened, so apart from the cancel only the 10-second time-out
  // would end the wait, and the 2-second bound tells the two apart.
  std::thread canceller([&] { r.cancel.cancel(); });
  auto t0 = Clock::now();
  auto next = ex.next_chunk();
  canceller.join();
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(ex.error_kind(), HttpErrorKind::kCancelled);
  EXPECT_NE(next.status().message().find("request cancelled"), std::string::npos);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(FakeUpstream::wait_for([&] { return up.disconnects() == 1; }));

  // A body callback that says stop cancels too.
  up.enqueue(FakeUpstream::Reply::sse({"a", "b", "c"}));
  HttpErrorKind kind{};
  auto stopped = http_fetch_streaming(get(up.url("/d")), [](std::string_view) { return false; }, &kind);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(kind, HttpErrorKind::kCancelled);
}

TEST(HttpClient, RedirectPolicies) {
  FakeUpstream up;
  FakeUpstream other;
  // Same origin: followed, a POST continuing as GET after 302, headers kept.
  up.set_handler([&](const FakeUpstream::Request& req) {
    if (req.target == "/a") return FakeUpstream::Reply::redirect(302, "/b?x=1");
    if (req.target == "/b?x=1") return FakeUpstream::Reply::text(200, "at b");
    if (req.target == "/keep") return FakeUpstream::Reply::redirect(307, up.url("/kept"));
    if (req.target == "/kept") return FakeUpstream::Reply::text(200, req.method + " " + req.body);
    if (req.target == "/away") return FakeUpstream::Reply::redirect(302, other.url("/stolen"));
    if (req.target == "/loop") return FakeUpstream::Reply::redirect(301, "/loop");
    return FakeUpstream::Reply::text(404, "");
  });
  HttpRequest post = get(up.url("/a"));
  post.method = HttpMethod::kPost;
  post.body = "payload";
  post.headers = {{"x-goog-api-key", "K"}};
  auto r = http_fetch(post);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "at b");
  EXPECT_EQ(r->url, up.url("/b?x=1"));
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("x-goog-api-key"), "K");

  HttpRequest keep = post;
  keep.url = up.url("/keep");
  r = http_fetch(keep);
  ASSERT_TRUE(r.ok());
  // A 307 keeps the method and the body, unlike the 302 above; /kept echoes both.
  EXPECT_EQ(r->body, "POST payload");

  // Another origin: refused, the credential never reaches it.
  HttpRequest away = post;
  away.url = up.url("/away");
  HttpErrorKind kind{};
  r = http_fetch(away, &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, HttpErrorKind::kRedirect);
  EXPECT_NE(r.status().message().find("redirect to another origin refused"), std::string::npos);
  EXPECT_EQ(other.request_count(), 0u);

  HttpRequest loop = get(up.url("/loop"));
  // /loop redirects to itself, so only the limit of 10 redirects ends it.
  r = http_fetch(loop, &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, HttpErrorKind::kRedirect);
  EXPECT_NE(r.status().message().find("too many redirects (10)"), std::string::npos);

  // No redirects: the 3xx is the answer.
  HttpRequest none = get(up.url("/away"));
  none.options.redirects = RedirectPolicy::kNone;
  r = http_fetch(none);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location").value_or(""), other.url("/stolen"));
}

TEST(HttpClient, ProxyModes) {
  FakeUpstream target;
  FakeUpstream proxy;
  // Both variables name the proxy, so a later request that obeyed them would raise the proxy's
  // request count, which must stay at 1 after the first part.
  ScopedEnv http_proxy("http_proxy", proxy.url());
  ScopedEnv all_proxy("ALL_PROXY", proxy.url());
  ScopedEnv no_proxy("no_proxy", "");

  // Via: every request goes to the proxy in absolute form.
  proxy.enqueue(FakeUpstream::Reply::text(401, "through proxy"));
  // Names under .invalid are reserved never to resolve, so an answer shows that the proxy was
  // given the name and no local lookup was needed.
  HttpRequest via = get("http://model.invalid/v1/models");
  via.options.proxy = HttpProxy::via(proxy.url());
  auto r = http_fetch(via);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 401);
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, "http://model.invalid/v1/models");

  // None and pinned: the proxy variables are ignored.
  target.enqueue(FakeUpstream::Reply::text(200, "direct"));
  HttpRequest none = get(target.url("/x"));
  none.options.proxy = HttpProxy::none();
  r = http_fetch(none);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "direct");

  target.enqueue(FakeUpstream::Reply::text(200, "pinned"));
  HttpRequest pinned = get("http://localhost:" + std::to_string(target.port()) + "/v1");
  // The URL names localhost, and the connection goes to the address pinned here for that host and
  // port.
  pinned.options.proxy = HttpProxy::pinned("localhost", static_cast<uint16_t>(target.port()), {"127.0.0.1"});
  r = http_fetch(pinned);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "pinned");
  EXPECT_EQ(proxy.request_count(), 1u);

  // A pinned request may not name another host or port.
  HttpRequest elsewhere = pinned;
  // The port matches but the host does not. kBuild means the request is refused before it is sent,
  // and the unchanged count shows it did not fall back to the proxy.
  elsewhere.url = "http://127.0.0.2:" + std::to_string(target.port()) + "/v1";
  HttpErrorKind kind{};
  r = http_fetch(elsewhere, &kind);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, HttpErrorKind::kBuild);
  EXPECT_EQ(proxy.request_count(), 1u);
}

TEST(HttpClient, TextHelpers) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  // User info and the key and access_token parameters go, while alt=sse stays. Text that is no
  // URL, as in the next check, loses everything from the question mark on.
  EXPECT_EQ(redact_url("http://user:pw@host:8/p?key=abc&alt=sse&access_token=t"), "http://host:8/p?alt=sse");
  EXPECT_EQ(redact_url("no url?key=1"), "no url");
  // The slash is escaped so that it cannot split the segment, and ü becomes its two UTF-8 bytes,
  // C3 BC. The form encoder in the next check writes a space as "+", not %20.
  EXPECT_EQ(encode_path_segment("my group/ü"), "my%20group%2F%C3%BC");
  EXPECT_EQ(encode_form_value("https://x.test/generate_204 a"), "https%3A%2F%2Fx.test%2Fgenerate_204+a");
  // An address without a scheme is taken as http, and a supported scheme is lower-cased. An empty
  // string or an unsupported scheme gives no value.
  EXPECT_EQ(normalize_proxy_url("127.0.0.1:7890").value_or(""), "http://127.0.0.1:7890");
  EXPECT_EQ(normalize_proxy_url("SOCKS5h://h:1").value_or(""), "socks5h://h:1");
  EXPECT_FALSE(normalize_proxy_url("").has_value());
  EXPECT_FALSE(normalize_proxy_url("ftp://h").has_value());
}

}  // namespace
}  // namespace tavrin::platform

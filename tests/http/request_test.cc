#include "http/request.h"

#include <gtest/gtest.h>

#include "http/auth.h"

namespace tavrin::http {
namespace {

TEST(RequestTest, ContentLengthRules) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t want;
  };
  const Case cases[] = {
      {"plain", {"POST / HTTP/1.1", "Content-Length: 12"}, 12},
      {"any case, spaces", {"POST /", "cOnTeNt-LeNgTh:   7  "}, 7},
      {"plus sign", {"POST /", "content-length: +5"}, 5},
      {"space before colon skipped", {"POST /", "content-length : 9", "content-length: 3"}, 3},
      {"negative skipped", {"POST /", "content-length: -1", "content-length: 4"}, 4},
      {"non-numeric", {"POST /", "content-length: 1a"}, 0},
      {"overflow", {"POST /", "content-length: 99999999999999999999999"}, 0},
      {"absent", {"POST /"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_content_length(c.lines), c.want);
  }
}

TEST(RequestTest, RequestLineAndHead) {
  RequestHead h = parse_head("GET\r\n\r\n");
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.path, "/");
  RequestHead e = parse_head("\r\n\r\n");
  EXPECT_EQ(e.method, "");
  RequestHead bad = parse_head("GET /\xff HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bad.path, "/\xEF\xBF\xBD");
}

TEST(RequestTest, AssemblesPiecesAndSplitTerminator) {
  RequestBuffer b;
  EXPECT_EQ(b.append("POST /api/commands/x HTTP/1.1\r\nContent-Length: 4\r\n\r"), RequestBuffer::State::kNeedMore);
  EXPECT_EQ(b.append("\n{"), RequestBuffer::State::kNeedMore);
  EXPECT_EQ(b.append("}  "), RequestBuffer::State::kComplete);
  EXPECT_EQ(b.body(), "{}  ");
}

TEST(RequestTest, TooLargeWhileIncomplete) {
  RequestBuffer b;
  ASSERT_EQ(b.append("POST / HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n"), RequestBuffer::State::kNeedMore);
  std::string chunk(1 << 20, 'x');
  RequestBuffer::State st = RequestBuffer::State::kNeedMore;
  for (int i = 0; i < 17 && st == RequestBuffer::State::kNeedMore; ++i) st = b.append(chunk);
  EXPECT_EQ(st, RequestBuffer::State::kTooLarge);
}

TEST(RequestTest, PercentDecoding) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"get%5Fpage", "get_page"}, {"a%", "a%"},       {"a%4", "a%4"},          {"a%zz", "a%zz"},
      {"%C3%A9", "\xC3\xA9"},     {"x?y=1", "x?y=1"}, {"%ff", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.want);
  }
}

TEST(AuthTest, BearerTokenCheck) {
  AuthState auth = AuthState::make(std::string("0123456789abcdef0123456789"), false, "0.0.0.0");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool want;
  };
  const Case cases[] = {
      {"ok", {"POST /", "Authorization: Bearer 0123456789abcdef0123456789"}, true},
      {"any header case", {"POST /", "AUTHORIZATION:   Bearer 0123456789abcdef0123456789  "}, true},
      {"two spaces", {"POST /", "Authorization: Bearer  0123456789abcdef0123456789"}, false},
      {"lower scheme", {"POST /", "Authorization: bearer 0123456789abcdef0123456789"}, false},
      {"prefix only", {"POST /", "Authorization: Bearer 0123456789"}, false},
      {"first line decides",
       {"POST /", "Authorization: Bearer wrong", "Authorization: Bearer 0123456789abcdef0123456789"},
       false},
      {"missing", {"POST /"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_bearer_auth(c.lines, auth), c.want);
  }
  AuthState off = AuthState::make(std::nullopt, false, "localhost");
  EXPECT_TRUE(off.disabled);
  EXPECT_TRUE(check_bearer_auth({"POST /", "Authorization: Bearer nope"}, off));
  EXPECT_FALSE(AuthState::make(std::string(""), false, "localhost").token.has_value());
}

TEST(AuthTest, WeakTokens) {
  EXPECT_TRUE(is_weak_token(std::string(23, 'a')));
  EXPECT_FALSE(is_weak_token(std::string(24, 'a')));
  EXPECT_TRUE(is_weak_token("SWAP-THIS-FOR-YOUR-OWN-KEY-VALUE"));
  EXPECT_TRUE(is_weak_token("      "));
}

TEST(AuthTest, OriginAndHostWhileUnauthenticated) {
  AuthState off = AuthState::make(std::nullopt, false, "127.0.0.1");
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"no origin", {"GET /", "Host: 127.0.0.1:1428"}, "*"},
      {"loopback origin echoed",
       {"GET /", "Host: localhost:1428", "Origin: http://localhost:5173"},
       "http://localhost:5173"},
      {"dot localhost", {"GET /", "Origin: http://app.localhost"}, "http://app.localhost"},
      {"127/8", {"GET /", "Origin: http://127.8.9.10:3000"}, "http://127.8.9.10:3000"},
      {"ipv6", {"GET /", "Host: [::1]:1428", "Origin: http://[::1]:8080"}, "http://[::1]:8080"},
      {"foreign origin", {"GET /", "Origin: https://evil.example"}, std::nullopt},
      {"null origin", {"GET /", "Origin: null"}, std::nullopt},
      {"rebinding host", {"GET /", "Host: evil.example:1428"}, std::nullopt},
      {"localhost lookalike", {"GET /", "Origin: http://localhost.evil.example"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allowed_origin(c.lines, off), c.want);
  }
  AuthState on = AuthState::make(std::string("0123456789abcdef0123456789"), false, "0.0.0.0");
  EXPECT_EQ(allowed_origin({"GET /", "Origin: https://evil.example", "Host: example"}, on), "*");
}

}  // namespace
}  // namespace tavrin::http

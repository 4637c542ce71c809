// URL parts through libcurl's URL API; the encodings are ours, byte by byte.
#include "platform/url.h"

#include <memory>

#include <curl/curl.h>

#include "common/strings.h"

namespace tavrin::platform {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Gives an empty string both for a part the URL lacks and for a failed lookup. libcurl allocates
// the text, so it is copied and then released with curl_free.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
  std::string out(raw);
  curl_free(raw);
  return out;
}

bool is_secret_name(std::string_view name) {
  std::string lower = to_lower_ascii(name);
  for (std::string_view word : {"key", "token", "secret", "password", "passwd", "sig", "auth", "credential"}) {
    // Matches anywhere in the name and in any case: "X-Api-Key" is caught, but so are "monkey" and
    // "design". An extra parameter dropped costs less than a secret shown.
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Takes an unsigned char so that both indexes stay within 0 to 15; byte 0xC3 becomes "%C3".
void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

}  // namespace

Result<UrlParts> parse_url(std::string_view text) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return Status::internal("out of memory");
  // libcurl needs a terminating zero, which a string_view does not promise.
  std::string owned(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Status::invalid_argument(curl_url_strerror(rc));
  UrlParts out;
  out.scheme = to_lower_ascii(part(u.get(), CURLUPART_SCHEME));
  out.host = to_lower_ascii(part(u.get(), CURLUPART_HOST));
  if (out.host.empty()) return Status::invalid_argument("No host part in the URL");
  std::string user = part(u.get(), CURLUPART_USER);
  std::string password = part(u.get(), CURLUPART_PASSWORD);
  // The colon appears only with a non-empty password; a password without a user gives ":password".
  out.user_info = password.empty() ? user : user + ":" + password;
  std::string port = part(u.get(), CURLUPART_PORT);
  out.explicit_port = !port.empty();
  if (port.empty()) port = part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // 0 stands for a scheme with no default port known to libcurl. libcurl refuses ports above
  // 65535, so the cast loses nothing.
  out.port = port.empty() ? 0 : static_cast<uint16_t>(std::stoul(port));
  out.path = part(u.get(), CURLUPART_PATH);
  if (out.path.empty()) out.path = "/";
  out.query = part(u.get(), CURLUPART_QUERY);
  out.fragment = part(u.get(), CURLUPART_FRAGMENT);
  return out;
}

std::string url_origin(const UrlParts& url) { return url.scheme + "://" + url.host + ":" + std::to_string(url.port); }

std::string redact_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  std::string owned(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    std::string_view cut = url.substr(0, url.find_first_of("?#"));
    size_t scheme_end = cut.find("://");
    size_t at = cut.rfind('@');
    if (at != std::string_view::npos) {
      size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
      if (at >= start) return std::string(cut.substr(0, start)) + std::string(cut.substr(at + 1));
    }
    return std::string(cut);
  }
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  std::string query = part(u.get(), CURLUPART_QUERY);
  if (!query.empty()) {
    std::string kept;
    for (const std::string& member : split(query, '&')) {
      // A member without '=' is judged by its whole text, since find() then gives npos.
      std::string_view name = std::string_view(member).substr(0, member.find('='));
      if (is_secret_name(name)) continue;
      if (!kept.empty()) kept += '&';
      kept += member;
    }
    // Null removes the query altogether once no member is left. "a=1&token=x&b=2" becomes
    // "a=1&b=2".
    curl_url_set(u.get(), CURLUPART_QUERY, kept.empty() ? nullptr : kept.c_str(), 0);
  }
  return part(u.get(), CURLUPART_URL);
}

std::string encode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    // '/' is not kept, so the value stays a single segment: "a/b c" becomes "a%2Fb%20c". '%' is
    // escaped as well, so pass raw text; text already encoded would be encoded twice.
    bool keep = is_unreserved(c) || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// Differs from the path encoding: a space becomes '+', so a real '+' must be escaped, and '~' is
// escaped while '*' is kept. "a b+~*" gives "a+b%2B%7E*".
std::string encode_form_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (c == ' ') {
      out += '+';
    } else if ((is_unreserved(c) && c != '~') || c == '*') {
      out += static_cast<char>(c);
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace tavrin::platform

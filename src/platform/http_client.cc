// The outbound HTTP client on libcurl. Each exchange drives one easy handle
// through its own multi handle, so the caller pulls the reply as it
// arrives (head first, then body pieces) on its own thread, with no thread
// of ours in between.
//
// An exchange, from construction to destruction:
//   idle --start()--> sending --head of a reply--> (redirect allowed and
//   same origin: back to sending with the new URL) --> head --next_chunk()-->
//   body ... --> ended (body complete) or failed (any error; sticky).
// Invariants: curl is only pumped from start()/next_chunk(); body bytes of
// a reply that is followed as a redirect are dropped; after a failure the
// handles are released and every later call returns the same error.
#include "platform/http_client.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "common/strings.h"
#include "platform/url.h"

namespace tavrin::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Cancellation is noticed at least this often while a transfer waits.
constexpr int kPollSliceMs = 50;

// Several exchanges may start on different threads at once, so the flag makes one of them run
// libcurl's process-wide initialisation while the others wait for it to finish.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kDelete:
      return "DELETE";
    case HttpMethod::kHead:
      return "HEAD";
  }
  return "GET";
}

// CR or LF would end the header line early, so a value such as "a\r\nX: 1" would go out as two
// headers. A NUL would cut the line short when configure() passes it on as a C string.
bool header_text_ok(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool header_name_ok(std::string_view s) {
  if (s.empty()) return false;
  // The bytes are read as unsigned, so those from 0x80 up fall under the last test instead of
  // turning negative. Control characters, the space, the colon, DEL and non-ASCII bytes are all
  // refused.
  for (unsigned char c : s) {
    if (c <= ' ' || c == ':' || c >= 0x7f) return false;
  }
  return true;
}

std::optional<std::string_view> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    // The view points into the stored header, so it lasts only as long as that vector stays
    // unchanged. With duplicates, the first to arrive wins.
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

// The state of one exchange. The static callbacks get its address through libcurl and write the
// reply fields while pump() runs; start() and next_chunk() read those fields afterwards. The
// object must therefore stay at one address while a transfer is attached.
struct HttpExchange::Impl {
  HttpRequest req;
  std::string url;  // current (changes on redirects)
  // The redacted form of `url`, used in error texts. It has to be renewed whenever `url` changes,
  // or a failure would name the wrong hop.
  std::string shown_url;
  // Working copies, like `body` below: a redirect may turn them into a GET without a body, while
  // `req` keeps what the caller asked for.
  HttpMethod method;
  std::string body;
  Clock::time_point deadline;
  int redirects = 0;

  // Both handles and both lists are owned here and freed by release(). They are null between
  // transfers.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  // libcurl writes its error message here during a transfer, so the buffer has to outlive the easy
  // handle.
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Of the reply being received.
  int status = 0;
  std::vector<HttpHeader> headers;
  bool head_done = false;
  bool transfer_done = false;
  // Meaningful only once `transfer_done` is set.
  CURLcode result = CURLE_OK;
  // Body bytes that on_body() has received and next_chunk() has not yet handed out.
  std::string pending;
  // Backs the view last returned by next_chunk(). It is kept apart from `pending` so that bytes
  // arriving later cannot move it.
  std::string chunk;
  uint64_t body_bytes = 0;
  bool too_large = false;
  bool aborted_cancel = false;

  bool started = false;
  bool ended = false;
  Status failure;
  HttpErrorKind kind = HttpErrorKind::kNone;

  explicit Impl(HttpRequest r) : req(std::move(r)) {
    url = req.url;
    shown_url = redact_url(url);
    method = req.method;
    body = req.body;
  }
  ~Impl() { release(); }

  // Called on failure, before following a redirect, at the end of the body and from the
  // destructor. Clearing each pointer makes repeated calls harmless.
  void release() {
    if (easy != nullptr) {
      // The easy handle must leave the multi handle before either is cleaned up.
      if (multi != nullptr) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    // The lists go last because libcurl keeps pointers to them rather than copies while the easy
    // handle exists. Freeing a null list does nothing.
    curl_slist_free_all(header_list);
    header_list = nullptr;
    curl_slist_free_all(resolve_list);
    resolve_list = nullptr;
  }

  // Records the failure that every later call returns, then frees the handles. It must not run
  // inside a libcurl callback, where the handle may not be cleaned up; that is why the callbacks
  // only set flags and leave the reporting to pump().
  Status fail(HttpErrorKind k, std::string_view what, std::string_view detail) {
    kind = k;
    std::string text = std::string(what) + " for url (" + shown_url + ")";
    if (!detail.empty()) text += ": " + std::string(detail);
    // Connect, redirect and other transfer errors keep this code; the switch singles out the rest.
    StatusCode code = StatusCode::kUnavailable;
    switch (k) {
      case HttpErrorKind::kBuild:
        code = StatusCode::kInvalidArgument;
        break;
      case HttpErrorKind::kTimeout:
      case HttpErrorKind::kCancelled:
        code = StatusCode::kInterrupted;
        break;
      case HttpErrorKind::kTooLarge:
        code = StatusCode::kTooLarge;
        break;
      default:
        break;
    }
    failure = Status(code, std::move(text));
    ended = true;
    release();
    return failure;
  }

  // libcurl calls this once for each complete header line, which is not NUL-terminated. Returning
  // anything but the full size would abort the transfer.
  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line opens a new head, so what an earlier 1xx reply left behind is discarded.
      me->headers.clear();
      size_t sp = line.find(' ');
      me->status = 0;
      if (sp != std::string_view::npos) {
        // Reads at most three digits after the first space. In "HTTP/1.1 404 Not Found" the space
        // is at 8, so positions 9 to 11 give 4, 40, 404.
        for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
          me->status = me->status * 10 + (line[i] - '0');
        }
      }
    } else if (line.empty()) {
      // A 1xx reply is followed by the real one.
      if (me->status >= 200) me->head_done = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous header and is joined to it by one space. With no
      // header before it, it is ignored.
      if (!me->headers.empty()) me->headers.back().value += " " + std::string(trim_ascii(line));
    } else {
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        me->headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_ascii(line.substr(colon + 1)))});
      }
    }
    return size * n;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* self) {
    auto* me = static_cast<Impl*>(self);
    size_t bytes = size * n;
    me->head_done = true;
    // Counted before the test, so the read that passes the cap is included. With a cap of 100 and
    // 90 bytes so far, a read of 20 makes the count 110 and none of those 20 bytes reach
    // `pending`.
    me->body_bytes += bytes;
    if (me->body_bytes > me->req.options.max_reply_bytes) {
      me->too_large = true;
      return 0;  // fails the transfer with a write error
    }
    me->pending.append(data, bytes);
    return bytes;
  }

  // Runs inside curl_multi_perform(), on the caller's thread. A non-zero return makes libcurl
  // abort the transfer, and the flag lets transfer_failure() report a cancellation instead of a
  // generic abort.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* me = static_cast<Impl*>(self);
    if (me->req.cancel.cancelled()) {
      me->aborted_cancel = true;
      return 1;
    }
    return 0;
  }

  // Builds the transfer for `url`; fails before any traffic.
  Status setup() {
    TAVRIN_RETURN_IF_ERROR(check());
    return configure();
  }

  // Uses no libcurl handle, so validate_http_request() can run it alone. start() repeats it for
  // each redirect target, which holds every hop to the same scheme and pinned-host rules.
  Status check() {
    auto parsed = parse_url(url);
    if (!parsed.ok()) return fail(HttpErrorKind::kBuild, "builder error", parsed.status().message());
    if (parsed->scheme != "http" && parsed->scheme != "https") {
      return fail(HttpErrorKind::kBuild, "builder error", "URL scheme is not allowed");
    }
    const HttpOptions& o = req.options;
    if (o.proxy.kind == HttpProxy::Kind::kPinned &&
        (parsed->host != o.proxy.host || parsed->port != o.proxy.port)) {
      return fail(HttpErrorKind::kBuild, "builder error",
                  "local-only requests may reach only " + o.proxy.host + ":" + std::to_string(o.proxy.port));
    }
    for (const auto& [name, value] : req.headers) {
      if (!header_name_ok(name) || !header_text_ok(value)) {
        return fail(HttpErrorKind::kBuild, "builder error", "invalid header value");
      }
    }
    return Status();
  }

  // Expects the handles to be null and `url`, `method`, `body` and `deadline` to be set. libcurl
  // copies the string options, but keeps bare pointers to the body, the error buffer and the two
  // lists, which is why those are members.
  Status configure() {
    const HttpOptions& o = req.options;
    global_init();
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi == nullptr || easy == nullptr) return fail(HttpErrorKind::kBuild, "builder error", "out of memory");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // start() follows redirects itself, because it has to compare origins before anything is sent
    // to the new URL.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for time-outs, which would not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Without this libcurl would never call on_progress().
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    // Otherwise the proxy's answer to CONNECT would reach on_header(), and its 200 would pass for
    // the head of the real reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Zero would select libcurl's own default time-out, so the smallest value passed is 1 ms.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, o.connect_timeout.count())));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Zero would mean no limit at all. If the deadline passed 20 ms ago, `left` is -20 and the
    // transfer gets 1 ms, so it times out instead of running on.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
    if (o.idle_timeout.count() > 0) {
      // Together these fail a transfer that stays below one byte per second for the whole idle
      // time.
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.idle_timeout.count()));
    }
    switch (o.proxy.kind) {
      case HttpProxy::Kind::kSystem:
        // With no proxy option set, libcurl reads the proxy environment variables itself.
        break;
      case HttpProxy::Kind::kNone:
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        break;
      case HttpProxy::Kind::kVia:
        curl_easy_setopt(easy, CURLOPT_PROXY, o.proxy.url.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        break;
      case HttpProxy::Kind::kPinned: {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        // An address literal is not resolved at all; a name is bound to the
        // addresses the local-only check accepted.
        if (!o.proxy.host.starts_with('[') && !o.proxy.addresses.empty()) {
          std::string entry = o.proxy.host + ":" + std::to_string(o.proxy.port) + ":";
          for (size_t i = 0; i < o.proxy.addresses.size(); ++i) {
            if (i > 0) entry += ",";
            const std::string& a = o.proxy.addresses[i];
            entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
          }
          resolve_list = curl_slist_append(resolve_list, entry.c_str());
          curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve_list);
        }
        break;
      }
    }
    switch (method) {
      case HttpMethod::kGet:
        break;
      case HttpMethod::kHead:
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        break;
      case HttpMethod::kPost:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
      default:
        // Covers PUT, PATCH and DELETE. libcurl copies the name, so the temporary string may die
        // here.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(method)).c_str());
        break;
    }
    // A POST sets its body even when empty, since libcurl would otherwise ask its read callback
    // for data. For the other methods, setting the fields makes libcurl send a body under the
    // custom method name.
    if (method != HttpMethod::kGet && method != HttpMethod::kHead &&
        (!body.empty() || method == HttpMethod::kPost)) {
      // The bytes are not copied, so `body` must not change while this transfer is being driven.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    // No "Expect: 100-continue" pause before larger bodies.
    header_list = curl_slist_append(header_list, "Expect:");
    for (const auto& [name, value] : req.headers) {
      // In libcurl's list "Name:" removes a header, while "Name;" sends it with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      header_list = curl_slist_append(header_list, line.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list);

    // Clears what the previous hop left, including body bytes of a redirect reply, before the new
    // transfer can call back.
    status = 0;
    headers.clear();
    head_done = false;
    transfer_done = false;
    result = CURLE_OK;
    pending.clear();
    body_bytes = 0;
    errbuf[0] = '\0';
    // This only attaches the transfer; traffic begins with the first curl_multi_perform() in
    // pump().
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return fail(HttpErrorKind::kBuild, "builder error", "cannot start the transfer");
    }
    return Status();
  }

  Status transfer_failure() {
    // Copied into a string first, because fail() releases the handles. libcurl may leave the
    // buffer empty, and then the general text for the code is used.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    std::string_view what = head_done ? "request or response body error" : "error sending request";
    // The cap and cancellation are tested before `result`, which would show them merely as a write
    // error or a callback abort.
    if (too_large) {
      return fail(HttpErrorKind::kTooLarge, what,
                  "reply is larger than " + std::to_string(req.options.max_reply_bytes) + " bytes");
    }
    if (aborted_cancel || req.cancel.cancelled()) return fail(HttpErrorKind::kCancelled, what, "request cancelled");
    switch (result) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return fail(HttpErrorKind::kConnect, what, detail);
      case CURLE_OPERATION_TIMEDOUT:
        return fail(HttpErrorKind::kTimeout, what, detail);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        return fail(HttpErrorKind::kBuild, "builder error", detail);
      default:
        return fail(HttpErrorKind::kTransfer, what, detail);
    }
  }

  // Drives the transfer until `ready()` holds or it ends. A failure of the
  // transfer (or cancellation) is returned; success means ready() or the
  // transfer completed.
  template <class Ready>
  Status pump(Ready ready) {
    // `ready` is tested before any network work, so data already in hand is returned at once.
    while (!ready() && !transfer_done) {
      if (req.cancel.cancelled()) {
        aborted_cancel = true;
        return transfer_failure();
      }
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        return fail(HttpErrorKind::kTransfer, "error sending request", "transfer failed");
      }
      int queued = 0;
      // The outcome of a finished transfer is available only through this queue, not from
      // curl_multi_perform().
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          transfer_done = true;
          result = msg->data.result;
        }
      }
      // Tested again so that bytes which have just arrived do not wait out a poll.
      if (ready() || transfer_done) break;
      // Returns early on socket activity; otherwise the slice ends and the token is checked again.
      curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    }
    // When something is ready, the error is held back: the caller first receives the bytes that
    // arrived before it, and the next pump() returns the failure.
    if (transfer_done && result != CURLE_OK && !ready()) return transfer_failure();
    return Status();
  }

  Status start() {
    // A repeated call sends nothing; it returns the recorded failure, or ok.
    if (started) return ended && !failure.ok() ? failure : Status();
    started = true;
    Clock::time_point limit = Clock::now() + req.options.timeout;
    // Fixed once, so all redirects share it. With a time-out of 60 s and a shared deadline 20 s
    // away, the whole exchange has 20 s.
    deadline = req.deadline ? std::min(limit, *req.deadline) : limit;
    for (;;) {
      TAVRIN_RETURN_IF_ERROR(setup());
      TAVRIN_RETURN_IF_ERROR(pump([&] { return head_done; }));
      if (!head_done) {
        // Completed without any reply head.
        result = result == CURLE_OK ? CURLE_GOT_NOTHING : result;
        return transfer_failure();
      }
      bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // The handles stay attached here, so next_chunk() can go on reading the same transfer.
      if (!is_redirect || req.options.redirects == RedirectPolicy::kNone) return Status();
      char* target_raw = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target_raw);
      if (target_raw == nullptr) return Status();  // no Location: the 3xx is the reply
      // libcurl owns the raw text and frees it with the easy handle, so it is copied before
      // release(). It is already an absolute URL, even if the Location header was relative.
      std::string target(target_raw);
      auto from = parse_url(url);
      auto to = parse_url(target);
      // A change from http to https on the same host counts as another origin and is refused too.
      if (!from.ok() || !to.ok() || url_origin(*from) != url_origin(*to)) {
        return fail(HttpErrorKind::kRedirect, "error following redirect",
                    "redirect to another origin refused (" + redact_url(target) + ")");
      }
      // With a maximum of 10, the tenth redirect is followed and the eleventh fails; with 0, the
      // first one fails.
      if (++redirects > req.options.max_redirects) {
        return fail(HttpErrorKind::kRedirect, "error following redirect",
                    "too many redirects (" + std::to_string(req.options.max_redirects) + ")");
      }
      // As browsers do: 303 always, and 301/302 after a POST, continue as GET.
      if ((status == 303 && method != HttpMethod::kHead) ||
          ((status == 301 || status == 302) && method == HttpMethod::kPost)) {
        // A PUT answered with 302 does not come here and is repeated as a PUT with its body, as is
        // any method after 307 or 308.
        method = HttpMethod::kGet;
        body.clear();
      }
      // Must come before the next setup(), which overwrites the handle pointers and appends to the
      // header list.
      release();
      url = std::move(target);
      shown_url = redact_url(url);
    }
  }

  Result<std::string_view> next_chunk() {
    if (!started) TAVRIN_RETURN_IF_ERROR(start());
    if (ended) {
      if (!failure.ok()) return failure;
      return std::string_view();
    }
    // The pump that fetched the head may already have brought body bytes; those are handed out
    // without touching the network.
    if (pending.empty()) TAVRIN_RETURN_IF_ERROR(pump([&] { return !pending.empty(); }));
    if (!pending.empty()) {
      // Swapping avoids a copy and reuses both buffers. With "abc" pending and "xy" handed out
      // before, `chunk` becomes "abc" and the old "xy" is cleared, which ends the life of the
      // previous view.
      chunk.swap(pending);
      pending.clear();
      return std::string_view(chunk);
    }
    if (transfer_done && result != CURLE_OK) return transfer_failure();
    ended = true;
    // The connection is given up as soon as the body ends. Status, headers and URL are our own
    // copies and stay readable.
    release();
    return std::string_view();
  }
};

// Impl lives on the heap, so moving the exchange leaves the address held by libcurl valid. A
// moved-from exchange has no Impl and may only be assigned to or destroyed.
HttpExchange::HttpExchange(HttpRequest request) : impl_(std::make_unique<Impl>(std::move(request))) {}
HttpExchange::HttpExchange(HttpExchange&&) noexcept = default;
HttpExchange& HttpExchange::operator=(HttpExchange&&) noexcept = default;
// Defined here rather than in the header because destroying the unique_ptr needs the complete
// Impl.
HttpExchange::~HttpExchange() = default;

Status HttpExchange::start() { return impl_->start(); }
int HttpExchange::status() const { return impl_->status; }
std::optional<std::string_view> HttpExchange::header(std::string_view name) const {
  return find_header(impl_->headers, name);
}
const std::vector<HttpHeader>& HttpExchange::headers() const { return impl_->headers; }
const std::string& HttpExchange::url() const { return impl_->url; }
Result<std::string_view> HttpExchange::next_chunk() { return impl_->next_chunk(); }
HttpErrorKind HttpExchange::error_kind() const { return impl_->kind; }
uint64_t HttpExchange::body_bytes() const { return impl_->body_bytes; }

// Pieces already taken with next_chunk() are not included, and a failure midway discards what was
// collected.
Result<std::string> HttpExchange::read_body() {
  std::string out;
  for (;;) {
    TAVRIN_ASSIGN_OR_RETURN(std::string_view piece, next_chunk());
    // next_chunk() returns an empty piece only at the end of the body, so this cannot stop early.
    if (piece.empty()) return out;
    out.append(piece);
  }
}

Status validate_http_request(const HttpRequest& request) {
  // Works on a copy that is never started, so the caller's request is untouched and no handle is
  // created. The error text is the same one start() would give.
  HttpExchange::Impl impl(request);
  return impl.check();
}

Result<HttpResponse> http_fetch_streaming(HttpRequest request, jsonr::FunctionRef<bool(std::string_view)> on_body,
                                          HttpErrorKind* kind) {
  platform::CancelToken stop = request.cancel;
  HttpExchange ex(std::move(request));
  auto finish = [&](Status st) -> Result<HttpResponse> {
    if (kind != nullptr) *kind = ex.error_kind();
    return st;
  };
  Status st = ex.start();
  if (!st.ok()) return finish(st);
  for (;;) {
    auto piece = ex.next_chunk();
    if (!piece.ok()) return finish(piece.status());
    if (piece->empty()) break;
    // The exchange itself has not failed at this point, so its error_kind() would still say kNone;
    // the kind and the message are set by hand. Destroying `ex` on return abandons the transfer.
    if (!on_body(*piece)) {
      if (kind != nullptr) *kind = HttpErrorKind::kCancelled;
      return Status::interrupted("request or response body error for url (" + redact_url(ex.url()) +
                                 "): request cancelled");
    }
  }
  if (kind != nullptr) *kind = HttpErrorKind::kNone;
  // The head and URL are copied out because `ex` ends with this function.
  return HttpResponse{.status = ex.status(), .headers = ex.headers(), .body = {}, .url = ex.url()};
}

Result<HttpResponse> http_fetch(HttpRequest request, HttpErrorKind* kind) {
  std::string body;
  TAVRIN_ASSIGN_OR_RETURN(HttpResponse response, http_fetch_streaming(
                                                     std::move(request),
                                                     [&](std::string_view piece) {
                                                       // The body grows only up to the request's reply cap,
                                                       // which on_body() enforces before a piece gets here.
                                                       body.append(piece);
                                                       return true;
                                                     },
                                                     kind));
  response.body = std::move(body);
  return response;
}

std::string http_status_text(int status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    // A code outside the table still yields usable text, such as "599 <unknown status code>".
    default: phrase = "<unknown status code>"; break;
  }
  return std::to_string(status) + " " + std::string(phrase);
}

std::optional<std::string> normalize_proxy_url(std::string_view value) {
  std::string text(trim_ascii(value));
  if (text.empty()) return std::nullopt;
  size_t sep = text.find("://");
  if (sep == std::string::npos) {
    text = "http://" + text;
  } else {
    std::string scheme = to_lower_ascii(text.substr(0, sep));
    if (scheme != "http" && scheme != "https" && scheme != "socks4a" && scheme != "socks5" && scheme != "socks5h") {
      return std::nullopt;
    }
    text = scheme + text.substr(sep);
  }
  // Parsing serves as a check; the text is returned as built above, not rebuilt from the parsed
  // parts.
  auto parsed = parse_url(text);
  if (!parsed.ok() || parsed->host.empty()) return std::nullopt;
  return text;
}

}  // namespace tavrin::platform

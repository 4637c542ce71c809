// The Gemini provider: request body, schema cleaning, payload parsing and
// the streaming transport.
//
// A stream, from chat_stream to its end:
//   not started --first next()--> attempt n in flight
//     --time-out or no connection, n <= 3--> pausing --> attempt n + 1
//     --status 429/500/502/503/504, n <= 3--> pausing --> attempt n + 1
//     --other failure--> ended with a Network error
//     --other non-2xx status--> ended with "Gemini API error <status>: <body>"
//       (and ": <message>" when the body is an error object)
//     --2xx--> reading events --network end--> tail, one Done, ended
// A request is sent at most four times. Any error item ends the stream;
// a successful reply ends with exactly one Done after all other events.
#include "providers/gemini.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/time.h"
#include "providers/endpoint_message.h"
#include "providers/limits.h"
#include "providers/queued_stream.h"
#include "providers/sse.h"

namespace tavrin::providers {

namespace {

using Clock = std::chrono::steady_clock;

// ---- request body ----

json gemini_response_object(const std::string& content) {
  // Gemini gets a tool result as an object, so text that parses to one passes unchanged and
  // everything else is wrapped under "result": {"a":1} stays as it is, [1,2] becomes
  // {"result":[1,2]}, and plain text such as done becomes {"result":"done"}.
  auto parsed = jsonr::parse_json_text(content, kMaxReplyJsonDepth);
  if (parsed.ok() && parsed->is_object()) return std::move(*parsed);
  if (parsed.ok()) return json{{"result", std::move(*parsed)}};
  return json{{"result", content}};
}

// ---- schema cleaning ----

constexpr std::string_view kUnsupportedKeywords[] = {
    "$schema", "$id", "$defs", "$ref", "const", "additionalProperties", "patternProperties", "unevaluatedProperties",
    "examples", "uniqueItems"};

// Exact, case-sensitive match. clean_schema erases these keywords from a schema, and
// overlay_schema_members asks here so that it does not copy them back in from the members beside a
// $ref.
bool is_unsupported(std::string_view key) {
  return std::find(std::begin(kUnsupportedKeywords), std::end(kUnsupportedKeywords), key) !=
         std::end(kUnsupportedKeywords);
}

using Definitions = std::unordered_map<std::string, json>;
using Visiting = std::unordered_set<std::string>;

json clean_schema(json value, const Definitions& defs, Visiting& visiting);

// Members written beside a $ref win over those of the definition: description "A" in the
// definition and "B" beside the reference give "B". A target that is no object is replaced by an
// empty one first, because it could not take named members.
json overlay_schema_members(json target, const json& siblings) {
  if (!target.is_object()) target = json::object();
  for (auto it = siblings.begin(); it != siblings.end(); ++it) {
    if (!is_unsupported(it.key())) target[it.key()] = it.value();
  }
  return target;
}

// Works on its own copy and calls itself for definitions, properties, items and combined schemas.
// A $ref is resolved before anything else, since the keyword removal further down would erase it.
// The visiting set holds the definitions being expanded on the current path, which is what ends a
// cycle. A value that is no object, such as the schema true, comes back unchanged.
json clean_schema(json value, const Definitions& defs, Visiting& visiting) {
  if (!value.is_object()) return value;
  auto ref = value.find("$ref");
  if (ref != value.end() && ref->is_string()) {
    std::string target = ref->get<std::string>();
    json siblings = value;
    // With the reference and the definitions taken out, an empty siblings object means that
    // nothing else stood beside the $ref and the overlay can be skipped.
    siblings.erase("$ref");
    siblings.erase("$defs");
    constexpr std::string_view kPrefix = "#/$defs/";
    auto def = defs.end();
    // "#/$defs/Node" looks up Node among the root's definitions. A reference of another form, or
    // to an unknown name, finds nothing; then only the $ref is dropped below and the members
    // beside it are cleaned as an ordinary schema.
    if (target.size() >= kPrefix.size() && target.starts_with(kPrefix)) def = defs.find(target.substr(kPrefix.size()));
    if (def != defs.end()) {
      const std::string& name = def->first;
      // A name already in the set means the definition refers to itself. If Node has a property
      // next that refers to Node, the outer Node is expanded and next becomes a stub, so the
      // recursion stops there.
      if (visiting.count(name) > 0) {
        json stub = json::object();
        auto type = def->second.is_object() ? def->second.find("type") : def->second.end();
        stub["type"] = def->second.is_object() && type != def->second.end() ? *type : json("object");
        if (def->second.is_object()) {
          auto desc = def->second.find("description");
          if (desc != def->second.end()) stub["description"] = *desc;
        }
        if (!siblings.empty()) return clean_schema(overlay_schema_members(std::move(stub), siblings), defs, visiting);
        return stub;
      }
      // The mark is set before the definition is expanded and taken away afterwards. Without the
      // removal, a second property using the same definition would get a stub instead of the full
      // schema.
      visiting.insert(name);
      json cleaned = clean_schema(def->second, defs, visiting);
      if (cleaned.is_object() && !siblings.empty()) {
        // The siblings are still raw here, so the merged schema is cleaned once more. The name is
        // still marked, which turns a reference back to this definition inside a sibling into a
        // stub.
        cleaned = clean_schema(overlay_schema_members(std::move(cleaned), siblings), defs, visiting);
      }
      visiting.erase(name);
      return cleaned;
    }
    value.erase("$ref");
  }
  // One type instead of a list.
  auto type = value.find("type");
  // The first entry other than "null" is chosen: ["null","integer"] becomes "integer". An empty
  // list, or one holding just "null", becomes "string".
  if (type != value.end() && type->is_array()) {
    json chosen = "string";
    for (const json& t : *type) {
      if (!(t.is_string() && t.get<std::string>() == "null")) {
        chosen = t;
        break;
      }
    }
    *type = chosen;
  }
  // This has to follow the $ref branch, because $ref and $defs are themselves among the keywords
  // erased.
  for (std::string_view key : kUnsupportedKeywords) value.erase(std::string(key));
  auto en = value.find("enum");
  // Null and empty strings are dropped, and numbers and booleans are turned into their text, so
  // [1, null, "a", true] becomes ["1","a","true"].
  if (en != value.end() && en->is_array()) {
    json out = json::array();
    for (const json& e : *en) {
      if (e.is_null() || (e.is_string() && e.get<std::string>().empty())) continue;
      if (e.is_string()) {
        out.push_back(e);
      } else if (e.is_number()) {
        out.push_back(jsontext::compact(e));
      } else if (e.is_boolean()) {
        out.push_back(e.get<bool>() ? "true" : "false");
      } else {
        out.push_back("");
      }
    }
    *en = std::move(out);
  }
  auto req = value.find("required");
  if (req != value.end() && req->is_array()) {
    auto props = value.find("properties");
    json kept = json::array();
    for (const json& r : *req) {
      // A required name stays when this same schema declares it under properties: ["a","b"] with
      // only a declared becomes ["a"]. Without a properties object no name stays, and the member
      // is then removed altogether.
      if (r.is_string() && props != value.end() && props->is_object() && props->contains(r.get<std::string>())) {
        kept.push_back(r);
      }
    }
    if (kept.empty()) {
      value.erase("required");
    } else {
      value["required"] = std::move(kept);
      // Names were kept, so the schema has properties; its type is set to "object" whatever stood
      // there before, even if nothing did.
      value["type"] = "object";
    }
  }
  auto props = value.find("properties");
  if (props != value.end() && props->is_object()) {
    // The map of names is not cleaned as a schema itself, just its values. A property that happens
    // to be called examples or const is therefore not mistaken for a keyword and removed.
    for (auto it = props->begin(); it != props->end(); ++it) it.value() = clean_schema(std::move(it.value()), defs, visiting);
  }
  auto items = value.find("items");
  if (items != value.end()) *items = clean_schema(std::move(*items), defs, visiting);
  for (const char* key : {"oneOf", "anyOf", "allOf", "one_of"}) {
    auto list = value.find(key);
    if (list != value.end() && list->is_array()) {
      for (json& e : *list) e = clean_schema(std::move(e), defs, visiting);
    }
  }
  return value;
}

// ---- transport ----

constexpr uint32_t kMaxAttempts = 4;

bool retryable_status(int s) { return s == 429 || s == 500 || s == 502 || s == 503 || s == 504; }

// Retry-After as whole seconds: visible ASCII digits (one leading "+"
// allowed) in the unsigned 64-bit range; an HTTP date or anything else is
// no value.
std::optional<uint64_t> parse_retry_after(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view v = *header;
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  }
  // One sign is removed, so "+5" gives 5, while "++5" fails in the digit loop and a lone "+" at
  // the empty test.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying that out * 10 + d still fits. 18446744073709551615 is accepted;
    // with a last digit of 6 the limit is one lower than the digits read so far, and the result is
    // no value.
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// The attempt counts from 1; 0 would index outside the table. Attempts 1, 2 and 3 wait 700, 1500
// and 3200 ms, later ones 3200, plus 0 to 250 ms taken from the clock. At a time ending in 620 ms
// the extra is 620 % 251 = 118, so the first wait is 818 ms. A negative clock adds nothing, as its
// remainder would be negative.
std::chrono::milliseconds backoff(uint32_t attempt) {
  static constexpr int64_t kBaseMs[] = {700, 1500, 3200};
  int64_t base = kBaseMs[std::min<uint32_t>(attempt, 3) - 1];
  int64_t now_ms = now_unix_ms();
  int64_t jitter = now_ms < 0 ? 0 : (now_ms % 1000) % 251;
  return std::chrono::milliseconds(base + jitter);
}

std::string wait_text(std::chrono::milliseconds d) { return format_elapsed(d); }

// One streamed reply. start runs the attempts and leaves the accepted exchange in exchange_;
// read_more then takes the body from it piece by piece and queues the events. The body text is
// fixed at construction, so every attempt sends the same request.
class GeminiStream final : public QueuedStream {
 public:
  GeminiStream(std::string model, std::string url, std::string key, std::string body,
               std::shared_ptr<const ProviderSettings> settings, platform::CancelToken cancel)
      : QueuedStream(std::move(key)),
        model_(std::move(model)),
        url_(std::move(url)),
        body_(std::move(body)),
        settings_(std::move(settings)),
        cancel_(std::move(cancel)) {}

 private:

  // Builds a fresh request for each attempt. deadline_ must be set before the first call, and
  // sharing it keeps retries from extending the total time allowed.
  platform::HttpRequest make_request() const {
    platform::HttpRequest r;
    r.method = platform::HttpMethod::kPost;
    r.url = url_;
    r.headers = {{"x-goog-api-key", key_}, {"Content-Type", "application/json"}};
    r.body = body_;
    r.options = settings_->http;
    r.cancel = cancel_;
    r.deadline = deadline_;
    return r;
  }

  // On false the stream has already been ended with an error, so the caller must return at once
  // and neither send again nor queue anything.
  bool pause(std::chrono::milliseconds wait) {
    if (!settings_->pause(wait, cancel_)) {
      end_with(ProviderError::network("request cancelled"));
      return false;
    }
    return true;
  }

  void start() override {
    log::line("[DIAG:Gemini] Sending HTTP POST to API (model=" + model_ + ")...");
    started_ = Clock::now();
    deadline_ = started_ + settings_->http.timeout;
    // The loop needs no condition of its own: both branches that continue require n <
    // kMaxAttempts, so the fourth attempt leaves through one of the returns.
    for (uint32_t n = 1;; ++n) {
      auto ex = std::make_unique<platform::HttpExchange>(make_request());
      Status st = ex->start();
      if (!st.ok()) {
        platform::HttpErrorKind kind = ex->error_kind();
        bool transient = kind == platform::HttpErrorKind::kTimeout || kind == platform::HttpErrorKind::kConnect;
        // A further attempt is pointless once the shared deadline has passed or the caller has
        // cancelled, so the failure is then reported as it stands.
        if (transient && n < kMaxAttempts && Clock::now() < deadline_ && !cancel_.cancelled()) {
          auto wait = backoff(n);
          log::line("[DIAG:Gemini] transient HTTP failure attempt=" + std::to_string(n) + "/" +
                    std::to_string(kMaxAttempts) + " retry_in=" + wait_text(wait) + ": " + st.message());
          if (!pause(wait)) return;
          continue;
        }
        log::line("[DIAG:Gemini] HTTP request failed in " + format_elapsed(Clock::now() - started_) + " after " +
                  std::to_string(n) + " attempt(s): " + st.message());
        return end_with(ProviderError::network(st.message()));
      }
      int status = ex->status();
      // On the last attempt a status such as 503 skips this branch and falls through to the
      // general error path, where it ends the stream with the body as explanation.
      if (retryable_status(status) && n < kMaxAttempts) {
        std::optional<uint64_t> retry_after = parse_retry_after(ex->header("retry-after"));
        // The body of a retried reply serves the log line alone; if it cannot be read, the retry
        // goes ahead with an empty text.
        auto body = ex->read_body();
        std::string text = body.ok() ? std::move(*body) : std::string();
        // The endpoint's wish is held between 1 and 10 seconds: 0 waits 1 s, 5 waits 5 s, 3600
        // waits 10 s. Clamping before the multiplication also keeps a huge value from overflowing.
        std::chrono::milliseconds wait =
            retry_after ? std::chrono::milliseconds(std::clamp<uint64_t>(*retry_after, 1, 10) * 1000) : backoff(n);
        log::line("[DIAG:Gemini] transient API error status=" + platform::http_status_text(status) +
                  " attempt=" + std::to_string(n) + "/" + std::to_string(kMaxAttempts) + " retry_in=" +
                  wait_text(wait) + ": " + scrub_secret(std::string(utf8_head(text, 500)), key_));
        if (!pause(wait)) return;
        continue;
      }
      log::line("[DIAG:Gemini] HTTP response received in " + format_elapsed(Clock::now() - started_) +
                ", status=" + platform::http_status_text(status) + ", attempt=" + std::to_string(n));
      if (status >= 200 && status <= 299) {
        // The exchange is kept with its body unread; read_more depends on it being set.
        exchange_ = std::move(ex);
        log::line("[DIAG:Gemini] Entering SSE chunk loop \u2014 waiting for first chunk...");
        reading_since_ = Clock::now();
        return;
      }
      auto body = ex->read_body();
      std::string text = body.ok() ? std::move(*body) : std::string();
      log::line("[DIAG:Gemini] \u2717 API error " + platform::http_status_text(status) + ": " +
                scrub_secret(std::string(utf8_head(text, 500)), key_));
      return end_with(ProviderError::network(
          with_endpoint_message("Gemini API error " + platform::http_status_text(status) + ": " + text, text, key_)));
    }
  }

  // Handles one framed event or the tail; false when the stream ended.
  bool handle_event(const std::string& event, std::string_view invalid_prefix, bool tail) {
    // The check runs on a whole event, not on a network piece, because a piece may end in the
    // middle of a multi-byte character.
    if (auto bad = utf8_error(event)) {
      end_with(ProviderError::parse(std::string(invalid_prefix) + *bad));
      return false;
    }
    std::optional<std::string> payload;
    std::string trimmed;
    if (tail) {
      trimmed = trim_unicode(event);
      payload = sse_event_data(trimmed);
    } else {
      payload = sse_event_data(event);
    }
    if (!payload) {
      // A body sent as plain JSON rather than as events is read only for
      // the error object it may be; anything else in it stays skipped.
      if (!tail) trimmed = trim_unicode(event);
      if (is_error_object(trimmed)) payload = std::move(trimmed);
    }
    // "[DONE]" is skipped rather than taken as the end. The end of the body decides that, so Done
    // is queued in one place.
    if (!payload || *payload == "[DONE]") return true;
    GeminiChunk chunk;
    if (auto error = parse_gemini_chunk(*payload, chunk)) {
      error->message = with_endpoint_message(std::move(error->message), *payload, key_);
      end_with(std::move(*error));
      return false;
    }
    // A later reason replaces an earlier one, while a payload without a reason leaves the stored
    // one alone.
    if (chunk.finish_reason) finish_reason_ = std::move(chunk.finish_reason);
    for (StreamEvent& e : chunk.events) {
      if (e.kind == StreamEvent::Kind::kToolCallStart) saw_tool_call_ = true;
      queue_.push_back(std::move(e));
    }
    return true;
  }

  // Each call does one step: it queues the events of one framed payload, ends the stream, or feeds
  // one network piece to the framer. In the last case it returns with nothing queued, and the
  // framed events come out on the next call.
  void read_more() override {
    // Events already framed go first, one at a time: a large piece must not
    // hold back the first of its events until all are parsed.
    while (std::optional<std::string> event = framer_.next_event()) {
      if (!handle_event(*event, "Gemini SSE event contained invalid UTF-8: ", false)) return;
      if (!queue_.empty()) return;
    }
    auto piece = exchange_->next_chunk();
    // Counts data pieces and read failures, but not the empty piece that marks the end of the
    // body.
    if (!piece.ok() || !piece->empty()) {
      ++chunks_;
      if (chunks_ == 1) {
        log::line("[DIAG:Gemini] \u2713 First SSE chunk received after " +
                  format_elapsed(Clock::now() - reading_since_));
      }
    }
    if (!piece.ok()) {
      log::line("[DIAG:Gemini] \u2717 SSE chunk error after " + format_elapsed(Clock::now() - reading_since_) +
                ", chunks_so_far=" + std::to_string(chunks_) + ": " + piece.status().message());
      const bool cut = piece.status().code() == StatusCode::kTooLarge;
      return end_with(cut ? ProviderError::too_large(piece.status().message())
                          : ProviderError::network(piece.status().message()));
    }
    if (piece->empty()) {
      // The last event may lack its closing blank line, in which case the framer never gave it
      // out; it is handled here before Done.
      std::string tail = framer_.take_rest();
      if (!handle_event(tail, "Gemini SSE tail contained invalid UTF-8: ", true)) return;
      // A reply with a function call ends as "tool_calls" even if Gemini reported "STOP";
      // otherwise the mapped reason is used, or none if none came.
      queue_.push_back(StreamEvent::done(saw_tool_call_ ? std::optional<std::string>("tool_calls") : finish_reason_));
      end();
      return;
    }
    framer_.feed(*piece);
  }

  const std::string model_;
  const std::string url_;
  const std::string body_;
  const std::shared_ptr<const ProviderSettings> settings_;
  const platform::CancelToken cancel_;

  BlankLineFramer framer_;
  uint64_t chunks_ = 0;
  Clock::time_point started_;
  Clock::time_point deadline_;
  Clock::time_point reading_since_;
  std::optional<std::string> finish_reason_;
  bool saw_tool_call_ = false;
};

class GeminiProvider final : public ChatProvider {
 public:
  GeminiProvider(std::string base_url, std::string api_key, std::shared_ptr<const ProviderSettings> settings)
      : base_url_(std::move(base_url)), api_key_(std::move(api_key)), settings_(std::move(settings)) {}

  // Everything that can be checked without the network fails here as a status; later failures
  // arrive as items of the stream. The body is built first, so its errors are reported ahead of an
  // empty key.
  Result<std::unique_ptr<ChatStream>> chat_stream(ChatRequest request, platform::CancelToken cancel) override {
    json body;
    if (auto error = build_gemini_request(request, body)) return provider_error_status(*error);
    std::string url = gemini_stream_url(base_url_, request.model);
    std::string key(trim_unicode(api_key_));
    if (key.empty()) return provider_error_status(ProviderError::config("Gemini API key is empty"));
    return std::unique_ptr<ChatStream>(std::make_unique<GeminiStream>(
        request.model, std::move(url), std::move(key), jsontext::compact(body), settings_, std::move(cancel)));
  }

 private:
  const std::string base_url_;
  const std::string api_key_;
  const std::shared_ptr<const ProviderSettings> settings_;
};

}  // namespace

// Two passes. The first gathers the system text and the name of each call by id, because a tool
// message holds just the id while functionResponse needs the name. The second builds the turns.
// The body is assigned after the last check on the messages, so a failure leaves it untouched.
std::optional<ProviderError> build_gemini_request(const ChatRequest& request, json& body) {
  std::string system_text;
  bool any_system = false;
  std::unordered_map<std::string, std::string> call_names;
  for (const ChatMessage& m : request.messages) {
    if (m.role == Role::kSystem) {
      if (any_system) system_text += "\n\n";
      system_text += m.content;
      any_system = true;
    }
    if (m.tool_calls) {
      for (const ToolCall& c : *m.tool_calls) call_names[c.id] = c.name;
    }
  }
  json contents = json::array();
  json pending = json::array();
  // Tool results that follow each other are collected into one user turn: two calls answered by
  // two tool messages give one turn with two functionResponse parts. The array is created anew
  // because its old content was moved out.
  auto flush_pending = [&] {
    if (pending.empty()) return;
    contents.push_back(json{{"role", "user"}, {"parts", std::move(pending)}});
    pending = json::array();
  };
  for (const ChatMessage& m : request.messages) {
    switch (m.role) {
      case Role::kSystem:
        break;
      case Role::kTool: {
        if (!m.tool_call_id) return ProviderError::config("Gemini tool result is missing tool_call_id");
        auto name = call_names.find(*m.tool_call_id);
        if (name == call_names.end()) {
          return ProviderError::config("Gemini tool result references unknown tool call '" + *m.tool_call_id + "'");
        }
        pending.push_back(
            json{{"functionResponse", json{{"name", name->second}, {"response", gemini_response_object(m.content)}}}});
        break;
      }
      case Role::kUser:
      case Role::kAssistant: {
        flush_pending();
        json parts = json::array();
        bool any_call = false;
        if (m.tool_calls) {
          for (const ToolCall& c : *m.tool_calls) {
            auto args = jsonr::parse_json_text(c.arguments, kMaxReplyJsonDepth);
            if (!args.ok()) {
              return ProviderError::parse("Invalid arguments for Gemini tool '" + c.name + "': " +
                                          args.status().message());
            }
            json part{{"functionCall", json{{"name", c.name}, {"args", std::move(*args)}}}};
            // Returns the signature that parse_gemini_chunk read from the same call, so it
            // survives the round trip through the conversation.
            if (c.thought_signature) part["thoughtSignature"] = *c.thought_signature;
            parts.push_back(std::move(part));
            any_call = true;
          }
        }
        // A message with calls and no text sends just the calls; one with neither still gets an
        // empty text part, so parts is not left empty.
        if (!m.content.empty() || !any_call) parts.push_back(json{{"text", m.content}});
        contents.push_back(json{{"role", m.role == Role::kAssistant ? "model" : "user"}, {"parts", std::move(parts)}});
        break;
      }
    }
  }
  // A conversation that ends in tool results has no later message to trigger the flush; without
  // this call they would be lost.
  flush_pending();
  body = json{{"contents", std::move(contents)}};
  if (!system_text.empty()) body["systemInstruction"] = json{{"parts", json::array({json{{"text", system_text}}})}};
  if (!request.tools.empty()) {
    body["tools"] = json::array({json{{"functionDeclarations", build_function_declarations(request.tools)}}});
  }
  if (request.temperature || request.max_tokens) {
    json config = json::object();
    if (request.temperature) {
      double t = static_cast<double>(*request.temperature);
      config["temperature"] = std::isfinite(t) ? json(t) : json(nullptr);
    }
    if (request.max_tokens) config["maxOutputTokens"] = *request.max_tokens;
    body["generationConfig"] = std::move(config);
  }
  return std::nullopt;
}

json build_function_declarations(const std::vector<ToolDefinition>& tools) {
  json out = json::array();
  for (const ToolDefinition& t : tools) {
    out.push_back(
        json{{"name", t.name}, {"description", t.description}, {"parameters", clean_tool_parameters(t.parameters)}});
  }
  return out;
}

json clean_tool_parameters(const json& schema) {
  Definitions defs;
  if (schema.is_object()) {
    auto d = schema.find("$defs");
    if (d != schema.end() && d->is_object()) {
      // Definitions are stored raw and cleaned where a reference uses them, so the table must be
      // filled before clean_schema removes $defs.
      for (auto it = d->begin(); it != d->end(); ++it) defs.emplace(it.key(), it.value());
    }
  }
  Visiting visiting;
  return clean_schema(schema, defs, visiting);
}

// Events are built in a local chunk and handed over at the end, so a nameless call late in the
// payload also discards the text parts before it. Payloads without a usable first candidate
// succeed with no events.
std::optional<ProviderError> parse_gemini_chunk(std::string_view payload, GeminiChunk& out) {
  out = GeminiChunk{};
  auto parsed = jsonr::parse_json_text(payload, kMaxReplyJsonDepth);
  if (!parsed.ok()) return ProviderError::parse("Invalid Gemini SSE JSON: " + parsed.status().message());
  const json& v = *parsed;
  if (!v.is_object()) return std::nullopt;
  // The mere presence of an error member fails the payload, whatever its value.
  if (auto err = v.find("error"); err != v.end()) {
    return ProviderError::network("Gemini stream error: " + jsontext::compact(*err));
  }
  auto candidates = v.find("candidates");
  if (candidates == v.end() || !candidates->is_array() || candidates->empty()) return std::nullopt;
  const json& first = (*candidates)[0];
  if (!first.is_object()) return std::nullopt;
  GeminiChunk chunk;
  auto content = first.find("content");
  if (content != first.end() && content->is_object()) {
    auto parts = content->find("parts");
    if (parts != content->end() && parts->is_array()) {
      for (const json& part : *parts) {
        if (!part.is_object()) continue;
        auto text = part.find("text");
        if (text != part.end() && text->is_string() && !text->get_ref<const std::string&>().empty()) {
          chunk.events.push_back(StreamEvent::text_piece(text->get<std::string>()));
        }
        auto call = part.find("functionCall");
        if (call == part.end()) continue;
        const json* name = nullptr;
        if (call->is_object()) {
          auto n = call->find("name");
          if (n != call->end() && n->is_string() && !n->get_ref<const std::string&>().empty()) name = &*n;
        }
        if (name == nullptr) return ProviderError::parse("Gemini functionCall is missing a name");
        std::string id;
        auto id_member = call->find("id");
        // A call without a string id gets "call_" and 32 hex digits. The id joins the events of
        // this call, and build_gemini_request later uses it to match the tool result to the name.
        if (id_member != call->end() && id_member->is_string()) {
          id = id_member->get<std::string>();
        } else {
          id = "call_" + replace_all(new_uuid_v4(), "-", "");
        }
        auto args = call->find("args");
        std::string args_text = args != call->end() ? jsontext::compact(*args) : std::string("{}");
        // Gemini sends a call whole, so its start, signature, arguments and end are queued
        // together in that order.
        chunk.events.push_back(StreamEvent::call_start(id, name->get<std::string>()));
        auto sig = part.find("thoughtSignature");
        if (sig != part.end() && sig->is_string()) chunk.events.push_back(StreamEvent::call_signature(id, sig->get<std::string>()));
        chunk.events.push_back(StreamEvent::call_arguments(id, std::move(args_text)));
        chunk.events.push_back(StreamEvent::call_end(id));
      }
    }
  }
  auto reason = first.find("finishReason");
  if (reason != first.end() && reason->is_string()) chunk.finish_reason = map_gemini_finish_reason(reason->get<std::string>());
  out = std::move(chunk);
  return std::nullopt;
}

std::string map_gemini_finish_reason(std::string_view reason) {
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  return to_lower_ascii(reason);
}

std::string gemini_api_root(std::string_view base) {
  if (base.ends_with("/v1beta") || base.ends_with("/v1")) return std::string(base);
  return std::string(base) + "/v1beta";
}

std::string gemini_stream_url(std::string_view base, std::string_view model) {
  return gemini_api_root(base) + "/models/" + std::string(model) + ":streamGenerateContent?alt=sse";
}

std::string normalize_gemini_base(std::string_view configured, const ProviderSettings& settings) {
  if (trim_unicode(configured).empty()) return settings.gemini_base_url;
  // Trailing slashes would defeat the suffix test in gemini_api_root: a base ending in "/v1beta/"
  // would get a second version and end in "/v1beta//v1beta".
  std::string_view b = configured;
  while (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

std::shared_ptr<ChatProvider> new_gemini_provider(std::string base_url, std::string api_key,
                                                  std::shared_ptr<const ProviderSettings> settings) {
  return std::make_shared<GeminiProvider>(std::move(base_url), std::move(api_key), std::move(settings));
}

}  // namespace tavrin::providers

// Answers and routing.
#include "http/connection.h"

#include <memory>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/file_reply.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "db/handle.h"
#include "dispatch/dispatcher.h"
#include "http/health.h"
#include "http/release_routes.h"
#include "http/request.h"
#include "http/static_files.h"

namespace tavrin::http {

namespace {

constexpr std::string_view kCommandPrefix = "/api/commands/";
constexpr size_t kMaxBodyDepth = 128;
// What a command takes as it works on a body, beyond its parsed value,
// per byte of the body's long strings: those are what gets copied, into
// the arguments, the rows and what their triggers and the full-text index
// make of them, and into the reply. Measured at the peak: up to 10 bytes
// per byte for a write (a block's content, a batch of blocks to restore),
// 21 for the words of a search, which are taken apart; numbers and short
// strings (an asset's bytes, ids) cost little beside their parsed value.
constexpr uint64_t kWriteBytesPerStringByte = 12;
constexpr uint64_t kReadBytesPerStringByte = 22;
// A file's reply text up to this size is sent whole, with its length, as
// every other reply; a longer one is streamed as the file is read.
constexpr size_t kWholeFileReplyBytes = 1024 * 1024;

// The envelope around a file's bytes. A read that fails before anything is
// sent answers 400 with the system's text, as any failed command.
HttpResponse file_response(commands::FileReply file) {
  HttpResponse r = text_response(200, kJsonContentType, "{\"data\":");
  bool more = true;
  while (more && r.body.size() < kWholeFileReplyBytes) {
    Result<bool> next = file.next(r.body);
    if (!next.ok()) return error_response(400, next.status().message());
    more = *next;
  }
  if (!more) {
    r.body += '}';
    return r;
  }
  auto rest = std::make_shared<commands::FileReply>(std::move(file));
  r.stream = [rest](std::string& out) -> Result<bool> {
    TAVRIN_ASSIGN_OR_RETURN(bool more, rest->next(out));
    if (!more) out += '}';
    return more;
  };
  return r;
}

HttpResponse handle_command(ServerState& state, const RequestHead& head, std::string_view body) {
  if (!check_bearer_auth(head.lines, state.auth)) return error_response(401, "Unauthorized");
  std::string name = percent_decode(std::string_view(head.path).substr(kCommandPrefix.size()));
  auto args = parse_command_body(body);
  if (!args.ok()) return error_response(400, args.status().message());

  dispatch::DispatchContext ctx{*state.db, state.settings.get(), state.disabled, *state.registry};
  Result<dispatch::CommandReply> result = dispatch::dispatch_reply(ctx, name, *args);
  if (!result.ok()) return error_response(400, result.status().message());
  if (dispatch::is_cache_invalidating_command(name)) {
    std::lock_guard<std::mutex> lock(state.db->cache_mutex());
    state.db->cache().clear();
  }
  if (auto* file = std::get_if<commands::FileReply>(&*result)) return file_response(std::move(*file));
  // The envelope has the one member `data`: it is sent around the command's
  // own text, which is never copied (a large reply would be, whole).
  HttpResponse r = text_response(200, kJsonContentType, std::move(std::get<std::string>(*result)));
  r.body_before = "{\"data\":";
  r.body_after = "}";
  return r;
}

}  // namespace

Result<json> parse_command_body(std::string_view body) {
  if (body.empty()) return json::object();
  auto parsed = jsonr::parse_json_text(body, kMaxBodyDepth);
  if (!parsed.ok()) {
    // Nesting too deep (the reader's one too-large refusal) keeps its own text.
    if (parsed.status().code() == StatusCode::kTooLarge) return parsed.status();
    return Status::invalid_argument("Invalid JSON body: " + parsed.status().message());
  }
  return parsed;
}

namespace {

// The GET routes other than static files, each by its exact path or, with
// `prefix`, by what the path starts with (the rest handed on).
struct GetRoute {
  std::string_view path;
  bool prefix;
  HttpResponse (*serve)(ServerState& state, const RequestHead& head, std::string_view rest);
};

HttpResponse serve_bootstrap(ServerState& state, const RequestHead& head, std::string_view snapshot) {
  if (!check_bearer_auth(head.lines, state.auth)) return error_response(401, "Unauthorized");
  bool sync_off =
      std::find(state.disabled.begin(), state.disabled.end(), dispatch::FeatureGroup::kSync) != state.disabled.end();
  if (sync_off) return error_response(403, "FEATURE_DISABLED: sync bootstrap");
  return serve_bootstrap_archive(state.db->data_dir(), snapshot);
}

constexpr GetRoute kGetRoutes[] = {
    {"/health", false,
     [](ServerState& state, const RequestHead&, std::string_view) {
       return json_response(200, health_report(state.db->data_dir(), state.auth, state.disabled));
     }},
    {"/api/desktop/latest", false,
     [](ServerState& state, const RequestHead&, std::string_view) {
       return serve_latest_release(state.db->data_dir());
     }},
    {"/api/desktop/update/", true,
     [](ServerState& state, const RequestHead&, std::string_view version) {
       return serve_update_manifest(state.db->data_dir(), version);
     }},
    {"/downloads/tavrin-latest.msi.zip", false,
     [](ServerState& state, const RequestHead&, std::string_view) {
       return serve_installer_download(state.db->data_dir(), true);
     }},
    {"/downloads/tavrin-latest.msi", false,
     [](ServerState& state, const RequestHead&, std::string_view) {
       return serve_installer_download(state.db->data_dir(), false);
     }},
    {"/api/sync/bootstrap/", true, serve_bootstrap},
};

// The route a GET of `path` takes; null for a static file.
const GetRoute* find_get_route(std::string_view path) {
  for (const GetRoute& r : kGetRoutes) {
    if (r.prefix ? path.starts_with(r.path) : path == r.path) return &r;
  }
  return nullptr;
}

}  // namespace

HttpResponse route_request(ServerState& state, const RequestHead& head, std::string_view body) {
  const std::string& m = head.method;
  const std::string& p = head.path;
  if (m == "OPTIONS") return text_response(204, "text/plain; charset=utf-8", "");
  if (m == "POST" && p.starts_with(kCommandPrefix)) return handle_command(state, head, body);
  if (m != "GET") return error_response(404, "Not found");
  if (const GetRoute* route = find_get_route(p)) {
    return route->serve(state, head, std::string_view(p).substr(route->prefix ? route->path.size() : p.size()));
  }
  return serve_static(state.web_dir.get(), p);
}

namespace {

// The command a command request names; null for none.
const commands::CommandEntry* find_command(const ServerState& state, const RequestHead& head) {
  return state.registry->find(percent_decode(std::string_view(head.path).substr(kCommandPrefix.size())));
}

// Whether answering the request again changes nothing: every route but a
// command only reads, and so does a command declared to.
bool repeatable(const ServerState& state, const RequestHead& head) {
  if (head.method != "POST" || !head.path.starts_with(kCommandPrefix)) return true;
  const commands::CommandEntry* cmd = find_command(state, head);
  return cmd != nullptr && cmd->read_only;
}

}  // namespace

Answer answer_request(ServerState& state, const RequestBuffer& request) {
  const RequestHead& head = request.head();
  auto origin = allowed_origin(head.lines, state.auth);
  if (!origin) return Answer{error_response(403, "Cross-origin request refused")};
  HttpResponse response = route_request(state, head, request.body());
  return Answer{std::move(response), std::move(*origin), repeatable(state, head)};
}

bool is_quick(const RequestBuffer& request) {
  const RequestHead& head = request.head();
  return head.method == "GET" && find_get_route(head.path) == nullptr;
}

uint64_t body_reservation(const ServerState& state, const RequestBuffer& request) {
  const RequestHead& head = request.head();
  if (head.method != "POST" || !head.path.starts_with(kCommandPrefix) || request.body().empty()) return 0;
  // Refused before their body is parsed: nothing to reserve.
  if (!allowed_origin(head.lines, state.auth) || !check_bearer_auth(head.lines, state.auth)) return 0;
  const commands::CommandEntry* cmd = find_command(state, head);
  const uint64_t per_string_byte =
      cmd != nullptr && cmd->read_only ? kReadBytesPerStringByte : kWriteBytesPerStringByte;
  return request.size() + request.parsed_body_bound() + per_string_byte * request.body_string_bytes();
}

}  // namespace tavrin::http

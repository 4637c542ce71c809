// End-to-end: the real binary on 127.0.0.1, raw HTTP over sockets; its
// clean stop on SIGINT and SIGTERM.
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include "db/database.h"
#include "support/fake_upstream.h"
#include "support/raw_connection.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

// Drives the server binary from outside, through sockets, command-line options and signals, and
// checks replies, output streams, exit codes and the files left behind. The `ServerTest` cases
// talk to the inherited `server_`; the token and feature tests start a server with options of
// their own, and the start-up tests run the binary to its end with `run_binary`. Two of the stop
// tests build an `InFlight`, which holds a command open at a gate while the signal is sent. There
// the gate must open before the client thread is joined, and `reply` may be read only after that
// join. `count_of` then reads the database once the server has exited.
constexpr const char* kToken = "e2e-token-0123456789abcdef-long";

class ServerTest : public SharedServerTest {};

TEST_F(ServerTest, ReadyRecordAndListeningLine) {
  json ready = json::parse(server_->ready_line());
  EXPECT_EQ(ready["type"], "ready");
  EXPECT_EQ(ready["protocolVersion"], 1);
  EXPECT_EQ(ready["port"], server_->port());
  EXPECT_TRUE(ready["pid"].is_number_unsigned());
  // Dumping the parsed record again gives keys in sorted order without spaces, so equality with
  // the raw line pins its exact bytes and not just its values.
  EXPECT_EQ(server_->ready_line(), ready.dump());  // compact, sorted keys
  // The listening line follows the ready record on the other stream.
  EXPECT_TRUE(
      server_->wait_for_stderr("Tavrin server listening on http://127.0.0.1:" + std::to_string(server_->port())))
      << server_->stderr_text();
}

TEST_F(ServerTest, HealthReport) {
  HttpReply r = server_->get("/health");
  ASSERT_EQ(r.status, 200);
  json h = r.body_json();
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["mode"], "server");
  EXPECT_EQ(h["version"], "0.2.0");
  EXPECT_EQ(h["appVersion"], "0.2.0");
  EXPECT_EQ(h["protocolVersion"], 1);
  EXPECT_EQ(h["authRequired"], false);
  EXPECT_EQ(h["tokenConfigured"], false);
  EXPECT_EQ(h["tokenWeak"], false);
  EXPECT_EQ(h["dataDirWritable"], true);
  EXPECT_EQ(h["databaseExists"], true);
  EXPECT_EQ(h["disabledFeatures"], json::array());
  EXPECT_EQ(h["dataDir"], server_->data_dir().string());
  // Twelve keys are checked by name above, so two more exist that are only counted. Adding or
  // removing a key in the report fails here, even when the named ones still match.
  EXPECT_EQ(h.size(), 14u);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  // The writability answer must leave no probe file of this name in the data directory.
  EXPECT_FALSE(std::filesystem::exists(server_->data_dir() / ".tavrin-health-write-test"));
}

TEST_F(ServerTest, OptionsAndNotFound) {
  HttpReply o = server_->raw("OPTIONS /anything HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(o.status, 204);
  EXPECT_EQ(o.header("content-length"), "0");
  EXPECT_EQ(o.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(o.body, "");
  // Each request misses a route for a different reason: another method, a lower-case method
  // (methods are case-sensitive), a POST to a GET path, and an empty request line. All four must
  // give the same 404 instead of a dropped connection.
  for (const char* req :
       {"HEAD /health HTTP/1.1\r\n\r\n", "get /health HTTP/1.1\r\n\r\n", "POST /health HTTP/1.1\r\n\r\n", "\r\n\r\n"}) {
    SCOPED_TRACE(req);
    HttpReply r = server_->raw(req);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"Not found"})");
  }
}

TEST_F(ServerTest, CommandEnvelopeAndErrors) {
  HttpReply unknown = server_->command("no_such_command", json::object());
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"Unsupported command in HTTP runtime: no_such_command"})");
  // Query strings stay part of the name; escapes are decoded.
  EXPECT_EQ(server_->error("get%5Fx?y=1", json::object()), "Unsupported command in HTTP runtime: get_x?y=1");
  // With an empty name the message simply ends after the colon and space; it is still a normal
  // error reply.
  EXPECT_EQ(server_->error("", json::object()), "Unsupported command in HTTP runtime: ");
}

TEST_F(ServerTest, MalformedBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string want_prefix;
  };
  // The deep case is well-formed JSON, 5000 arrays opened and all closed, so only a depth check
  // can refuse it. The first three fail in parsing, and just the fixed start of their message is
  // compared because the detail after it depends on the parser.
  const Case cases[] = {
      {"not json", "{nope", "Invalid JSON body: "},
      {"whitespace only", "   ", "Invalid JSON body: "},
      {"trailing", "{} x", "Invalid JSON body: "},
      {"too deep", std::string(5000, '[') + std::string(5000, ']'), "JSON nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = server_->command_text("get_page", c.body);
    EXPECT_EQ(r.status, 400);
    json b = r.body_json();
    ASSERT_TRUE(b.contains("error")) << r.body;
    // `rfind` with position 0 can match only at the very start, so a result of 0 means the message
    // begins with the prefix.
    EXPECT_EQ(b["error"].get<std::string>().rfind(c.want_prefix, 0), 0u) << b["error"];
  }
  // The server still answers afterwards.
  EXPECT_EQ(server_->get("/health").status, 200);
}

TEST_F(ServerTest, ShortBodyAtEndOfStreamAndVanishingClients) {
  // Content length 100, 2 bytes sent, then the client ends its side: the
  // 2 bytes are the body.
  HttpReply r =
      server_->raw("POST /api/commands/nothing HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", /*half_close=*/true);
  // An error that names the command shows the request went past reading the body and reached
  // command lookup, although 98 of the promised bytes never came.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body_json()["error"], "Unsupported command in HTTP runtime: nothing");
  // A client that leaves mid-head gets nothing and hurts nobody.
  HttpReply gone = server_->raw("POST /api/commands/x HTTP/1.1\r\nContent-Le", true);
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(server_->get("/health").status, 200);
}

TEST_F(ServerTest, OversizedBody) {
  std::string req = "POST /api/commands/x HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n";
  // This is 17,825,792 bytes, fewer than the 20,000,000 declared. The body is never complete, so
  // the 413 has to come without waiting for the rest of it.
  req += std::string(17 * 1024 * 1024, 'a');
  HttpReply r = server_->raw(req);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, R"({"error":"Request too large"})");
}

TEST_F(ServerTest, CrossOriginRefusedWhileUnauthenticated) {
  HttpReply bad = server_->get("/health", {"Origin: https://evil.example"});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.body, R"({"error":"Cross-origin request refused"})");
  // No Origin header is sent here: the foreign Host alone must be enough for the refusal, as
  // happens when another site's name is made to resolve to the loopback address.
  HttpReply rebinding = server_->raw("GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(rebinding.status, 403);
  HttpReply ok = server_->get("/health", {"Origin: http://localhost:5173"});
  EXPECT_EQ(ok.status, 200);
  // Without a token the accepted origin is echoed back, port included. With a valid token the
  // reply carries `*` instead, as the token test checks.
  EXPECT_EQ(ok.header("access-control-allow-origin"), "http://localhost:5173");
}

TEST_F(ServerTest, ConcurrentClients) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&] {
      // The threads only count successes, in an atomic because all 32 share it; the one assertion
      // runs on the main thread after every join.
      if (server_->get("/health").status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

TEST(ServerTokenTest, TokenRequiredAcceptedRefused) {
  std::string why;
  // The server requires `kToken` while the helper is given an empty one, so the plain `command()`
  // call below goes out without valid credentials and must get 401.
  auto s = TestServer::start({.args = {"--token", kToken}, .token = ""}, &why);
  ASSERT_NE(s, nullptr) << why;
  EXPECT_EQ(s->command("anything", json::object()).status, 401);
  HttpReply wrong =
      s->raw("POST /api/commands/x HTTP/1.1\r\nAuthorization: Bearer wrong-token\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"Unauthorized"})");
  // The foreign Origin is deliberate: a request with the right token is let through from an origin
  // that would be refused on a server without one.
  std::string good = std::string("POST /api/commands/x HTTP/1.1\r\nAuthorization: Bearer ") + kToken +
                     "\r\nOrigin: https://elsewhere.example\r\nContent-Length: 0\r\n\r\n";
  HttpReply accepted = s->raw(good);
  EXPECT_EQ(accepted.status, 400);  // past the token check, unknown command
  EXPECT_EQ(accepted.header("access-control-allow-origin"), "*");
  // The helper still has no token, so this also shows that `/health` answers without one.
  json h = s->get("/health").body_json();
  EXPECT_EQ(h["authRequired"], true);
  EXPECT_EQ(h["tokenConfigured"], true);
  EXPECT_EQ(h["tokenWeak"], false);
}

TEST(ServerStartupTest, CommandLineOutcomes) {
  TempDir dir;
  std::string data = (dir.path() / "d").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string err_contains;
    std::string out_contains;
  };
  // Exit code 2 goes with a command line that cannot be parsed, and 1 with options that parse but
  // cannot be used. The unknown feature is the less obvious one: `Video` is accepted as an option
  // value, lowered to `video` and only then refused, with code 1.
  const Case cases[] = {
      {"help", {"--help"}, {}, 0, "", "Local HTTP server for Tavrin browser access and sync APIs"},
      {"unknown option", {"--bogus"}, {}, 2, "--bogus", ""},
      {"port out of range", {"--port", "65536"}, {}, 2, "port", ""},
      {"empty path", {"--db", ""}, {}, 2, "", ""},
      {"unknown feature",
       {"--disabled-features", "ai,Video", "--app-data-dir", data},
       {},
       1,
       "Unknown feature 'video'. Expected one of: ai, sync, import",
       ""},
      {"exposure rule",
       {"--host", "0.0.0.0", "--port", "0", "--app-data-dir", data},
       {},
       1,
       "TAVRIN_SERVER_TOKEN or --token is required when tavrin-server is not bound to a loopback host",
       ""},
      {"empty token counts as none",
       {"--host", "0.0.0.0", "--port", "0", "--token", "", "--app-data-dir", data},
       {},
       1,
       "TAVRIN_SERVER_TOKEN or --token is required",
       ""},
      {"db in missing folder",
       {"--port", "0", "--app-data-dir", data, "--db", (dir.path() / "no/such/x.db").string()},
       {},
       1,
       "unable to open database file",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = run_binary(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // An empty expected text is found at position 0 of any string, so a case that leaves it empty,
    // such as "empty path", checks only its exit code and the other stream.
    EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
    if (c.exit_code != 0) EXPECT_EQ(r.out, "");
  }
  // The exposure rule fails before anything is created.
  EXPECT_FALSE(std::filesystem::exists(data + "/tavrin.db"));
}

TEST(ServerStartupTest, NotADatabaseFailsAndIsLeftUntouched) {
  TempDir dir;
  auto file = dir.path() / "tavrin.db";
  std::string junk(4096, 'j');
  {
    // The inner scope closes the stream, so all 4096 bytes are on disk before the server opens the
    // file.
    std::ofstream out(file, std::ios::binary);
    out << junk;
  }
  ProcessResult r = run_binary({"--port", "0", "--app-data-dir", dir.path().string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
  std::ifstream in(file, std::ios::binary);
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, junk);
}

TEST(ServerFeatureTest, DisabledFeaturesGateCommands) {
  std::string why;
  // Repeated options add up, names are trimmed and lowered, and duplicates collapse: ` Sync , AI`
  // and then `import,sync` give three features. The report lists them as ai, sync, import and not
  // in the order given; JSON arrays compare by position, so that order is checked too.
  auto s =
      TestServer::start({.args = {"--disabled-features", " Sync , AI", "--disabled-features", "import,sync"}}, &why);
  ASSERT_NE(s, nullptr) << why;
  EXPECT_EQ(s->get("/health").body_json()["disabledFeatures"], json::parse(R"(["ai","sync","import"])"));
  EXPECT_EQ(s->error("sync_whatever", json::object()), "FEATURE_DISABLED: sync_whatever");
  EXPECT_EQ(s->error("get_cloud_proxy_overview", json::object()), "FEATURE_DISABLED: get_cloud_proxy_overview");
  EXPECT_EQ(s->error("list_agent_conversations", json::object()), "FEATURE_DISABLED: list_agent_conversations");
  EXPECT_EQ(s->error("import_asset", json::object()), "FEATURE_DISABLED: import_asset");
  // Having `import` somewhere in the name is not enough to be gated. This one falls through to the
  // ordinary unknown-command error, unlike `import_asset`.
  EXPECT_EQ(s->error("undo_import_x", json::object()), "Unsupported command in HTTP runtime: undo_import_x");
  EXPECT_EQ(s->get("/api/sync/bootstrap/abc").status, 403);
}

TEST(ServerFeatureTest, WeakTokenWarning) {
  std::string why;
  auto s = TestServer::start({.args = {"--token", "short"}, .token = "short"}, &why);
  ASSERT_NE(s, nullptr) << why;
  EXPECT_TRUE(s->wait_for_stderr("WARNING: TAVRIN_SERVER_TOKEN is weak."));
  // The wait above has to come first: searching the log before the warning was written would pass
  // without proving anything.
  EXPECT_EQ(s->stderr_text().find("short"), std::string::npos);  // the token itself is never logged
  EXPECT_EQ(s->get("/health").body_json()["tokenWeak"], true);
}

// Waits until `done()` holds, looking every few milliseconds; false after 15 s.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

int64_t count_of(const std::filesystem::path& db_file, std::string_view sql) {
  auto db = db::Database::open(db_file, {.create = false});
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return -1;
  db::Stmt stmt = (*db)->prepare_uncached(sql);
  auto row = stmt.step();
  int64_t n = -1;
  if (row.ok() && *row) EXPECT_OK(stmt.read(0, n));
  return n;
}

// A server with a command in flight: a rewrite whose model reply waits at
// a gate the test opens.
struct InFlight {
  InFlight() {
    FakeUpstream::Reply held = FakeUpstream::Reply::sse(
        {"data: " + json{{"choices", json::array({json{{"delta", {{"content", "Shorter."}}}}})}}.dump() + "\n\n",
         "data: [DONE]\n\n"});
    held.gate = gate;
    model.enqueue(held);
    std::string why;
    server = TestServer::start(
        {.args = {"--app-data-dir", data_dir().string()}, .own_data_dir = false}, &why);
    EXPECT_TRUE(server) << why;
    // A constructor cannot use the fatal `ASSERT_` macros, so it returns early and leaves `server`
    // null and `client` not started. Tests must check `server` before using the rest.
    if (!server) return;
    server->data("upsert_api_profile", {{"profile",
                                         {{"id", "p1"}, {"name", "Local"}, {"baseUrl", model.url("/v1")},
                                          {"apiKey", "k"}, {"model", "m"}, {"createdAt", "2026-01-01T00:00:00+00:00"}}}});
    server->data("set_active_api_profile", {{"id", "p1"}});
    for (int i = 0; i < 3; ++i) server->data("create_page", {{"title", "kept " + std::to_string(i)}});
    // Reads as well: a read connection must not keep the log from emptying.
    EXPECT_EQ(server->data("list_pages", json::object()).size(), 3u);
    client = std::thread([this] { reply = server->command("ai_rewrite_text", {{"text", "A long text."}, {"instruction", "i"}}); });
    // Once the model has the request, the command is certainly running and waiting at the gate. A
    // signal sent earlier could arrive before the command did.
    EXPECT_TRUE(FakeUpstream::wait_for([&] { return model.request_count() == 1; }));
  }
  ~InFlight() {
    // The gate opens first, because joining while the model's reply is still held could block for
    // good. The tests open it themselves too, so `open()` must bear a second call; `joinable()`
    // covers a thread they have already joined or one that never started.
    gate->open();
    if (client.joinable()) client.join();
  }
  std::filesystem::path data_dir() const { return root.path() / "data"; }

  // Declared first and so destroyed last: the data directory outlives the server, and can still be
  // read after the server has exited.
  TempDir root;
  FakeUpstream model;
  std::shared_ptr<FakeUpstream::Gate> gate = std::make_shared<FakeUpstream::Gate>();
  std::unique_ptr<TestServer> server;
  std::thread client;
  // Written by the client thread without a lock, so it may be read only after `client.join()`.
  HttpReply reply;
};

TEST(CleanStopTest, FinishesTheCommandInFlightEmptiesTheLogAndExitsZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    InFlight f;
    ASSERT_TRUE(f.server);
    const auto wal = f.data_dir() / "tavrin.db-wal";
    // Guards the check at the end: had the log been empty all along, finding it empty after the
    // stop would show nothing.
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    f.server->signal(sig);
    // New connections are refused at once, while the command still runs.
    EXPECT_TRUE(eventually([&] { return !RawConnection(f.server->port()).connected(); }));
    f.gate->open();
    f.client.join();
    EXPECT_EQ(f.reply.status, 200) << f.reply.body;
    EXPECT_EQ(f.reply.body_json()["data"]["rewritten"], "Shorter.");
    ExitStatus e = f.server->wait_for_exit(std::chrono::seconds(30));
    EXPECT_TRUE(e.in_time);
    EXPECT_EQ(e.code, 0);
    // Every acknowledged write is in the database file itself.
    EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
    // The log was found missing or empty just before, so these three rows can come only from the
    // main file. That check has to stay ahead of this one, since opening the database may create a
    // log again.
    EXPECT_EQ(count_of(f.data_dir() / "tavrin.db", "SELECT COUNT(*) FROM pages WHERE title LIKE 'kept %'"), 3);
  }
}

TEST(CleanStopTest, ASecondSignalEndsItAtOnce) {
  InFlight f;
  ASSERT_TRUE(f.server);
  f.server->signal(SIGTERM);
  // The second signal must wait until the first has been handled: two pending SIGTERMs merge into
  // one, and the server would then see a single request to stop.
  ASSERT_TRUE(f.server->wait_for_stderr("Tavrin server stopping"));
  f.server->signal(SIGTERM);
  ExitStatus e = f.server->wait_for_exit(std::chrono::seconds(5));  // far less than the grace
  EXPECT_TRUE(e.in_time);
  // The process must be ended by the signal itself, not by an exit of its own with some code.
  EXPECT_EQ(e.signal, SIGTERM);
  f.gate->open();
  f.client.join();
  EXPECT_EQ(f.reply.status, 0);  // cut off
}

TEST(CleanStopTest, ASignalDuringStartUpEndsItWithTheSchemaWhole) {
  TempDir dir;
  // Blocked here, the signal waits in the new process until the server
  // takes it: it lands in the middle of start-up.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  ProcessResult r = run_binary({"--port", "0", "--app-data-dir", dir.path().string()}, {},
                               [](pid_t pid) { ::kill(pid, SIGTERM); }, std::chrono::seconds(60));
  // Restores the mask right after the run. Child processes inherit it, so servers started by later
  // tests would otherwise begin with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // never ready
  const auto file = dir.path() / "tavrin.db";
  ASSERT_TRUE(std::filesystem::exists(file));
  // Together with the table check below, this shows that the signal did not leave a half-built
  // schema: start-up finished that work before the process exited.
  EXPECT_EQ(count_of(file, "PRAGMA user_version"), 3);
  EXPECT_EQ(count_of(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'import_sessions'"), 1);
}

}  // namespace
}  // namespace tavrin::testing

// A newcomer's walk through README.md, as a test. The README is read from
// the source tree when the test runs, and its fenced examples run in the
// order they stand, exactly as written, against real servers on 127.0.0.1
// with temporary data directories; a README that no longer matches what
// the server answers fails here.
//
// How the test reads the README's examples, by their info string:
//   sh          run by bash, one session for the whole walk (HOME is a
//               temporary folder; exported variables carry over). A line
//               "bash scripts/run.sh ARGS" starts the server with ARGS, as
//               that script does once it has built it; a line "# with the
//               server stopped" first stops the servers (SIGTERM).
//   command     "<name> <JSON body>", sent to the server on port 1428;
//   command on P  the same, to the server the README started on port P.
//               A server started with --token is sent it as bearer token.
//               `$NAME` is the shell's variable.
//   answer      what the example before it answers: JSON, or "error: " and
//               the error text. An object holds when each member it names
//               holds, an array when its elements hold for elements of the
//               reply in order (an empty one only for an empty reply), a
//               text "<...>" for any value: the first value seen is kept,
//               and the same "<...>" in a later command is that value.
//               A poll_* command is asked again until its answer holds.
//   text        shown, never run.
// Ports the README names (1428, 1429, and 8080 for the model server of the
// assistant, a scripted model here) become the real ones in what is sent,
// never in answers: the server's own texts name 1428 as they are.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/strings.h"
#include "support/fake_upstream.h"
#include "support/test_server.h"
#include "test_paths.h"

// A namespace of its own: the files of this program are compiled in
// batches, where names at file scope must differ.
namespace tavrin::newcomer {
namespace {

using testing::FakeUpstream;
using testing::TestServer;

constexpr int kMainPort = 1428;
constexpr int kModelPort = 8080;

// ---- Reading the README ----

struct Example {
  size_t line = 0;       // of the opening fence, from 1
  std::string kind;      // "sh" or "command"
  int port = kMainPort;  // of a command
  std::string body;
  std::optional<std::string> answer;
  std::string topic;  // the heading or bold lead-in it stands under
};

struct Readme {
  std::vector<Example> examples;
  std::vector<std::string> faults;
};

std::string read_source_file(std::string_view relative) {
  return testing::read_file(std::filesystem::path(TAVRIN_SOURCE_DIR) / relative);
}

Readme read_readme(const std::string& text) {
  Readme r;
  std::vector<std::string> lines = split(text, '\n');
  std::string topic;
  bool answerable = false;  // the block before was an example still without its answer
  const std::regex lead_in(R"(^\*\*([^*]+)\*\*)");
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    std::smatch m;
    if (l.starts_with("#")) topic = l;
    if (std::regex_search(l, m, lead_in)) topic = m[1];
    if (!l.starts_with("```")) continue;
    const std::string info = l.substr(3);
    std::string body;
    size_t end = i + 1;
    while (end < lines.size() && lines[end] != "```") body += lines[end++] + "\n";
    const std::string where = "README.md:" + std::to_string(i + 1) + ": ";
    if (end == lines.size()) {
      r.faults.push_back(where + "the block is not closed");
      break;
    }
    if (!body.empty()) body.pop_back();
    const size_t open = i;
    i = end;
    if (info == "answer") {
      if (!answerable) {
        r.faults.push_back(where + "an answer to no example");
      } else {
        r.examples.back().answer = body;
      }
    }
    answerable = false;
    if (info == "text" || info == "answer") continue;
    Example e{open + 1, info, kMainPort, body, std::nullopt, topic};
    std::smatch on;
    if (std::regex_match(info, on, std::regex(R"(command on (\d+))"))) {
      e.kind = "command";
      e.port = std::stoi(on[1]);
    } else if (info != "sh" && info != "command") {
      r.faults.push_back(where + "a block the test does not run: ```" + info);
      continue;
    }
    r.examples.push_back(std::move(e));
    answerable = true;
  }
  return r;
}

// ---- Answers ----

bool is_placeholder(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() > 2 && s.front() == '<' && s.back() == '>' && s.find_first_of("<>", 1) == s.size() - 1;
}

using Captures = std::map<std::string, json>;

// Whether `got` holds what `want` shows (see the top of the file); `why`
// says where it does not.
bool holds(const json& want, const json& got, Captures& captures, const std::string& at, std::string& why) {
  if (is_placeholder(want)) {
    const std::string& name = want.get_ref<const std::string&>();
    auto it = captures.find(name);
    if (it == captures.end()) {
      captures.emplace(name, got);
      return true;
    }
    if (it->second == got) return true;
    why = at + ": " + got.dump() + " where " + name + " was " + it->second.dump();
    return false;
  }
  if (want.is_object()) {
    if (!got.is_object()) {
      why = at + ": " + got.dump() + " is no object";
      return false;
    }
    for (const auto& [key, value] : want.items()) {
      if (!got.contains(key)) {
        why = at + ": no member " + key + " in " + got.dump();
        return false;
      }
      if (!holds(value, got[key], captures, at + "." + key, why)) return false;
    }
    return true;
  }
  if (want.is_array()) {
    if (!got.is_array() || (want.empty() && !got.empty())) {
      why = at + ": " + got.dump() + " where " + want.dump();
      return false;
    }
    size_t next = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      bool found = false;
      while (!found && next < got.size()) {
        Captures trial = captures;
        std::string ignored;
        found = holds(want[i], got[next++], trial, at, ignored);
        if (found) captures = std::move(trial);
      }
      if (!found) {
        why = at + ": nothing in order for " + want[i].dump() + " in " + got.dump();
        return false;
      }
    }
    return true;
  }
  if (want == got) return true;
  why = at + ": " + got.dump() + " where " + want.dump();
  return false;
}

// ---- The shell ----

// One bash session in a temporary HOME: each script starts from the
// variables the scripts before it exported.
class Shell {
 public:
  const std::filesystem::path& home() const { return home_.path(); }

  struct Outcome {
    int exit_code = -1;
    std::string out, err;
  };
  Outcome run(const std::string& script) {
    const std::filesystem::path file = home() / ".walk-script";
    testing::write_file(file, "set -eo pipefail\nif [ -f \"$HOME/.walk-env\" ]; then . \"$HOME/.walk-env\"; fi\n" +
                                  script + "\nexport -p > \"$HOME/.walk-env\"\n");
    const std::filesystem::path out = home() / ".walk-out", err = home() / ".walk-err";
    // Made before the fork: the child of a process with threads only
    // rearranges descriptors and executes.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    }
    env.push_back("HOME=" + home().string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bash = "/bin/bash", script_path = file.string();
    char* argv[] = {bash.data(), script_path.data(), nullptr};
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = o < 0 || e < 0 || none < 0 ? -1 : ::fork();
    if (pid == 0) {
      if (::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(none, 0) < 0 || ::chdir(home().c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    for (int fd : {o, e, none}) {
      if (fd >= 0) ::close(fd);
    }
    if (pid < 0) return Outcome{-1, "", "the shell could not be started"};
    Outcome r;
    int status = 0;
    const bool ended =
        FakeUpstream::wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    r.exit_code = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = testing::read_file(out);
    r.err = testing::read_file(err);
    return r;
  }

  // The words bash makes of `text`.
  std::vector<std::string> words(const std::string& text) {
    Outcome o = run("printf '%s\\0' " + text);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> out = split(o.out, '\0');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  std::string variable(const std::string& name) {
    Outcome o = run("printf '%s' \"$" + name + "\"");
    EXPECT_EQ(o.exit_code, 0) << o.err;
    return o.out;
  }

 private:
  testing::TempDir home_;
};

// ---- The model server of the assistant section ----

std::string sse_event(const json& j) {
  return "data: " + j.dump() + "\n\n";
}
FakeUpstream::Reply text_reply(const std::string& text) {
  return FakeUpstream::Reply::sse({sse_event({{"choices", {{{"delta", {{"content", text}}}}}}}),
                                   sse_event({{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}),
                                   "data: [DONE]\n\n"});
}
FakeUpstream::Reply call_reply(const std::string& name, const json& args) {
  json call = {{"index", 0},
               {"id", "call_" + name},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", args.dump()}}}};
  return FakeUpstream::Reply::sse(
      {sse_event({{"choices", {{{"delta", {{"tool_calls", {call}}}}}}}}),
       sse_event({{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}), "data: [DONE]\n\n"});
}

// A model that does what the README's chats ask, one tool call a turn:
// it routes to the group, makes the calls, then answers. What it needs of
// earlier results (the page it made, the change to undo) it reads from
// the tool results it is sent.
class ScriptedModel {
 public:
  ScriptedModel() {
    model_.set_handler([this](const FakeUpstream::Request& r) { return reply(r); });
  }
  ~ScriptedModel() { stalled_->open(); }
  int port() const { return model_.port(); }

 private:
  struct Call {
    std::string tool;
    std::function<json(const std::string& last_result)> args;
  };
  struct Chat {
    std::string message;
    std::string group;  // empty: the reply never comes (a run to cancel)
    std::vector<Call> calls;
  };

  FakeUpstream::Reply reply(const FakeUpstream::Request& r) {
    if (r.method == "GET") {
      json model = {{"id", "my-model"}, {"object", "model"}, {"created", 1}, {"owned_by", "you"}};
      return FakeUpstream::Reply::json_body(200, {{"object", "list"}, {"data", {model}}});
    }
    const json messages = r.body_json().value("messages", json::array());
    std::string message, last_result;
    size_t round = 0;
    for (const json& m : messages) {
      if (m.value("role", "") == "user") {
        message = m.value("content", "");
        round = 0;
      } else if (m.value("role", "") == "tool") {
        last_result = m.value("content", "");
        ++round;
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (const Chat& c : chats()) {
      if (c.message != message) continue;
      if (c.group.empty()) {
        FakeUpstream::Reply never = text_reply("...");
        never.gate = stalled_;
        never.gate_before = 0;
        return never;
      }
      if (round == 0)
        return call_reply("route_tool_groups", {{"groupIds", {c.group}}, {"reason", "to do what was asked"}});
      if (round <= c.calls.size()) {
        const json args = c.calls[round - 1].args(last_result);
        // A call without the id it needs would prove nothing: no call, and
        // the walk waits in vain for its approval.
        if (args.dump().find("\"\"") != std::string::npos) return text_reply("I lack what this call needs");
        return call_reply(c.calls[round - 1].tool, args);
      }
      // The page a call made is named by the id in its result.
      std::smatch made;
      if (c.calls.back().tool == "create_page" &&
          std::regex_search(last_result, made, std::regex(R"re([{,]"id":"([0-9a-f-]{36})")re"))) {
        page_made_ = made[1];
      }
      return text_reply("Done.");
    }
    return text_reply("This model has no script for: " + message);
  }

  std::vector<Chat> chats() {
    auto fixed = [](json args) { return [args](const std::string&) { return args; }; };
    return {
        {"Make a page called Groceries", "pages_navigation", {{"create_page", fixed({{"title", "Groceries"}})}}},
        {"Delete the page Groceries", "pages_navigation", {{"delete_page", fixed({{"pageId", page_made_}})}}},
        {"Plan my week",
         "clarification_dialogue",
         {{"ask_user", fixed({{"prompt", "What should the week be about?"},
                              {"fields", {{{"id", "focus"}, {"label", "Focus"}, {"type", "text"}}}}})}}},
        {"Summarise every page", "", {}},
        {"Undo the page you made",
         "mutation_batch_undo",
         {{"list_agent_mutations", fixed(json::object())},
          {"undo_agent_mutation",
           [](const std::string& listed) {
             std::smatch id;
             std::regex_search(listed, id, std::regex(R"re("mutationId":"([^"]+)")re"));
             return json{{"mutationId", id.size() > 1 ? id[1].str() : ""}};
           }}}},
    };
  }

  std::mutex mu_;
  std::string page_made_;  // guarded by mu_
  std::shared_ptr<FakeUpstream::Gate> stalled_ = std::make_shared<FakeUpstream::Gate>();
  FakeUpstream model_;  // last: its handler uses the members above
};

// ---- The walk ----

class Walk {
 public:
  explicit Walk(const ScriptedModel& model) { ports_[kModelPort] = model.port(); }

  Shell& shell() { return shell_; }
  const Captures& captures() const { return captures_; }
  TestServer* server(int readme_port) {
    auto it = servers_.find(readme_port);
    return it == servers_.end() ? nullptr : it->second.get();
  }
  // Runs the example; "" when it did as written, else what went wrong.
  std::string run(const Example& e) {
    const std::string where = "README.md:" + std::to_string(e.line) + " (" + e.topic + "): ";
    std::string fault = e.kind == "sh" ? run_sh(e) : run_command(e);
    return fault.empty() ? "" : where + fault;
  }

 private:
  std::string with_ports(std::string text) const {
    for (const auto& [readme, real] : ports_) {
      text = replace_all(text, "127.0.0.1:" + std::to_string(readme), "127.0.0.1:" + std::to_string(real));
    }
    return text;
  }

  std::string compare(const Example& e, bool ok, const std::string& text, Captures& captures) {
    if (!e.answer) return ok ? "" : "failed: " + text;
    if (e.answer->starts_with("error: ")) {
      if (!ok && "error: " + text == *e.answer) return "";
      return "answers " + (ok ? text : "error: " + text) + " where the README writes " + *e.answer;
    }
    if (!ok) return "answers error: " + text + " where the README writes " + *e.answer;
    const json want = json::parse(*e.answer, nullptr, false);
    if (want.is_discarded()) return "the answer is neither JSON nor \"error: ...\"";
    const json got = json::parse(text, nullptr, false);
    std::string why;
    if (got.is_discarded() || !holds(want, got, captures, "answer", why)) {
      return "answers " + text + " where the README writes " + *e.answer + (why.empty() ? "" : "\n(" + why + ")");
    }
    return "";
  }

  std::string run_sh(const Example& e) {
    std::string pending, out;
    auto flush = [&]() -> std::string {
      if (pending.empty()) return "";
      Shell::Outcome o = shell_.run(with_ports(pending));
      pending.clear();
      out += o.out;
      return o.exit_code == 0 ? "" : "the shell failed (" + std::to_string(o.exit_code) + "): " + o.err;
    };
    for (const std::string& line : split(e.body, '\n')) {
      if (line == "# with the server stopped") {
        if (std::string f = flush(); !f.empty()) return f;
        if (std::string f = stop_servers(); !f.empty()) return f;
      } else if (line.starts_with("bash scripts/run.sh")) {
        if (std::string f = flush(); !f.empty()) return f;
        if (std::string f = start_server(line.substr(std::string_view("bash scripts/run.sh").size())); !f.empty()) {
          return f;
        }
      } else {
        pending += line + "\n";
      }
    }
    if (std::string f = flush(); !f.empty()) return f;
    return compare(e, true, out, captures_);
  }

  std::string start_server(const std::string& arguments) {
    std::vector<std::string> args = shell_.words(arguments);
    int port = kMainPort;
    std::string token;
    // The port is the test's to choose (TestServer asks for a free one).
    std::vector<std::string> kept;
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--token" && i + 1 < args.size()) token = args[i + 1];
      if (args[i] == "--port" && i + 1 < args.size()) {
        port = std::stoi(args[++i]);
        continue;
      }
      kept.push_back(args[i]);
    }
    if (servers_.count(port) != 0) return "a server already runs on " + std::to_string(port);
    std::string why;
    auto s =
        TestServer::start({.args = kept, .token = token, .own_data_dir = false, .working_dir = shell_.home()}, &why);
    if (!s) return "the server did not start: " + why;
    ports_[port] = s->port();
    servers_[port] = std::move(s);
    return "";
  }

  std::string stop_servers() {
    for (auto& [port, server] : servers_) {
      server->signal(SIGTERM);
      testing::ExitStatus exit = server->wait_for_exit(std::chrono::seconds(15));
      if (!exit.in_time || exit.code != 0) return "the server on " + std::to_string(port) + " did not stop cleanly";
      ports_.erase(port);
    }
    servers_.clear();
    return "";
  }

  // The command's text as sent: real ports, the shell's variables, the
  // values of the "<...>" seen so far.
  std::string command_text(const std::string& body) {
    std::string text = with_ports(body);
    std::smatch m;
    std::string out;
    std::string rest = text;
    while (std::regex_search(rest, m, std::regex(R"(\$([A-Z_][A-Z0-9_]*))"))) {
      out += m.prefix().str() + shell_.variable(m[1]);
      rest = m.suffix();
    }
    text = out + rest;
    for (const auto& [name, value] : captures_) text = replace_all(text, "\"" + name + "\"", value.dump());
    return text;
  }

  std::string run_command(const Example& e) {
    TestServer* s = server(e.port);
    if (s == nullptr) return "no server runs on " + std::to_string(e.port);
    const std::string text = command_text(e.body);
    const size_t space = text.find_first_of(" \n");
    const std::string name = text.substr(0, space);
    const std::string body = space == std::string::npos ? "{}" : text.substr(space + 1);
    std::string fault;
    auto attempt = [&] {
      testing::HttpReply reply = s->command_text(name, body);
      const json envelope = reply.body_json();
      const bool ok = reply.status == 200 && envelope.contains("data");
      const std::string answered = ok ? envelope["data"].dump() : envelope.value("error", reply.head + reply.body);
      Captures trial = captures_;
      fault = compare(e, ok, answered, trial);
      if (fault.empty()) captures_ = std::move(trial);
      return fault.empty();
    };
    if (name.starts_with("poll_")) {
      FakeUpstream::wait_for(attempt, std::chrono::seconds(10));
    } else {
      attempt();
    }
    return fault;
  }

  Shell shell_;
  std::map<int, int> ports_;                            // the README's port -> the real one
  std::map<int, std::unique_ptr<TestServer>> servers_;  // by the README's port
  Captures captures_;
};

class NewcomerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string text = read_source_file("README.md");
    ASSERT_FALSE(text.empty()) << "README.md cannot be read";
    readme_ = read_readme(text);
    for (const std::string& f : readme_.faults) ADD_FAILURE() << f;
    ASSERT_GE(readme_.examples.size(), 40u) << "a reader that finds no examples must not pass";
  }
  // Runs the examples whose topic passes `take`; false after the first
  // that does not do as written.
  bool walk(Walk& w, const std::function<bool(const Example&)>& take = {}) {
    for (const Example& e : readme_.examples) {
      if (take && !take(e)) continue;
      std::string fault = w.run(e);
      if (!fault.empty()) {
        ADD_FAILURE() << fault;
        return false;
      }
    }
    return true;
  }
  Readme readme_;
};

// The walk runs the README's "bash scripts/run.sh ARGS" as the server with
// ARGS: that holds while the script, once it has built, hands them on.
TEST_F(NewcomerE2E, RunShPassesItsArgumentsToTheServer) {
  const std::vector<std::string> lines = split(read_source_file("scripts/run.sh"), '\n');
  std::vector<std::string> code;
  for (const std::string& l : lines) {
    if (!l.empty()) code.push_back(l);
  }
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(code.back(), R"(exec "$root/build/tavrin-server" "$@")");
}

// Every example, start to end: a page and a block, the token, a backup
// while the server runs, a restore, pairing with a second server, a
// release, the assistant with its approvals, form, cancel and undo, and
// what the server does not do, in its own words.
TEST_F(NewcomerE2E, TheReadmeRunsAsWritten) {
  ScriptedModel model;
  Walk w(model);
  walk(w);
}

// The backup and restore recipes on a workspace with attachments and
// settings, large enough that its copy takes many steps, and written to
// while it is copied: the copy finishes under the writes and holds every
// write answered before it began; attachments and settings come back byte
// for byte, and the copies are private.
TEST_F(NewcomerE2E, BackupAndRestoreUnderWritesKeepAttachmentsAndSettings) {
  ScriptedModel model;
  Walk w(model);
  auto topic = [](std::initializer_list<std::string_view> topics) {
    return [topics](const Example& e) {
      for (std::string_view t : topics) {
        if (e.topic == t) return true;
      }
      return false;
    };
  };
  ASSERT_TRUE(walk(w, topic({"Starting.", "Calling it."})));
  TestServer* s = w.server(kMainPort);
  ASSERT_NE(s, nullptr);
  json asset = s->data("import_asset_bytes", {{"fileName", "scan.png"}, {"bytes", {137, 80, 78, 71, 0, 255, 13, 10}}});
  const std::string asset_id = asset["asset"]["id"];
  s->data("upsert_api_profile", {{"profile",
                                  {{"id", "backup"},
                                   {"name", "Kept"},
                                   {"baseUrl", "http://127.0.0.1:9/v1"},
                                   {"apiKey", "sk-kept-in-the-backup"},
                                   {"model", "m"},
                                   {"createdAt", "2026-01-01T00:00:00+00:00"}}}});
  // Some tens of megabytes (text, its index and the log): many steps of
  // the shell's copy, of 100 pages each.
  const std::string page = w.captures().at("<inbox id>").get<std::string>();
  for (int i = 0; i < 12; ++i) {
    std::string text;
    for (int k = 0; text.size() < (size_t{512} << 10); ++k) text += "note " + std::to_string(i * 100000 + k) + " ";
    s->data("create_block", {{"pageId", page}, {"content", text}});
  }

  std::vector<const Example*> steps;
  for (const Example& e : readme_.examples) {
    if (e.topic == "Backing up and restoring.") steps.push_back(&e);
  }
  ASSERT_FALSE(steps.empty());
  ASSERT_NE(steps.front()->body.find("sqlite3"), std::string::npos) << "the first step is the copy";
  // Four clients make pages one after another until the copy is done, or
  // for 10 s.
  const std::string token = w.shell().variable("TOKEN");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<bool> copied{false}, late{false};
  std::atomic<int> next{0};
  std::mutex mu;
  std::set<int> answered;  // guarded by mu
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!copied) {
        if (std::chrono::steady_clock::now() > deadline) {
          late = true;
          return;
        }
        const int n = next++;
        const std::string body = json{{"title", "Written during the copy " + std::to_string(n)}}.dump();
        testing::HttpReply r = testing::send_raw(
            s->port(), "POST /api/commands/create_page HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        if (r.status != 200) continue;
        std::lock_guard<std::mutex> lock(mu);
        answered.insert(n);
      }
    });
  }
  auto answered_now = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return answered;
  };
  ASSERT_TRUE(FakeUpstream::wait_for([&] { return answered_now().size() >= 8; }));
  const std::set<int> before = answered_now();
  const std::string copy_fault = w.run(*steps.front());
  copied = true;
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(copy_fault, "");
  EXPECT_FALSE(late) << "the copy did not finish while the server was written to";
  for (size_t i = 1; i < steps.size(); ++i) ASSERT_EQ(w.run(*steps[i]), "");

  s = w.server(kMainPort);
  ASSERT_NE(s, nullptr);
  std::set<std::string> titles;
  for (const json& p : s->data("list_pages", json::object())) titles.insert(p["title"].get<std::string>());
  for (int n : before) EXPECT_EQ(titles.count("Written during the copy " + std::to_string(n)), 1u) << n;
  EXPECT_EQ(s->data("get_asset_file_bytes", {{"assetId", asset_id}}), json({137, 80, 78, 71, 0, 255, 13, 10}));
  json profiles = s->data("list_api_profiles", json::object());
  ASSERT_TRUE(profiles.is_array());
  EXPECT_NE(profiles.dump().find("\"backup\""), std::string::npos) << profiles.dump();
  const std::filesystem::path backup = w.shell().variable("BACKUP");
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* file : {"tavrin.db", "config.json"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(::stat((backup / file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  EXPECT_TRUE(std::filesystem::is_directory(backup / "assets"));
}

// Each command the README names desktop-only is refused as it says.
TEST_F(NewcomerE2E, TheDesktopOnlyCommandsNamedAreRefused) {
  const std::string text = read_source_file("README.md");
  const size_t from = text.find("The desktop-only commands (");
  ASSERT_NE(from, std::string::npos);
  const std::string list = text.substr(from, text.find(')', from) - from);
  std::vector<std::string> names;
  const std::regex name("`([a-z_]+)`");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), name); it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  EXPECT_GE(names.size(), 10u);
  auto s = TestServer::start_checked();
  ASSERT_TRUE(s);
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(s->error(n, json::object()),
              n + " is desktop-only in the HTTP runtime; use browser upload/download APIs instead");
  }
}

}  // namespace
}  // namespace tavrin::newcomer

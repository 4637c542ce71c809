// End-to-end: five real servers that write at the same moments come to
// rest holding the same rows. Each round every server fires requests at
// once (pages, nested children, moves, field values, tags, relation
// fields, semantic relations, block references, attachments into blocks,
// deletes of pages and blocks others are writing under) while syncs run
// beside them; then the servers sync in random pairs, one run of which is
// cut by killing either side at a chosen step (the server starts again on
// its data folder); conflicts are settled late, on either side, either way
// (a settlement refused as out of date is read again and settled again);
// logs are compacted; a fifth server bootstraps from a bootstrapped one in
// the middle of a round. At rest (a round of syncs moves nothing and no
// conflict is open) every synced table, every version and every row kept
// aside is the same everywhere, every attachment file is there with its
// hash, and no write a server acknowledged is lost: the greatest change of
// every row identity that any server made is the version every server
// holds, and its row is in its table, kept aside, or gone by that change.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/database.h"
#include "db/sync/sync_files.h"
#include "db/sync/tables.h"
#include "support/fake_upstream.h"
#include "support/synced_rows.h"
#include "support/test_db.h"
#include "support/test_server.h"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOutOfDate = "This conflict is out of date: the row changed after it was recorded";

std::string command_request(std::string_view name, const json& args) {
  const std::string body = args.dump();
  return "POST /api/commands/" + std::string(name) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A server that can be killed and started again on its own data folder.
class Node {
 public:
  explicit Node(std::string name) : name_(std::move(name)) { start(); }

  TestServer& s() const { return *server_; }
  const std::string& name() const { return name_; }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path file() const { return data() / "tavrin.db"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  // A command sent from any thread: no witness bookkeeping of the server
  // object (the thread that owns it checks the witness).
  HttpReply post(std::string_view command, const json& args) const {
    return send_raw(server_->port(), command_request(command, args));
  }
  void restart() {
    server_->signal(SIGKILL);
    server_->wait_for_exit(10s);
    server_.reset();
    start();
  }
  std::string device;               // known once it holds the shared workspace
  std::set<std::string> harvested;  // its own changes already read

 private:
  void start() {
    TestServer::Options o;
    o.args = {"--app-data-dir", data().string()};
    o.own_data_dir = false;
    server_ = TestServer::start_checked(std::move(o));
    ASSERT_TRUE(server_) << name_;
  }
  std::string name_;
  TempDir dir_;
  std::unique_ptr<TestServer> server_;
};

// ---- Cutting a sync run ----

// Where a relayed run is cut: at the first request naming `command`.
struct Cut {
  enum Mode {
    kPeerBefore,   // the peer is killed before the request reaches it
    kPeerDuring,   // killed the moment the request is on its way
    kPeerAfter,    // killed after it answered, the answer dropped
    kDriverAfter,  // the driver is killed before it hears the answer
    kDriverLater,  // the driver is killed right after it got the answer
    kModes
  };
  std::string command;
  Mode mode = kPeerBefore;
};

// A relay between a driving server and its peer that passes requests on
// one by one and cuts the run as planned. Kills only signal; the test
// starts the servers again.
class CuttingRelay {
 public:
  CuttingRelay(int peer_port, Cut cut, std::function<void()> kill_peer, std::function<void()> kill_driver)
      : peer_port_(peer_port),
        cut_(std::move(cut)),
        kill_peer_(std::move(kill_peer)),
        kill_driver_(std::move(kill_driver)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(listen_fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingRelay() {
    stopping_ = true;
    thread_.join();
    close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The planned step came; its kills were sent.
  bool cut_made() const { return cut_made_; }
  bool cut_done() const { return cut_done_; }
  bool peer_killed() const { return peer_killed_; }
  bool driver_killed() const { return driver_killed_; }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) relay(fd);
    }
  }

  // One request: read whole, passed on with the connection closed after
  // it, its answer written back the same way.
  void relay(int fd) {
    std::string in;
    size_t head_end = std::string::npos, want = 0;
    char buf[65536];
    while (true) {
      if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = in.substr(0, head_end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower.find("content-length:");
        want = head_end + 4 + (at == std::string::npos ? 0 : std::stoul(lower.substr(at + 15)));
      }
      if (head_end != std::string::npos && in.size() >= want) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    if (head_end == std::string::npos) {
      close(fd);
      return;
    }
    // The request line and headers but Connection, then the body.
    std::string head = in.substr(0, head_end), out;
    size_t from = 0;
    while (from < head.size()) {
      size_t end = head.find("\r\n", from);
      if (end == std::string::npos) end = head.size();
      std::string line = head.substr(from, end - from), lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!lower.starts_with("connection:")) out += line + "\r\n";
      from = end + 2;
    }
    out += "Connection: close\r\n\r\n" + in.substr(head_end + 4);
    const size_t name_at = head.find("/api/commands/");
    const std::string command =
        name_at == std::string::npos ? "" : head.substr(name_at + 14, head.find(' ', name_at) - name_at - 14);
    const bool cutting = !cut_made_ && command == cut_.command;
    if (cutting) cut_made_ = true;
    auto peer = [&] {
      kill_peer_();
      peer_killed_ = true;
    };
    auto driver = [&] {
      kill_driver_();
      driver_killed_ = true;
    };
    if (cutting && cut_.mode == Cut::kPeerBefore) {
      peer();
      close(fd);
      cut_done_ = true;
      return;
    }
    HttpReply reply;
    if (cutting && cut_.mode == Cut::kPeerDuring) {
      std::thread forward([&] { reply = send_raw(peer_port_, out); });
      peer();
      forward.join();
      close(fd);
      cut_done_ = true;
      return;
    }
    reply = send_raw(peer_port_, out);
    if (cutting && cut_.mode == Cut::kPeerAfter) peer();
    if (cutting && cut_.mode == Cut::kDriverAfter) driver();
    if (reply.status != 0 && !(cutting && cut_.mode != Cut::kDriverLater)) {
      const std::string answer =
          "HTTP/1.1 " + std::to_string(reply.status) +
          " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
          "\r\nConnection: close\r\n\r\n" + reply.body;
      size_t sent = 0;
      while (sent < answer.size()) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    }
    close(fd);
    if (cutting && cut_.mode == Cut::kDriverLater) driver();
    if (cutting) cut_done_ = true;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  int peer_port_;
  Cut cut_;
  std::function<void()> kill_peer_, kill_driver_;
  std::atomic<bool> stopping_{false}, cut_made_{false}, cut_done_{false}, peer_killed_{false}, driver_killed_{false};
  std::thread thread_;
};

// ---- What the servers acknowledged ----

using Version = std::tuple<std::string, std::string, std::string>;  // createdAt, deviceId, changeId

struct Made {
  std::string op;
  json payload;
  Version version;
  std::string by;  // the server that made it
};
// The greatest change made of each identity (table, identity), by any server.
using MadeChanges = std::map<std::pair<std::string, std::string>, Made>;

// A server's own changes in its log, each identity's greatest kept; read
// while every request it answered is committed, before any compaction.
void harvest(Node& n, MadeChanges& made) {
  if (n.device.empty()) return;
  auto db = db::Database::open(n.file(), {.create = false, .read_only = true, .query_only = true});
  ASSERT_TRUE(db.ok()) << db.status().message();
  const std::string sql = "SELECT entity_type, " +
                          db::sync::change_identity_sql("entity_type", "entity_id", "payload_json") +
                          ", op, payload_json, created_at, device_id, change_id FROM sync_changes WHERE device_id=?1 "
                          "AND change_id NOT LIKE 'snapshot:%'";
  db::Stmt st = (*db)->prepare_uncached(sql);
  st.bind(1, n.device);
  ASSERT_TRUE(
      st.for_each_row([&]() -> Status {
          const std::string change_id = st.text(6);
          if (!n.harvested.insert(change_id).second) return Status();
          Made m{st.text(2), json::parse(st.text(3), nullptr, false), {st.text(4), st.text(5), change_id}, n.name()};
          auto [it, fresh] = made.try_emplace({st.text(0), st.text(1)}, m);
          if (!fresh && it->second.version < m.version) it->second = std::move(m);
          return Status();
        }).ok());
}

std::string version_text(const Version& v) {
  return std::get<0>(v) + " " + std::get<1>(v) + " " + std::get<2>(v);
}

// Every greatest change made is the version the server holds for its
// identity, and its row is in its table as made (a column whose parent is
// gone may be NULL), kept aside, or, for a delete, gone.
void expect_nothing_lost(const Node& n, const MadeChanges& made) {
  SCOPED_TRACE("acknowledged changes on " + n.name());
  auto opened = db::Database::open(n.file(), {.create = false, .read_only = true, .query_only = true});
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  db::Database& db = **opened;
  db::sync::TableCatalog catalog(db);
  db::Stmt version = db.prepare_uncached(
      "SELECT created_at, device_id, change_id, deleted FROM sync_versions WHERE entity_type=?1 AND identity=?2");
  db::Stmt aside = db.prepare_uncached(
      "SELECT created_at, device_id, change_id FROM sync_kept_aside WHERE entity_type=?1 AND identity=?2");
  std::map<std::string, std::unique_ptr<db::Stmt>> row_reads;
  size_t lost = 0;
  auto report = [&](const std::string& what) {
    if (++lost <= 10) ADD_FAILURE() << what;
  };
  for (const auto& [id, m] : made) {
    const auto& [table, identity] = id;
    const std::string name =
        table + " " + identity + " (" + m.op + " by " + m.by + " at " + version_text(m.version) + ")";
    version.reset();
    version.bind(1, table).bind(2, identity);
    auto held = version.step();
    ASSERT_TRUE(held.ok());
    if (!*held) {
      report(name + ": no version held");
      continue;
    }
    const Version v{version.text(0), version.text(1), version.text(2)};
    if (v != m.version) {
      report(name + ": holds " + version_text(v));
      continue;
    }
    aside.reset();
    aside.bind(1, table).bind(2, identity);
    auto kept = aside.step();
    ASSERT_TRUE(kept.ok());
    const bool kept_aside = *kept && Version{aside.text(0), aside.text(1), aside.text(2)} == m.version;
    auto info = catalog.synced(table);
    ASSERT_TRUE(info.ok());
    if (*info == nullptr || !m.payload.is_object()) continue;
    auto fks = catalog.foreign_keys(table);
    ASSERT_TRUE(fks.ok());
    std::set<std::string> nullable;
    for (const db::sync::ForeignKey& fk : **fks) {
      if (fk.on_delete == "SET NULL") nullable.insert(fk.from);
    }
    std::vector<std::string> keys = db::sync::natural_key_columns(table);
    if (keys.empty()) keys = (*info)->keys;
    auto& read = row_reads[table];
    if (!read) {
      std::string sql = "SELECT * FROM " + (*info)->quoted + " WHERE ";
      for (size_t i = 0; i < keys.size(); ++i) {
        sql += (i ? " AND " : "") + db::sync::quote_sql_identifier(keys[i]) + " IS ?" + std::to_string(i + 1);
      }
      read = std::make_unique<db::Stmt>(db.prepare_uncached(sql));
    }
    read->reset();
    for (size_t i = 0; i < keys.size(); ++i) {
      const json& value = m.payload.contains(keys[i]) ? m.payload[keys[i]] : json();
      db::sync::bind_sql_value(*read, static_cast<int>(i) + 1, db::sync::json_to_sql_value(value));
    }
    auto row = read->step();
    ASSERT_TRUE(row.ok()) << row.status().message();
    if (m.op == "delete") {
      if (*row) report(name + ": the row is still there");
      if (*kept) report(name + ": the row is kept aside");
      continue;
    }
    if (!*row) {
      if (!kept_aside) report(name + ": neither in its table nor kept aside");
      continue;
    }
    for (int i = 0; i < read->column_count(); ++i) {
      const std::string column = read->column_name(i);
      if (!m.payload.contains(column)) continue;
      const json have = db::sync::sqlite_value_to_json(*read, i);
      if (have == m.payload[column] || (have.is_null() && nullable.contains(column))) continue;
      report(name + ": " + column + " is " + have.dump() + ", made " + m.payload[column].dump());
      break;
    }
  }
  EXPECT_EQ(lost, 0u) << made.size() << " identities made";
}

// ---- Requests fired at once ----

struct Shared {
  std::string supertag, text_field, number_field, relation_field;
  std::vector<std::string> relation_types;
};

struct BlockRef {
  std::string id, page;
};

// The rows of a read of the server's file, NULL as "", with `text` bound
// as ?1 when given.
std::vector<std::vector<std::string>> read_rows(const Node& n, std::string_view sql, const std::string& text = "") {
  std::vector<std::vector<std::string>> out;
  auto db = db::Database::open(n.file(), {.create = false, .read_only = true, .query_only = true});
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return out;
  db::Stmt st = (*db)->prepare_uncached(sql);
  if (!text.empty()) st.bind(1, text);
  EXPECT_TRUE(st.for_each_row([&]() -> Status {
                  std::vector<std::string> row;
                  for (int i = 0; i < st.column_count(); ++i) row.push_back(st.is_null(i) ? "" : st.text(i));
                  out.push_back(std::move(row));
                  return Status();
                }).ok());
  return out;
}

// What one server deletes in the middle of its burst while the others
// write in and under it: a page, or a block with children.
struct Doomed {
  std::string page;   // the focus page
  std::string block;  // when not empty, this block goes instead of the page
};

// One server's burst of requests, no spacing, on what it holds when the
// burst starts and on what it makes during it. Half its picks fall in the
// round's focus page.
class Burst {
 public:
  Burst(const Node& n, const Shared& shared, unsigned seed, Doomed doomed, bool deletes)
      : n_(n), shared_(shared), rng_(seed), focus_(doomed.page), doomed_(std::move(doomed)), deletes_(deletes) {
    for (auto& r : read_rows(n, "SELECT id FROM pages WHERE COALESCE(is_system,0)=0 ORDER BY id"))
      pages_.push_back(r[0]);
    for (auto& r : read_rows(n, "SELECT id, page_id FROM blocks ORDER BY id")) blocks_.push_back({r[0], r[1]});
    for (auto& r : read_rows(n, "SELECT id FROM semantic_relations ORDER BY id")) relations_.push_back(r[0]);
  }

  void run(int requests) {
    for (int i = 0; i < requests; ++i) {
      if (deletes_ && i == requests / 3) {
        // Refused only when a delete that came in or went out meanwhile
        // took it already.
        const HttpReply r = doomed_.block.empty() ? n_.post("delete_page", {{"id", doomed_.page}})
                                                  : n_.post("delete_block", {{"id", doomed_.block}});
        doomed_deleted_ = r.status == 200;
        continue;
      }
      one();
    }
  }

  bool doomed_deleted() const { return doomed_deleted_; }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string word() { return "w" + std::to_string(rng_() % 1000000); }
  json call(std::string_view name, const json& args) {
    const HttpReply r = n_.post(name, args);
    const json body = r.body_json();
    return r.status == 200 && body.is_object() ? body["data"] : json();
  }
  const BlockRef& block() {
    std::vector<size_t> in_focus;
    if (pick(2) == 0) {
      for (size_t i = 0; i < blocks_.size(); ++i) {
        if (blocks_[i].page == focus_) in_focus.push_back(i);
      }
    }
    return in_focus.empty() ? blocks_[pick(blocks_.size())] : blocks_[in_focus[pick(in_focus.size())]];
  }
  void add_block(const json& made, const std::string& page) {
    if (made.is_object() && made["id"].is_string()) blocks_.push_back({made["id"], page});
  }

  void one() {
    if (pages_.empty() || blocks_.size() < 2) {
      if (!pages_.empty()) {
        const std::string page = pages_[pick(pages_.size())];
        add_block(call("create_block", {{"pageId", page}, {"content", word()}, {"leftPos", 1.0}}), page);
      }
      return;
    }
    const BlockRef b = block();
    const BlockRef other = block();
    switch (pick(17)) {
      case 0: {
        const json page = call("create_page", {{"title", "Page " + word()}});
        if (page.is_object() && page["id"].is_string()) pages_.push_back(page["id"]);
        return;
      }
      case 1:
      case 2:
        // A child, often of a block made in this burst: nested children.
        add_block(
            call("create_block",
                 {{"pageId", b.page}, {"parentId", b.id}, {"content", word()}, {"leftPos", double(pick(100)) + 0.5}}),
            b.page);
        return;
      case 3:
        add_block(call("create_block", {{"pageId", b.page}, {"content", word()}, {"leftPos", double(pick(100))}}),
                  b.page);
        return;
      case 4: call("update_block", {{"id", b.id}, {"content", word()}}); return;
      case 5:
        // A reference to another block: a link row.
        call("update_block", {{"id", b.id}, {"content", word() + " ((" + other.id + "))"}});
        return;
      case 6:
        // To the top level only: moves under blocks that two servers make
        // at once can close a cycle.
        call("move_block", {{"id", b.id}, {"newParentId", nullptr}, {"newLeftPos", double(pick(1000)) + 0.25}});
        return;
      case 7:
        call("set_field_value", {{"blockId", b.id}, {"fieldDefId", shared_.text_field}, {"value", word()}});
        return;
      case 8:
        call("set_field_value",
             {{"blockId", b.id}, {"fieldDefId", shared_.number_field}, {"value", std::to_string(pick(1000))}});
        return;
      case 9:
        call(pick(3) == 0 ? "remove_supertag" : "attach_supertag",
             {{"blockId", b.id}, {"supertagId", shared_.supertag}});
        return;
      case 10: {
        json targets = json::array();
        if (other.id != b.id) targets.push_back(other.id);
        if (pick(2) == 0) targets.push_back(blocks_[pick(blocks_.size())].id);
        call("set_relation_value",
             {{"blockId", b.id}, {"fieldDefId", shared_.relation_field}, {"relatedBlockIds", targets}});
        return;
      }
      case 11: {
        if (b.id == other.id) return;
        const json r = call("create_semantic_relation",
                            {{"sourceBlockId", b.id},
                             {"targetBlockId", other.id},
                             {"relationTypeId", shared_.relation_types[pick(shared_.relation_types.size())]}});
        if (r.is_object() && r["id"].is_string()) relations_.push_back(r["id"]);
        return;
      }
      case 12:
        if (relations_.empty()) return;
        if (pick(2) == 0) {
          call("delete_semantic_relation", {{"id", relations_[pick(relations_.size())]}});
        } else {
          call("update_semantic_relation",
               {{"id", relations_[pick(relations_.size())]},
                {"relationTypeId", shared_.relation_types[pick(shared_.relation_types.size())]},
                {"description", word()}});
        }
        return;
      case 13:
      case 14: {
        std::string bytes = word() + std::string(pick(2000), 'x');
        json array = json::array();
        for (unsigned char c : bytes) array.push_back(c);
        call("import_asset_bytes", {{"fileName", word() + ".bin"}, {"bytes", array}, {"targetBlockId", b.id}});
        return;
      }
      case 15:
        if (pick(2) == 0) call("delete_block", {{"id", b.id}});
        return;
      default:
        if (pick(2) == 0) {
          call("update_page", {{"id", pages_[pick(pages_.size())]}, {"title", "Page " + word()}});
        } else if (pages_.size() > 4 && pick(4) == 0) {
          call("delete_page", {{"id", pages_[pick(pages_.size())]}});
        }
        return;
    }
  }

  const Node& n_;
  const Shared& shared_;
  std::mt19937 rng_;
  std::string focus_;
  Doomed doomed_;
  bool deletes_;
  bool doomed_deleted_ = false;
  std::vector<std::string> pages_, relations_;
  std::vector<BlockRef> blocks_;
};

// ---- The run ----

struct Tally {
  std::vector<std::string> events;  // kills and compactions, shown when the run fails
  size_t doomed = 0, kills = 0, files_not_yet_there = 0, settled = 0, resettled = 0, compacted = 0, conflicts_seen = 0;
};

// A run's result: what it moved either way. A run may fail on an
// attachment file its peer holds the row of but not yet the file (the
// server that sends it was cut off or has not run since): the rows moved,
// and the run counts as not at rest.
uint64_t moved_by(const Node& from, const Node& to, const HttpReply& r, Tally& tally) {
  const json body = r.body_json();
  if (r.status == 400 && body.is_object() && body["error"] == "Asset file is missing") {
    ++tally.files_not_yet_there;
    return 1;
  }
  EXPECT_EQ(r.status, 200) << from.name() << " with " << to.name() << ": " << r.body;
  if (r.status != 200 || !body.is_object() || !body["data"].is_object()) return 0;
  return body["data"]["localExportedChanges"].get<uint64_t>() + body["data"]["remoteExportedChanges"].get<uint64_t>();
}

uint64_t sync(const Node& from, const Node& to, Tally& tally) {
  return moved_by(from, to, from.s().command("sync_with_http_peer", {{"peerBaseUrl", to.url()}, {"token", ""}}), tally);
}

// Settles one conflict, keep_local or keep_remote as the seed says.
void settle_one(Node& n, const std::string& id, std::mt19937& rng, Tally& tally, size_t& settled) {
  std::string resolution = rng() % 2 == 0 ? "keep_remote" : "keep_local";
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "conflict " << id << " never settled on " << n.name();
    const HttpReply r = n.s().command("resolve_sync_conflict", {{"conflictId", id}, {"resolution", resolution}});
    if (r.status == 200) {
      ++settled;
      return;
    }
    const json body = r.body_json();
    const std::string error = body.is_object() && body["error"].is_string() ? body["error"].get<std::string>() : "";
    if (resolution == "keep_remote" && error != kOutOfDate) {
      // The remote change failed again (the conflict stays open): keep
      // the local side instead.
      resolution = "keep_local";
      continue;
    }
    ASSERT_EQ(error, kOutOfDate) << n.name() << " " << resolution << ": " << r.body;
    ++tally.resettled;
    const json all = n.s().data("list_sync_conflicts", json::object());
    auto it = std::find_if(all.begin(), all.end(), [&](const json& e) { return e["id"] == id; });
    ASSERT_NE(it, all.end());
    if ((*it)["status"] != "open") return;  // the row is gone: the deletion stands
    resolution = rng() % 2 == 0 ? "keep_remote" : "keep_local";
  }
}

// Settles each open conflict with probability `share`, keep_local or
// keep_remote as the seed says. A refusal as out of date is read again:
// still open (its local side now the row as it stands), it is settled
// again; closed, the deletion stood.
size_t settle(Node& n, std::mt19937& rng, double share, Tally& tally) {
  const json open = n.s().data("list_sync_conflicts", {{"status", "open"}});
  if (!open.is_array()) return 0;
  tally.conflicts_seen += open.size();
  size_t settled = 0;
  for (const json& c : open) {
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= share) continue;
    settle_one(n, c["id"], rng, tally, settled);
  }
  tally.settled += settled;
  return settled;
}

// The top-level block of page ?1 with the most descendants.
constexpr std::string_view kBiggestSubtree =
    "WITH RECURSIVE under(top, id) AS (SELECT id, id FROM blocks WHERE parent_id IS NULL AND page_id=?1 "
    "UNION SELECT under.top, b.id FROM blocks b JOIN under ON b.parent_id=under.id) "
    "SELECT top FROM under GROUP BY top ORDER BY COUNT(*) DESC, top LIMIT 1";

void run_history(unsigned seed, int rounds, int requests, Tally& tally) {
  std::mt19937 rng(seed);
  std::vector<std::unique_ptr<Node>> nodes;
  for (const char* name : {"O", "B", "C", "D", "E"}) {
    nodes.push_back(std::make_unique<Node>(name));
    if (::testing::Test::HasFatalFailure()) return;
  }
  Node &o = *nodes[0], &b = *nodes[1], &c = *nodes[2], &d = *nodes[3], &e = *nodes[4];
  auto device_of = [](Node& n) { n.device = n.s().data("get_sync_status", json::object())["deviceId"]; };

  // The shared workspace: a supertag with text, number and relation
  // fields, and pages of nested blocks.
  Shared shared;
  shared.supertag = o.s().data("create_supertag", {{"name", "Shared"}})["id"];
  auto field = [&](const char* name, const char* type, json config) -> std::string {
    return o.s().data("define_field",
                      {{"supertagId", shared.supertag}, {"name", name}, {"fieldType", type}, {"config", config}})["id"];
  };
  shared.text_field = field("note", "text", json::object());
  shared.number_field = field("count", "number", json::object());
  shared.relation_field = field("see", "relation", {{"targetSupertagId", shared.supertag}, {"cardinality", "many"}});
  for (const json& t : o.s().data("list_semantic_relation_types", json::object()))
    shared.relation_types.push_back(t["id"]);
  ASSERT_GE(shared.relation_types.size(), 2u);
  for (int p = 0; p < 4; ++p) {
    const std::string page = o.s().data("create_page", {{"title", "Shared " + std::to_string(p)}})["id"];
    for (int i = 0; i < 3; ++i) {
      // Tagged, so relation fields can name them.
      std::string parent;
      for (const char* content : {"top", "child", "grandchild"}) {
        json args = {{"pageId", page}, {"content", content}, {"leftPos", double(i)}};
        if (!parent.empty()) args["parentId"] = parent;
        parent = o.s().data("create_block", args)["id"];
        o.s().data("attach_supertag", {{"blockId", parent}, {"supertagId", shared.supertag}});
      }
    }
  }
  device_of(o);
  MadeChanges made;
  harvest(o, made);

  // B and D from O, C from B; E later from C.
  for (auto [to, from] : {std::pair{&b, &o}, std::pair{&c, &b}, std::pair{&d, &o}}) {
    const HttpReply r = to->s().command("sync_with_http_peer", {{"peerBaseUrl", from->url()}, {"token", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.body_json()["data"]["bootstrapPerformed"], true);
    device_of(*to);
  }
  std::vector<Node*> active = {&o, &b, &c, &d};
  auto harvest_all = [&] {
    for (Node* n : active) harvest(*n, made);
  };
  // A pair in a random direction; the first server never bootstrapped, so
  // it only ever answers.
  auto direction = [&](Node* x, Node* y) {
    if (x == &o || (y != &o && rng() % 2 == 0)) std::swap(x, y);
    return std::pair{x, y};
  };
  auto pairs = [&] {
    std::vector<std::pair<Node*, Node*>> out;
    for (size_t i = 0; i < active.size(); ++i) {
      for (size_t j = i + 1; j < active.size(); ++j) out.push_back(direction(active[i], active[j]));
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  };

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every server fires its requests at once; two syncs run beside them;
    // in the second round E bootstraps from C meanwhile.
    const size_t deleter = rng() % active.size();
    const auto pages = read_rows(*active[deleter],
                                 "SELECT page_id FROM blocks GROUP BY page_id ORDER BY COUNT(*) DESC, page_id LIMIT 3");
    ASSERT_FALSE(pages.empty());
    Doomed doomed{pages[rng() % pages.size()][0], ""};
    if (round % 2 == 1) {
      // The block of the focus page with the most descendants, on the
      // server that deletes it.
      const auto tops = read_rows(*active[deleter], kBiggestSubtree, doomed.page);
      if (!tops.empty()) doomed.block = tops[0][0];
    }
    std::vector<Burst> bursts;
    for (size_t i = 0; i < active.size(); ++i) bursts.emplace_back(*active[i], shared, rng(), doomed, i == deleter);
    std::vector<std::pair<Node*, Node*>> beside = pairs();
    beside.resize(2);
    const bool boot_e = round == 1;
    std::atomic<int> ready{0};
    const int threads = static_cast<int>(bursts.size()) + 1 + (boot_e ? 1 : 0);
    auto start_together = [&] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
    };
    std::vector<std::thread> workers;
    for (Burst& burst : bursts) {
      workers.emplace_back([&] {
        start_together();
        burst.run(requests);
      });
    }
    std::vector<HttpReply> beside_replies(beside.size());
    workers.emplace_back([&] {
      start_together();
      for (size_t i = 0; i < beside.size(); ++i) {
        beside_replies[i] =
            beside[i].first->post("sync_with_http_peer", {{"peerBaseUrl", beside[i].second->url()}, {"token", ""}});
      }
    });
    HttpReply boot;
    if (boot_e) {
      workers.emplace_back([&] {
        start_together();
        boot = e.post("sync_with_http_peer", {{"peerBaseUrl", c.url()}, {"token", ""}});
      });
    }
    for (std::thread& t : workers) t.join();
    tally.doomed += bursts[deleter].doomed_deleted();
    for (size_t i = 0; i < beside.size(); ++i) moved_by(*beside[i].first, *beside[i].second, beside_replies[i], tally);
    if (boot_e) {
      ASSERT_EQ(boot.status, 200) << boot.body;
      EXPECT_EQ(boot.body_json()["data"]["bootstrapPerformed"], true);
      device_of(e);
      active.push_back(&e);
    }
    harvest_all();

    // A pass of syncs in random pairs; one run is cut by a kill.
    const auto order = pairs();
    const size_t cut_at = rng() % order.size();
    for (size_t i = 0; i < order.size(); ++i) {
      Node &from = *order[i].first, &to = *order[i].second;
      if (i != cut_at) {
        sync(from, to, tally);
        continue;
      }
      // Mostly at the push or the pull; else at a step a run makes only
      // when it has something for it (then nothing is cut).
      static const char* const kSteps[] = {"import_sync_packet_data",
                                           "export_sync_packet_data",
                                           "import_sync_packet_data",
                                           "export_sync_packet_data",
                                           "acknowledge_sync_peer_watermark",
                                           "list_missing_asset_hashes",
                                           "import_asset_by_hash",
                                           "export_asset_by_hash"};
      Cut cut{kSteps[rng() % std::size(kSteps)], static_cast<Cut::Mode>(rng() % Cut::kModes)};
      SCOPED_TRACE(from.name() + " with " + to.name() + " cut at " + cut.command + " mode " + std::to_string(cut.mode));
      CuttingRelay relay(
          to.s().port(), cut, [&] { to.s().signal(SIGKILL); }, [&] { from.s().signal(SIGKILL); });
      (void)from.s().command("sync_with_http_peer", {{"peerBaseUrl", relay.url()}, {"token", ""}});
      if (relay.cut_made()) ASSERT_TRUE(FakeUpstream::wait_for([&] { return relay.cut_done(); }));
      if (relay.peer_killed()) to.restart();
      if (relay.driver_killed()) from.restart();
      if (::testing::Test::HasFatalFailure()) return;
      tally.kills += relay.peer_killed() + relay.driver_killed();
      tally.events.push_back("round " + std::to_string(round) + ": " + from.name() + " with " + to.name() + " cut at " +
                             cut.command + " mode " + std::to_string(cut.mode) +
                             (relay.peer_killed() ? ", peer killed" : "") +
                             (relay.driver_killed() ? ", driver killed" : ""));
    }

    // Late settlements: about half of what is open, on whichever side.
    for (Node* n : active) settle(*n, rng, 0.5, tally);
    harvest_all();
    // A compaction on two servers every other round.
    if (round % 2 == 1) {
      for (int k = 0; k < 2; ++k) {
        Node& n = *active[rng() % active.size()];
        const json r = n.s().data("compact_sync_log", json::object());
        if (!r.is_object()) continue;
        tally.compacted += r["deletedChanges"].get<size_t>();
        tally.events.push_back("round " + std::to_string(round) + ": " + n.name() + " compacted " +
                               r["deletedChanges"].dump());
      }
    }
  }

  // To rest: passes over every pair, settling all, until a pass moves
  // nothing and no conflict is open.
  for (int pass = 0;; ++pass) {
    ASSERT_LT(pass, 15) << "the servers never came to rest";
    uint64_t moved = 0;
    for (auto [from, to] : pairs()) moved += sync(*from, *to, tally);
    size_t settled = 0;
    for (Node* n : active) settled += settle(*n, rng, 1.0, tally);
    harvest_all();
    if (moved == 0 && settled == 0) break;
  }

  // The same rows, versions and rows kept aside everywhere.
  const std::vector<std::string> local = {"sync_versions", "sync_kept_aside"};
  const DatabaseRows want = synced_table_rows(o.file(), local);
  size_t rows = 0;
  for (const auto& [t, r] : want) rows += r.size();
  EXPECT_GT(rows, 100u);
  for (Node* n : active) {
    if (n == &o) continue;
    const DatabaseRows have = synced_table_rows(n->file(), local);
    EXPECT_EQ(database_changes(want, have), "") << "O and " << n->name() << " differ";
    for (const auto& [t, r] : want) {
      auto it = have.find(t);
      if (it == have.end() || it->second == r) continue;
      std::vector<std::string> only_o, only_n;
      std::set_difference(r.begin(), r.end(), it->second.begin(), it->second.end(), std::back_inserter(only_o));
      std::set_difference(it->second.begin(), it->second.end(), r.begin(), r.end(), std::back_inserter(only_n));
      for (size_t i = 0; i < std::min<size_t>(only_o.size(), 3); ++i) ADD_FAILURE() << t << " only on O: " << only_o[i];
      for (size_t i = 0; i < std::min<size_t>(only_n.size(), 3); ++i)
        ADD_FAILURE() << t << " only on " << n->name() << ": " << only_n[i];
    }
  }
  // Every attachment file, with its hash.
  for (Node* n : active) {
    const json list = n->s().data("list_assets", json::object());
    ASSERT_TRUE(list.is_array());
    for (const json& asset : list) {
      const auto path = n->data() / asset["relativePath"].get<std::string>();
      auto digest = db::sync::sha256_file_hex(path);
      ASSERT_TRUE(digest.ok()) << n->name() << ": " << path;
      EXPECT_EQ(*digest, asset["sha256"]);
    }
  }
  for (Node* n : active) expect_nothing_lost(*n, made);
}

// Seeds 1 and 2; TAVRIN_SYNC_SEED=n runs seed n alone, and
// TAVRIN_SYNC_E2E_SEEDS=m runs m seeds from there.
TEST(SyncBusyServersE2eTest, FiveServersWritingAtOnceComeToRestTheSame) {
  unsigned first = 1, count = 2;
  if (const char* env = std::getenv("TAVRIN_SYNC_SEED"))
    first = static_cast<unsigned>(std::strtoul(env, nullptr, 10)), count = 1;
  if (const char* env = std::getenv("TAVRIN_SYNC_E2E_SEEDS"))
    count = static_cast<unsigned>(std::strtoul(env, nullptr, 10));
  Tally tally;
  for (unsigned seed = first; seed < first + count; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TAVRIN_SYNC_SEED=" + std::to_string(seed) + " repeats it)");
    run_history(seed, 4, 20, tally);
    if (::testing::Test::HasFailure()) {
      for (const std::string& event : tally.events) std::printf("  %s\n", event.c_str());
      break;
    }
    tally.events.clear();
  }
  EXPECT_GT(tally.doomed, 0u) << "no page or block went while others wrote under it";
  EXPECT_GT(tally.kills, 0u);
  EXPECT_GT(tally.compacted, 0u);
  EXPECT_GT(tally.settled, 0u) << "the writes never met";
  EXPECT_GT(tally.resettled, 0u) << "no settlement came late enough to be out of date";
  std::printf(
      "deleted under writers %zu, kills %zu, runs short of a file %zu, conflicts seen %zu, settled %zu, settled again "
      "%zu, compacted %zu\n",
      tally.doomed, tally.kills, tally.files_not_yet_there, tally.conflicts_seen, tally.settled, tally.resettled,
      tally.compacted);
}

}  // namespace
}  // namespace tavrin::testing

// Random histories of a few databases in one process: users write at the
// same moments on several of them (blocks and their children, moves,
// pages, supertags and fields of each type, values, relations, links,
// attachments, deletes of parents under work done elsewhere), packets go
// between random pairs in random pieces (some lost, some sent twice), logs
// are compacted, new databases bootstrap from any other, conflicts are
// settled either way at any time. After every step each database changed
// by it must hold the model's fold of the changes it holds (sync_model.h),
// and every edit any database made must still be held somewhere (in a row,
// a conflict record or aside, or seen by a later write that is). Device
// clocks run up to ten minutes ahead or behind; edits often meet on a few
// rows, and a receiver at times edits at once what it just received, so
// that packets carry changes together with changes made on them. At the
// end, with every conflict settled and syncs run until quiet, all hold the
// same changes and the same rows.
//
// TAVRIN_SYNC_SEEDS=<n> runs n histories per shard instead of the usual
// count, TAVRIN_SYNC_SEED=<s> the one history s; TAVRIN_SYNC_TRACE prints
// each step.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/blocks/blocks.h"
#include "db/pages/pages.h"
#include "db/statement_records.h"
#include "db/schema/open.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/supertags/field_values.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/tagging.h"
#include "db/transaction.h"
#include "skewed_clock.h"
#include "sync_model.h"

namespace tavrin::db::sync::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kShards = 8;
constexpr int kSeedsPerShard = 250;
// How far a device's clock may be off, either way.
constexpr int64_t kMaxClockOffsetMs = 10 * 60 * 1000;
// The error a test's kill between two import steps ends the import with.
constexpr const char* kCut = "cut between steps";

// Databases live on a memory file system where there is one: durability is
// not what is tested here.
fs::path scratch_root() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return fs::temp_directory_path();
}

const char* kLogSince =
    "SELECT rowid, change_id, device_id, entity_type, entity_id, op, payload_json, created_at FROM sync_changes "
    "WHERE rowid > ?1 ORDER BY rowid";

// Calls `fn` with each row of the log after rowid `since` as a change, and
// its rowid.
template <typename Fn>
Status for_each_logged(Database& db, int64_t since, Fn fn) {
  Stmt s = db.statement(kLogSince);
  s.bind(1, since);
  return s.for_each_row([&]() -> Status {
    SyncChange c;
    c.change_id = s.text(1);
    c.device_id = s.text(2);
    c.entity_type = s.text(3);
    c.entity_id = s.text(4);
    c.op = s.text(5);
    c.payload = json::parse(s.text(6), nullptr, false);
    c.created_at = s.text(7);
    fn(s.int64(0), c);
    return Status();
  });
}

// Changes as the model knows them.
ModelChange model_change(const SyncModel& model, const SyncChange& c) {
  return ModelChange{c.change_id, c.device_id, c.entity_type, model.key_of(c.entity_type, c.entity_id, c.payload),
                     c.op, c.created_at, c.payload};
}

// A database's whole content: every row of every table (with its rowid
// where it has one) but those of the full-text index, which follows the
// blocks through their triggers.
struct Content {
  struct Table {
    std::string name;
    std::string insert;  // the statement that puts one row back
    std::vector<std::vector<SqlValue>> rows;
  };
  std::vector<Table> tables;
};

constexpr const char* kPlainTables =
    "SELECT name, wr FROM pragma_table_list WHERE schema='main' AND type='table' AND name NOT LIKE 'sqlite%' ORDER "
    "BY name";

Content read_content(Database& db) {
  Content out;
  for (const std::string& r : rows(db, kPlainTables)) {
    Content::Table t;
    t.name = r.substr(0, r.find('|'));
    const bool rowid = r.substr(r.find('|') + 1) == "0";
    const std::string q = quote_sql_identifier(t.name);
    std::string columns = rowid ? "rowid" : "", marks;
    for (const std::string& c : rows(db, "SELECT name FROM pragma_table_info('" + t.name + "') ORDER BY cid")) {
      columns += (columns.empty() ? "" : ",") + quote_sql_identifier(c);
    }
    Stmt s = db.prepare_uncached("SELECT " + columns + " FROM " + q);
    EXPECT_OK(s.for_each_row([&]() -> Status {
      std::vector<SqlValue> row;
      for (int i = 0; i < s.column_count(); ++i) {
        switch (s.column_type(i)) {
          case SQLITE_NULL: row.emplace_back(nullptr); break;
          case SQLITE_INTEGER: row.emplace_back(s.int64(i)); break;
          case SQLITE_FLOAT: row.emplace_back(s.real(i)); break;
          case SQLITE_TEXT: row.emplace_back(s.text(i)); break;
          default: return Status::internal("a BLOB in " + t.name);
        }
      }
      t.rows.push_back(std::move(row));
      return Status();
    }));
    for (size_t i = 0, n = std::count(columns.begin(), columns.end(), ',') + 1; i < n; ++i) {
      marks += (i ? ",?" : "?") + std::to_string(i + 1);
    }
    t.insert = "INSERT INTO " + q + " (" + columns + ") VALUES (" + marks + ")";
    out.tables.push_back(std::move(t));
  }
  return out;
}

// Puts `c` back whole: every table emptied (the settings row that switches
// recording off kept to the last), then every row put back, foreign keys
// checked at the end. Requires: `db` a connection of its own with foreign
// keys off (PRAGMA foreign_keys=OFF once, as it opens), so tables empty and
// fill in any order; deferring the keys instead would make every prepared
// statement of the connection compile anew at each restore. The triggers
// write only the derived indexes (put back last), the full-text index and
// the sync tables recording leaves alone, so no order changes the content.
Status restore_content(Database& db, const Content& c) {
  TAVRIN_ASSIGN_OR_RETURN(Transaction txn, Transaction::begin(db, TxnMode::kImmediate, "restore"));
  TAVRIN_RETURN_IF_ERROR(db.exec("UPDATE sync_runtime SET value='1' WHERE key='suppress_recording'"));
  for (const Content::Table& t : c.tables) {
    if (t.name == "sync_runtime") continue;
    const std::string q = quote_sql_identifier(t.name);
    TAVRIN_ASSIGN_OR_RETURN(int64_t any, query_int(db, "SELECT EXISTS(SELECT 1 FROM " + q + ")"));
    // Kept statements: a delete under cascades and triggers compiles slowly.
    if (any) TAVRIN_RETURN_IF_ERROR(run(db, "DELETE FROM " + q));
  }
  auto put_back = [&](const Content::Table& t) -> Status {
    for (const std::vector<SqlValue>& row : t.rows) {
      Stmt s = db.statement(t.insert);
      for (size_t i = 0; i < row.size(); ++i) bind_sql_value(s, static_cast<int>(i + 1), row[i]);
      TAVRIN_RETURN_IF_ERROR(s.run());
    }
    return Status();
  };
  // The planner's local indexes are written by triggers as the rows they
  // follow come back (in name order, so some from rows not back yet): they
  // are put back as they were after every other table.
  auto derived = [](const std::string& name) {
    static const std::set<std::string> kDerived = {"backlink_order", "page_block_tags", "page_block_values",
                                                   "query_field_order", "query_tag_order"};
    return kDerived.count(name) > 0;
  };
  const Content::Table* runtime = nullptr;
  for (const Content::Table& t : c.tables) {
    if (t.name == "sync_runtime") {
      runtime = &t;
    } else if (!derived(t.name)) {
      TAVRIN_RETURN_IF_ERROR(put_back(t));
    }
  }
  for (const Content::Table& t : c.tables) {
    if (!derived(t.name)) continue;
    TAVRIN_RETURN_IF_ERROR(run(db, "DELETE FROM " + quote_sql_identifier(t.name)));
    TAVRIN_RETURN_IF_ERROR(put_back(t));
  }
  TAVRIN_RETURN_IF_ERROR(run(db, "DELETE FROM sync_runtime"));
  if (runtime != nullptr) TAVRIN_RETURN_IF_ERROR(put_back(*runtime));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> broken, db.statement("PRAGMA foreign_key_check").read_text_column());
  if (!broken.empty()) return Status::internal("restored rows refer to missing rows in " + broken.front());
  return txn.commit();
}

// Made once per process: a fresh database file, its content without a
// device (each database put back to it registers its own), and the start
// of every history: O with a few pages, blocks, a supertag with fields and
// tags, and B bootstrapped from it.
struct Template {
  ::tavrin::testing::TempDir dir;
  fs::path file;
  Content fresh, start[2];
  std::vector<ModelChange> log;  // every change the two logs hold
  std::set<std::string> held[2];
  std::unique_ptr<SyncModel> model;

  Template() : file(dir.path() / "fresh.db") {
    {
      auto h = schema::open_database(dir.path() / "data", dir.path() / "data" / "tavrin.db");
      EXPECT_TRUE(h.ok()) << h.status().message();
      exec((*h)->connection(), "VACUUM INTO '" + file.string() + "'");
    }
    std::unique_ptr<Database> dbs[2];
    for (int i = 0; i < 2; ++i) {
      fs::copy_file(file, dir.path() / (std::to_string(i) + ".db"));
      dbs[i] = std::move(*Database::open(dir.path() / (std::to_string(i) + ".db")));
    }
    exec(*dbs[0], "DELETE FROM sync_devices");
    fresh = read_content(*dbs[0]);
    model = std::make_unique<SyncModel>(*dbs[0]);
    exec(*dbs[1], "DELETE FROM sync_devices");
    for (int i = 0; i < 2; ++i) EXPECT_OK(register_sync_device(*dbs[i]));
    exec(*dbs[0], "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'T1', 't', 't'), "
                  "('p2', 'T2', 't', 't');"
                  "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES "
                  "('b1', 'p1', NULL, 1, 'one', 't', 't'), ('b2', 'p1', 'b1', 1, 'two [[T2]]', 't', 't'), "
                  "('b3', 'p1', NULL, 2, 'three', 't', 't'), ('b4', 'p2', NULL, 1, 'four', 't', 't');"
                  "INSERT INTO supertags (id, name, created_at) VALUES ('s1', 'S1', 't');"
                  "INSERT INTO field_definitions (id, supertag_id, name, field_type, config) VALUES "
                  "('f1', 's1', 'N', 'number', '{}'), ('f2', 's1', 'R', 'relation', '{\"targetSupertagId\":\"s1\"}');"
                  "INSERT INTO block_supertags (block_id, supertag_id) VALUES ('b1', 's1'), ('b3', 's1')");
    bootstrap(*dbs[0], *dbs[1], "snap-b");
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      start[i] = read_content(*dbs[i]);
      EXPECT_OK(for_each_logged(*dbs[i], 0, [&](int64_t, const SyncChange& c) {
        if (c.change_id.starts_with(kDependencyPrefix)) return;
        held[i].insert(c.change_id);
        if (seen.insert(c.change_id).second) log.push_back(model_change(*model, c));
      }));
    }
    held[1] = held[0];
  }
};

Template& fresh_template() {
  static Template t;
  return t;
}

// The databases of a shard's histories: one connection per place, kept
// from one history to the next as a server keeps its own, its file put
// back row by row to the state the next history starts it in (opening a
// connection, which reads the whole schema, would cost more than most
// histories).
class Slots {
 public:
  explicit Slots(fs::path root) : root_(std::move(root)) {}

  // The clock of place `i`'s database, as far off as the history says.
  void set_clock_offset(size_t i, int64_t ms) { clocks_[i]->set_offset_ms(ms); }

  // The database of place `i` holding `content`; null (and `error` set)
  // when it cannot be had.
  Database* take(size_t i, const Content& content, std::string& error) {
    while (clocks_.size() <= i) {
      clocks_.push_back(std::make_unique<SkewedClock>("tavrin_model_clock_" + std::to_string(clocks_.size())));
    }
    if (dbs_.size() <= i) {
      dbs_.resize(i + 1);
      restorers_.resize(i + 1);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (dbs_[i] == nullptr && !open(i, error)) return nullptr;
      const Status st = restore_content(*restorers_[i], content);
      if (st.ok()) return dbs_[i].get();
      error = "restore: " + st.message();
      // A connection left in a bad state: new ones.
      restorers_[i].reset();
      dbs_[i].reset();
    }
    return nullptr;
  }

 private:
  bool open(size_t i, std::string& error) {
    const fs::path dir = root_ / ("db" + std::to_string(i));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::copy_file(fresh_template().file, dir / "tavrin.db");
    std::unique_ptr<Database> opened[2];
    for (std::unique_ptr<Database>& slot : opened) {
      // The database's own connection keeps the device's clock; the one
      // that puts content back needs none.
      auto db = &slot == &opened[0] ? clocks_[i]->open(dir / "tavrin.db") : Database::open(dir / "tavrin.db");
      if (!db.ok()) {
        error = "open: " + db.status().message();
        return false;
      }
      // Durability is not what is tested: no flushes, no write-back on close.
      exec(**db, "PRAGMA synchronous=OFF");
      sqlite3_db_config((*db)->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      slot = std::move(*db);
    }
    exec(*opened[1], "PRAGMA foreign_keys=OFF");
    dbs_[i] = std::move(opened[0]);
    restorers_[i] = std::move(opened[1]);
    return true;
  }

  const fs::path root_;
  std::vector<std::unique_ptr<SkewedClock>> clocks_;  // outlive the connections through them
  std::vector<std::unique_ptr<Database>> dbs_;
  // Beside each database, the connection that puts its content back.
  std::vector<std::unique_ptr<Database>> restorers_;
};

// One database of a history and the changes it holds.
struct Node {
  std::string name;
  Database* db = nullptr;
  std::string device;
  std::set<std::string> held;
  int64_t log_seen = 0;  // rowid of the last log row read
  // The held edits whose values this database still holds (in a row, a
  // conflict record or aside), as of its last check, and the changes it
  // wrote since (one operation may write a row twice): what a write made
  // here next has seen.
  std::set<std::string> dealt;
};

const char* kLogRowids = "SELECT j.value, c.rowid FROM json_each(?1) j JOIN sync_changes c ON c.change_id=j.value";
const char* kConflictSides =
    "SELECT json_object('type', entity_type, 'id', entity_id, 'held', remote_change_id, 'local', "
    "json(local_payload_json), 'remote', json(remote_payload_json)) FROM sync_conflicts";
const char* kKeptAside =
    "SELECT json_object('type', entity_type, 'identity', identity, 'row', json(payload_json)) FROM sync_kept_aside";
const char* kOpenConflicts =
    "SELECT entity_type, entity_id, remote_change_id FROM sync_conflicts WHERE status='open' AND "
    "(reason='local-change-after-remote-base' OR reason LIKE 'apply-failed%')";

class History {
 public:
  History(uint64_t seed, Slots& slots)
      : seed_(seed), rng_(seed), slots_(slots), t_(fresh_template()), tables_(t_.model->base_tables()) {
    for (const ModelChange& c : t_.log) {
      changes_.emplace(c.id, c);
      if (t_.model->synced(c.table)) tables_.insert(c.table);
    }
  }

  // Runs the history; the first fault ends it with a failure naming the
  // seed and the step.
  void run() {
    start();
    const size_t max_nodes = 3 + pick(2);
    const int steps = 15 + static_cast<int>(pick(16));
    for (step_ = 1; step_ <= steps && ok(); ++step_) {
      const size_t roll = pick(100);
      if (roll < 5 && nodes_.size() < max_nodes) {
        bootstrap_node();
      } else if (roll < 62) {
        local_write(any_node());
      } else if (roll < 86) {
        Node& from = any_node();
        transfer(from, other_than(from), /*whole=*/false);
      } else if (roll < 90) {
        Node& n = any_node();
        note("compact " + n.name);
        expect_ok(compact_sync_log(*n.db));
        check(n);
      } else {
        settle_one(any_node(), roll < 98);
      }
      check_nothing_lost();
    }
    if (ok()) finish();
  }

 private:
  // ---- Faults ----

  bool ok() const { return !failed_; }
  // What the step does, printed as it starts with TAVRIN_SYNC_TRACE set.
  void note(std::string what) {
    what_ = std::move(what);
    if (trace_) std::cout << "  " << step_ << ": " << what_ << "\n";
  }

 public:
  bool failed() const { return failed_; }

 private:
  void fail(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << " (" << what_ << "): " << what
                  << "\n  run it alone: TAVRIN_SYNC_SEED=" << seed_;
  }
  template <typename S>
  void expect_ok(const S& s) {
    if (!s.ok()) fail("unexpected error: " + ::tavrin::testing::status_text(s));
  }

  // ---- Randomness ----

  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < static_cast<size_t>(percent); }
  Node& any_node() { return *nodes_[pick(nodes_.size())]; }
  Node& other_than(const Node& n) {
    Node* o = &n == nodes_[0].get() ? nodes_[1 + pick(nodes_.size() - 1)].get() : nullptr;
    while (o == nullptr || o == &n) o = &any_node();
    return *o;
  }
  template <typename T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::string fresh(const char* prefix) { return prefix + std::to_string(++ids_); }

  // ---- Databases ----

  // The next database, holding `content`; put back to the fresh content
  // it registers a new device.
  std::unique_ptr<Node> open_node(const Content& content) {
    auto n = std::make_unique<Node>();
    n->name = std::string(1, static_cast<char>('A' + nodes_.size()));
    std::string error;
    n->db = slots_.take(nodes_.size(), content, error);
    if (n->db == nullptr) {
      fail(error);
      return n;
    }
    const int64_t offset = chance(40) ? 0 : static_cast<int64_t>(pick(2 * kMaxClockOffsetMs + 1)) - kMaxClockOffsetMs;
    slots_.set_clock_offset(nodes_.size(), offset);
    auto device = register_sync_device(*n->db);
    expect_ok(device);
    if (device.ok()) n->device = device->device_id;
    n->log_seen = std::stoll(one(*n->db, "SELECT COALESCE(MAX(rowid), 0) FROM sync_changes"));
    return n;
  }

  void start() {
    note("start");
    for (int i = 0; i < 2 && ok(); ++i) {
      nodes_.push_back(open_node(t_.start[i]));
      if (!ok()) return;
      nodes_.back()->held = t_.held[i];
      check(*nodes_.back());
    }
    ids_ = 10;
  }

  // A new database from the snapshot of any other, sometimes read back
  // from its text as it travels.
  void bootstrap_node() {
    Node& from = any_node();
    auto n = open_node(t_.fresh);
    if (!ok()) return;
    note("bootstrap " + n->name + " from " + from.name);
    const std::string snapshot_id = "snap-" + n->name;
    auto snap = build_sync_bootstrap_packet(*from.db, snapshot_id);
    expect_ok(snap);
    if (!ok()) return;
    if (chance(50)) {
      auto reread = parse_sync_bootstrap_packet_text(compact_text(*snap));
      expect_ok(reread);
      if (!ok()) return;
      snap = std::move(reread);
    }
    expect_ok(begin_sync_bootstrap(*n->db, from.device, snapshot_id));
    expect_ok(apply_bootstrap_snapshot(*n->db, snapshot_id, *snap));
    expect_ok(complete_sync_bootstrap(*n->db));
    if (!ok()) return;
    if (snap->packet.watermark) expect_ok(acknowledge_sync_peer_watermark(*from.db, n->device, *snap->packet.watermark));
    n->held = from.held;
    n->log_seen = 0;
    nodes_.push_back(std::move(n));
    read_log(*nodes_.back());
    check(*nodes_.back());
  }

  // ---- What a database holds ----

  void learn(const SyncChange& c) {
    if (c.change_id.starts_with(kDependencyPrefix) || changes_.count(c.change_id)) return;
    if (t_.model->synced(c.entity_type)) tables_.insert(c.entity_type);
    const ModelChange& m = changes_.emplace(c.change_id, model_change(*t_.model, c)).first->second;
    by_identity_[{m.table, m.key}].push_back(m.id);
    if (m.op != "delete" && t_.model->keeps_every_edit(m.table)) {
      signature_.emplace(m.id, t_.model->signature(m.table, m.key, m.payload));
      checked_.insert({m.table, m.key});
    }
  }

  // The rows its log gained: its own writes (or those a bootstrap brought).
  // A write made here has seen the edits of its row this database still
  // held as it was made.
  void read_log(Node& n) {
    expect_ok(for_each_logged(*n.db, n.log_seen, [&](int64_t rowid, const SyncChange& c) {
      n.log_seen = rowid;
      if (c.change_id.starts_with(kDependencyPrefix)) return;
      const bool written_here = c.device_id == n.device && !changes_.count(c.change_id);
      learn(c);
      n.held.insert(c.change_id);
      if (!written_here) return;
      const ModelChange& m = changes_.at(c.change_id);
      std::set<std::string>& saw = saw_[m.id];
      for (const std::string& earlier : by_identity_[{m.table, m.key}]) {
        if (earlier != m.id && n.dealt.count(earlier)) saw.insert(earlier);
      }
      n.dealt.insert(m.id);
      written_.push_back(m.id);
    }));
  }

  // What `n` still holds of the edits it holds: each edit whose values one
  // of its rows, conflict records (of any status) or rows kept aside holds,
  // or whose change a conflict holds back.
  void take_stock(Node& n, const Rows& actual) {
    std::set<std::string> held_values, held_back;
    auto add = [&](const std::string& table, const std::string& key, const json& row) {
      if (checked_.count({table, key})) held_values.insert(t_.model->signature(table, key, row));
    };
    for (const auto& [id, row] : actual) add(id.first, id.second, row);
    for (const std::string& r : rows(*n.db, kConflictSides)) {
      const json c = json::parse(r);
      const std::string type = c["type"], entity = c["id"];
      if (c["held"].is_string()) held_back.insert(c["held"].get<std::string>());
      for (const char* side : {"local", "remote"}) {
        const json& v = c[side];
        if (v.is_object()) add(type, t_.model->key_of(type, entity, v), v);
        if (!v.is_array()) continue;
        for (const json& e : v) {
          if (!e.is_object() || !e.contains("row") || !e["entityType"].is_string() || !e["entityId"].is_string()) {
            continue;
          }
          const std::string t = e["entityType"];
          add(t, t_.model->key_of(t, e["entityId"], e["row"]), e["row"]);
        }
      }
    }
    for (const std::string& r : rows(*n.db, kKeptAside)) {
      const json k = json::parse(r);
      add(k["type"], k["identity"], k["row"]);
    }
    n.dealt.clear();
    for (const std::string& id : n.held) {
      auto sig = signature_.find(id);
      if (sig != signature_.end() && (held_values.count(sig->second) || held_back.count(id))) n.dealt.insert(id);
    }
  }

  // Every edit any database made (of a table whose concurrent edits are
  // kept) is still held by some database, or was seen by a later write
  // that is, or by a deletion: nothing a user wrote is lost.
  void check_nothing_lost() {
    if (!ok()) return;
    std::set<std::string> kept;
    for (auto& n : nodes_) kept.insert(n->dealt.begin(), n->dealt.end());
    for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
      if (!kept.count(*it) && changes_.at(*it).op != "delete") continue;
      const std::set<std::string>& saw = saw_[*it];
      kept.insert(saw.begin(), saw.end());
    }
    for (const std::string& id : written_) {
      if (!signature_.count(id) || kept.count(id)) continue;
      const ModelChange& c = changes_.at(id);
      std::string text = "an edit is held nowhere: " + describe(c) + " " + c.payload.dump();
      for (auto& n : nodes_) {
        text += "\n    " + n->name + (n->held.count(id) ? " holds it" : " does not hold it");
        for (const std::string& r : rows(*n->db, "SELECT status || ' ' || reason || ' ' || local_payload_json || "
                                                 "' / ' || remote_payload_json FROM sync_conflicts WHERE "
                                                 "entity_type='" + c.table + "'")) {
          if (r.find(c.payload.value("id", std::string("\x01"))) != std::string::npos) text += "\n      " + r;
        }
      }
      fail(text);
      return;
    }
  }

  // The database's rows equal the fold of what it holds. Tables that no
  // change names and the base leaves empty are read only by the last check
  // (`every_table`): the fold has no rows there.
  void check(Node& n, bool every_table = false) {
    if (!ok()) return;
    std::map<Identity, bool> pinned;
    std::vector<std::string> duplicates;
    const Rows actual = t_.model->read(*n.db, &duplicates, every_table ? nullptr : &tables_);
    for (const std::string& r : rows(*n.db, kOpenConflicts)) {
      const size_t a = r.find('|'), b = r.rfind('|');
      auto c = changes_.find(r.substr(b + 1));
      const Identity id = c != changes_.end() ? Identity{c->second.table, c->second.key}
                                              : Identity{r.substr(0, a), r.substr(a + 1, b - a - 1)};
      pinned[id] = actual.count(id) != 0;
    }
    take_stock(n, actual);
    std::vector<std::string> diff = SyncModel::differences(actual, t_.model->fold(n.held, changes_, pinned), pinned,
                                                           every_table ? nullptr : &tables_);
    for (const std::string& d : duplicates) diff.push_back("two rows of one identity: " + d);
    if (diff.empty()) return;
    std::string text = "database " + n.name + " is not the fold of its " + std::to_string(n.held.size()) +
                       " changes:";
    for (const std::string& d : diff) text += "\n    " + d;
    fail(text);
  }

  // ---- Syncs ----

  // `from`'s export for `to`, in pieces as a push cuts it: log entries in
  // log order, the dependency rows with the first piece, each piece
  // acknowledged with its last entry. Unless `whole`, pieces may be cut
  // anywhere, an acknowledgement may be lost, a piece sent twice, the run
  // may stop after any piece, and `to` is checked after each import.
  uint64_t transfer(Node& from, Node& to, bool whole) {
    if (&from == &to) return 0;
    note("sync " + from.name + " -> " + to.name);
    auto packet = export_sync_packet_data(*from.db, std::nullopt, to.device);
    expect_ok(packet);
    if (!ok() || packet->changes.empty()) return 0;
    std::vector<SyncChange> dependencies;
    std::vector<std::pair<int64_t, SyncChange>> entries;
    {
      json ids = json::array();
      for (const SyncChange& c : packet->changes) ids.push_back(c.change_id);
      std::map<std::string, int64_t> rowid;
      Stmt s = from.db->statement(kLogRowids);
      s.bind(1, ids.dump());
      expect_ok(s.for_each_row([&]() -> Status {
        rowid[s.text(0)] = s.int64(1);
        return Status();
      }));
      for (SyncChange& c : packet->changes) {
        auto it = rowid.find(c.change_id);
        if (it == rowid.end()) {
          dependencies.push_back(std::move(c));
        } else {
          entries.emplace_back(it->second, std::move(c));
        }
      }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SyncPacket> pieces;
    const size_t count = whole || entries.size() < 2 ? 1 : 1 + pick(std::min<size_t>(entries.size(), 4));
    SyncPacket base = *packet;
    base.changes.clear();
    for (size_t i = 0; i < count; ++i) pieces.push_back(base);
    pieces[0].changes = std::move(dependencies);
    std::vector<size_t> cuts;  // the first entry of each piece after the first
    for (size_t i = 1; i < count; ++i) cuts.push_back(1 + pick(entries.size() - 1));
    std::sort(cuts.begin(), cuts.end());
    for (size_t e = 0, p = 0; e < entries.size(); ++e) {
      while (p < cuts.size() && e >= cuts[p]) ++p;
      pieces[p].watermark = SyncWatermark{entries[e].second.created_at, entries[e].second.change_id};
      pieces[p].changes.push_back(std::move(entries[e].second));
    }
    uint64_t moved = 0;
    std::vector<const SyncPacket*> taken;
    for (const SyncPacket& piece : pieces) {
      if (piece.changes.empty()) continue;
      for (int times = whole || !chance(8) ? 1 : 2; times > 0 && ok(); --times) {
        // Unless whole, an import may take few changes per step and be
        // killed between two steps: what it took stays, the rest comes
        // with a later run.
        ImportSteps steps;
        size_t steps_left = SIZE_MAX;
        if (!whole && chance(30)) {
          steps.changes_per_step = 1 + pick(4);
          if (chance(30)) steps_left = pick(4);
        }
        steps.between = [&]() { return steps_left-- == 0 ? Status::unavailable(kCut) : Status(); };
        auto r = import_sync_packet_in_steps(*to.db, piece, steps);
        if (!r.ok() && r.status().message() == kCut) {
          note("cut");
          read_log(to);
          check(to);
          return moved;
        }
        expect_ok(r);
        if (!ok()) return moved;
        moved += r->imported_changes;
        taken.push_back(&piece);
        for (const SyncChange& c : piece.changes) {
          learn(c);
          if (!c.change_id.starts_with(kDependencyPrefix)) to.held.insert(c.change_id);
        }
        read_log(to);
        if (!whole) check(to);
      }
      if (piece.watermark && (whole || !chance(8))) {
        expect_ok(acknowledge_sync_peer_watermark(*from.db, to.device, *piece.watermark));
      }
      if (!whole && chance(8)) break;  // the run stops here
    }
    if (!whole && ok() && chance(25)) edit_on_top(to, taken);
    return moved;
  }

  // The receiver edits a block it just received a change of: its edit is
  // made on that change, and the next packet from it carries both.
  void edit_on_top(Node& n, const std::vector<const SyncPacket*>& pieces) {
    std::vector<std::string> received;
    for (const SyncPacket* p : pieces) {
      for (const SyncChange& c : p->changes) {
        if (c.entity_type == "blocks" && c.op != "delete") received.push_back(c.entity_id);
      }
    }
    if (received.empty()) return;
    const std::string block = any(received);
    if (one(*n.db, "SELECT COUNT(*) FROM blocks WHERE id='" + block + "'") == "0") return;
    const std::string text = block_text(n);
    note("write " + n.name + " on what it received: text of " + block + " = " + text);
    const Status st = blocks::update_block_content(*n.db, block, text);
    if (trace_ && !st.ok()) std::cout << "    refused: " << st.message() << "\n";
    read_log(n);
    check(n);
  }

  // ---- Settlements ----

  // Settles one conflict, open (`open`) or any, either way.
  void settle_one(Node& n, bool open) {
    auto list = list_sync_conflicts(*n.db, open ? std::optional<std::string>("open") : std::nullopt);
    expect_ok(list);
    if (!ok() || list->empty()) return;
    const SyncConflict& c = any(*list);
    settle(n, c, chance(50) ? "keep_local" : "keep_remote");
  }

  // A settlement succeeds, is refused as out of date, or (for one that is
  // not open) is refused as not found; a refusal changes no row.
  bool settle(Node& n, const SyncConflict& c, const std::string& resolution) {
    note("settle " + n.name + " " + c.reason + " " + c.entity_type + " " + c.entity_id + " " + resolution +
            (c.status == "open" ? "" : " (" + c.status + ")"));
    const Rows before = t_.model->read(*n.db, nullptr, &tables_);
    const Status st = resolve_sync_conflict(*n.db, c.id, resolution);
    read_log(n);
    if (!st.ok()) {
      const bool refused = st.message() == kOutOfDate ||
                           (c.status != "open" && st.message() == "Open conflict with remote change was not found");
      if (!refused) fail("unexpected error: " + st.message());
      if (t_.model->read(*n.db, nullptr, &tables_) != before) fail("a refused settlement changed rows");
    }
    check(n);
    return st.ok();
  }

  static std::string describe(const ModelChange& c) {
    return c.table + " " + c.key + " " + c.op + " at " + c.created_at + " by " + c.device.substr(0, 8) + " (" +
           c.id.substr(0, 8) + ")";
  }

  // ---- The end ----

  // Syncs between every ordered pair, whole packets, until a full round
  // moves nothing; each database is checked after each round.
  bool sync_until_quiet() {
    for (int pass = 0; pass < 12 && ok(); ++pass) {
      uint64_t moved = 0;
      for (auto& from : nodes_) {
        for (auto& to : nodes_) moved += transfer(*from, *to, /*whole=*/true);
      }
      for (auto& n : nodes_) check(*n);
      if (moved == 0) return true;
    }
    return false;
  }

  // Syncs until quiet and settles every open conflict, one database at a
  // time with syncs until quiet between (settlements made at once on two
  // databases, neither having seen the other, are conflicts again), while
  // any was open: then every database holds every change, and all hold the
  // same rows, their fold.
  void finish() {
    step_ = 0;
    bool open = true;
    if (!sync_until_quiet()) {
      note("end");
      fail("syncs did not come to rest");
    }
    for (int round = 0; round < 5 && open && ok(); ++round) {
      open = false;
      for (auto& n : nodes_) {
        bool settled = false;
        for (int pass = 0; pass < 2 && ok(); ++pass) {
          auto list = list_sync_conflicts(*n->db, std::string("open"));
          expect_ok(list);
          if (!ok()) return;
          open = open || !list->empty();
          for (const SyncConflict& c : *list) settled = settle(*n, c, chance(50) ? "keep_local" : "keep_remote") || settled;
        }
        check_nothing_lost();
        if (settled && !sync_until_quiet()) {
          note("end");
          fail("syncs did not come to rest");
        }
      }
    }
    note("end");
    for (auto& n : nodes_) {
      if (ok() && one(*n->db, "SELECT COUNT(*) FROM sync_conflicts WHERE status='open'") != "0") {
        fail("conflicts kept coming");
      }
    }
    if (!ok()) return;
    for (auto& n : nodes_) check(*n, /*every_table=*/true);
    check_nothing_lost();
    const Node& first = *nodes_.front();
    const Rows rows_first = t_.model->read(*first.db);
    for (auto& n : nodes_) {
      if (n->held != first.held) {
        std::string text = n->name + " and " + first.name + " hold different changes:";
        for (const auto& [id, c] : changes_) {
          if (n->held.count(id) == first.held.count(id)) continue;
          text += "\n    only on " + (n->held.count(id) ? n->name : first.name) + ": " + describe(c);
        }
        fail(text);
      }
      std::vector<std::string> diff = SyncModel::differences(t_.model->read(*n->db), rows_first, {});
      if (!diff.empty()) {
        std::string text = n->name + " differs from " + first.name + ":";
        for (const std::string& d : diff) text += "\n    " + d;
        fail(text);
      }
    }
  }

  // ---- Local writes ----

  std::vector<std::string> list(Node& n, const std::string& query) { return rows(*n.db, query); }
  void sql(Node& n, const std::string& statement) {
    const Status st = n.db->exec(statement);
    if (!st.ok()) fail(statement + ": " + st.message());
  }

  std::string block_text(Node& n) {
    std::string text = "edit " + std::to_string(++ids_);
    const auto titles = list(n, "SELECT title FROM pages WHERE title LIKE 'T%' ORDER BY id");
    if (!titles.empty() && chance(40)) text += " [[" + any(titles) + "]]";
    const auto blocks = list(n, "SELECT id FROM blocks ORDER BY id");
    if (!blocks.empty() && chance(20)) text += " ((" + any(blocks) + "))";
    return text;
  }

  // One write a user makes, chosen among those the database's rows allow.
  void local_write(Node& n) {
    const auto pages = list(n, "SELECT id FROM pages ORDER BY id");
    const auto blocks = list(n, "SELECT id || '|' || page_id FROM blocks ORDER BY id");
    const auto tags = list(n, "SELECT id FROM supertags ORDER BY id");
    const auto fields = list(n, "SELECT id || '|' || field_type FROM field_definitions ORDER BY id");
    auto split = [](const std::string& r) { return std::pair{r.substr(0, r.find('|')), r.substr(r.find('|') + 1)}; };
    const std::string now = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
    auto write = [&](const std::string& what) { note("write " + n.name + ": " + what); };
    const size_t kind = pages.empty() ? 0 : blocks.empty() ? 3 : pick(24);
    Status st;  // a refused write keeps nothing, which the check sees
    switch (kind) {
      case 0: {
        const std::string id = fresh("p");
        write("new page " + id);
        st = pages::insert_page_with_id(*n.db, id, "T" + id.substr(1)).status();
        break;
      }
      case 1: {
        const std::string page = any(pages), parent = any(pages);
        write("page " + page + " under " + parent);
        st = pages::move_page(*n.db, page, chance(60) ? std::optional(parent) : std::nullopt);
        break;
      }
      case 2: {
        const std::string page = any(pages);
        write("delete page " + page);
        st = pages::delete_page(*n.db, page);
        break;
      }
      case 3:
      case 4: {
        const std::string page = any(pages), id = fresh("b");
        const auto siblings = list(n, "SELECT id FROM blocks WHERE page_id='" + page + "' ORDER BY id");
        const std::string parent = siblings.empty() || chance(40) ? "NULL" : "'" + any(siblings) + "'";
        write("new block " + id + " on " + page + " under " + parent);
        sql(n, "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, created_at, updated_at) VALUES ('" +
                   id + "', '" + page + "', " + parent + ", " + std::to_string(pick(8)) + ".5, 'new', " + now + ", " +
                   now + ")");
        break;
      }
      case 7: {
        const auto [block, page] = split(any(blocks));
        const auto others =
            list(n, "SELECT id FROM blocks WHERE page_id='" + page + "' AND id<>'" + block + "' ORDER BY id");
        const std::optional<std::string> parent =
            others.empty() || chance(30) ? std::nullopt : std::optional(any(others));
        write("move " + block + " under " + parent.value_or("the page"));
        st = blocks::move_block(*n.db, block, parent, static_cast<double>(pick(5)) + 0.25);
        break;
      }
      case 8: {
        const std::string block = split(any(blocks)).first, page = any(pages);
        write("move " + block + " to page " + page);
        std::vector<blocks::Block> previous;
        st = blocks::move_block_to_page(*n.db, block, std::nullopt, page, 1.5, previous);
        break;
      }
      case 9: {
        const std::string block = split(any(blocks)).first;
        write("delete block " + block);
        st = blocks::delete_block(*n.db, block);
        break;
      }
      case 10: {
        const std::string id = fresh("s");
        const std::string parent = tags.empty() || chance(60) ? "NULL" : "'" + any(tags) + "'";
        write("new supertag " + id + " under " + parent);
        sql(n, "INSERT INTO supertags (id, name, parent_id, created_at) VALUES ('" + id + "', 'S" + id.substr(1) +
                   "', " + parent + ", " + now + ")");
        break;
      }
      case 11: {
        if (tags.empty()) break;
        const std::string tag = any(tags), parent = any(tags);
        if (chance(30)) {
          write("delete supertag " + tag);
          st = supertags::delete_supertag(*n.db, tag);
        } else {
          const std::string to = chance(50) || parent == tag ? "NULL" : "'" + parent + "'";
          write("supertag " + tag + " under " + to);
          sql(n, "UPDATE supertags SET parent_id=" + to + " WHERE id='" + tag + "'");
        }
        break;
      }
      case 12: {
        if (tags.empty()) break;
        static const char* kTypes[] = {"text", "number", "date", "checkbox", "select", "multi-select", "relation"};
        const std::string type = kTypes[pick(7)], tag = any(tags), id = fresh("f");
        const std::string config = type == "relation"         ? "{\"targetSupertagId\":\"" + tag + "\"}"
                                   : type.ends_with("select") ? "{\"options\":[\"a\",\"b\"]}"
                                                              : "{}";
        write("new " + type + " field " + id + " of " + tag);
        sql(n, "INSERT INTO field_definitions (id, supertag_id, name, field_type, config) VALUES ('" + id + "', '" +
                   tag + "', 'F" + id.substr(1) + "', '" + type + "', '" + config + "')");
        break;
      }
      case 13: {
        if (fields.empty()) break;
        const std::string field = split(any(fields)).first;
        write("delete field " + field);
        st = supertags::delete_field(*n.db, field);
        break;
      }
      case 14: {
        if (tags.empty()) break;
        const std::string block = split(any(blocks)).first, tag = any(tags);
        if (chance(70)) {
          write("tag " + block + " with " + tag);
          st = supertags::attach_supertag(*n.db, block, tag, std::nullopt, std::nullopt).status();
        } else {
          write("untag " + block + " of " + tag);
          st = supertags::remove_supertag(*n.db, block, tag, std::nullopt, std::nullopt);
        }
        break;
      }
      case 15:
      case 16: {
        if (fields.empty()) break;
        const std::string block = split(any(blocks)).first;
        const auto [field, type] = split(any(fields));
        if (type == "relation") {
          std::vector<std::string> targets;
          for (size_t i = pick(3); i > 0; --i) targets.push_back(split(any(blocks)).first);
          write("relation " + field + " of " + block + " to " + std::to_string(targets.size()) + " blocks");
          st = supertags::set_relation_value(*n.db, block, field, targets).status();
        } else {
          const std::string value = type == "number"     ? std::to_string(pick(100))
                                    : type == "date"     ? "2025-01-0" + std::to_string(1 + pick(9))
                                    : type == "checkbox" ? (chance(50) ? "true" : "false")
                                    : type == "select"   ? (chance(50) ? "a" : "b")
                                    : type == "multi-select" ? (chance(50) ? "[\"a\"]" : "[\"a\",\"b\"]")
                                                         : "v" + std::to_string(++ids_);
          write("value " + field + " of " + block + " = " + value);
          st = supertags::set_field_value(*n.db, block, field, value).status();
        }
        break;
      }
      case 17: {
        const std::string source = split(any(blocks)).first, target = split(any(blocks)).first;
        if (source == target) break;
        const char* type = chance(50) ? "supports" : "contradicts";
        write("relation " + source + " " + type + " " + target);
        st = semantic_relations::create_semantic_relation(*n.db, source, target, type, "d" + std::to_string(++ids_),
                                                          chance(50) ? std::optional(0.5) : std::nullopt, "manual")
                 .status();
        break;
      }
      case 18: {
        const auto relations =
            list(n, "SELECT id FROM semantic_relations ORDER BY source_block_id, target_block_id, relation_type_id");
        if (relations.empty()) break;
        const std::string relation = any(relations);
        if (chance(30)) {
          write("delete relation " + relation);
          st = semantic_relations::delete_semantic_relation(*n.db, relation).status();
        } else {
          const char* type = chance(70) ? "supports" : "related_to";
          write("relation " + relation + " now " + type);
          st = semantic_relations::update_semantic_relation(*n.db, relation, type, "u" + std::to_string(++ids_), 0.25)
                   .status();
        }
        break;
      }
      case 19: {
        // A file put into a block: its catalogue row (or one already here),
        // its reference and the block's text pointing at it.
        const auto [block, page] = split(any(blocks));
        const auto assets = list(n, "SELECT id FROM assets ORDER BY id");
        const bool made = assets.empty() || chance(50);
        const std::string asset = made ? fresh("a") : any(assets);
        write("file " + asset + " into " + block);
        if (made) {
          sql(n, "INSERT INTO assets (id, original_name, stored_name, relative_path, size_bytes, sha256, created_at, "
                 "updated_at) VALUES ('" + asset + "', 'f.png', '" + asset + ".png', 'assets/" + asset +
                     ".png', 3, 'h" + asset + "', " + now + ", " + now + ")");
        }
        sql(n, "INSERT INTO asset_refs (id, asset_id, ref_type, ref_id, block_id, page_id, created_at) VALUES ('" +
                   fresh("r") + "', '" + asset + "', 'block', '" + block + "', '" + block + "', '" + page + "', " +
                   now + ") ON CONFLICT DO NOTHING");
        st = blocks::update_block_content(*n.db, block, "file ![f](asset:" + asset + ")");
        break;
      }
      case 20: {
        const auto refs = list(n, "SELECT id FROM asset_refs ORDER BY id");
        const auto assets = list(n, "SELECT id FROM assets ORDER BY id");
        if (!refs.empty() && chance(50)) {
          const std::string ref = any(refs);
          write("delete reference " + ref);
          sql(n, "DELETE FROM asset_refs WHERE id='" + ref + "'");
        } else if (!assets.empty()) {
          const std::string asset = any(assets);
          write("delete file " + asset);
          sql(n, "DELETE FROM assets WHERE id='" + asset + "'");
        }
        break;
      }
      case 21: {
        // Plain tags are this server's own: captured, sent, never applied.
        const std::string block = split(any(blocks)).first, tag = "t" + std::to_string(pick(3));
        write("plain tag " + tag + " on " + block);
        sql(n, "INSERT INTO tags (id, name) VALUES ('" + tag + "', '" + tag + "') ON CONFLICT DO NOTHING;"
               "INSERT INTO block_tags (block_id, tag_id) VALUES ('" + block + "', '" + tag + "') ON CONFLICT DO NOTHING");
        break;
      }
      default: {
        // Edits meet often on the first blocks, as on a page people share.
        std::string block = split(any(blocks)).first;
        if (chance(40)) block = split(blocks[pick(std::min<size_t>(blocks.size(), 3))]).first;
        const std::string text = block_text(n);
        write("text of " + block + " = " + text);
        st = blocks::update_block_content(*n.db, block, text);
        break;
      }
    }
    if (trace_ && !st.ok()) std::cout << "    refused: " << st.message() << "\n";
    read_log(n);
    check(n);
  }

  const uint64_t seed_;
  std::mt19937_64 rng_;
  Slots& slots_;
  Template& t_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<std::string, ModelChange> changes_;  // every change seen, by id
  std::map<Identity, std::vector<std::string>> by_identity_;  // change ids, as first seen
  std::map<std::string, std::string> signature_;  // of the edits checked for loss, by id
  std::set<Identity> checked_;                    // the identities of those edits
  std::vector<std::string> written_;              // the history's writes, in order
  std::map<std::string, std::set<std::string>> saw_;  // what each write had seen of its row
  std::set<std::string> tables_;                // the synced tables a change or the base names
  int step_ = 0;
  std::string what_;
  int ids_ = 0;
  bool failed_ = false;
  const bool trace_ = std::getenv("TAVRIN_SYNC_TRACE") != nullptr;
};

std::optional<uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::strtoull(v, nullptr, 10);
}

class SyncModelHistories : public ::testing::TestWithParam<int> {};

TEST_P(SyncModelHistories, EveryDatabaseHoldsTheFoldOfItsChanges) {
  const int shard = GetParam();
  std::vector<uint64_t> seeds;
  if (auto one_seed = env_number("TAVRIN_SYNC_SEED")) {
    if (shard == 0) seeds.push_back(*one_seed);
  } else {
    const uint64_t count = env_number("TAVRIN_SYNC_SEEDS").value_or(kSeedsPerShard);
    for (uint64_t i = 0; i < count; ++i) seeds.push_back(1 + static_cast<uint64_t>(shard) * count + i);
  }
  ::tavrin::testing::TempDir scratch;
  const fs::path root = scratch_root() / scratch.path().filename();
  int failures = 0;
  {
    Slots slots(root);
    for (uint64_t seed : seeds) {
      History h(seed, slots);
      h.run();
      if (h.failed() && ++failures >= 3) break;  // enough to go on
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

INSTANTIATE_TEST_SUITE_P(Shards, SyncModelHistories, ::testing::Range(0, kShards));

}  // namespace
}  // namespace tavrin::db::sync::testing

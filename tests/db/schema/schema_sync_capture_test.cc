// The capture triggers: what a row change of a captured table writes into
// sync_changes, sync_versions and sync_tombstones, and which tables carry
// them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/schema/schema_internal.h"
#include "db/sync/secrets.h"
#include "db/sync/tables.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

// Each test starts with page p1 and the change its insert logged, so a test that counts changes
// has to filter them or clear sync_changes first. The connection is a member so that tests can
// close it and run the installer again on the same file.
class SyncCaptureTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_ = open_installed();
    ASSERT_TRUE(db_);
    SCHEMA_ASSERT_OK(
        db_->exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'Home', 't0', 't0')"));
  }
  // The argument is an SQL condition, and the default "1" holds for each row. Order is by rowid,
  // the order of recording, because changes of different rows may carry the same time.
  std::vector<std::string> changes(const std::string& where = "1") {
    return rows(*db_,
                "SELECT entity_type, entity_id, op, payload_json, IFNULL(base_updated_at, '<null>'), device_id "
                "FROM sync_changes WHERE " +
                    where + " ORDER BY rowid");
  }
  std::unique_ptr<Database> db_;
};

// Insert and update log the row as it is afterwards, while the delete logs the row as it was
// before, which is why the last two payloads are equal. The base is the updated_at of the row
// before the change: NULL for the insert, t0 for the update, t1 for the delete.
TEST_F(SyncCaptureTest, InsertUpdateDeleteOfAPage) {
  SCHEMA_ASSERT_OK(db_->exec("UPDATE pages SET title = 'Start', updated_at = 't1' WHERE id = 'p1'"));
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM pages WHERE id = 'p1'"));
  auto got = changes("entity_type = 'pages'");
  // Stops the test here, since the lines below index three elements.
  ASSERT_EQ(got.size(), 3u);
  // Keys stand in the column order of the table. A REAL column keeps its decimal point, so
  // sort_order is 0.0 while the integer is_journal is a bare 0; a payload that lost the difference
  // would fail the text comparison.
  const std::string cols_before =
      R"({"id":"p1","title":"Home","icon":"","is_journal":0,"created_at":"t0","updated_at":"t0","is_system":0,"parent_id":null,"sort_order":0.0})";
  const std::string cols_after =
      R"({"id":"p1","title":"Start","icon":"","is_journal":0,"created_at":"t0","updated_at":"t1","is_system":0,"parent_id":null,"sort_order":0.0})";
  EXPECT_EQ(got[0], "pages|p1|insert|" + cols_before + "|<null>|local");
  EXPECT_EQ(got[1], "pages|p1|update|" + cols_after + "|t0|local");  // base: updated_at before the update
  EXPECT_EQ(got[2], "pages|p1|delete|" + cols_after + "|t1|local");
  // The tombstone names the latest change of the entity.
  EXPECT_EQ(one(*db_,
                "SELECT count(*) FROM sync_tombstones t JOIN sync_changes c ON c.change_id = t.change_id "
                "WHERE t.entity_type = 'pages' AND t.entity_id = 'p1' AND c.op = 'delete'"),
            "1");
  // Change ids are 32 lower-case hex digits; times end in a Z with milliseconds.
  EXPECT_EQ(one(*db_,
                "SELECT count(*) FROM sync_changes WHERE length(change_id) = 32 AND change_id = "
                "lower(change_id) AND created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z'"),
            one(*db_, "SELECT count(*) FROM sync_changes"));
}

TEST_F(SyncCaptureTest, DeviceKeysAndSuppression) {
  // dev-b is registered first but dev-a has the earlier date, so the expected dev-a shows that the
  // creation time decides before the order of registration. The INSERT names no columns and
  // therefore relies on the column order of sync_devices; its last two values are equal, so their
  // order does not matter.
  SCHEMA_ASSERT_OK(
      db_->exec("INSERT INTO sync_devices VALUES ('dev-b', 'B', 'x', '2024-02-01', '2024-02-01'), "
                "('dev-a', 'A', 'x', '2024-01-01', '2024-01-01');"
                "INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES ('b1', 'p1', 1, 't', 't');"
                "INSERT INTO tags (id, name) VALUES ('t1', 'x');"
                "INSERT INTO block_tags (block_id, tag_id) VALUES ('b1', 't1');"));
  // The oldest device names the change; a two-column key is a JSON array.
  EXPECT_EQ(one(*db_, "SELECT device_id || ' ' || entity_id FROM sync_changes WHERE entity_type = 'block_tags'"),
            R"(dev-a ["b1","t1"])");

  // The switch is a row in the file that the triggers consult for each change, so it takes effect
  // at once without touching the triggers. It silences the tombstone along with the log entry.
  SCHEMA_ASSERT_OK(db_->exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording'"));
  std::string before = one(*db_, "SELECT count(*) FROM sync_changes");
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM blocks WHERE id = 'b1'"));
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_changes"), before);
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_tombstones"), "0");
}

// A change names the device created first; of devices created at the same
// time, the one registered first.
TEST_F(SyncCaptureTest, DeviceOfAChange) {
  // The devices text is a list of (id, creation time) rows. In "same time", d-z wins although it
  // sorts last by name, so a tie is not settled by id. In the last case d-late is registered first
  // but is newer, so registration order counts just among equals: d-q before d-b.
  struct Case {
    std::string name, devices, want;
  } cases[] = {
      {"no device", "", "local"},
      {"oldest by time", "('d-new', '2024-02-01'), ('d-old', '2024-01-01'), ('d-mid', '2024-01-15')", "d-old"},
      {"same time", "('d-z', '2024-01-01'), ('d-a', '2024-01-01'), ('d-m', '2024-01-01')", "d-z"},
      {"same time after a later one", "('d-late', '2024-03-01'), ('d-q', '2024-01-01'), ('d-b', '2024-01-01')", "d-q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying both tables leaves one change after the update below, which is the row one() reads.
    SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_devices; DELETE FROM sync_changes;"));
    if (!c.devices.empty()) {
      // SQLite names the columns of a bare VALUES list column1 and column2. The rows go in as
      // listed, and that order is the registration order the ties depend on.
      SCHEMA_ASSERT_OK(db_->exec(
          "INSERT INTO sync_devices (device_id, created_at, device_name, platform, last_seen_at) "
          "SELECT column1, column2, 'n', 'x', 't' FROM (VALUES " +
          c.devices + ")"));
    }
    // Setting the title to itself still fires the update trigger, so the page stays the same from
    // case to case.
    SCHEMA_ASSERT_OK(db_->exec("UPDATE pages SET title = title WHERE id = 'p1'"));
    EXPECT_EQ(one(*db_, "SELECT device_id FROM sync_changes"), c.want);
  }
}

TEST_F(SyncCaptureTest, OneStatementManyRowsAndRolledBackChanges) {
  SCHEMA_ASSERT_OK(
      db_->exec("INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES "
                "('b1', 'p1', 1, 't', 't'), ('b2', 'p1', 2, 't', 't'), ('b3', 'p1', 3, 't', 't')"));
  // An update that changes nothing is still recorded, one change per row.
  SCHEMA_ASSERT_OK(db_->exec("UPDATE blocks SET collapsed = collapsed"));
  // All three rows share one time because SQLite holds the clock still within a statement and they
  // are different identities. If the update falls into the same millisecond as the insert, each
  // row moves on by one millisecond from the same stored time, and the count is still 1.
  EXPECT_EQ(rows(*db_, "SELECT count(*), count(DISTINCT created_at) FROM sync_changes WHERE op = 'update'"),
            std::vector<std::string>{"3|1"});
  // The triggers write within the transaction of the change itself, so the ROLLBACK takes the
  // logged deletes with it.
  SCHEMA_ASSERT_OK(db_->exec("BEGIN; DELETE FROM blocks; ROLLBACK;"));
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_changes WHERE op = 'delete'"), "0");
}

// Changes of one row made within one statement are stamped one after
// another (never the same time for one identity); the tombstone must still
// name the delete that made it, not another change of the entity.
TEST_F(SyncCaptureTest, TombstoneNamesItsDeleteAmongChangesOfTheSameTime) {
  struct Case {
    std::string name, steps;
    int64_t changes;  // of page p2
  } cases[] = {
      {"insert, update, delete",
       "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p2', 'A', 't0', 't0');"
       "UPDATE pages SET title = 'B' WHERE id = 'p2'; DELETE FROM pages WHERE id = 'p2';",
       3},
      {"delete, insert again, delete again",
       "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p2', 'A', 't0', 't0');"
       "DELETE FROM pages WHERE id = 'p2';"
       "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p2', 'C', 't0', 't0');"
       "DELETE FROM pages WHERE id = 'p2';",
       4},
  };
  for (const Case& c : cases) {
    // Dropping the view also drops its trigger, so both can be made anew with the steps of this
    // case. sync_versions is not cleared: in the second case the first insert of p2 is stamped
    // after the deleted version the first case left.
    SCOPED_TRACE(c.name);
    // A view's insert trigger runs all steps inside one statement.
    SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_changes; DELETE FROM sync_tombstones;"
                               "DROP VIEW IF EXISTS temp.one_step;"
                               "CREATE TEMP VIEW one_step(x) AS SELECT NULL WHERE 0;"
                               "CREATE TEMP TRIGGER one_step_run INSTEAD OF INSERT ON one_step BEGIN " +
                               c.steps + " END; INSERT INTO one_step VALUES (1);"));
    // The clock gives one reading for the whole statement, so distinct times can come just from
    // stamping each change after the stored version. Insert, update and delete starting at time T
    // get T, T plus 1 ms and T plus 2 ms, hence "3|3".
    EXPECT_EQ(rows(*db_, "SELECT count(*), count(DISTINCT created_at) FROM sync_changes WHERE entity_id = 'p2'"),
              std::vector<std::string>{std::to_string(c.changes) + "|" + std::to_string(c.changes)});
    // The last column is 1 when the tombstone's change is the newest row of the log. In the second
    // case two deletes leave a single tombstone, and it has to name the second of them, not the
    // first.
    EXPECT_EQ(rows(*db_,
                   "SELECT t.entity_type, t.entity_id, c.op, c.rowid = (SELECT max(rowid) FROM sync_changes) "
                   "FROM sync_tombstones t JOIN sync_changes c ON c.change_id = t.change_id"),
              std::vector<std::string>{"pages|p2|delete|1"});
  }
}

// An older file's delete triggers found the change by time, in the table's
// own trigger or in the capture view's: an open rewrites them, and the
// next open leaves them as they are.
TEST_F(SyncCaptureTest, OlderDeleteTriggersAreRewrittenOnOpen) {
  // This text is placed inside an SQL string literal, so its quotes are doubled here and come out
  // single in the trigger.
  const std::string by_time = "entity_type = ''pages'' AND entity_id = old.\"id\" ORDER BY created_at DESC LIMIT 1";
  // The second member is an SQL expression over the trigger's current text that yields the older
  // one. The first case cuts the closing END, four characters with the space before it, and
  // appends a tombstone insert that searches by time; the second replaces the rowid condition with
  // such a search.
  struct Case {
    std::string trigger, older;
  } cases[] = {
      {"sync_pages_ad", "substr(sql, 1, length(sql) - 4) || ' INSERT OR REPLACE INTO sync_tombstones(entity_type,"
                        "entity_id,change_id,deleted_at) VALUES (''pages'', old.\"id\", (SELECT change_id FROM "
                        "sync_changes WHERE " + by_time + "), ''t''); END'"},
      {"sync_capture_record", "replace(sql, 'new.op=''delete'' AND rowid=last_insert_rowid()', 'new.op=''delete'' "
                              "AND entity_type=new.entity_type AND entity_id=new.entity_id ORDER BY created_at DESC "
                              "LIMIT 1')"},
  };
  int deleted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const std::string current = one(*db_, "SELECT sql FROM sqlite_master WHERE name = '" + c.trigger + "'");
    const std::string older = one(*db_, "SELECT " + c.older + " FROM sqlite_master WHERE name = '" + c.trigger + "'");
    // replace() returns its input when the pattern is not found. If the wording of the trigger
    // changes, the test stops here and does not go on to prove that an untouched trigger stays
    // untouched.
    ASSERT_NE(older, current);
    SCHEMA_ASSERT_OK(db_->exec("DROP TRIGGER " + c.trigger + "; " + older));
    // The first round must bring the current text back from the older one, the second must keep
    // it.
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open);
      db_.reset();
      db_ = open_installed();
      ASSERT_TRUE(db_);
      EXPECT_EQ(one(*db_, "SELECT sql FROM sqlite_master WHERE name = '" + c.trigger + "'"), current);
    }
    // Each case deletes a page of its own, q1 and then q2, so the query below finds one tombstone
    // and not that of the case before.
    const std::string page = "q" + std::to_string(++deleted);
    SCHEMA_ASSERT_OK(db_->exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('" + page +
                               "', 'Q', 't0', 't0'); DELETE FROM pages WHERE id = '" + page + "'"));
    EXPECT_EQ(rows(*db_,
                   "SELECT c.op, c.rowid = (SELECT max(rowid) FROM sync_changes) FROM sync_tombstones t JOIN "
                   "sync_changes c ON c.change_id = t.change_id WHERE t.entity_id = '" + page + "'"),
              std::vector<std::string>{"delete|1"});
  }
}

TEST_F(SyncCaptureTest, WhichTablesAreCaptured) {
  struct Case {
    std::string table;
    bool captured;
    // Such a table carries one more trigger, the one ending in _an.
    bool set_null = false;  // has references set to NULL on delete
  } cases[] = {
      {"pages", true, true},
      {"blocks", true},
      {"asset_refs", true, true},
      {"tags", true},
      {"block_tags", true},
      {"automation_rule_stats", true},
      {"app_settings", true},
      {"import_sessions", false},
      {"ai_behavior_runs", false},
      {"schema_migrations", false},
      {"automation_events", false},
      {"action_invocations", false},
      {"automation_rule_runs", false},
      {"sync_changes", false},
      {"sync_devices", false},
      {"blocks_fts", false},
      {"blocks_fts_data", false},
      {"blocks_fts_bulk_removal", false},
      {"blocks_fts_pending", false},
      {"sync_removed_rows", false},
      {"sync_nulled_rows", false},
      {"sync_horizons", false},
      {"sync_versions", false},
      {"sync_kept_aside", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::vector<std::string> want;
    if (c.captured) {
      // Built in name order to match the query: pages gives _ad, _ai, _an, _ar, _au, and blocks
      // the same without _an. A table that is not captured expects an empty list. Triggers whose
      // names do not start with sync are not looked at.
      want = {"sync_" + c.table + "_ad", "sync_" + c.table + "_ai"};
      if (c.set_null) want.push_back("sync_" + c.table + "_an");
      want.push_back("sync_" + c.table + "_ar");
      want.push_back("sync_" + c.table + "_au");
    }
    EXPECT_EQ(rows(*db_, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" + c.table +
                             "' AND name LIKE 'sync%' ORDER BY name"),
              want);
  }
}

TEST_F(SyncCaptureTest, TablesWithoutKeyKeepTheirOwnTriggersAndOddNamesAreCaptured) {
  // The trigger on no_key has the very name a capture trigger would have, so the installer must
  // not take it for its own by name. The other table tests quoting with a column called we"ird,
  // and its capital S sets it apart from the sync_ tables, which are not captured.
  SCHEMA_ASSERT_OK(
      db_->exec("CREATE TABLE no_key (a TEXT);"
                "CREATE TRIGGER sync_no_key_ai AFTER INSERT ON no_key BEGIN SELECT 1; END;"
                "CREATE TABLE \"Sync_odd\" (\"we\"\"ird\" TEXT PRIMARY KEY, updated_at TEXT);"));
  db_.reset();
  db_ = open_installed();
  ASSERT_TRUE(db_);
  // sqlite_master keeps the statement as it was written but without the final semicolon, so equal
  // text means the trigger was left alone.
  EXPECT_EQ(one(*db_, "SELECT sql FROM sqlite_master WHERE name = 'sync_no_key_ai'"),
            "CREATE TRIGGER sync_no_key_ai AFTER INSERT ON no_key BEGIN SELECT 1; END");
  SCHEMA_ASSERT_OK(db_->exec("INSERT INTO \"Sync_odd\" VALUES ('k', 'u')"));
  // A single key column is logged as its plain value, here k, not as a JSON array. The quote in
  // the column name appears escaped in the JSON key.
  EXPECT_EQ(one(*db_, "SELECT entity_id || ' ' || payload_json FROM sync_changes WHERE entity_type = 'Sync_odd'"),
            R"(k {"we\"ird":"k","updated_at":"u"})");
}

// A settings row as the log holds it, beside what leaving the database
// makes of it: the two agree, and no key is in the log.
struct SecretCase {
  // The last member is the exact text the log must hold as the setting's value.
  std::string name, key, value, want;
};
// The name of the setting decides, not the look of its value, so "theme" passes unchanged. In a
// profile list just the key is emptied: the member apiKey of an object, or the fifth element of an
// array, and ["short"] has no fifth. A profiles value that is not a JSON list is emptied whole,
// since no key can be located in it.
const SecretCase kSecretCases[] = {
    {"legacy key", "api_key", "sk-secret-1", ""},
    {"profiles, object form", "api_profiles", R"([{"id":"p","baseUrl":"u","apiKey":"sk-secret-2","model":"m"}])",
     R"([{"id":"p","baseUrl":"u","apiKey":"","model":"m"}])"},
    {"profiles, array form", "api_profiles", R"([["p","n",null,"u","sk-secret-3","m","t"]])",
     R"([["p","n",null,"u","","m","t"]])"},
    {"profiles, other elements", "api_profiles", R"([{"id":"q"},true,false,1,2.5,"x",null,["short"]])",
     R"([{"id":"q"},true,false,1,2.5,"x",null,["short"]])"},
    {"profiles, empty list", "api_profiles", "[]", "[]"},
    {"profiles not JSON", "api_profiles", "sk-secret-4", ""},
    {"profiles an object", "api_profiles", R"({"apiKey":"sk-secret-5"})", ""},
    {"another setting", "theme", "sk-looks-like-a-key", "sk-looks-like-a-key"},
};

// Checks the logged payload twice: against the text the case expects, and against what
// sync::blank_secrets makes of the same row. The triggers do this in SQL and the export in C++, so
// a change to one of them alone fails here.
void expect_logged_as_exported(const SecretCase& c, const std::string& logged) {
  json got = json::parse(logged);
  EXPECT_EQ(got["value"], c.want);
  json exported = {{"key", c.key}, {"value", c.value}};
  sync::blank_secrets(exported);
  // Lists are compared as parsed JSON because the two sides may write the same list with other
  // spacing or key order. Other values need not be JSON and are compared as they are.
  if (c.want.starts_with("[")) {
    EXPECT_EQ(json::parse(got["value"].get<std::string>()), json::parse(exported["value"].get<std::string>()));
  } else {
    EXPECT_EQ(got["value"], exported["value"]);
  }
}

TEST_F(SyncCaptureTest, SettingsEnterTheLogWithTheirKeysEmptied) {
  for (const SecretCase& c : kSecretCases) {
    SCOPED_TRACE(c.name);
    SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_changes"));
    // Plain quoting is enough because no case contains an apostrophe; a new one that does would
    // have to double it.
    const std::string k = "'" + c.key + "'";
    const std::string v = "'" + c.value + "'";
    // Runs the insert, update and delete triggers once each, which gives the three payloads
    // checked below. Appending an empty string leaves the value as it was. The final delete lets
    // the next case insert the same setting name again, as the api_profiles cases do.
    SCHEMA_ASSERT_OK(db_->exec("INSERT INTO app_settings (key, value) VALUES (" + k + ", " + v + ");"
                               "UPDATE app_settings SET value = value || '' WHERE key = " + k + ";"
                               "DELETE FROM app_settings WHERE key = " + k));
    std::vector<std::string> logged = rows(*db_, "SELECT payload_json FROM sync_changes ORDER BY rowid");
    ASSERT_EQ(logged.size(), 3u);
    for (const std::string& payload : logged) expect_logged_as_exported(c, payload);
  }
}

// Keys logged before the capture emptied them are emptied at the next open.
TEST_F(SyncCaptureTest, KeysLoggedEarlierAreEmptiedOnOpen) {
  // With its update trigger gone, the file is no longer in the state the installer leaves, so the
  // next open has something to bring up to date.
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_changes; DROP TRIGGER sync_app_settings_au;"));
  int n = 0;
  for (const SecretCase& c : kSecretCases) {
    // Writes into the log directly, past the capture triggers, so the payload holds the value with
    // its key still in it. Parameter 2 is used twice, as the entity id and as the key inside the
    // payload.
    Stmt s = db_->statement(
        "INSERT INTO sync_changes (change_id, device_id, entity_type, entity_id, op, payload_json, created_at) "
        "VALUES (?1, 'local', 'app_settings', ?2, 'update', json_object('key', ?2, 'value', ?3), 't')");
    s.bind(1, "c" + std::to_string(n++)).bind(2, c.key).bind(3, c.value);
    SCHEMA_ASSERT_OK(s.run());
  }
  db_.reset();
  db_ = open_installed();
  ASSERT_TRUE(db_);
  std::vector<std::string> logged = rows(*db_, "SELECT payload_json FROM sync_changes ORDER BY rowid");
  // Rewriting a payload must neither drop nor reorder rows: the loop pairs the i-th logged row
  // with the i-th case by rowid order.
  ASSERT_EQ(logged.size(), std::size(kSecretCases));
  for (size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(kSecretCases[i].name);
    expect_logged_as_exported(kSecretCases[i], logged[i]);
  }
}

// Every captured change becomes its identity's stored version, stamped
// after the one stored: one device's changes of a row never tie, and a
// change made after a far-future one (an odd clock elsewhere) follows it.
TEST_F(SyncCaptureTest, ChangesAreStampedAfterTheStoredVersion) {
  // A stored time later than the clock is moved on by one millisecond, .000 to .001. Where that
  // fails, a Z is appended, which makes any text sort later: the end of 9999 has no next
  // millisecond SQLite can express, and "zzz" is no time. For 10:00+09:00 the next millisecond is
  // 01:00:00.001Z in UTC, which sorts before the stored text, so it gets a Z too.
  struct Case {
    std::string name, stored, want;  // want "" : later than what was stored
  } cases[] = {
      {"the version of the page's own making", "", ""},
      {"a later stored time", "2999-01-01T00:00:00.000Z", "2999-01-01T00:00:00.001Z"},
      {"the last millisecond strftime reads", "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999ZZ"},
      {"a time strftime cannot read", "zzz", "zzzZ"},
      {"an offset whose UTC form sorts earlier", "2999-01-01T10:00:00.000+09:00", "2999-01-01T10:00:00.000+09:00Z"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored version is made to look like one from another device. The check below that
    // version and change name the same device then shows that the whole version is replaced, not
    // just its time.
    if (!c.stored.empty()) {
      SCHEMA_ASSERT_OK(db_->exec("UPDATE sync_versions SET created_at = '" + c.stored +
                                 "', device_id = 'peer' WHERE entity_type = 'pages' AND identity = 'p1'"));
    }
    const std::string before = one(*db_, "SELECT created_at FROM sync_versions WHERE identity = 'p1'");
    SCHEMA_ASSERT_OK(db_->exec("UPDATE pages SET title = 'T" + std::to_string(++n) + "' WHERE id = 'p1'"));
    // The newest row is found by rowid because the times are what is being tested, and the cases
    // do not run in time order.
    const std::string stamped = one(*db_, "SELECT created_at FROM sync_changes ORDER BY rowid DESC LIMIT 1");
    if (c.want.empty()) {
      // Both are UTC texts of the same fixed width, so comparing them as strings compares the
      // times.
      EXPECT_GT(stamped, before);
    } else {
      EXPECT_EQ(stamped, c.want);
    }
    EXPECT_EQ(one(*db_, "SELECT v.created_at = c.created_at AND v.device_id = c.device_id AND v.deleted = 0 FROM "
                        "sync_versions v JOIN sync_changes c ON c.change_id = v.change_id WHERE v.identity = 'p1'"),
              "1");
  }
  // The delete follows the last case, whose stamp ended in +09:00Z, so the same rule adds a second
  // Z. The version is marked deleted and names the same change as the tombstone.
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM pages WHERE id = 'p1'"));
  EXPECT_EQ(one(*db_, "SELECT v.deleted || ' ' || (v.change_id = t.change_id) || ' ' || v.created_at FROM "
                      "sync_versions v JOIN sync_tombstones t ON t.entity_id = v.identity WHERE v.identity = 'p1'"),
            "1 1 2999-01-01T10:00:00.000+09:00ZZ");
  // Rows a recording-off writer (an import) makes carry no version of
  // their own.
  SCHEMA_ASSERT_OK(db_->exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording';"
                             "INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p9', 'x', 't', 't');"
                             "UPDATE sync_runtime SET value = '0' WHERE key = 'suppress_recording'"));
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_versions WHERE identity = 'p9'"), "0");
}

// A natural-key row is one identity whichever id it has: made, deleted and
// made again under another id, it keeps one version, named by its natural
// key as the import reads it from a change's payload.
TEST_F(SyncCaptureTest, NaturalKeyRowsAreVersionedByTheirNaturalKey) {
  // fv1 and fv2 differ in id but share block b1 and field fd, so they are one identity. The insert
  // of fv2 turns the version its delete had marked back to deleted = 0.
  SCHEMA_ASSERT_OK(db_->exec(
      "INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES ('b1', 'p1', 1, 't', 't');"
      "INSERT INTO supertags (id, name, created_at) VALUES ('st', 'Task', 't');"
      "INSERT INTO field_definitions (id, supertag_id, name, field_type) VALUES ('fd', 'st', 'N', 'text');"
      "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv1', 'b1', 'fd', '1');"
      "DELETE FROM field_values WHERE id = 'fv1';"
      "INSERT INTO field_values (id, block_id, field_def_id, value) VALUES ('fv2', 'b1', 'fd', '2');"
      "INSERT INTO links (id, source_block_id, target_page_id, link_type) VALUES ('l1', 'b1', 'p1', 'wiki')"));
  // The identity of a link is the array of source block, target page, target block and type. The
  // missing target block stays in it as null, so the other parts keep their places.
  EXPECT_EQ(rows(*db_, "SELECT entity_type || ' ' || identity || ' ' || deleted FROM sync_versions WHERE entity_type "
                       "IN ('field_values', 'links') ORDER BY entity_type"),
            (std::vector<std::string>{R"(field_values ["b1","fd"] 0)", R"(links ["b1","p1",null,"wiki"] 0)"}));
  EXPECT_EQ(one(*db_, "SELECT v.change_id = (SELECT change_id FROM sync_changes WHERE entity_id = 'fv2') FROM "
                      "sync_versions v WHERE v.entity_type = 'field_values'"),
            "1");
  // Computes the identity from the log, as a reader of changes would, and must arrive at the one
  // the triggers stored. The delete of fv1 agrees because its payload holds the whole old row.
  EXPECT_EQ(rows(*db_, "SELECT DISTINCT " + sync::change_identity_sql("entity_type", "entity_id", "payload_json") +
                           " FROM sync_changes WHERE entity_type = 'field_values'"),
            std::vector<std::string>{R"(["b1","fd"])"});
  // Three changes of one identity in one statement group: three stamps.
  EXPECT_EQ(one(*db_, "SELECT count(DISTINCT created_at) FROM sync_changes WHERE entity_type = 'field_values'"), "3");
}

// A file older than the versions: its log and tombstones say which it
// holds, once, when the table is made.
TEST_F(SyncCaptureTest, VersionsOfAnOlderFileComeFromItsLogAndTombstones) {
  // An older file's triggers knew no versions either.
  std::string drop_triggers;
  // The names are collected while the connection is still open and become part of the batch below.
  // Triggers left in place would refer to a table the batch drops.
  for (const std::string& name : rows(*db_, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND (sql LIKE "
                                            "'%sync_versions%' OR sql LIKE '%sync_capture%')")) {
    drop_triggers += "DROP TRIGGER \"" + name + "\";";
  }
  // build_fixture opens the file through a connection of its own, so this one is closed first.
  db_.reset();
  const std::string insert =
      "INSERT INTO sync_changes (change_id, device_id, entity_type, entity_id, op, payload_json, created_at) VALUES ";
  build_fixture(
      drop_triggers + "DROP TABLE sync_versions; DELETE FROM sync_changes; DELETE FROM sync_tombstones;" + insert +
      "('c1', 'devA', 'pages', 'p5', 'insert', '{}', 't1'), ('c2', 'devA', 'pages', 'p5', 'update', '{}', 't2'),"
      "('c3', 'devB', 'pages', 'p5', 'update', '{}', 't2'), ('snapshot:pages:p5', 'devC', 'pages', 'p5', "
      "'insert', '{}', 't9'), ('c4', 'devA', 'pages', 'p7', 'delete', '{}', 't3'),"
      R"(('c5', 'devA', 'links', 'l1', 'insert', '{"id":"l1","source_block_id":"b","target_page_id":"p",)"
      R"("target_block_id":null,"link_type":"wiki"}', 't4'), ('c6', 'devA', 'links', 'l1', 'update', 'not json', 't5');)"
      "INSERT INTO sync_tombstones (entity_type, entity_id, change_id, deleted_at) VALUES "
      "('pages', 'p5', 'c2', 't2'), ('pages', 'p6', 'c9', 't5'), ('pages', 'p7', 'c0', 't9'), "
      "('links', 'l9', 'c8', 't6');");
  db_ = open_installed();
  ASSERT_TRUE(db_);
  // For p5, c3 wins over c2 of the same time, and the snapshot change is passed over although t9
  // is later. p6 has just a tombstone, so its device is empty. The tombstone of p7 at t9 beats the
  // logged delete at t3. c6 has no readable payload and is filed under the plain id l1, apart from
  // c5. The tombstone of l9 yields no version.
  EXPECT_EQ(rows(*db_, "SELECT entity_type || ' ' || identity || ' ' || created_at || ' ' || device_id || ' ' || "
                       "change_id || ' ' || deleted FROM sync_versions ORDER BY entity_type, identity"),
            (std::vector<std::string>{
                R"(links ["b","p",null,"wiki"] t4 devA c5 0)",
                "links l1 t5 devA c6 0",
                "pages p5 t2 devB c3 0",
                "pages p6 t5  c9 1",
                "pages p7 t9  c0 1",
            }));
  // A later open leaves them as they are.
  SCHEMA_ASSERT_OK(db_->exec("UPDATE sync_versions SET device_id = 'kept' WHERE identity = 'p5'"));
  db_.reset();
  db_ = open_installed();
  ASSERT_TRUE(db_);
  // Building the versions again from the log would bring back devB.
  EXPECT_EQ(one(*db_, "SELECT device_id FROM sync_versions WHERE identity = 'p5'"), "kept");
}

// Compares the SQL text the builders return, without a database. The text matters beyond its
// meaning, since an open compares triggers by their SQL and a different wording makes them differ
// from those in existing files.
TEST(SyncTriggerTexts, Builders) {
  // In a payload, a REAL value is printed with 17 digits, enough to read back the same double, and
  // json() makes it a number, not a string. The inner CASE has no ELSE, so an infinite value
  // becomes null. Columns in the optional last list are known to hold text and skip the test. A
  // natural key made of such columns is a plain json_array; if one may hold a number, the identity
  // is derived from the payload, so its digits match.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"one key", sync_entity_id_expression("new", {"id"}), R"(new."id")"},
      {"two keys", sync_entity_id_expression("new", {"block_id", "supertag_id"}),
       R"(json_array(new."block_id",new."supertag_id"))"},
      {"no key", sync_entity_id_expression("old", {}), "json_array()"},
      {"quote in key", sync_entity_id_expression("old", {"a\"b"}), R"(old."a""b")"},
      {"payload", sync_payload_expression("new", "pages", {"id", "title"}),
       R"(json_object('id', CASE WHEN typeof(new."id")='real' THEN CASE WHEN abs(new."id")<=1.7976931348623157e308 )"
       R"(THEN json(printf('%!.17g',new."id")) END ELSE new."id" END,'title', CASE WHEN typeof(new."title")='real' )"
       R"(THEN CASE WHEN abs(new."title")<=1.7976931348623157e308 THEN json(printf('%!.17g',new."title")) END )"
       R"(ELSE new."title" END))"},
      {"quote in column", sync_payload_expression("old", "pages", {"it's"}),
       R"(json_object('it''s', CASE WHEN typeof(old."it's")='real' THEN CASE WHEN abs(old."it's")<=)"
       R"(1.7976931348623157e308 THEN json(printf('%!.17g',old."it's")) END ELSE old."it's" END))"},
      {"no columns", sync_payload_expression("new", "pages", {}), "json_object()"},
      {"text column", sync_payload_expression("new", "pages", {"id", "n"}, {"id"}),
       R"(json_object('id', new."id",'n', CASE WHEN typeof(new."n")='real' THEN CASE WHEN abs(new."n")<=)"
       R"(1.7976931348623157e308 THEN json(printf('%!.17g',new."n")) END ELSE new."n" END))"},
      {"identity by key", sync_identity_expression("new", "pages", {"id"}, {"id", "title"}, {"id"}), R"(new."id")"},
      {"identity by natural key",
       sync_identity_expression("old", "field_values", {"id"}, {"id", "block_id", "field_def_id", "value"},
                                {"id", "block_id", "field_def_id", "value"}),
       R"(json_array(old."block_id",old."field_def_id"))"},
      {"identity by a natural key that may hold a number",
       sync_identity_expression("old", "field_values", {"id"}, {"id", "block_id", "field_def_id"}, {"block_id"}),
       sync::change_identity_sql("'field_values'", R"(old."id")",
                                 sync_payload_expression("old", "field_values", {"block_id", "field_def_id"},
                                                         {"block_id"}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing

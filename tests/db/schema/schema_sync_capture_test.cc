// The capture triggers: what a row change of a captured table writes into
// sync_changes and sync_tombstones, and which tables carry them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/schema/schema_internal.h"
#include "db/sync/secrets.h"
#include "schema_fixture.h"

namespace tavrin::db::schema::testing {
namespace {

class SyncCaptureTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    db_ = open_installed();
    ASSERT_TRUE(db_);
    SCHEMA_ASSERT_OK(
        db_->exec("INSERT INTO pages (id, title, created_at, updated_at) VALUES ('p1', 'Home', 't0', 't0')"));
  }
  std::vector<std::string> changes(const std::string& where = "1") {
    return rows(*db_,
                "SELECT entity_type, entity_id, op, payload_json, IFNULL(base_updated_at, '<null>'), device_id "
                "FROM sync_changes WHERE " +
                    where + " ORDER BY rowid");
  }
  std::unique_ptr<Database> db_;
};

TEST_F(SyncCaptureTest, InsertUpdateDeleteOfAPage) {
  SCHEMA_ASSERT_OK(db_->exec("UPDATE pages SET title = 'Start', updated_at = 't1' WHERE id = 'p1'"));
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM pages WHERE id = 'p1'"));
  auto got = changes("entity_type = 'pages'");
  ASSERT_EQ(got.size(), 3u);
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
  SCHEMA_ASSERT_OK(
      db_->exec("INSERT INTO sync_devices VALUES ('dev-b', 'B', 'x', '2024-02-01', '2024-02-01'), "
                "('dev-a', 'A', 'x', '2024-01-01', '2024-01-01');"
                "INSERT INTO blocks (id, page_id, left_pos, created_at, updated_at) VALUES ('b1', 'p1', 1, 't', 't');"
                "INSERT INTO tags (id, name) VALUES ('t1', 'x');"
                "INSERT INTO block_tags (block_id, tag_id) VALUES ('b1', 't1');"));
  // The oldest device names the change; a two-column key is a JSON array.
  EXPECT_EQ(one(*db_, "SELECT device_id || ' ' || entity_id FROM sync_changes WHERE entity_type = 'block_tags'"),
            R"(dev-a ["b1","t1"])");

  SCHEMA_ASSERT_OK(db_->exec("UPDATE sync_runtime SET value = '1' WHERE key = 'suppress_recording'"));
  std::string before = one(*db_, "SELECT count(*) FROM sync_changes");
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM blocks WHERE id = 'b1'"));
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_changes"), before);
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_tombstones"), "0");
}

// A change names the device created first; of devices created at the same
// time, the one registered first.
TEST_F(SyncCaptureTest, DeviceOfAChange) {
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
    SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_devices; DELETE FROM sync_changes;"));
    if (!c.devices.empty()) {
      SCHEMA_ASSERT_OK(db_->exec(
          "INSERT INTO sync_devices (device_id, created_at, device_name, platform, last_seen_at) "
          "SELECT column1, column2, 'n', 'x', 't' FROM (VALUES " +
          c.devices + ")"));
    }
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
  EXPECT_EQ(rows(*db_, "SELECT count(*), count(DISTINCT created_at) FROM sync_changes WHERE op = 'update'"),
            std::vector<std::string>{"3|1"});
  SCHEMA_ASSERT_OK(db_->exec("BEGIN; DELETE FROM blocks; ROLLBACK;"));
  EXPECT_EQ(one(*db_, "SELECT count(*) FROM sync_changes WHERE op = 'delete'"), "0");
}

// Changes made within one statement all carry the same time; the tombstone
// must still name the delete that made it, not another change of the entity.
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
    SCOPED_TRACE(c.name);
    // A view's insert trigger runs all steps inside one statement.
    SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_changes; DELETE FROM sync_tombstones;"
                               "DROP VIEW IF EXISTS temp.one_step;"
                               "CREATE TEMP VIEW one_step(x) AS SELECT NULL WHERE 0;"
                               "CREATE TEMP TRIGGER one_step_run INSTEAD OF INSERT ON one_step BEGIN " +
                               c.steps + " END; INSERT INTO one_step VALUES (1);"));
    EXPECT_EQ(rows(*db_, "SELECT count(*), count(DISTINCT created_at) FROM sync_changes WHERE entity_id = 'p2'"),
              std::vector<std::string>{std::to_string(c.changes) + "|1"});
    EXPECT_EQ(rows(*db_,
                   "SELECT t.entity_type, t.entity_id, c.op, c.rowid = (SELECT max(rowid) FROM sync_changes) "
                   "FROM sync_tombstones t JOIN sync_changes c ON c.change_id = t.change_id"),
              std::vector<std::string>{"pages|p2|delete|1"});
  }
}

// An older file's delete triggers found the change by time: an open
// rewrites them, and the next open leaves them as they are.
TEST_F(SyncCaptureTest, OlderDeleteTriggersAreRewrittenOnOpen) {
  const std::string current = one(*db_, "SELECT sql FROM sqlite_master WHERE name = 'sync_pages_ad'");
  const std::string older = one(*db_,
                                "SELECT replace(sql, 'rowid = last_insert_rowid()', "
                                "'entity_type = ''pages'' AND entity_id = old.\"id\" ORDER BY created_at DESC LIMIT 1') "
                                "FROM sqlite_master WHERE name = 'sync_pages_ad'");
  ASSERT_NE(older, current);
  SCHEMA_ASSERT_OK(db_->exec("DROP TRIGGER sync_pages_ad; " + older));
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    db_.reset();
    db_ = open_installed();
    ASSERT_TRUE(db_);
    EXPECT_EQ(one(*db_, "SELECT sql FROM sqlite_master WHERE name = 'sync_pages_ad'"), current);
  }
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM pages WHERE id = 'p1'"));
  EXPECT_EQ(one(*db_,
                "SELECT c.op FROM sync_tombstones t JOIN sync_changes c ON c.change_id = t.change_id "
                "WHERE t.entity_id = 'p1'"),
            "delete");
}

TEST_F(SyncCaptureTest, WhichTablesAreCaptured) {
  struct Case {
    std::string table;
    bool captured;
  } cases[] = {
      {"pages", true},
      {"blocks", true},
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
      {"sync_horizons", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    std::vector<std::string> want;
    if (c.captured) {
      want = {"sync_" + c.table + "_ad", "sync_" + c.table + "_ai", "sync_" + c.table + "_ar",
              "sync_" + c.table + "_au"};
    }
    EXPECT_EQ(rows(*db_, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = '" + c.table +
                             "' AND name LIKE 'sync%' ORDER BY name"),
              want);
  }
}

TEST_F(SyncCaptureTest, TablesWithoutKeyKeepTheirOwnTriggersAndOddNamesAreCaptured) {
  SCHEMA_ASSERT_OK(
      db_->exec("CREATE TABLE no_key (a TEXT);"
                "CREATE TRIGGER sync_no_key_ai AFTER INSERT ON no_key BEGIN SELECT 1; END;"
                "CREATE TABLE \"Sync_odd\" (\"we\"\"ird\" TEXT PRIMARY KEY, updated_at TEXT);"));
  db_.reset();
  db_ = open_installed();
  ASSERT_TRUE(db_);
  EXPECT_EQ(one(*db_, "SELECT sql FROM sqlite_master WHERE name = 'sync_no_key_ai'"),
            "CREATE TRIGGER sync_no_key_ai AFTER INSERT ON no_key BEGIN SELECT 1; END");
  SCHEMA_ASSERT_OK(db_->exec("INSERT INTO \"Sync_odd\" VALUES ('k', 'u')"));
  EXPECT_EQ(one(*db_, "SELECT entity_id || ' ' || payload_json FROM sync_changes WHERE entity_type = 'Sync_odd'"),
            R"(k {"we\"ird":"k","updated_at":"u"})");
}

// A settings row as the log holds it, beside what leaving the database
// makes of it: the two agree, and no key is in the log.
struct SecretCase {
  std::string name, key, value, want;
};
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

void expect_logged_as_exported(const SecretCase& c, const std::string& logged) {
  json got = json::parse(logged);
  EXPECT_EQ(got["value"], c.want);
  json exported = {{"key", c.key}, {"value", c.value}};
  sync::blank_secrets(exported);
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
    const std::string k = "'" + c.key + "'";
    const std::string v = "'" + c.value + "'";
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
  SCHEMA_ASSERT_OK(db_->exec("DELETE FROM sync_changes; DROP TRIGGER sync_app_settings_au;"));
  int n = 0;
  for (const SecretCase& c : kSecretCases) {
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
  ASSERT_EQ(logged.size(), std::size(kSecretCases));
  for (size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(kSecretCases[i].name);
    expect_logged_as_exported(kSecretCases[i], logged[i]);
  }
}

TEST(SyncTriggerTexts, Builders) {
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace tavrin::db::schema::testing

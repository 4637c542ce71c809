#include "support/synced_rows.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/schema/installer.h"
#include "db/sync/tables.h"

namespace tavrin::testing {

DatabaseRows synced_table_rows(const std::filesystem::path& db_file, const std::vector<std::string>& also) {
  DatabaseRows out;
  db::schema::install_table_classes();  // this process opens no workspace through the installer
  auto db = db::Database::open(db_file, {.create = false, .read_only = true, .query_only = true});
  EXPECT_TRUE(db.ok()) << db.status().message();
  if (!db.ok()) return out;
  auto tables = db::sync::list_table_names(**db);
  EXPECT_TRUE(tables.ok());
  if (!tables.ok()) return out;
  tables->insert(tables->end(), also.begin(), also.end());
  for (const std::string& t : *tables) {
    // What a server's row of an identity holds is its own account: one
    // that took two equal rows in names both, another only the one it kept.
    std::string columns;
    db::Stmt info = (*db)->prepare_uncached("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    info.bind(1, t);
    EXPECT_TRUE(info.for_each_row([&]() -> Status {
                      const std::string c = info.text(0);
                      if (t == "sync_versions" && c == "seen_json") return Status();
                      columns += (columns.empty() ? "" : ",") + db::sync::quote_sql_identifier(c);
                      return Status();
                    }).ok());
    db::Stmt st = (*db)->prepare_uncached("SELECT " + columns + " FROM " + db::sync::quote_sql_identifier(t));
    auto& rows = out[t];
    EXPECT_TRUE(st.for_each_row([&]() -> Status {
                    std::string row;
                    for (int i = 0; i < st.column_count(); ++i) row += (st.is_null(i) ? "<null>" : st.text(i)) + "|";
                    rows.insert(std::move(row));
                    return Status();
                  }).ok())
        << t;
  }
  return out;
}

}  // namespace tavrin::testing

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
    db::Stmt st = (*db)->prepare_uncached("SELECT * FROM " + db::sync::quote_sql_identifier(t));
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

// The durability floor of block creation (not part of the pass/fail tests):
// the insert create_block makes, on a connection opened by the server's own
// opening function (same pragmas and triggers), each in its own transaction
// with SQLite's full sync, so one fsync of the log per commit. Prints the
// inserts per second; bench/mixed_load_bench.sh runs it beside the server.
// Usage: write_floor_bench <database-file> [inserts]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/database.h"
#include "db/transaction.h"

int main(int argc, char** argv) {
  using namespace tavrin;
  if (argc < 2) {
    std::fprintf(stderr, "usage: write_floor_bench <database-file> [inserts]\n");
    return 2;
  }
  const int inserts = argc > 2 ? std::atoi(argv[2]) : 2000;
  auto opened = db::Database::open(argv[1], db::ConnectionOptions{.create = false});
  if (!opened.ok()) {
    std::fprintf(stderr, "write_floor_bench: %s\n", opened.status().message().c_str());
    return 1;
  }
  db::Database& conn = **opened;
  constexpr std::string_view kFloorInsert =
      "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at) "
      "VALUES (?1, ?2, NULL, ?3, ?4, 0, 0, '{}', ?5, ?5)";
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < inserts; ++i) {
    auto txn = db::Transaction::begin(conn, db::TxnMode::kImmediate);
    Status st = txn.ok() ? Status() : txn.status();
    if (st.ok()) {
      db::Stmt stmt = conn.statement(kFloorInsert);
      stmt.bind(1, "floor-" + std::to_string(i)).bind(2, "page-" + std::to_string(1 + i % 1000));
      stmt.bind(3, 1000.0 + i).bind(4, "load " + std::to_string(i)).bind(5, "2024-01-01T00:00:00+00:00");
      st = stmt.run();
    }
    if (st.ok()) st = txn->commit();
    if (!st.ok()) {
      std::fprintf(stderr, "write_floor_bench: %s\n", st.message().c_str());
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.0f\n", inserts / secs);
  return 0;
}

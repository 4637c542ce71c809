// The class of every table the schema installs, declared once: whether its
// rows travel between devices, whether they hang off parent rows, and
// which of the two change recorders (the sync capture triggers, the agent
// journal) record them. The rows sit beside each table's DDL in
// src/db/schema/*_tables.cc; sync and the journal read them here, so a new
// table gets its class where it is created.
//
// A name outside the catalogue (a table made by hand, an odd name from a
// peer) takes the class by its prefix: "sync_", "sqlite_" and "blocks_fts"
// (byte compare) are local and recorded by neither; any other name is
// synced and recorded by both. Each user still asks the table itself for
// what the class cannot know: sync takes only a plain identifier of a table
// with a primary key, the capture triggers only a keyed table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tavrin::db {

// Bits of TableClass::traits.
inline constexpr uint8_t kTableSynced = 1u << 0;           // rows travel between devices
inline constexpr uint8_t kTableChild = 1u << 1;            // an import drops a row whose parent is missing
inline constexpr uint8_t kTableSyncCaptured = 1u << 2;     // the capture triggers log its changes
inline constexpr uint8_t kTableJournalCaptured = 1u << 3;  // the agent journal records its changes
// The common classes.
inline constexpr uint8_t kTableLocal = 0;  // never travels, recorded by neither
inline constexpr uint8_t kTableSyncedRecorded = kTableSynced | kTableSyncCaptured | kTableJournalCaptured;
inline constexpr uint8_t kTableSyncedChild = kTableSyncedRecorded | kTableChild;

struct TableClass {
  std::string_view name;
  uint8_t traits = kTableLocal;

  bool synced() const { return (traits & kTableSynced) != 0; }
  bool child() const { return (traits & kTableChild) != 0; }
  bool sync_captured() const { return (traits & kTableSyncCaptured) != 0; }
  bool journal_captured() const { return (traits & kTableJournalCaptured) != 0; }
};

// The rows live with the schema's DDL, above this layer: the schema
// installer hands them over (install_schema does, before it creates any
// table), so nothing here reaches up for them. `rows` are in name order and
// outlive the process; installing again replaces them. Until then every
// name takes its prefix class.
void install_table_catalogue(std::span<const TableClass> rows);

// Every row of the catalogue in name order (empty before it is installed).
std::span<const TableClass> table_catalogue();
// The row of `table`, or the class its prefix gives a name outside the
// catalogue (see above; its `name` is then empty).
TableClass table_class(std::string_view table);
// True when the catalogue has a row of `table` itself.
bool in_table_catalogue(std::string_view table);

}  // namespace tavrin::db

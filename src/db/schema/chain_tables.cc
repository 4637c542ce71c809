// Chain tables: chains, their nodes and edges, chain templates with the
// built-in blank one, the hidden page of every chain, and the later chain
// upgrades (rule columns, template versions and their companions, the
// version backfill and the rebuild of edges with the older unique key).
#include "db/database.h"
#include "db/schema/schema_internal.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::db::schema {

namespace {

// A block can be in a chain only once, but SQLite treats NULLs as distinct, so several nodes whose
// blocks were deleted can stay side by side. Two nodes may be joined by more than one edge if the
// edge_type differs. That four-column key is also what rebuild_chain_edges_unique_key gives to
// older tables. template_id and current_node_id carry no REFERENCES, so SQLite neither checks nor
// clears them.
constexpr std::string_view kChainTables = R"sql(
CREATE TABLE IF NOT EXISTS chains (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT DEFAULT '',
  template_id TEXT,
  current_node_id TEXT,
  sort_order REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chain_nodes (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  role TEXT NOT NULL DEFAULT 'step',
  status TEXT NOT NULL DEFAULT 'pending',
  sort_order REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(chain_id, block_id)
);
CREATE TABLE IF NOT EXISTS chain_edges (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  edge_type TEXT NOT NULL DEFAULT 'next',
  label TEXT DEFAULT '',
  created_at TEXT NOT NULL,
  UNIQUE(chain_id, from_node_id, to_node_id, edge_type)
);
CREATE INDEX IF NOT EXISTS idx_chain_nodes_chain ON chain_nodes(chain_id);
CREATE INDEX IF NOT EXISTS idx_chain_nodes_block ON chain_nodes(block_id);
CREATE INDEX IF NOT EXISTS idx_chain_edges_chain ON chain_edges(chain_id);
CREATE INDEX IF NOT EXISTS idx_chain_edges_from ON chain_edges(from_node_id);
CREATE INDEX IF NOT EXISTS idx_chain_edges_to ON chain_edges(to_node_id);
)sql";

// Only the base columns. current_version_id and archived_at come from kTemplateColumns, on new
// files too.
constexpr std::string_view kChainTemplates = R"sql(
CREATE TABLE IF NOT EXISTS chain_templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL DEFAULT '',
  description TEXT DEFAULT '',
  config TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// Carries its own probe query as full SQL. The loop that uses these rows writes chain_nodes into
// the ALTER itself and does not read the table field, so a row for another table would not work
// here.
struct ColumnAdd {
  std::string_view table, column, probe, definition;
};

// The column named in the probe must match the column field. A mismatch would either skip the
// addition or try to add a column twice, which SQLite rejects.
constexpr ColumnAdd kNodeRuleColumns[] = {
    {"chain_nodes", "required", "SELECT COUNT(*) FROM pragma_table_info('chain_nodes') WHERE name='required'",
     "INTEGER NOT NULL DEFAULT 0"},
    {"chain_nodes", "skippable", "SELECT COUNT(*) FROM pragma_table_info('chain_nodes') WHERE name='skippable'",
     "INTEGER NOT NULL DEFAULT 0"},
    {"chain_nodes", "allowed_supertags",
     "SELECT COUNT(*) FROM pragma_table_info('chain_nodes') WHERE name='allowed_supertags'",
     "TEXT NOT NULL DEFAULT '[]'"},
};

// Answers 0 or 1, as a column name occurs at most once in a table.
constexpr std::string_view kChainPageIdProbe = "SELECT COUNT(*) FROM pragma_table_info('chains') WHERE name='page_id'";
// With foreign keys on, SQLite lets a column with REFERENCES be added only if its default is NULL.
// Existing chains thus start with a NULL page_id, which is just what kChainsWithoutPage looks for.
constexpr std::string_view kAddChainPageId =
    "ALTER TABLE chains ADD COLUMN page_id TEXT REFERENCES pages(id) ON DELETE SET NULL";
// Also finds chains whose page was deleted later, because ON DELETE SET NULL empties the link.
// Such a chain gets a page again on the next run.
constexpr std::string_view kChainsWithoutPage = "SELECT id, name FROM chains WHERE page_id IS NULL";
// OR IGNORE keeps a page that already has this id, with its title, instead of failing. The page is
// marked with is_system = 1.
constexpr std::string_view kInsertChainPage =
    "INSERT OR IGNORE INTO pages (id, title, is_system, created_at, updated_at) VALUES (?1, ?2, 1, "
    "datetime('now'), datetime('now'))";
// The page id is the first parameter and the chain id the second; swapped, the update would match
// no chain and still report success.
constexpr std::string_view kSetChainPage = "UPDATE chains SET page_id = ?1 WHERE id = ?2";

// The fixed id together with OR IGNORE keeps an existing row, even an edited one, and brings the
// template back if it was deleted. Only base columns are named, so the statement works before the
// version columns exist. Its config is a complete document with empty node and edge lists.
constexpr std::string_view kBlankTemplate =
    "INSERT OR IGNORE INTO chain_templates (id, name, description, config, created_at, updated_at) VALUES "
    "('builtin-blank', '空白链', '从零开始的空白链模板', '{\"version\":1,\"nodes\":[],\"edges\":[]}', "
    "datetime('now'), datetime('now'))";

struct TemplateColumn {
  std::string_view table, column, definition;
};
// These must be in place before kTemplateTables runs, since its UPDATE statements write
// current_version_id, template_version_id and template_mapping_status. The chain_edges entries are
// repeated in chain_edges_new, so a column added to one belongs in the other as well.
constexpr TemplateColumn kTemplateColumns[] = {
    {"chain_templates", "current_version_id", "TEXT"},
    {"chain_templates", "archived_at", "TEXT"},
    {"chains", "template_version_id", "TEXT"},
    {"chains", "parameter_values_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"chains", "template_mapping_status", "TEXT NOT NULL DEFAULT 'mapped'"},
    {"chain_nodes", "template_node_id", "TEXT"},
    {"chain_nodes", "origin", "TEXT NOT NULL DEFAULT 'manual'"},
    {"chain_edges", "template_edge_id", "TEXT"},
    {"chain_edges", "origin", "TEXT NOT NULL DEFAULT 'manual'"},
    {"chain_edges", "condition_json", "TEXT NOT NULL DEFAULT '{}'"},
    {"chain_edges", "priority", "INTEGER NOT NULL DEFAULT 0"},
    {"chain_edges", "is_default", "INTEGER NOT NULL DEFAULT 0"},
};

// After creating the tables, the batch gives each template a version 1 made from its current
// config: template t1 gets 'template-version:t1:1'. The derived id and OR IGNORE let it run again
// without duplicates. The versions are inserted before anything points to them, and the updates
// touch only NULL pointers, so a template that has moved on to a later version keeps it. Chains
// linked here are marked 'legacy_unmapped', which sets them apart from the column default
// 'mapped'.
constexpr std::string_view kTemplateTables = R"sql(
CREATE TABLE IF NOT EXISTS chain_template_versions (
  id TEXT PRIMARY KEY,
  template_id TEXT NOT NULL REFERENCES chain_templates(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  config_json TEXT NOT NULL,
  change_note TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT 'user',
  created_at TEXT NOT NULL,
  UNIQUE(template_id, version)
);
CREATE INDEX IF NOT EXISTS idx_chain_template_versions_template ON chain_template_versions(template_id, version DESC);
CREATE TABLE IF NOT EXISTS chain_branch_decisions (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  candidate_edge_ids_json TEXT NOT NULL DEFAULT '[]',
  selected_edge_ids_json TEXT NOT NULL DEFAULT '[]',
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending' CHECK(status IN ('pending','resolved','dismissed')),
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_chain_branch_decisions_pending ON chain_branch_decisions(chain_id, status, created_at DESC);
CREATE TABLE IF NOT EXISTS chain_node_action_runs (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  hook TEXT NOT NULL CHECK(hook IN ('enter','complete')),
  action_index INTEGER NOT NULL,
  action_json TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending_confirmation',
  result_json TEXT NOT NULL DEFAULT '{}',
  error_message TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  UNIQUE(node_id, hook, action_index)
);
CREATE TABLE IF NOT EXISTS chain_template_upgrades (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  from_version_id TEXT REFERENCES chain_template_versions(id),
  to_version_id TEXT NOT NULL REFERENCES chain_template_versions(id),
  diff_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'applied',
  created_at TEXT NOT NULL
);
INSERT OR IGNORE INTO chain_template_versions (id, template_id, version, config_json, change_note, created_by, created_at)
  SELECT 'template-version:' || id || ':1', id, 1, config, 'Migrated initial version', 'system', created_at
  FROM chain_templates;
UPDATE chain_templates SET current_version_id = 'template-version:' || id || ':1' WHERE current_version_id IS NULL;
UPDATE chains SET template_version_id = 'template-version:' || template_id || ':1',
  template_mapping_status = 'legacy_unmapped'
  WHERE template_id IS NOT NULL AND template_version_id IS NULL;
)sql";

// Returns the CREATE text that SQLite keeps for the table, in which the key can be recognised.
constexpr std::string_view kChainEdgesDefinition =
    "SELECT sql FROM sqlite_master WHERE type='table' AND name='chain_edges'";

// The rebuilt edge table: the base layout with the four-column key, then the
// columns of the template upgrade, so no column of an older table is lost.
constexpr std::string_view kChainEdgesNew = R"sql(
DROP TABLE IF EXISTS chain_edges_new;
CREATE TABLE chain_edges_new (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL REFERENCES chains(id) ON DELETE CASCADE,
  from_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  to_node_id TEXT NOT NULL REFERENCES chain_nodes(id) ON DELETE CASCADE,
  edge_type TEXT NOT NULL DEFAULT 'next',
  label TEXT DEFAULT '',
  created_at TEXT NOT NULL,
  template_edge_id TEXT,
  origin TEXT NOT NULL DEFAULT 'manual',
  condition_json TEXT NOT NULL DEFAULT '{}',
  priority INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0,
  UNIQUE(chain_id, from_node_id, to_node_id, edge_type)
);
)sql";

// Runs only after the rows are copied, since it begins by dropping their source. The drop frees
// the table name and the index names, and because the indexes vanish with the old table all three
// are created again.
constexpr std::string_view kChainEdgesSwap = R"sql(
DROP TABLE chain_edges;
ALTER TABLE chain_edges_new RENAME TO chain_edges;
CREATE INDEX IF NOT EXISTS idx_chain_edges_chain ON chain_edges(chain_id);
CREATE INDEX IF NOT EXISTS idx_chain_edges_from ON chain_edges(from_node_id);
CREATE INDEX IF NOT EXISTS idx_chain_edges_to ON chain_edges(to_node_id);
)sql";

// A query that fails gives false, the same as a count of 0. The callers then try the ALTER TABLE,
// and any real trouble shows up in its status.
bool probe_count_positive(Database& db, std::string_view sql) {
  Stmt s = db.statement(sql);
  return s.step_row().ok() && s.int64(0) > 0;
}

}  // namespace

// The presence of chains stands for all three tables, so a change to kChainTables affects new
// files only. Existing files need a separate upgrade step, as the functions below show.
Status install_chain_tables(Database& db) {
  if (table_present(db, "chains")) return Status();
  return db.exec(kChainTables);
}

// Leaves an existing template table alone; its later columns are added by
// install_chain_template_columns.
Status install_chain_templates(Database& db) {
  if (table_present(db, "chain_templates")) return Status();
  return db.exec(kChainTemplates);
}

// Adds the columns that are still missing, so a run that stopped halfway can be repeated. The
// defaults give existing nodes 0 for both flags and an empty JSON list of supertags.
Status add_chain_node_rule_columns(Database& db) {
  if (!table_present(db, "chain_nodes")) return Status();
  for (const ColumnAdd& c : kNodeRuleColumns) {
    if (probe_count_positive(db, c.probe)) continue;
    TAVRIN_RETURN_IF_ERROR(
        db.exec("ALTER TABLE chain_nodes ADD COLUMN " + std::string(c.column) + " " + std::string(c.definition)));
  }
  return Status();
}

// Gives each chain without a page one with an id derived from its own: chain c1 gets
// 'chainpage:c1', titled with the chain's name. Chains that already have a page are not selected,
// so repeated runs do no further work for them.
Status install_chain_pages(Database& db) {
  if (!table_present(db, "chains")) return Status();
  if (!probe_count_positive(db, kChainPageIdProbe)) TAVRIN_RETURN_IF_ERROR(db.exec(kAddChainPageId));
  std::vector<std::pair<std::string, std::string>> chains;
  {
    // The list is read to the end before any write, because the loop below changes page_id, the
    // very column this SELECT filters on. The block closes the statement before those writes
    // start.
    Stmt s = db.statement(kChainsWithoutPage);
    while (true) {
      auto row = s.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      chains.emplace_back(s.text(0), s.text(1));
    }
  }
  for (const auto& [id, name] : chains) {
    std::string page_id = "chainpage:" + id;
    // The page must exist before the chain points to it, or an enforced foreign key would reject
    // the update. If the run stops between the two writes, the next one finds the same id, ignores
    // the insert and only sets the link.
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertChainPage, page_id, name));
    TAVRIN_RETURN_IF_ERROR(db::run(db, kSetChainPage, page_id, id));
  }
  return Status();
}

// Without the template table there is nothing to fill and the step succeeds quietly, so it has to
// come after install_chain_templates to have an effect.
Status install_builtin_chain_template(Database& db) {
  if (!table_present(db, "chain_templates")) return Status();
  return db.exec(kBlankTemplate);
}

// Each stage builds on the one before: columns, then the version tables with their backfill, then
// the edge key, and last the mapping of older chains. The tables named in kTemplateColumns must
// exist by then.
Status install_chain_template_columns(Database& db) {
  for (const TemplateColumn& c : kTemplateColumns) {
    TAVRIN_RETURN_IF_ERROR(add_column_if_missing(db, c.table, c.column, c.definition));
  }
  TAVRIN_RETURN_IF_ERROR(db.exec(kTemplateTables));
  // An edge table with the older three-column key has no edge_type, which
  // the mapping reads; rebuilding it here first (the step later in the list
  // then finds nothing to do) keeps the mapping from failing on such files.
  TAVRIN_RETURN_IF_ERROR(rebuild_chain_edges_unique_key(db));
  return map_legacy_template_chains(db);
}

// Compares the stored table text, not the index list, so the match depends on the exact spelling
// and spacing of the key. The new key does not match, because it has a comma after to_node_id
// where the search text has a closing parenthesis. A rebuilt table is therefore left alone on the
// next call.
Status rebuild_chain_edges_unique_key(Database& db) {
  std::optional<std::string> sql;
  {
    // The block ends this SELECT before the rebuild starts, as SQLite refuses to drop a table
    // while a statement is still reading the schema table.
    Stmt s = db.statement(kChainEdgesDefinition);
    auto row = s.step();
    // No such table and a failed read both end here with success, so the step can be called on
    // files without chains.
    if (!row.ok() || !*row || s.is_null(0)) return Status();
    sql = s.text(0);
  }
  // The older key: unique per node pair whatever the type. A table that
  // already has edge_type but still this key is rebuilt too, since the
  // result must have the four-column key.
  if (sql->find("UNIQUE(chain_id, from_node_id, to_node_id)") == std::string::npos) return Status();
  // Rows are carried over by column name, so an older table with fewer or
  // differently ordered columns keeps every value it has; the rest take
  // their defaults. Capture triggers leave with the old table; the sync
  // step that follows in the same open installs them again.
  // One transaction, so a failure never leaves the edges half moved.
  auto txn = Transaction::begin(db, TxnMode::kImmediate, "rebuild_chain_edges");
  if (!txn.ok()) return txn.status();
  // Begins by dropping any chain_edges_new that is still around, so the copy starts with an empty
  // table.
  TAVRIN_RETURN_IF_ERROR(db.exec(kChainEdgesNew));
  // The copy cannot clash with the new key: rows that differ within three columns also differ
  // within four. For example, edges a to b and a to c both take 'next' if the old table had no
  // edge_type, and remain distinct.
  TAVRIN_RETURN_IF_ERROR(copy_shared_columns(db, "chain_edges", "chain_edges_new"));
  TAVRIN_RETURN_IF_ERROR(db.exec(kChainEdgesSwap));
  // The result of the commit is the result of the step, so a failed commit is reported and not
  // taken for a finished rebuild.
  return txn->commit();
}

// The array is static, so the span stays valid after the call. It names the eight lasting tables
// created above; chain_edges_new has no row because it exists only inside the rebuild and then
// takes the name chain_edges.
std::span<const TableClass> chain_table_classes() {
  static constexpr TableClass kRows[] = {
      {"chains", kTableSyncedRecorded},
      {"chain_nodes", kTableSyncedRecorded},
      {"chain_edges", kTableSyncedRecorded},
      {"chain_templates", kTableSyncedRecorded},
      {"chain_template_versions", kTableSyncedRecorded},
      {"chain_branch_decisions", kTableSyncedRecorded},
      {"chain_node_action_runs", kTableSyncedRecorded},
      {"chain_template_upgrades", kTableSyncedRecorded},
  };
  return kRows;
}

}  // namespace tavrin::db::schema

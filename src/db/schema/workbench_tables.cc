// Workbench tables: workbenches, their items, notes, memory entries, events
// and the thought profiles, markers and relations, with the backfills that
// give every item and note a profile and every workbench its memory entries.
// A workbench's next action or summary is copied into memory only while it
// has no entry of that type at all: the entries written since, and the
// deletions made since, stay as they are at every later opening.
#include "db/database.h"
#include "db/schema/schema_internal.h"

namespace tavrin::db::schema {

namespace {

// Sets up the workbench part of the database and names the class of each of its tables.
// install_workbench_tables runs this script, adds a column, then runs the profile script. The
// statements of both scripts can be repeated, because tables and indexes are created only when
// absent and the inserts pass over workbenches, items and notes already covered. The rows form a
// tree under workbenches: items and notes belong to a workbench, a profile to exactly one item or
// one note, markers and relations to profiles. Tables stand before the inserts that read or fill
// them, and a table added here also needs a row in workbench_table_classes.
constexpr std::string_view kWorkbenchTables = R"sql(
CREATE TABLE IF NOT EXISTS workbenches (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  goal TEXT NOT NULL DEFAULT '',
  definition_of_done TEXT NOT NULL DEFAULT '',
  next_action TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'paused', 'completed', 'archived')),
  active_item_id TEXT,
  ai_scope TEXT NOT NULL DEFAULT 'workbench' CHECK (ai_scope IN ('workbench', 'workspace')),
  allow_workspace_search INTEGER NOT NULL DEFAULT 1,
  allow_mutations INTEGER NOT NULL DEFAULT 1,
  is_temporary INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived_at TEXT
);
CREATE TABLE IF NOT EXISTS workbench_items (
  id TEXT PRIMARY KEY,
  workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  target_type TEXT NOT NULL CHECK (target_type IN ('page', 'block', 'saved_view', 'chain', 'source',
    'source_highlight', 'annotation', 'whiteboard', 'dashboard')),
  target_id TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'reference' CHECK (role IN ('focus', 'reference', 'input', 'decision', 'output')),
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'in_progress', 'resolved', 'dismissed')),
  lane TEXT NOT NULL DEFAULT 'context' CHECK (lane IN ('focus', 'context', 'decisions', 'outputs', 'parking')),
  scope TEXT NOT NULL DEFAULT 'exact' CHECK (scope IN ('exact', 'subtree', 'page', 'live', 'snapshot')),
  note TEXT NOT NULL DEFAULT '',
  position REAL NOT NULL DEFAULT 0,
  pinned INTEGER NOT NULL DEFAULT 0,
  source TEXT NOT NULL DEFAULT 'user' CHECK (source IN ('user', 'ai', 'system')),
  target_updated_at TEXT,
  last_seen_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(workbench_id, target_type, target_id)
);
CREATE TABLE IF NOT EXISTS workbench_notes (
  id TEXT PRIMARY KEY,
  workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  item_id TEXT REFERENCES workbench_items(id) ON DELETE SET NULL,
  note_type TEXT NOT NULL CHECK (note_type IN ('todo', 'question', 'decision', 'note')),
  content TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'resolved', 'dismissed')),
  position REAL NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE TABLE IF NOT EXISTS workbench_memory_entries (
  id TEXT PRIMARY KEY,
  workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  entry_type TEXT NOT NULL CHECK (entry_type IN ('next_action', 'stage_summary')),
  content TEXT NOT NULL CHECK (length(trim(content)) > 0),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workbench_events (
  id TEXT PRIMARY KEY,
  workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  item_id TEXT REFERENCES workbench_items(id) ON DELETE SET NULL,
  event_type TEXT NOT NULL,
  actor_type TEXT NOT NULL CHECK (actor_type IN ('user', 'ai', 'system')),
  actor_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  mutation_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workbenches_status_updated ON workbenches(status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_workbench_items_workbench_lane ON workbench_items(workbench_id, lane, position);
CREATE INDEX IF NOT EXISTS idx_workbench_items_target ON workbench_items(target_type, target_id);
CREATE INDEX IF NOT EXISTS idx_workbench_notes_workbench_status ON workbench_notes(workbench_id, status, position);
CREATE INDEX IF NOT EXISTS idx_workbench_memory_workbench_created
  ON workbench_memory_entries(workbench_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_workbench_events_workbench_created ON workbench_events(workbench_id, created_at DESC);
INSERT OR IGNORE INTO workbench_memory_entries (id, workbench_id, entry_type, content, created_at, updated_at)
  SELECT 'memory:next:' || w.id, w.id, 'next_action', trim(w.next_action), w.updated_at, w.updated_at
  FROM workbenches w WHERE length(trim(w.next_action)) > 0 AND NOT EXISTS
    (SELECT 1 FROM workbench_memory_entries m WHERE m.workbench_id = w.id AND m.entry_type = 'next_action');
INSERT OR IGNORE INTO workbench_memory_entries (id, workbench_id, entry_type, content, created_at, updated_at)
  SELECT 'memory:summary:' || w.id, w.id, 'stage_summary', trim(w.summary), w.updated_at, w.updated_at
  FROM workbenches w WHERE length(trim(w.summary)) > 0 AND NOT EXISTS
    (SELECT 1 FROM workbench_memory_entries m WHERE m.workbench_id = w.id AND m.entry_type = 'stage_summary');
CREATE TABLE IF NOT EXISTS workbench_thought_profiles (
  id TEXT PRIMARY KEY,
  workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  item_id TEXT REFERENCES workbench_items(id) ON DELETE CASCADE,
  note_id TEXT REFERENCES workbench_notes(id) ON DELETE CASCADE,
  content_type TEXT CHECK (content_type IS NULL OR content_type IN ('question', 'idea', 'hypothesis', 'evidence',
    'option', 'judgment', 'decision', 'action', 'principle')),
  thinking_state TEXT NOT NULL DEFAULT 'capturing' CHECK (thinking_state IN ('capturing', 'needs_clarification',
    'exploring', 'hypothesizing', 'validating', 'weighing', 'judged', 'decided', 'distilled')),
  confidence TEXT CHECK (confidence IS NULL OR confidence IN ('low', 'medium', 'high')),
  importance TEXT CHECK (importance IS NULL OR importance IN ('low', 'medium', 'high')),
  urgency TEXT CHECK (urgency IS NULL OR urgency IN ('now', 'soon', 'later')),
  impact_scope TEXT CHECK (impact_scope IS NULL OR impact_scope IN ('current_task', 'current_project',
    'multiple_projects', 'long_term_principle')),
  detail_version INTEGER NOT NULL DEFAULT 1,
  detail_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK ((item_id IS NOT NULL AND note_id IS NULL) OR (item_id IS NULL AND note_id IS NOT NULL))
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_workbench_thought_profile_item
  ON workbench_thought_profiles(item_id) WHERE item_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_workbench_thought_profile_note
  ON workbench_thought_profiles(note_id) WHERE note_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_workbench_thought_profile_filter
  ON workbench_thought_profiles(workbench_id, thinking_state, content_type, updated_at DESC);
CREATE TABLE IF NOT EXISTS workbench_thought_markers (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL REFERENCES workbench_thought_profiles(id) ON DELETE CASCADE,
  marker_type TEXT NOT NULL CHECK (marker_type IN ('blocked', 'shelved', 'overturned', 'conflicted', 'review_due')),
  subtype TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  resume_condition TEXT NOT NULL DEFAULT '',
  related_profile_id TEXT REFERENCES workbench_thought_profiles(id) ON DELETE SET NULL,
  remind_at TEXT,
  notified_at TEXT,
  status TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'resolved', 'dismissed')),
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_workbench_thought_markers_profile
  ON workbench_thought_markers(profile_id, status, marker_type);
CREATE INDEX IF NOT EXISTS idx_workbench_thought_markers_due
  ON workbench_thought_markers(status, remind_at, notified_at);
CREATE TABLE IF NOT EXISTS workbench_thought_relations (
  id TEXT PRIMARY KEY,
  workbench_id TEXT NOT NULL REFERENCES workbenches(id) ON DELETE CASCADE,
  source_profile_id TEXT NOT NULL REFERENCES workbench_thought_profiles(id) ON DELETE CASCADE,
  target_profile_id TEXT NOT NULL REFERENCES workbench_thought_profiles(id) ON DELETE CASCADE,
  relation_type TEXT NOT NULL CHECK (relation_type IN ('supports', 'opposes', 'validates', 'conflicts_with',
    'overturns', 'basis_for', 'alternative_to', 'derived_from')),
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  CHECK (source_profile_id <> target_profile_id),
  UNIQUE(source_profile_id, target_profile_id, relation_type)
);
CREATE INDEX IF NOT EXISTS idx_workbench_thought_relations_source
  ON workbench_thought_relations(source_profile_id, relation_type);
CREATE INDEX IF NOT EXISTS idx_workbench_thought_relations_target
  ON workbench_thought_relations(target_profile_id, relation_type);
)sql";

// Each row is looked up by its derived id (primary key) and by the unique
// item or note index; only missing profiles are written.
constexpr std::string_view kThoughtProfileBackfill = R"sql(
INSERT OR IGNORE INTO workbench_thought_profiles
  (id, workbench_id, item_id, note_id, content_type, thinking_state, impact_scope, created_at, updated_at)
  SELECT 'thought:item:' || i.id, i.workbench_id, i.id, NULL, NULL, 'capturing', 'current_task', i.created_at,
    i.updated_at
  FROM workbench_items i
  WHERE NOT EXISTS (SELECT 1 FROM workbench_thought_profiles p WHERE p.item_id = i.id);
INSERT OR IGNORE INTO workbench_thought_profiles
  (id, workbench_id, item_id, note_id, content_type, thinking_state, impact_scope, created_at, updated_at)
  SELECT 'thought:note:' || n.id, n.workbench_id, NULL, n.id,
    CASE n.note_type WHEN 'todo' THEN 'action' WHEN 'question' THEN 'question' WHEN 'decision' THEN 'decision'
      ELSE 'idea' END,
    'capturing', 'current_task', n.created_at, n.updated_at
  FROM workbench_notes n
  WHERE NOT EXISTS (SELECT 1 FROM workbench_thought_profiles p WHERE p.note_id = n.id);
)sql";

}  // namespace

// Returns the status of the first step that fails and skips the steps after it. No transaction is
// opened here, so whether the work of earlier steps survives a failure is up to the caller; if it
// does, a later run passes over it and carries on. An existing table keeps the definition it was
// created with: a new column or a changed CHECK list in the script reaches only databases that
// don't have the table yet, and others need a step of their own.
Status install_workbench_tables(Database& db) {
  // Must come first, since both later steps need these tables. It also copies the memory entries,
  // one type at a time, so a workbench that has a next_action entry but no stage_summary can still
  // get the latter. For workbench 'w1' with next_action '  Send draft ' the new row has id
  // 'memory:next:w1' and content 'Send draft', and both its times are the workbench's updated_at.
  // Text made only of spaces trims to length 0 and is passed over, which also keeps to the CHECK
  // on content. Changing next_action later doesn't alter an entry already there.
  TAVRIN_RETURN_IF_ERROR(db.exec(kWorkbenchTables));
  // The CREATE TABLE for workbench_notes has no title column, so new databases get it here just as
  // older ones do. SQLite accepts a NOT NULL column on an existing table only with a default that
  // isn't NULL; the empty default meets that rule, and notes written before the column existed
  // read as having an empty title.
  TAVRIN_RETURN_IF_ERROR(add_column_if_missing(db, "workbench_notes", "title", "TEXT NOT NULL DEFAULT ''"));
  return db.exec(kThoughtProfileBackfill);
}

// Covers each of the eight tables that kWorkbenchTables creates, all with the same class. The
// names are plain text that the compiler can't compare with the SQL, so a renamed or added table
// must be changed in both places.
std::span<const TableClass> workbench_table_classes() {
  // Static storage is required: the returned span only points at these rows and would dangle if
  // the array ended with the call.
  static constexpr TableClass kRows[] = {
      {"workbenches", kTableSyncedRecorded},
      {"workbench_items", kTableSyncedRecorded},
      {"workbench_notes", kTableSyncedRecorded},
      {"workbench_memory_entries", kTableSyncedRecorded},
      {"workbench_events", kTableSyncedRecorded},
      {"workbench_thought_profiles", kTableSyncedRecorded},
      {"workbench_thought_relations", kTableSyncedRecorded},
      {"workbench_thought_markers", kTableSyncedRecorded},
  };
  // The span takes its length from the array, so a new row needs no count to be updated.
  return kRows;
}

}  // namespace tavrin::db::schema

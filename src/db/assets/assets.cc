// The asset catalogue: rows, listings, statistics, references and the scan
// of block text for asset links.
#include "db/assets/assets.h"

#include <algorithm>
#include <unordered_set>

#include "common/ids.h"
#include "common/json_reader.h"
#include "db/assets/assets_json.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::assets {

namespace {

// The asset columns: every stored column under the alias a, then the count
// of its references of every type and space.
constexpr db::SqlText kAssetSelect = db::qualified<"a.", kAssetColumns>;
// This piece starts with a comma and ends with the FROM clause, so it has to follow kAssetSelect
// directly and come before any WHERE. Counting in a subquery instead of a join keeps one row per
// asset, with 0 for an asset that nothing refers to.
constexpr db::SqlText kRefCount =
    ", COALESCE((SELECT COUNT(*) FROM asset_refs ar WHERE ar.asset_id = a.id), 0) AS ref_count FROM assets a";

Result<std::vector<Asset>> read_assets(db::Stmt& stmt) {
  return db::read_all<Asset>(stmt);
}

// The first character outside this ASCII set ends an id in extract_asset_ids. A UUID with its
// hyphens passes whole, while a dot, slash, bracket or space stops the scan.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The fixed texts that list_assets chooses from, by the name a filter
// gives (the reference lists the names).
struct Clause {
  // A filter's text is only compared with `name`; what enters the statement is the constant `sql`.
  // Each `sql` starts with a space so that it can be appended as it is.
  std::string_view name;
  std::string_view sql;
};
constexpr std::string_view kImageClause = " AND a.mime_type LIKE 'image/%'";
constexpr std::string_view kDocumentClause =
    " AND (a.mime_type LIKE 'text/%' OR a.mime_type IN ('application/zip', 'application/pdf', "
    "'application/json', 'application/epub+zip', "
    "'application/vnd.openxmlformats-officedocument.wordprocessingml.document', "
    "'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', "
    "'application/vnd.openxmlformats-officedocument.presentationml.presentation'))";
// Each clause continues an existing WHERE with AND. The kinds overlap: a PDF matches both "pdf"
// and "document". The size in "large" is 10 × 1024 × 1024 = 10485760 bytes and is repeated in
// kCountLarge, and the condition of "unused" is repeated in kUnusedIds, so each pair has to change
// together.
constexpr Clause kKindClauses[] = {
    {"pdf", " AND a.mime_type = 'application/pdf'"},
    {"web", " AND a.source_url IS NOT NULL AND a.source_url != ''"},
    {"image", kImageClause},
    {"images", kImageClause},
    {"large", " AND a.size_bytes >= 10485760"},
    {"unused", " AND NOT EXISTS (SELECT 1 FROM asset_refs ar WHERE ar.asset_id = a.id)"},
    {"document", kDocumentClause},
    {"documents", kDocumentClause},
};
// The first is the order of a filter that names none or another.
constexpr Clause kSortClauses[] = {
    {"created_at", " ORDER BY a.created_at DESC"},
    {"updated_at", " ORDER BY a.updated_at DESC"},
    {"size_bytes", " ORDER BY a.size_bytes DESC"},
    {"original_name", " ORDER BY a.original_name COLLATE NOCASE ASC"},
    {"mime_type", " ORDER BY a.mime_type ASC, a.created_at DESC"},
    {"last_opened_at", " ORDER BY a.last_opened_at DESC NULLS LAST, a.created_at DESC"},
};

// An absent kind and an unknown one both give an empty text, that is, no filter. The comparison is
// exact, so "PDF" filters nothing.
std::string_view kind_clause(const std::optional<std::string>& kind) {
  if (!kind) return "";
  for (const Clause& c : kKindClauses) {
    if (c.name == *kind) return c.sql;
  }
  return "";
}

// With no sort given, or an unknown one, the loop finds nothing and the first entry is used.
// Moving another entry to the front would change the default and make the fallback stated in
// asset_filter_doc wrong.
std::string_view sort_clause(const std::optional<std::string>& sort) {
  for (const Clause& c : kSortClauses) {
    if (sort && c.name == *sort) return c.sql;
  }
  return kSortClauses[0].sql;
}

constexpr std::string_view kCandidateBlocks =
    "SELECT id, page_id, content FROM blocks WHERE content LIKE '%asset:%' OR content LIKE '%tavrin://asset/%'";

// One block with the ids found in its text. The ids are distinct within the block and there is at
// least one, because read_mentions drops blocks without any.
struct Mention {
  std::string block_id;
  std::string page_id;
  std::vector<std::string> asset_ids;
};

// Every block whose text mentions an asset, read completely before any
// write so no cursor stays open under the writes.
Result<std::vector<Mention>> read_mentions(db::Database& db) {
  db::Stmt stmt = db.statement(kCandidateBlocks);
  std::vector<Mention> out;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    Mention m;
    std::string content;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(m.block_id, m.page_id, content));
    m.asset_ids = extract_asset_ids(content);
    if (!m.asset_ids.empty()) out.push_back(std::move(m));
    return Status();
  }));
  return out;
}

// The ids travel as one JSON array in a single parameter, so a list of any length uses the same
// statement text and does not meet SQLite's limit on parameters.
constexpr std::string_view kExistingAssetIds = "SELECT id FROM assets WHERE id IN (SELECT value FROM json_each(?1))";

Result<std::unordered_set<std::string>> existing_asset_ids(db::Database& db, const std::vector<std::string>& ids) {
  db::Stmt stmt = db.statement(kExistingAssetIds);
  stmt.bind(1, ids);
  TAVRIN_ASSIGN_OR_RETURN(auto found, stmt.read_text_column());
  return std::unordered_set<std::string>(std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

// When the asset, type and target are already linked, only the block, page and space change: the
// row keeps its id and created_at, and the new ones are dropped. SQLite accepts this ON CONFLICT
// only if a unique index covers those three columns.
constexpr std::string_view kUpsertRef =
    db::sql<"INSERT INTO asset_refs (", kAssetRefColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(asset_id, ref_type, ref_id) DO UPDATE SET "
            "block_id = excluded.block_id, page_id = excluded.page_id, space_id = excluded.space_id">;

Status write_ref(db::Database& db, std::string_view asset_id, std::string_view ref_type, std::string_view ref_id,
                 const std::optional<std::string>& block_id, const std::optional<std::string>& page_id,
                 std::string_view space_id, std::string_view created_at) {
  // The values follow the order of kAssetRefColumns. A new id is made for every call, though it is
  // stored only when the row is new.
  return db::run(db, kUpsertRef, new_uuid_v4(), asset_id, ref_type, ref_id, block_id, page_id, space_id, created_at);
}

}  // namespace

jsonr::ArgDoc asset_filter_doc() {
  using jsonr::ArgDoc;
  // The names come from the same tables that list_assets searches, so the reference follows when a
  // kind or an order is added. The lists are built once and never freed.
  static const auto* names = [] {
    auto* out = new std::pair<std::vector<std::string_view>, std::vector<std::string_view>>;
    for (const Clause& c : kKindClauses) out->first.push_back(c.name);
    // kMissingKind has no entry in kKindClauses, so it has to be added by hand to appear among the
    // documented kinds.
    out->first.push_back(kMissingKind);
    for (const Clause& c : kSortClauses) out->second.push_back(c.name);
    return out;
  }();
  return ArgDoc{
      .type = "object",
      .note = "any other value: no filter",
      .members = {ArgDoc{.key = "kind",
                         .type = "string",
                         .note = "`large`: 10 MiB or more; `unused`: referenced by no block; `missing`: whose file "
                                 "is gone",
                         .values = {.what = "asset kind", .values = names->first, .otherwise = "no filter"}},
                  ArgDoc{.key = "sort",
                         .type = "string",
                         .note = "`size_bytes` largest first, `original_name` from A, `mime_type` by type, the "
                                 "times newest first",
                         .fallback = "\"created_at\"",
                         .values = {.what = "asset order", .values = names->second, .otherwise = "`created_at`"}},
                  ArgDoc{.key = "limit", .type = "integer", .note = "1 to 500", .fallback = "100"},
                  ArgDoc{.key = "offset", .type = "integer", .fallback = "0"}}};
}

// Fifteen parameters fill sixteen columns: ?12, the creation time, is used twice in a row and the
// next column starts as NULL. Parameters after ?12 therefore stand two places later than their
// number, with ?13 in column 15. A new column in kAssetColumns needs its value at the matching
// place here.
constexpr std::string_view kInsertAsset =
    db::sql<"INSERT INTO assets (", kAssetColumns,
            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12, NULL, ?13, ?14, ?15)">;

Result<Asset> insert_asset(db::Database& db, const Asset& a) {
  {
    // The inner block ends the insert statement's life before get_asset starts its own query.
    db::Stmt stmt = db.statement(kInsertAsset);
    stmt.bind(1, a.id)
        .bind(2, a.space_id)
        .bind(3, a.original_name)
        .bind(4, a.stored_name)
        .bind(5, a.relative_path)
        .bind(6, a.mime_type)
        .bind(7, a.size_bytes)
        .bind(8, a.sha256)
        .bind(9, a.width)
        .bind(10, a.height)
        .bind(11, a.duration_ms)
        .bind(12, a.created_at)
        .bind(13, a.import_source)
        .bind(14, a.source_url)
        .bind(15, a.metadata_json);
    TAVRIN_RETURN_IF_ERROR(stmt.run());
  }
  // Reading the row back returns what was stored, together with ref_count, which the insert does
  // not supply.
  return get_asset(db, a.id);
}

constexpr std::string_view kGetAsset = db::sql<"SELECT ", kAssetSelect, kRefCount, " WHERE a.id = ?1">;

Result<Asset> get_asset(db::Database& db, std::string_view id) {
  return db::read_one<Asset>(db, kGetAsset, id);
}

// Several rows of a space can share a hash; the oldest is taken. The same content in another space
// is not found. No match is an ordinary answer here, hence the optional result.
constexpr std::string_view kFindByHash = db::sql<"SELECT ", kAssetSelect, kRefCount,
                                                 " WHERE a.space_id = ?1 AND a.sha256 = ?2 "
                                                 "ORDER BY a.created_at ASC LIMIT 1">;

Result<std::optional<Asset>> find_asset_by_hash(db::Database& db, std::string_view space_id, std::string_view sha256) {
  return db::read_optional<Asset>(db, kFindByHash, space_id, sha256);
}

constexpr std::string_view kListAssetsHead = db::sql<"SELECT ", kAssetSelect, kRefCount, " WHERE a.space_id = ?1">;

Result<std::vector<Asset>> list_assets(db::Database& db, std::string_view space_id,
                                       const std::optional<std::string>& kind, const std::optional<std::string>& sort,
                                       int64_t limit, int64_t offset) {
  // At most 8 x 6 texts, each kept in the statement cache.
  std::string sql(kListAssetsHead);
  // The order of the pieces is fixed by SQL: the kind extends the WHERE, then come the order and
  // the limit. Kind "pdf" without a sort gives "WHERE a.space_id = ?1 AND a.mime_type =
  // 'application/pdf' ORDER BY a.created_at DESC LIMIT ?2 OFFSET ?3".
  sql += kind_clause(kind);
  sql += sort_clause(sort);
  sql += " LIMIT ?2 OFFSET ?3";
  db::Stmt stmt = db.statement(sql);
  // SQLite takes a negative LIMIT as no limit, so -1 would return the whole space; here 0 and
  // below become 1. A negative offset becomes 0.
  stmt.bind(1, space_id).bind(2, std::max<int64_t>(limit, 1)).bind(3, std::max<int64_t>(offset, 0));
  return read_assets(stmt);
}

constexpr std::string_view kUnusedIds =
    "SELECT a.id FROM assets a WHERE a.space_id = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM asset_refs ar WHERE ar.asset_id = a.id)";

Result<std::vector<std::string>> list_unused_asset_ids(db::Database& db, std::string_view space_id) {
  db::Stmt stmt = db.statement(kUnusedIds);
  stmt.bind(1, space_id);
  return stmt.read_text_column();
}

// Opening an asset also moves updated_at to the same time, so it rises in the "updated_at" order
// as well as in "last_opened_at".
constexpr std::string_view kMarkOpened = "UPDATE assets SET last_opened_at = ?1, updated_at = ?1 WHERE id = ?2";

Status mark_asset_opened(db::Database& db, std::string_view id, std::string_view opened_at) {
  return db::run(db, kMarkOpened, opened_at, id);
}

constexpr std::string_view kDeleteAsset = "DELETE FROM assets WHERE id = ?1";

// The statement names only the catalogue row. Block text that mentions the id stays as it is, and
// rebuild_asset_refs passes over such mentions afterwards.
Status delete_asset(db::Database& db, std::string_view id) {
  return db::run(db, kDeleteAsset, id);
}

constexpr std::string_view kAssetUsage =
    db::sql<"SELECT ", kAssetRefColumns, " FROM asset_refs WHERE asset_id = ?1 ORDER BY created_at DESC">;

Result<std::vector<AssetRef>> get_asset_usage(db::Database& db, std::string_view asset_id) {
  return db::read_all<AssetRef>(db, kAssetUsage, asset_id);
}

constexpr std::string_view kGetRef =
    db::sql<"SELECT ", kAssetRefColumns, " FROM asset_refs WHERE asset_id = ?1 AND ref_type = ?2 AND ref_id = ?3">;

Result<AssetRef> upsert_asset_ref(db::Database& db, std::string_view asset_id, std::string_view ref_type,
                                  std::string_view ref_id, const std::optional<std::string>& block_id,
                                  const std::optional<std::string>& page_id, std::string_view space_id,
                                  std::string_view created_at) {
  TAVRIN_RETURN_IF_ERROR(write_ref(db, asset_id, ref_type, ref_id, block_id, page_id, space_id, created_at));
  // The row is looked up by the three conflict columns and not by the id that write_ref made,
  // because that id is not stored when the link already existed.
  return db::read_one<AssetRef>(db, kGetRef, asset_id, ref_type, ref_id);
}

// Only references of type 'block' are derived from text and can be rebuilt from it; those of other
// types have to survive.
constexpr std::string_view kDeleteBlockRefs = "DELETE FROM asset_refs WHERE space_id = ?1 AND ref_type = 'block'";

Result<int64_t> rebuild_asset_refs(db::Database& db, std::string_view space_id, std::string_view created_at) {
  // The immediate mode takes the write lock at once, so no other connection can change blocks or
  // assets between the scan and the writes. Every failure below returns before the commit.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "rebuild_asset_refs"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteBlockRefs, space_id));
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Mention> mentions, read_mentions(db));
  std::vector<std::string> all_ids;
  for (const Mention& m : mentions) all_ids.insert(all_ids.end(), m.asset_ids.begin(), m.asset_ids.end());
  // Many blocks can mention the same asset. Sorting comes first because std::unique removes only
  // equal neighbours. The shorter list then needs one lookup in all instead of one per mention.
  std::sort(all_ids.begin(), all_ids.end());
  all_ids.erase(std::unique(all_ids.begin(), all_ids.end()), all_ids.end());
  TAVRIN_ASSIGN_OR_RETURN(auto known, existing_asset_ids(db, all_ids));

  int64_t count = 0;
  for (const Mention& m : mentions) {
    std::optional<std::string> block_id = m.block_id;
    std::optional<std::string> page_id = m.page_id;
    for (const std::string& asset_id : m.asset_ids) {
      // A mention of an id without a catalogue row (a deleted asset, or
      // text that only looks like a link) cannot be referenced.
      if (!known.contains(asset_id)) continue;
      // The block is itself the target of the reference, so its id is passed as ref_id and again
      // as block_id. With ids distinct within a block, each write is a different pair: if A
      // mentions x and y, B mentions x and y has no row, the count is 2.
      TAVRIN_RETURN_IF_ERROR(write_ref(db, asset_id, "block", m.block_id, block_id, page_id, space_id, created_at));
      ++count;
    }
  }
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return count;
}

constexpr std::string_view kCountTotal = "SELECT COUNT(*) FROM assets WHERE space_id = ?1";
// EXISTS counts an asset once however many references it has, which is what makes total minus used
// the number of unused ones.
constexpr std::string_view kCountUsed =
    "SELECT COUNT(*) FROM assets a WHERE a.space_id = ?1 "
    "AND EXISTS (SELECT 1 FROM asset_refs ar WHERE ar.asset_id = a.id)";
constexpr std::string_view kCountLarge = "SELECT COUNT(*) FROM assets WHERE space_id = ?1 AND size_bytes >= 10485760";

// The caller supplies `missing`, which none of the queries here works out; it is passed through
// unchanged.
Result<AssetStats> count_asset_stats(db::Database& db, std::string_view space_id, uint64_t missing) {
  int64_t counts[3] = {0, 0, 0};
  // The order of the queries fixes the meaning of counts[0] to counts[2] below.
  const std::string_view queries[3] = {kCountTotal, kCountUsed, kCountLarge};
  for (int i = 0; i < 3; ++i) {
    db::Stmt stmt = db.statement(queries[i]);
    stmt.bind(1, space_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, counts[i]));
  }
  AssetStats s;
  s.total = static_cast<uint64_t>(std::max<int64_t>(counts[0], 0));
  s.used = static_cast<uint64_t>(std::max<int64_t>(counts[1], 0));
  s.large = static_cast<uint64_t>(std::max<int64_t>(counts[2], 0));
  // The counts come from separate queries, so a write in between could leave used above total.
  // Total 5 and used 3 give 2; total 3 and used 4 give 0, where the unsigned subtraction would
  // wrap to a huge number.
  s.unused = s.total > s.used ? s.total - s.used : 0;
  s.missing = missing;
  return s;
}

std::vector<std::string> extract_asset_ids(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view prefix : {std::string_view("asset:"), std::string_view("tavrin://asset/")}) {
    size_t pos = 0;
    while ((pos = text.find(prefix, pos)) != std::string_view::npos) {
      size_t start = pos + prefix.size();
      size_t end = start;
      while (end < text.size() && is_id_char(text[end])) ++end;
      // No id follows the prefix, as in "asset: x". The search goes on behind the prefix; without
      // moving `pos` it would find the same place for ever.
      if (end == start) {
        pos = start;
        continue;
      }
      std::string_view id = text.substr(start, end - start);
      // The search covers ids from both prefixes, so an asset written in both forms is listed
      // once, at its first position.
      if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
      pos = end;
    }
  }
  return out;
}

constexpr std::string_view kCountSpaceRefs = "SELECT COUNT(*) FROM asset_refs WHERE space_id = ?1";

// This counts references of all types, so it can be higher than the number that rebuild_asset_refs
// returns for the same space.
Result<int64_t> count_space_asset_refs(db::Database& db, std::string_view space_id) {
  db::Stmt stmt = db.statement(kCountSpaceRefs);
  stmt.bind(1, space_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  int64_t n = 0;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, n));
  return n;
}

// This counts pairs of block and asset, straight from the text. Ids without a catalogue row count
// too, so the result can exceed what a rebuild writes.
Result<int64_t> count_block_asset_mentions(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Mention> mentions, read_mentions(db));
  int64_t n = 0;
  for (const Mention& m : mentions) n += static_cast<int64_t>(m.asset_ids.size());
  return n;
}

// Each id appears once and in sorted order, whether or not it has a catalogue row. The ids can be
// moved out because the mentions are local and not read again.
Result<std::vector<std::string>> list_mentioned_asset_ids(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<Mention> mentions, read_mentions(db));
  std::vector<std::string> out;
  for (Mention& m : mentions) {
    for (std::string& id : m.asset_ids) out.push_back(std::move(id));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tavrin::assets

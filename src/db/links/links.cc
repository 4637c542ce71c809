// Link indexing of block text and the two backlink reads.
#include "db/links/links.h"

#include <unordered_map>

#include <re2/re2.h>

#include "common/ids.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"

namespace tavrin::links {

namespace {

// Patterns are built once and never destroyed (no teardown order issues);
// RE2 matching is thread safe. Group 1 holds the target.
const RE2& wiki_square() {
  static const RE2* re = new RE2(R"(\[\[([^\]]+)\]\])");
  return *re;
}
const RE2& wiki_lenticular() {
  static const RE2* re = new RE2("【【([^】]+)】】");
  return *re;
}
const RE2& block_ref_ascii() {
  static const RE2* re = new RE2(R"(\(\((?:block:)?([a-f0-9\-]+)\)\))");
  return *re;
}
const RE2& block_ref_fullwidth() {
  static const RE2* re = new RE2("（（([a-f0-9\\-]+)））");
  return *re;
}
// RE2's \s is ASCII only; this class is Unicode White_Space.
const RE2& mention() {
  static const RE2* re = new RE2(R"((?:^|[\t-\r\x{85}\p{Z}])@\[([^\]]+)\])");
  return *re;
}

// Group 1 of every non-overlapping match, left to right. Matching against
// the whole text from an offset keeps ^ meaning the start of the text.
std::vector<std::string> targets(const RE2& re, std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    out.emplace_back(groups[1].data(), groups[1].size());
    size_t end = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
    pos = end > pos ? end : pos + 1;
  }
  return out;
}

bool has_link_markup(std::string_view text) {
  return text.find_first_of("[(@") != std::string_view::npos || text.find("\xE3\x80\x90") != std::string_view::npos ||
         text.find("\xEF\xBC\x88") != std::string_view::npos;  // 【 and （
}

bool is_asset_target(std::string_view title) {
  return title.rfind("asset:", 0) == 0 || title.rfind("tavrin://asset/", 0) == 0;
}

constexpr std::string_view kDeleteLinks = "DELETE FROM links WHERE source_block_id = ?1";
constexpr std::string_view kDeleteBlockTags = "DELETE FROM block_tags WHERE block_id = ?1";
constexpr std::string_view kUserPageByTitle = "SELECT id FROM pages WHERE title = ?1 AND is_system = 0 LIMIT 1";
constexpr std::string_view kBlockPage = "SELECT page_id FROM blocks WHERE id = ?1";
constexpr std::string_view kInsertLink =
    "INSERT OR IGNORE INTO links (id, source_block_id, target_page_id, target_block_id, link_type) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

// A one-row, one-text-column lookup; none when absent or when it fails.
std::optional<std::string> lookup_text(db::Database& db, std::string_view sql, std::string_view key) {
  db::Stmt stmt = db.statement(sql);
  stmt.bind(1, key);
  auto row = stmt.step();
  if (!row.ok() || !*row) return std::nullopt;
  std::string v;
  if (!stmt.read(0, v).ok()) return std::nullopt;
  return v;
}

class Indexer {
 public:
  Indexer(db::Database& db, std::string_view block_id, bool create) : db_(db), block_id_(block_id), create_(create) {}

  // Links a title to its user page, creating the page when asked.
  Status link_title(const std::string& raw, std::string_view link_type, bool skip_assets) {
    std::string title = trim_unicode(raw);
    if (title.empty()) return Status();
    if (skip_assets && is_asset_target(title)) return Status();
    auto page_id = page_for_title(title);
    if (!page_id.ok()) return page_id.status();
    if (!page_id->has_value()) return Status();
    return insert(**page_id, std::nullopt, link_type);
  }

  Status link_block(const std::string& target_id) {
    auto page_id = lookup_text(db_, kBlockPage, target_id);
    if (!page_id) return Status();
    return insert(*page_id, target_id, "block_ref");
  }

  std::vector<pages::PageSummary> take_created() { return std::move(created_); }

 private:
  // Titles already resolved in this text: one lookup per distinct title,
  // and a page created by a wiki link is found by a later mention.
  Result<std::optional<std::string>> page_for_title(const std::string& title) {
    auto it = resolved_.find(title);
    if (it != resolved_.end()) return it->second;
    std::optional<std::string> id = lookup_text(db_, kUserPageByTitle, title);
    if (!id && create_) {
      auto page = pages::create_page(db_, title);
      if (!page.ok()) return page.status();
      id = page->id;
      created_.push_back(pages::PageSummary{page->id, page->title, page->icon, page->is_journal, page->parent_id,
                                            page->sort_order, page->updated_at});
    }
    resolved_.emplace(title, id);
    return id;
  }

  Status insert(const std::string& page_id, const std::optional<std::string>& target_block, std::string_view type) {
    return db::run(db_, kInsertLink, new_uuid_v4(), block_id_, page_id, target_block, type);
  }

  db::Database& db_;
  std::string_view block_id_;
  bool create_;
  std::unordered_map<std::string, std::optional<std::string>> resolved_;
  std::vector<pages::PageSummary> created_;
};

}  // namespace

Result<std::vector<pages::PageSummary>> reindex_block_links(db::Database& db, std::string_view block_id,
                                                            std::string_view content, bool create_missing_pages) {
  for (std::string_view sql : {kDeleteLinks, kDeleteBlockTags}) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, sql, block_id));
  }
  if (!has_link_markup(content)) return std::vector<pages::PageSummary>();
  Indexer indexer(db, block_id, create_missing_pages);
  for (const RE2* re : {&wiki_square(), &wiki_lenticular()}) {
    for (const std::string& t : targets(*re, content)) {
      TAVRIN_RETURN_IF_ERROR(indexer.link_title(t, "wiki", /*skip_assets=*/true));
    }
  }
  for (const RE2* re : {&block_ref_ascii(), &block_ref_fullwidth()}) {
    for (const std::string& t : targets(*re, content)) TAVRIN_RETURN_IF_ERROR(indexer.link_block(t));
  }
  for (const std::string& t : targets(mention(), content)) {
    TAVRIN_RETURN_IF_ERROR(indexer.link_title(t, "mention", /*skip_assets=*/false));
  }
  return indexer.take_created();
}

Result<std::vector<pages::PageSummary>> resolve_block_links(db::Database& db, std::string_view block_id,
                                                            std::string_view content, bool create_missing_pages) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "resolve_block_links");
  if (!txn.ok()) return txn.status();
  TAVRIN_ASSIGN_OR_RETURN(auto created, reindex_block_links(db, block_id, content, create_missing_pages));
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  return created;
}

namespace {

Result<std::vector<Backlink>> read_backlinks(db::Stmt& stmt) {
  std::vector<Backlink> out;
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) return row.status();
    if (!*row) return out;
    Backlink b;
    TAVRIN_RETURN_IF_ERROR(
        stmt.read_row(b.source_block_id, b.source_page_id, b.source_page_title, b.source_content, b.link_type));
    out.push_back(std::move(b));
  }
}

}  // namespace

// Rows naming the page (a block reference also names its block's page, so
// those count only when links to blocks are asked for), then, when asked,
// rows naming one of the page's blocks; one row per linking block.
constexpr std::string_view kBacklinks =
    "WITH hits(source_block_id, link_type) AS ("
    "SELECT source_block_id, link_type FROM links WHERE target_page_id = ?1 AND (?2 OR target_block_id IS NULL) "
    "UNION ALL "
    "SELECT l.source_block_id, l.link_type FROM blocks t JOIN links l ON l.target_block_id = t.id "
    "WHERE ?2 AND t.page_id = ?1) "
    "SELECT b.id, b.page_id, p.title, b.content, MAX(h.link_type) FROM hits h "
    "JOIN blocks b ON b.id = h.source_block_id JOIN pages p ON p.id = b.page_id "
    "WHERE p.is_system = 0 GROUP BY b.id ORDER BY b.updated_at DESC LIMIT ?3";

// Links to the page alone, read in answer order from their local index
// (db/schema/query_indexes.cc), which holds each source block's time: a
// page linked thousands of times answers its first `limit` blocks without
// reading the rest. The same blocks in the same order as kBacklinks without
// links to blocks, ties on the time by block id, last first, as that
// statement's grouping and sort leave them.
constexpr std::string_view kPageBacklinks =
    "SELECT b.id, b.page_id, p.title, b.content, MAX(e.link_type) FROM backlink_order e "
    "CROSS JOIN blocks b ON b.rowid = e.block_rowid CROSS JOIN pages p ON p.id = b.page_id "
    "WHERE e.target_page_id = ?1 AND p.is_system = 0 GROUP BY e.updated_at, e.source_block_id "
    "ORDER BY e.updated_at DESC, e.source_block_id DESC LIMIT ?2";

Result<std::vector<Backlink>> get_backlinks(db::Database& db, std::string_view page_id, bool include_block_links,
                                            uint32_t limit) {
  if (!include_block_links) {
    db::Stmt stmt = db.statement(kPageBacklinks);
    stmt.bind(1, page_id).bind(2, limit);
    return read_backlinks(stmt);
  }
  db::Stmt stmt = db.statement(kBacklinks);
  stmt.bind(1, page_id).bind(2, include_block_links).bind(3, limit);
  return read_backlinks(stmt);
}

constexpr std::string_view kBlockBacklinks =
    "SELECT b.id, b.page_id, p.title, b.content, l.link_type FROM links l "
    "JOIN blocks b ON b.id = l.source_block_id JOIN pages p ON p.id = b.page_id "
    "WHERE l.target_block_id = ?1 AND p.is_system = 0 ORDER BY b.updated_at DESC LIMIT 50";

Result<std::vector<Backlink>> get_block_backlinks(db::Database& db, std::string_view block_id) {
  db::Stmt stmt = db.statement(kBlockBacklinks);
  stmt.bind(1, block_id);
  return read_backlinks(stmt);
}

constexpr std::string_view kBlockRefExists =
    "SELECT EXISTS(SELECT 1 FROM links WHERE source_block_id=?1 AND target_block_id=?2 AND link_type='block_ref')";

Result<bool> block_ref_exists(db::Database& db, std::string_view source_block_id, std::string_view target_block_id) {
  db::Stmt stmt = db.statement(kBlockRefExists);
  stmt.bind(1, source_block_id).bind(2, target_block_id);
  TAVRIN_RETURN_IF_ERROR(stmt.step_row());
  return stmt.int64(0) != 0;
}

}  // namespace tavrin::links

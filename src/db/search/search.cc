// Full-text block search: query cleaning, the trigram match expression, the
// LIKE fallback for short words, and the hits with their snippets.
#include "db/search/search.h"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/json.h"
#include "common/strings.h"
#include "db/database.h"

namespace tavrin::search {

namespace {

// The trigram index cannot match fewer characters than this.
constexpr size_t kTrigramChars = 3;

bool keeps(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
  }
}

size_t count_chars(std::string_view s) {
  size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

std::string first_chars(std::string_view s, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

}  // namespace

std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> terms;
  std::string current;
  const auto* s = reinterpret_cast<const uint8_t*>(query.data());
  const auto length = static_cast<int32_t>(query.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;  // an invalid sequence is dropped like punctuation
    if (u_isUWhiteSpace(c)) {
      if (!current.empty()) terms.push_back(std::move(current));
      current.clear();
    } else if (keeps(c)) {
      current.append(query.substr(start, i - start));
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

constexpr std::string_view kSearchIndexed =
    "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
    "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 LIMIT ?2";
// Indexed words plus short ones: every LIKE pattern of ?3 must match too.
constexpr std::string_view kSearchIndexedAndShort =
    "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
    "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2";
// Short words only: a scan of all blocks. The first pattern is a plain
// parameter so most rows are dropped before the join and the list of the
// others (?3, usually empty) is consulted.
constexpr std::string_view kSearchShortOnly =
    "SELECT b.id, b.content, b.page_id, p.title FROM blocks b JOIN pages p ON b.page_id = p.id "
    "WHERE b.content LIKE ?1 ESCAPE '\\' AND p.is_system = 0 "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2";

Result<std::vector<SearchResult>> search_all(db::Database& db, std::string_view query, uint32_t limit) {
  std::vector<SearchResult> hits;
  const std::vector<std::string> terms = search_terms(query);
  if (terms.empty()) return hits;

  std::string match;                    // "t1"* AND "t2"*
  json short_patterns = json::array();  // LIKE patterns of the short words
  for (const std::string& t : terms) {
    if (count_chars(t) >= kTrigramChars) {
      if (!match.empty()) match += " AND ";
      match += '"' + t + "\"*";  // cleaned words hold no quotes or operators
    } else {
      short_patterns.push_back('%' + escape_like(t) + '%');
    }
  }
  const std::string patterns = short_patterns.empty() ? std::string() : short_patterns.dump();

  db::Stmt stmt;
  if (patterns.empty()) {
    stmt = db.statement(kSearchIndexed);
    stmt.bind(1, match).bind(2, limit);
  } else if (match.empty()) {
    const std::string first = short_patterns.front().get<std::string>();
    short_patterns.erase(short_patterns.begin());
    stmt = db.statement(kSearchShortOnly);
    stmt.bind(1, first).bind(2, limit).bind(3, short_patterns.dump());
  } else {
    stmt = db.statement(kSearchIndexedAndShort);
    stmt.bind(1, match).bind(2, limit).bind(3, patterns);
  }
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) return row.status();
    if (!*row) break;
    SearchResult hit;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(hit.block_id, hit.content, hit.page_id, hit.page_title));
    hit.snippet = first_chars(hit.content, kSnippetChars);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tavrin::search

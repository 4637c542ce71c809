// Full-text block search: query cleaning, the trigram match expression and
// the per-block lookups of the words past it, the LIKE fallback for short
// words, and the hits with their snippets.
#include "db/search/search.h"

#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/json_text.h"
#include "common/strings.h"
#include "db/database.h"
#include "db/time_budget.h"

namespace tavrin::search {

namespace {

// The trigram index cannot match fewer characters than this.
constexpr size_t kTrigramChars = 3;
// At most this many words go into the index's match expression: the index
// reads each term's whole list of blocks within one step, out of the time
// budget's reach, and its parser grows faster than the number of terms. The
// other long words are looked up block by block, under the budget.
constexpr size_t kMatchedWords = 8;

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

Status timed_out(uint32_t budget_ms) {
  return Status::invalid_argument("Search timed out after " + std::to_string(budget_ms) + "ms");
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

// Long words: the first kMatchedWords in the match expression ?1, every
// other one in ?4, a JSON array of phrases that must each match the
// block's own row of the index (a keyed lookup per block and phrase).
// Short words: every LIKE pattern of ?3 must match too.
constexpr std::string_view kSearchIndexed =
    "SELECT b.id, b.content, b.page_id, p.title FROM blocks_fts JOIN blocks b ON blocks_fts.rowid = b.rowid "
    "JOIN pages p ON b.page_id = p.id WHERE blocks_fts MATCH ?1 AND p.is_system = 0 "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?4) w WHERE NOT EXISTS "
    "(SELECT 1 FROM blocks_fts f WHERE f.blocks_fts MATCH w.value AND f.rowid = b.rowid)) LIMIT ?2";
// Short words only: a scan of all blocks. The first pattern is a plain
// parameter so most rows are dropped before the join and the list of the
// others (?3, usually empty) is consulted.
constexpr std::string_view kSearchShortOnly =
    "SELECT b.id, b.content, b.page_id, p.title FROM blocks b JOIN pages p ON b.page_id = p.id "
    "WHERE b.content LIKE ?1 ESCAPE '\\' AND p.is_system = 0 "
    "AND NOT EXISTS (SELECT 1 FROM json_each(?3) t WHERE b.content NOT LIKE t.value ESCAPE '\\') LIMIT ?2";

Result<std::vector<SearchResult>> search_all(db::Database& db, std::string_view query, uint32_t limit,
                                             uint32_t budget_ms) {
  // Taking the words apart counts against the budget too: it is linear,
  // but a request can hold millions of them.
  db::TimeBudget budget(db, budget_ms);
  std::vector<SearchResult> hits;
  const std::vector<std::string> terms = search_terms(query);
  if (terms.empty()) return hits;

  // "t1" AND "t2": cleaned words hold no quotes or operators. A phrase of
  // three or more characters matches the rows holding it as a substring;
  // a trailing prefix star would match the same rows (every token of the
  // index is three characters long), only the index then gathers the
  // whole list of rows of the last trigram before it yields the first.
  std::string match;
  size_t matched = 0;
  std::vector<std::string> phrases;           // "t9", "t10", ...
  std::vector<std::string> patterns;          // LIKE patterns of the short words
  std::unordered_set<std::string_view> seen;  // a repeated word adds no condition
  seen.reserve(terms.size());
  for (const std::string& t : terms) {
    if (!seen.insert(t).second) continue;
    if (count_chars(t) < kTrigramChars) {
      patterns.push_back('%' + escape_like(t) + '%');
    } else if (matched < kMatchedWords) {
      if (matched++ != 0) match += " AND ";
      match += '"' + t + '"';
    } else {
      phrases.push_back('"' + t + '"');
    }
  }

  std::string pattern_list;  // JSON arrays of text
  std::string phrase_list;
  db::Stmt stmt;
  if (match.empty()) {
    jsontext::append(pattern_list, std::vector<std::string>(patterns.begin() + 1, patterns.end()));
    stmt = db.statement(kSearchShortOnly);
    stmt.bind(1, patterns.front()).bind(2, limit).bind(3, pattern_list);
  } else {
    jsontext::append(pattern_list, patterns);
    jsontext::append(phrase_list, phrases);
    stmt = db.statement(kSearchIndexed);
    stmt.bind(1, match).bind(2, limit).bind(3, pattern_list).bind(4, phrase_list);
  }
  while (true) {
    auto row = stmt.step();
    if (!row.ok()) return budget.expired() ? timed_out(budget_ms) : row.status();
    if (!*row) break;
    SearchResult hit;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(hit.block_id, hit.content, hit.page_id, hit.page_title));
    hit.snippet = first_chars(hit.content, kSnippetChars);
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace tavrin::search

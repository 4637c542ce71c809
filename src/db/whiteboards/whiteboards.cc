// Whiteboard operations and their SQL, the scene scan and link recognition.
#include "db/whiteboards/whiteboards.h"

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/transaction.h"
#include "db/whiteboards/whiteboards_json.h"

namespace tavrin::whiteboards {

namespace {

// Reads, creates, saves and deletes whiteboards, and turns a scene's text into rows of
// whiteboard_refs. A save drives the scan: scene_refs walks the JSON, read_element picks the
// linked elements, parse_whiteboard_link turns each link into a block or page id, and kInsertRefs
// keeps the targets that exist. The functions share no state but the connection passed in.
constexpr std::string_view kBlockAddress = "tavrin://block/";
constexpr std::string_view kPageAddress = "tavrin://page/";

// The inside of "((" ... "))" around the trimmed text, trimmed; none when
// the text is not wrapped so.
std::optional<std::string> wrapped_inside(std::string_view text) {
  const std::string t = trim_unicode(text);
  // "(())" is the shortest text that passes and gives an empty inside, which both callers reject.
  // Past this line size() - 4 cannot wrap.
  if (t.size() < 4 || !t.starts_with("((") || !t.ends_with("))")) return std::nullopt;
  return trim_unicode(std::string_view(t).substr(2, t.size() - 4));
}

// "((<prefix>ID))": the non-empty ID, trimmed.
std::optional<std::string> wrapped_id(std::string_view text, std::string_view prefix) {
  // "(( block: 42 ))" has the inside "block: 42"; cutting the prefix leaves " 42", trimmed to
  // "42". "((block:))" gives none.
  auto inside = wrapped_inside(text);
  if (!inside || !inside->starts_with(prefix)) return std::nullopt;
  std::string id = trim_unicode(std::string_view(*inside).substr(prefix.size()));
  if (id.empty()) return std::nullopt;
  return id;
}

// "((ID))" with a non-empty ID without a colon.
std::optional<std::string> bare_wrapped_id(std::string_view text) {
  auto inside = wrapped_inside(text);
  // The colon test keeps "((page:7))" from passing as a block with the id "page:7";
  // parse_whiteboard_link tries this form before the page form.
  if (!inside || inside->empty() || inside->find(':') != std::string::npos) return std::nullopt;
  return inside;
}

using jsonr::Reader;
using jsonr::Token;

// One element: only an object's string members type, id and link matter; a
// key given twice keeps its last value, as a parsed document would.
Status read_element(Reader& r, std::vector<SceneRef>& out) {
  // The value must still be consumed, so that the reader stands at the next list item.
  if (r.peek_token() != Token::kObject) return r.skip_value();
  std::optional<std::string> type, id, link;
  TAVRIN_RETURN_IF_ERROR(r.read_map([&](Reader& m, std::string key) -> Status {
    std::optional<std::string>* slot = nullptr;
    if (key == "type") {
      slot = &type;
    } else if (key == "id") {
      slot = &id;
    } else if (key == "link") {
      slot = &link;
    }
    if (slot == nullptr) return m.skip_value();
    if (m.peek_token() != Token::kString) {
      // A later value of another type also wins: {"id":"a","id":5} ends without an id, and the
      // element is left out.
      slot->reset();
      return m.skip_value();
    }
    std::string v;
    TAVRIN_RETURN_IF_ERROR(m.read(v));
    *slot = std::move(v);
    return Status();
  }));
  // Returning success here passes over the element only; an error would end the whole scan and
  // make scene_refs answer nullopt.
  if (type != "embeddable" || !id || !link) return Status();
  auto target = parse_whiteboard_link(*link);
  if (target) out.push_back(SceneRef{std::move(*id), std::move(*target)});
  return Status();
}

Status read_elements(Reader& r, std::vector<SceneRef>& out) {
  return r.read_list([&](Reader& item) { return read_element(item, out); });
}

}  // namespace

std::optional<LinkTarget> parse_whiteboard_link(std::string_view link) {
  const std::string t = trim_unicode(link);
  // A view into t, so t must live until the return; the ids handed out are strings of their own.
  const std::string_view text(t);
  if (text.starts_with(kBlockAddress)) {
    const std::string_view rest = text.substr(kBlockAddress.size());
    auto id = wrapped_id(rest, "block:");
    if (!id) id = bare_wrapped_id(rest);
    // After the address the link is a block whatever follows: "((block:42))", "((42))" and "42"
    // all give 42, and nothing at all gives an empty id.
    return LinkTarget{RefType::kBlock, id ? std::move(*id) : trim_unicode(rest)};
  }
  if (text.starts_with(kPageAddress)) {
    const std::string_view rest = text.substr(kPageAddress.size());
    auto id = wrapped_id(rest, "page:");
    return LinkTarget{RefType::kPage, id ? std::move(*id) : trim_unicode(rest)};
  }
  if (auto id = wrapped_id(text, "block:")) return LinkTarget{RefType::kBlock, std::move(*id)};
  if (auto id = bare_wrapped_id(text)) return LinkTarget{RefType::kBlock, std::move(*id)};
  if (auto id = wrapped_id(text, "page:")) return LinkTarget{RefType::kPage, std::move(*id)};
  return std::nullopt;
}

std::optional<std::vector<SceneRef>> scene_refs(std::string_view scene) {
  std::vector<SceneRef> refs;
  // Tells an empty list, which clears the references on a save, from no list at all, which keeps
  // them.
  bool has_list = false;
  Status st = jsonr::read_text(scene, [&](Reader& r) -> Status {
    const Token token = r.peek_token();
    if (token == Token::kArray) {
      has_list = true;
      return read_elements(r, refs);
    }
    if (token != Token::kObject) return r.skip_value();
    // The last `elements` member counts, as in a parsed document.
    return r.read_map([&](Reader& m, std::string key) -> Status {
      if (key != "elements") return m.skip_value();
      // Drops what an earlier `elements` member gathered; if the last one is not an array,
      // has_list turns false again and the result is nullopt.
      refs.clear();
      has_list = m.peek_token() == Token::kArray;
      if (!has_list) return m.skip_value();
      return read_elements(m, refs);
    });
  });
  // Links gathered before a syntax error are thrown away too, so a broken scene never yields a
  // partial list.
  if (!st.ok() || !has_list) return std::nullopt;
  return refs;
}

// The '' holds the place of scene_json, so the columns keep the order of kWhiteboardColumns. The
// timestamps' fixed-width text sorts by time.
constexpr std::string_view kListWhiteboards =
    "SELECT id, page_id, '', created_at, updated_at FROM whiteboards ORDER BY updated_at DESC";

Result<std::vector<Whiteboard>> list_whiteboards(db::Database& db) {
  return db::read_all<Whiteboard>(db, kListWhiteboards);
}

constexpr std::string_view kWhiteboardById = db::sql<"SELECT ", kWhiteboardColumns, " FROM whiteboards WHERE id = ?1">;

Result<Whiteboard> get_whiteboard(db::Database& db, std::string_view id) {
  return db::read_one<Whiteboard>(db, kWhiteboardById, id);
}

constexpr std::string_view kWhiteboardByPage =
    db::sql<"SELECT ", kWhiteboardColumns, " FROM whiteboards WHERE page_id = ?1 LIMIT 1">;

Result<std::optional<Whiteboard>> get_whiteboard_by_page_id(db::Database& db, std::string_view page_id) {
  return db::read_optional<Whiteboard>(db, kWhiteboardByPage, page_id);
}

// IGNORE skips a row whose key is taken, but not a foreign-key failure. ?3 is bound once for both
// timestamps, so they start equal.
constexpr std::string_view kInsertWhiteboard =
    db::sql<"INSERT OR IGNORE INTO whiteboards (", kWhiteboardColumns, ") VALUES (?1, ?2, '[]', ?3, ?3)">;

Result<Whiteboard> create_whiteboard(db::Database& db, std::string_view id, std::string_view page_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto existing, get_whiteboard_by_page_id(db, page_id));
  if (existing) return std::move(*existing);
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertWhiteboard, id, page_id, now_local_datetime()));
  // An ignored insert also reports success, so only this second read by page shows whether the
  // page now has a whiteboard.
  TAVRIN_ASSIGN_OR_RETURN(auto created, get_whiteboard_by_page_id(db, page_id));
  if (!created) return db::no_rows();  // the id is another page's whiteboard
  return std::move(*created);
}

constexpr std::string_view kUpdateScene = "UPDATE whiteboards SET scene_json = ?1, updated_at = ?2 WHERE id = ?3";
constexpr std::string_view kClearRefs = "DELETE FROM whiteboard_refs WHERE whiteboard_id = ?1";
// ?2 is a JSON array of [row id, element id, "block" | "page", target id],
// in scene order; the targets that exist become rows, in that order.
constexpr std::string_view kInsertRefs =
    "INSERT INTO whiteboard_refs (id, whiteboard_id, element_id, ref_type, block_id, page_id, depth) "
    "SELECT c.id, ?1, c.element_id, c.ref_type, "
    "CASE WHEN c.ref_type = 'block' THEN c.target END, CASE WHEN c.ref_type = 'page' THEN c.target END, 1 "
    "FROM (SELECT key AS k, json_extract(value, '$[0]') AS id, json_extract(value, '$[1]') AS element_id, "
    "json_extract(value, '$[2]') AS ref_type, json_extract(value, '$[3]') AS target FROM json_each(?2)) c "
    "WHERE (c.ref_type = 'block' AND EXISTS (SELECT 1 FROM blocks b WHERE b.id = c.target)) "
    "OR (c.ref_type = 'page' AND EXISTS (SELECT 1 FROM pages p WHERE p.id = c.target)) "
    "ORDER BY c.k";

Status save_whiteboard_scene(db::Database& db, std::string_view id, std::string_view scene_json) {
  // Scanned before the transaction begins, so a large scene is not parsed while the write lock is
  // held.
  const std::optional<std::vector<SceneRef>> refs = scene_refs(scene_json);
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "save_whiteboard_scene"));
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateScene, scene_json, now_local_datetime(), id));
  // Must come straight after the UPDATE: the statements below would replace the count.
  if (db.changes() == 0) return db::no_rows();
  // An empty list still enters here and deletes the old references; only nullopt leaves them.
  if (refs) {
    TAVRIN_RETURN_IF_ERROR(db::run(db, kClearRefs, id));
    if (!refs->empty()) {
      std::string rows = "[";
      rows.reserve(refs->size() * 120);
      for (const SceneRef& ref : *refs) {
        // rows starts as "[", so its size is 1 only before the first entry, which gets no comma.
        if (rows.size() > 1) rows.push_back(',');
        rows.push_back('[');
        // Each save makes new row ids, so a reference's id does not outlast the next save.
        jsontext::append(rows, new_uuid_v4());
        rows.push_back(',');
        jsontext::append(rows, ref.element_id);
        rows += ref.target.type == RefType::kBlock ? ",\"block\"," : ",\"page\",";
        jsontext::append(rows, ref.target.id);
        rows.push_back(']');
      }
      rows.push_back(']');
      // json_each numbers the entries from 0, and that key keeps scene order. With a block b1 that
      // exists and a page p1 that does not, only b1 becomes a row, with page_id null.
      TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertRefs, id, rows));
    }
  }
  return txn.commit();
}

constexpr std::string_view kDeleteWhiteboard = "DELETE FROM whiteboards WHERE id = ?1";

Status delete_whiteboard(db::Database& db, std::string_view id) {
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteWhiteboard, id));
  // SQLite leaves rows removed by foreign-key actions out of this count, so 0 means that no
  // whiteboard had the id.
  if (db.changes() == 0) return db::no_rows();
  return Status();
}

}  // namespace tavrin::whiteboards

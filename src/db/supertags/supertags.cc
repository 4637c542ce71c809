// The supertag store: reading, listing with effective fields, create,
// update with the hierarchy checks, delete with its rewrites, and instance
// counts.
#include "db/supertags/supertags.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/errors.h"
#include "db/statement_records.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_internal.h"
#include "db/supertags/supertags_json.h"
#include "db/transaction.h"

namespace tavrin::supertags {

using internal::kSupertagColumnsWithoutPinned;

// The closing bracket ends the id, so the anchor of t1, @@[t1], is not found inside @@[t12].
// delete_supertag searches block contents for exactly this text.
std::string inline_anchor(std::string_view supertag_id) {
  std::string out = "@@[";
  out += supertag_id;
  out += ']';
  return out;
}

// ---- Row reading ----

namespace internal {

// Meant for an id that came in as an argument: only not-found becomes an invalid-parameter error,
// while other errors pass through unchanged and are not mistaken for bad input.
Status missing_as(const Status& status, std::string_view message) {
  if (status.is_not_found()) return db::invalid_parameter(message);
  return status;
}

Result<std::vector<Supertag>> read_supertag_rows(db::Stmt& stmt) {
  return db::read_all<Supertag>(stmt);
}

Result<std::vector<FieldDefinition>> read_field_rows(db::Stmt& stmt) {
  return db::read_all<FieldDefinition>(stmt);
}

constexpr std::string_view kAllSupertagsListed =
    db::sql<"SELECT ", kSupertagColumns, " FROM supertags ORDER BY pinned DESC, name COLLATE NOCASE, created_at">;
// Both column lists must yield the same nine columns in the same order, because
// read_supertag_row_texts reads pinned at index 7 and created_at at index 8 from either statement.
constexpr std::string_view kAllSupertagsListedWithoutPinned =
    db::sql<"SELECT ", kSupertagColumnsWithoutPinned, " FROM supertags ORDER BY name COLLATE NOCASE, created_at">;
constexpr std::string_view kAllSupertags = db::sql<"SELECT ", kSupertagColumns, " FROM supertags">;
constexpr std::string_view kAllSupertagsWithoutPinned =
    db::sql<"SELECT ", kSupertagColumnsWithoutPinned, " FROM supertags">;

// The column check comes first because a statement that names a column the table lacks would fail.
Result<std::vector<Supertag>> read_all_supertags(db::Database& db, Order order) {
  TAVRIN_ASSIGN_OR_RETURN(bool pinned, has_pinned_column(db));
  std::string_view sql = order == Order::kList ? (pinned ? kAllSupertagsListed : kAllSupertagsListedWithoutPinned)
                                               : (pinned ? kAllSupertags : kAllSupertagsWithoutPinned);
  db::Stmt stmt = db.statement(sql);
  return read_supertag_rows(stmt);
}

}  // namespace internal

// ---- Reading ----

constexpr std::string_view kTableInfo = "PRAGMA table_info(supertags)";

Result<bool> has_pinned_column(db::Database& db) {
  db::Stmt stmt = db.statement(kTableInfo);
  bool found = false;
  Status st = stmt.for_each_row([&]() -> Status {
    std::string name;
    // Column 1 of table_info is the column's name. An unknown table yields no rows rather than an
    // error, so the answer is then false.
    TAVRIN_RETURN_IF_ERROR(stmt.read(1, name));
    found = found || name == "pinned";
    return Status();
  });
  if (!st.ok()) return st;
  return found;
}

constexpr std::string_view kSupertagById = db::sql<"SELECT ", kSupertagColumns, " FROM supertags WHERE id = ?1">;
constexpr std::string_view kSupertagByIdWithoutPinned =
    db::sql<"SELECT ", kSupertagColumnsWithoutPinned, " FROM supertags WHERE id = ?1">;

Result<Supertag> get_supertag_by_id(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(bool pinned, has_pinned_column(db));
  db::Stmt stmt = db.statement(pinned ? kSupertagById : kSupertagByIdWithoutPinned);
  stmt.bind(1, id);
  return db::read_one<Supertag>(stmt);
}

// In table order: a plain scan is twice as fast as sorting in SQL, and the
// groups are put in position order in memory.
constexpr std::string_view kAllFieldDefinitions =
    db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions">;

// Two statements in all: every supertag, then every field definition.
Result<SupertagListing> read_supertag_listing(db::Database& db) {
  SupertagListing listing;
  TAVRIN_ASSIGN_OR_RETURN(listing.supertags, internal::read_all_supertags(db, internal::Order::kList));
  {
    db::Stmt stmt = db.statement(kAllFieldDefinitions);
    TAVRIN_ASSIGN_OR_RETURN(listing.definitions, internal::read_field_rows(stmt));
  }
  // effective_fields[k] belongs to supertags[k] and its numbers are indexes into definitions, so
  // none of these vectors may be reordered or shortened afterwards.
  listing.effective_fields = internal::effective_field_indexes(internal::supertag_keys(listing.supertags),
                                                               internal::field_keys(listing.definitions));
  return listing;
}

namespace {

// Texts end to end in one buffer, each read back by its number: reading
// thousands of rows this way allocates nothing per row.
class TextRuns {
 public:
  // Writers append straight to the shared buffer, and what they add belongs to no text until
  // close(). Appending can move the buffer, so views taken earlier must not be used after it.
  std::string& text() { return text_; }
  // Ends the text being written; the next one starts here.
  void close() { ends_.push_back(text_.size()); }
  // A text begins where the one before it ended: after ab and cde the ends are 2 and 5, and text 1
  // is the 3 characters from 2. i must be below size().
  std::string_view operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }
  size_t size() const { return ends_.size(); }
  void add(std::string_view piece) {
    text_ += piece;
    close();
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;
};

// The field definition rows as the listing writes them: each row's JSON
// text (keys sorted, as its record's writer puts them), and its supertag id
// and name (runs 2i and 2i + 1 of `keys`) with its position.
struct FieldRowTexts {
  TextRuns json;
  TextRuns keys;
  std::vector<int32_t> position;

  // The keys are views into this object's buffer, which has to stay alive and unchanged while they
  // are used. Row 3 has its supertag id in run 6 and its name in run 7.
  std::vector<internal::FieldKey> field_keys() const {
    std::vector<internal::FieldKey> out;
    out.reserve(position.size());
    for (size_t i = 0; i < position.size(); ++i) out.push_back({keys[2 * i], keys[2 * i + 1], position[i]});
    return out;
  }
};

Result<FieldRowTexts> read_field_row_texts(db::Database& db) {
  FieldRowTexts out;
  std::string id, supertag_id, name, type, config;
  int32_t position = 0;
  db::Stmt stmt = db.statement(kAllFieldDefinitions);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, id));
    TAVRIN_RETURN_IF_ERROR(stmt.read(1, supertag_id));
    TAVRIN_RETURN_IF_ERROR(stmt.read(2, name));
    TAVRIN_RETURN_IF_ERROR(stmt.read(3, type));
    // A NULL config skips the read, so without this the text of the previous row would be written
    // again for this one.
    config.clear();
    if (!stmt.is_null(4)) TAVRIN_RETURN_IF_ERROR(stmt.read(4, config));
    TAVRIN_RETURN_IF_ERROR(stmt.read(5, position));
    std::string& j = out.json.text();
    j += "{\"config\":";
    // Text that is already compact is copied as it stands, which saves a parse. Other text is
    // parsed and written anew, and what does not parse becomes an empty object.
    if (jsontext::is_compact(config)) {
      j += config;
    } else {
      auto parsed = parse_config_text(config);
      jsontext::append(j, parsed ? *parsed : json::object());
    }
    j += ",\"fieldType\":";
    jsontext::append(j, type);
    j += ",\"id\":";
    jsontext::append(j, id);
    j += ",\"name\":";
    jsontext::append(j, name);
    j += ",\"position\":";
    jsontext::append(j, position);
    j += ",\"supertagId\":";
    jsontext::append(j, supertag_id);
    j += '}';
    out.json.close();
    out.keys.add(supertag_id);
    out.keys.add(name);
    out.position.push_back(position);
    return Status();
  }));
  return out;
}

// The supertag rows in list order as the listing writes them: per row the
// members before `fields` (in sorted key order) and those after it (runs 2k
// and 2k + 1 of `json`), and its id and parent id for the inheritance (runs
// 2k and 2k + 1 of `keys`, the second empty for a root). Read with the
// record's own checked reads in column order, as the field rows are.
struct SupertagRowTexts {
  TextRuns json;
  TextRuns keys;
  // Tells a root from a row whose parent id is an empty text; both have an empty run in keys.
  std::vector<bool> has_parent;

  std::vector<internal::SupertagKey> supertag_keys() const {
    std::vector<internal::SupertagKey> out;
    out.reserve(has_parent.size());
    for (size_t k = 0; k < has_parent.size(); ++k) {
      out.push_back({keys[2 * k], has_parent[k] ? std::optional<std::string_view>(keys[2 * k + 1]) : std::nullopt});
    }
    return out;
  }
};

Result<SupertagRowTexts> read_supertag_row_texts(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(bool pinned_column, has_pinned_column(db));
  // These are the statements read_all_supertags uses for kList, so the text has the supertags in
  // the same order as list_supertags.
  db::Stmt stmt = db.statement(pinned_column ? internal::kAllSupertagsListed : internal::kAllSupertagsListedWithoutPinned);
  SupertagRowTexts out;
  std::string id, name, description, color, icon, config, parent, created_at;
  bool pinned = false;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, id));
    TAVRIN_RETURN_IF_ERROR(stmt.read(1, name));
    TAVRIN_RETURN_IF_ERROR(stmt.read(2, description));
    TAVRIN_RETURN_IF_ERROR(stmt.read(3, color));
    TAVRIN_RETURN_IF_ERROR(stmt.read(4, icon));
    TAVRIN_RETURN_IF_ERROR(stmt.read(5, config));
    const bool has_parent = !stmt.is_null(6);
    if (has_parent) TAVRIN_RETURN_IF_ERROR(stmt.read(6, parent));
    TAVRIN_RETURN_IF_ERROR(stmt.read(7, pinned));
    TAVRIN_RETURN_IF_ERROR(stmt.read(8, created_at));
    std::string& j = out.json.text();
    j += "{\"color\":";
    jsontext::append(j, color);
    j += ",\"config\":";
    jsontext::append(j, config);
    j += ",\"createdAt\":";
    jsontext::append(j, created_at);
    j += ",\"description\":";
    jsontext::append(j, description);
    // The split falls here because fields sorts between description and icon;
    // read_supertag_listing_text puts the field array between the two runs.
    out.json.close();
    j += ",\"icon\":";
    jsontext::append(j, icon);
    j += ",\"id\":";
    jsontext::append(j, id);
    j += ",\"name\":";
    jsontext::append(j, name);
    j += ",\"parentId\":";
    if (has_parent) {
      jsontext::append(j, parent);
    } else {
      jsontext::append_null(j);
    }
    j += ",\"pinned\":";
    jsontext::append(j, pinned);
    j += '}';
    out.json.close();
    out.keys.add(id);
    // A root adds an empty run instead of none; otherwise the 2k and 2k + 1 of each later row
    // would be off by one.
    out.keys.add(has_parent ? std::string_view(parent) : std::string_view());
    out.has_parent.push_back(has_parent);
    return Status();
  }));
  return out;
}

}  // namespace

Result<std::string> read_supertag_listing_text(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(SupertagRowTexts tags, read_supertag_row_texts(db));
  TAVRIN_ASSIGN_OR_RETURN(FieldRowTexts fields, read_field_row_texts(db));
  const std::vector<std::vector<size_t>> effective =
      internal::effective_field_indexes(tags.supertag_keys(), fields.field_keys());

  // The 12 covers the eleven characters that open the fields array and its closing bracket, the 2
  // the outer brackets, and each field adds one for a comma. It is only a reservation: a longer
  // result makes the string grow.
  size_t estimate = tags.json.text().size() + effective.size() * 12 + 2;
  for (const std::vector<size_t>& list : effective) {
    for (size_t i : list) estimate += fields.json[i].size() + 1;
  }
  std::string out;
  out.reserve(estimate);
  out.push_back('[');
  for (size_t k = 0; k < effective.size(); ++k) {
    if (k != 0) out.push_back(',');
    out += tags.json[2 * k];
    out += ",\"fields\":[";
    for (size_t n = 0; n < effective[k].size(); ++n) {
      if (n != 0) out.push_back(',');
      out += fields.json[effective[k][n]];
    }
    out.push_back(']');
    out += tags.json[2 * k + 1];
  }
  out.push_back(']');
  return out;
}

Result<std::vector<SupertagWithFields>> list_supertags(db::Database& db) {
  TAVRIN_ASSIGN_OR_RETURN(SupertagListing listing, read_supertag_listing(db));
  std::vector<SupertagWithFields> out;
  out.reserve(listing.supertags.size());
  for (size_t k = 0; k < listing.supertags.size(); ++k) {
    SupertagWithFields item;
    // Moves the base part only; fields is filled next. The listing's supertags may be emptied
    // because effective_fields refers to them by number.
    static_cast<Supertag&>(item) = std::move(listing.supertags[k]);
    item.fields.reserve(listing.effective_fields[k].size());
    // Copied, not moved, because an inherited definition can appear under several supertags.
    for (size_t i : listing.effective_fields[k]) item.fields.push_back(listing.definitions[i]);
    out.push_back(std::move(item));
  }
  return out;
}

// ---- Create and update ----

constexpr std::string_view kInsertSupertag =
    "INSERT INTO supertags (id, name, color, icon, parent_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

Result<Supertag> create_supertag(db::Database& db, std::string_view name, std::string_view color, std::string_view icon,
                                 const std::optional<std::string>& parent_id) {
  // The trimmed name is what gets stored, and a blank one is refused before a transaction is
  // opened.
  std::string trimmed = trim_unicode(name);
  if (trimmed.empty()) return db::invalid_parameter("Supertag name cannot be empty");
  // Immediate mode takes SQLite's write lock at once, so no other connection can delete the parent
  // between the check and the insert.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "create_supertag"));
  // Existence is all there is to check: a new id cannot yet be an ancestor of its parent, so no
  // loop can arise.
  if (parent_id) {
    auto parent = get_supertag_by_id(db, *parent_id);
    if (!parent.ok()) return internal::missing_as(parent.status(), "Parent supertag does not exist: " + *parent_id);
  }
  const std::string id = new_uuid_v4();
  TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertSupertag, id, trimmed, color, icon, parent_id, now_rfc3339()));
  // Read back so that the returned value includes the columns the insert leaves to the table, such
  // as config and pinned.
  TAVRIN_ASSIGN_OR_RETURN(Supertag created, get_supertag_by_id(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return created;
}

namespace {

// The walk up from a new parent: the supertag itself on the way means the
// move would close a loop; an id met twice means the stored rows already
// hold one.
Status check_new_parent(db::Database& db, std::string_view id, const std::string& parent) {
  if (parent == id) return db::invalid_parameter("A supertag cannot be its own parent");
  // The links are read up front and the walk runs in memory. current and visited hold views into
  // parent and the strings in links, so links must not change during the walk.
  TAVRIN_ASSIGN_OR_RETURN(auto links, internal::read_ancestry(db, parent));
  std::unordered_set<std::string_view> visited;
  std::string_view current = parent;
  while (true) {
    // This guarantees an end: each pass adds a new id or returns.
    if (!visited.insert(current).second) return db::invalid_parameter("Supertag hierarchy already contains a cycle");
    // With C below B below A, moving A under C walks C, B, A, meets id and is refused.
    if (current == id) return db::invalid_parameter("Cannot move a supertag below one of its descendants");
    auto it = links.find(std::string(current));
    if (it == links.end() || !it->second.exists) {
      return db::invalid_parameter("Parent supertag does not exist: " + std::string(current));
    }
    if (!it->second.parent_id) return Status();
    current = *it->second.parent_id;
  }
}

}  // namespace

constexpr std::string_view kUpdateSupertag =
    "UPDATE supertags SET name = ?2, color = ?3, icon = ?4, parent_id = ?5, config = ?6, pinned = ?7 WHERE id = ?1";

Result<Supertag> update_supertag(db::Database& db, std::string_view id, const SupertagUpdate& update) {
  // The lock covers the read of the stored row too: unchanged columns are written back as read,
  // and another writer's change in between would be lost.
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "update_supertag"));
  TAVRIN_ASSIGN_OR_RETURN(Supertag stored, get_supertag_by_id(db, id));
  std::string name = trim_unicode(update.name ? *update.name : stored.name);
  if (name.empty()) return db::invalid_parameter("Supertag name cannot be empty");
  std::optional<std::string> parent;
  switch (update.parent.kind) {
    case ParentChange::Kind::kKeep: parent = stored.parent_id; break;
    case ParentChange::Kind::kClear: break;
    case ParentChange::Kind::kSet: parent = update.parent.id; break;
  }
  // A kept parent is walked as well, so even a rename is refused while the stored ancestry holds a
  // loop or a missing supertag. Clearing the parent skips the check.
  if (parent) TAVRIN_RETURN_IF_ERROR(check_new_parent(db, id, *parent));
  // The size is in bytes, and exactly the maximum is allowed. A stored config that is kept is not
  // measured again.
  if (update.config && update.config->size() > kMaxSupertagConfigBytes) {
    return db::invalid_parameter("Supertag config is too large: " + std::to_string(update.config->size()) + " bytes");
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpdateSupertag, id, name, update.color ? *update.color : stored.color,
                                 update.icon ? *update.icon : stored.icon, parent,
                                 update.config ? *update.config : stored.config,
                                 update.pinned.value_or(stored.pinned)));
  TAVRIN_ASSIGN_OR_RETURN(Supertag updated, get_supertag_by_id(db, id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return updated;
}

// ---- Delete ----

// replace() rewrites every occurrence in one pass over the matching rows,
// with one time for all of them.
constexpr std::string_view kRewriteAnchors =
    "UPDATE blocks SET content = replace(content, ?1, ?2), updated_at = ?3 WHERE instr(content, ?1) > 0";
constexpr std::string_view kDeleteFieldTemplatePage = "DELETE FROM pages WHERE id = ?1";
constexpr std::string_view kDeleteSupertag = "DELETE FROM supertags WHERE id = ?1";
constexpr std::string_view kDeleteSupertagPages = "DELETE FROM pages WHERE id IN (?1, ?2, ?3)";

Status delete_supertag(db::Database& db, std::string_view id) {
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "delete_supertag"));
  // This comes before any write, so a failed lookup changes nothing, and the name is needed to
  // rewrite the anchors.
  TAVRIN_ASSIGN_OR_RETURN(Supertag stored, get_supertag_by_id(db, id));
  TAVRIN_ASSIGN_OR_RETURN(auto own_fields, list_field_definitions(db, id));
  // For a supertag named Book, see @@[t1] turns into see #Book: the mention stays readable as
  // plain text but no longer carries the id.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kRewriteAnchors, inline_anchor(id), "#" + stored.name, now_rfc3339()));
  for (const FieldDefinition& f : own_fields) {
    if (f.field_type != kFieldTemplate) continue;
    TAVRIN_RETURN_IF_ERROR(clear_template_field_meta(db, f.id));
    TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteFieldTemplatePage, std::string(kFieldTemplatePagePrefix) + f.id));
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteSupertag, id));
  // The pages are found by prefix plus id in one statement; an id without a page matches nothing
  // and is no error.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteSupertagPages, std::string(kSupertagPagePrefix).append(id),
                                 std::string(kSupertagTemplatePagePrefix).append(id),
                                 std::string(kSupertagReservePagePrefix).append(id)));
  // Every failure above returns without reaching this commit, so the rewritten anchors are
  // committed only together with the deletion.
  return txn.commit();
}

// ---- Counts ----

constexpr std::string_view kCountAllInstances =
    "SELECT supertag_id, COUNT(*) FROM block_supertags GROUP BY supertag_id";

// A supertag without instances has no entry, so callers must read a missing id as 0. Grouping
// gives each id one row, so emplace does not meet an existing key.
Result<std::map<std::string, int64_t>> count_supertag_instances(db::Database& db) {
  db::Stmt stmt = db.statement(kCountAllInstances);
  std::map<std::string, int64_t> out;
  Status st = stmt.for_each_row([&]() -> Status {
    std::string id;
    int64_t n = 0;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, n));
    out.emplace(std::move(id), n);
    return Status();
  });
  if (!st.ok()) return st;
  return out;
}

}  // namespace tavrin::supertags

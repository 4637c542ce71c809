// The export's selection of the log, the sink its changes go to (records or
// the packet's text), the packet built around them, and its file.
#include "db/sync/export.h"

#include <algorithm>
#include <cassert>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/large_pass.h"
#include "db/statement_records.h"
#include "db/sync/devices.h"
#include "db/sync/export_internal.h"
#include "db/sync/log.h"
#include "db/sync/secrets.h"
#include "platform/memory.h"

namespace tavrin::db::sync {

namespace {

// Rows of equal created_at go in the order they entered the log. The first
// two read the log in that order through its (created_at, rowid) index, so
// nothing is sorted (named, since with sampled statistics the planner may
// take the (created_at, change_id) index and sort each run of equal times,
// reading the table in random order); the third starts at a rowid, which after a recent
// acknowledgement leaves few rows: it keeps to the rowid range and sorts
// those rather than walk the whole index for them.
constexpr std::string_view kSelectAll =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes INDEXED BY idx_sync_changes_log_order WHERE (?1 IS NULL OR device_id<>?1) "
        "ORDER BY created_at, rowid">;
constexpr std::string_view kSelectSince =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes INDEXED BY idx_sync_changes_log_order WHERE created_at>?1 "
        "AND (?2 IS NULL OR device_id<>?2) ORDER BY created_at, rowid">;
constexpr std::string_view kSelectFrom =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes NOT INDEXED WHERE rowid>=?1 AND device_id<>?2 ORDER BY created_at, rowid">;
// A push's next piece: the selection's entries after a rowid, up to its
// last, in the order they entered the log.
constexpr std::string_view kSelectPiece =
    sql<"SELECT rowid, ", kSyncChangeColumns,
        " FROM sync_changes WHERE rowid>?1 AND rowid<=?2 AND (?3 IS NULL OR device_id<>?3) ORDER BY rowid">;

// The bytes the same rows hold and their number, for sizing the packet's
// text before it is written: one aggregate per selection above, with the
// same parameters.
constexpr SqlText kRowBytes =
    "SELECT COUNT(*), TOTAL(LENGTH(CAST(payload_json AS BLOB)) + LENGTH(CAST(change_id AS BLOB)) + "
    "LENGTH(CAST(device_id AS BLOB)) + LENGTH(CAST(entity_type AS BLOB)) + LENGTH(CAST(entity_id AS BLOB)) + "
    "LENGTH(CAST(op AS BLOB)) + IFNULL(LENGTH(CAST(base_updated_at AS BLOB)), 0) + "
    "LENGTH(CAST(created_at AS BLOB)) + IFNULL(LENGTH(CAST(base_version AS BLOB)), 0) + "
    "IFNULL(LENGTH(CAST(base_seen AS BLOB)), 0)) FROM sync_changes ";
constexpr std::string_view kBytesAll = sql<kRowBytes, "WHERE (?1 IS NULL OR device_id<>?1)">;
constexpr std::string_view kBytesSince =
    sql<kRowBytes, "INDEXED BY idx_sync_changes_log_order WHERE created_at>?1 AND (?2 IS NULL OR device_id<>?2)">;
constexpr std::string_view kBytesFrom = sql<kRowBytes, "NOT INDEXED WHERE rowid>=?1 AND device_id<>?2">;

constexpr std::string_view kAssetHashes =
    "SELECT DISTINCT sha256 FROM assets WHERE sha256 IS NOT NULL AND sha256 <> ''";

constexpr std::string_view kPayloadKey = "payload";

// A logged change whose entity id cannot name its row (an older build took
// such changes in) stays out of every packet: peers refuse a packet that
// carries one.
Result<bool> names_its_row(TableCatalog& catalog, const SyncChange& c) {
  TAVRIN_ASSIGN_OR_RETURN(const TableInfo* t, catalog.synced(c.entity_type));
  return t == nullptr || check_entity_key(*t, c.entity_id).ok();
}

std::optional<SyncWatermark> stored_watermark(Database& db, const std::string& target) {
  auto value = get_sync_cursor(db, exported_watermark_key(target));
  if (!value.ok() || !*value) return std::nullopt;
  auto w = parse_sync_watermark_text(**value);
  if (!w.ok()) return std::nullopt;
  return std::move(*w);
}

// ---- Changes and where they go ----

// The two base columns from `first` on, read as the change's row reader
// reads them.
Status read_base_columns(const Stmt& s, int first, SyncChange& c) {
  std::optional<std::string> text;
  TAVRIN_RETURN_IF_ERROR(s.read(first, text));
  c.base_version = text ? parse_version_ref(*text) : std::nullopt;
  TAVRIN_RETURN_IF_ERROR(s.read(first + 1, text));
  c.base_seen = text ? parse_seen_versions(*text) : std::nullopt;
  return Status();
}

// The log columns after the rowid, read as the change's row reader reads
// them (same checks, same errors), with the payload left as its text: the
// texts keep their storage from row to row.
Status read_change_row(const Stmt& s, SyncChange& c, std::string& payload) {
  TAVRIN_RETURN_IF_ERROR(s.read(1, c.change_id));
  TAVRIN_RETURN_IF_ERROR(s.read(2, c.device_id));
  TAVRIN_RETURN_IF_ERROR(s.read(3, c.entity_type));
  TAVRIN_RETURN_IF_ERROR(s.read(4, c.entity_id));
  TAVRIN_RETURN_IF_ERROR(s.read(5, c.op));
  TAVRIN_RETURN_IF_ERROR(s.read(6, payload));
  TAVRIN_RETURN_IF_ERROR(s.read(7, c.base_updated_at));
  TAVRIN_RETURN_IF_ERROR(s.read(8, c.created_at));
  return read_base_columns(s, 9, c);
}

// A change as the packet's text holds it, with its payload already written:
// the change's own writer for every other member, keys sorted (the value
// form, as replies write it) or in record order.
void append_change_text(std::string& out, const SyncChange& c, std::string_view payload, bool sorted) {
  const jsonr::internal::RecordDesc& desc = record_shape(&c).desc();
  out.push_back('{');
  for (size_t k = 0; k < desc.members.size(); ++k) {
    const jsonr::internal::MemberDesc& m = desc.members[sorted ? desc.sorted[k] : k];
    if (k > 0) out.push_back(',');
    jsontext::append_key(out, m.key);
    if (m.key == kPayloadKey) {
      out += payload;
    } else {
      m.to_text(&c, out, sorted);
    }
  }
  out.push_back('}');
}

// The payload of a change read from the log: with `text`, its text in
// `payload_text`, from its members when it is a flat object in the
// capture's form (true, `members` split; keys leave blanked, which needs the
// value, so secrets never go this way); else its value in `c.payload`,
// secrets blanked (and its text when asked).
bool read_payload(SyncChange& c, const std::string& stored, bool text, std::vector<internal::PayloadMember>& members,
                  std::string& payload_text) {
  const bool flat = text && !table_holds_secrets(c.entity_type) && internal::split_flat_payload(stored, members);
  if (flat) {
    payload_text.clear();
    internal::append_flat_payload(payload_text, members);
    return true;
  }
  c.payload = internal::parse_payload(stored);
  if (holds_secrets(c.entity_type, c.payload)) blank_secrets(c.payload);
  if (text) payload_text = jsontext::compact(c.payload);
  return false;
}

// Where the export puts the changes it takes, in packet order: as records
// (the payload a value) or straight into the packet's text (the payload
// rewritten from its stored text, no value built where that can be helped).
class ChangeSink {
 public:
  explicit ChangeSink(std::optional<bool> sorted_text) : sorted_text_(sorted_text) {}

  bool wants_text() const { return sorted_text_.has_value(); }
  bool sorted() const { return sorted_text_.value_or(false); }

  // Text only: the packet's text opens with `opening` (its members before
  // the changes, as far as they are known before the scan) and is sized
  // once for `changes` changes whose columns hold `column_bytes` bytes.
  void start(std::string_view opening, int64_t changes, double column_bytes) {
    // Escapes and rewritten values rarely change a payload's length much,
    // and room that is never written costs no memory.
    const double estimate = static_cast<double>(opening.size()) + column_bytes * 9 / 8 +
                            static_cast<double>(changes) * kChangeFrameBytes + kHeadRoomBytes;
    const double most = limit_ ? static_cast<double>(*limit_) + kHeadRoomBytes : kMaxReserve;
    text_.reserve(static_cast<size_t>(std::min(estimate, most)));
    platform::prefer_huge_pages(text_.data(), text_.capacity());
    text_.assign(opening);
    opening_size_ = opening.size();
  }
  // `c.payload` holds the payload's value when `has_value`; `payload_text`
  // is its text (written only when wants_text()). Moves from `c`.
  void add(SyncChange& c, std::string_view payload_text, bool has_value) {
    ++count_;
    if (!sorted_text_) {
      if (!has_value) c.payload = json::parse(payload_text);
      records_.push_back(std::move(c));
      return;
    }
    if (dependencies_) {
      dependency_texts_.emplace_back();
      append_change_text(dependency_texts_.back(), c, payload_text, *sorted_text_);
    }
    if (over_limit_) return;
    if (count_ > 1) text_.push_back(',');
    append_change_text(text_, c, payload_text, *sorted_text_);
    if (limit_ && text_.size() > *limit_) {
      over_limit_ = true;
      text_ = std::string();
    }
  }

  // Text only: once the text passes `bytes` it is dropped (over_limit()),
  // and the texts of the dependency rows are kept apart as well.
  void limit(size_t bytes) { limit_ = bytes; }
  bool over_limit() const { return over_limit_; }
  // The changes added from now on are dependency rows.
  void begin_dependencies() { dependencies_ = limit_.has_value(); }
  std::vector<std::string>& dependency_texts() { return dependency_texts_; }

  size_t count() const { return count_; }
  std::vector<SyncChange>& records() { return records_; }
  std::string& text() { return text_; }
  size_t opening_size() const { return opening_size_; }

 private:
  // The keys, quotes and separators of one change: under 128 bytes.
  static constexpr double kChangeFrameBytes = 128;
  static constexpr double kHeadRoomBytes = 64 * 1024;
  static constexpr double kMaxReserve = 1024.0 * 1024 * 1024;

  std::optional<bool> sorted_text_;  // none: records
  std::optional<size_t> limit_;
  bool over_limit_ = false;
  bool dependencies_ = false;
  std::vector<std::string> dependency_texts_;
  size_t count_ = 0;
  std::vector<SyncChange> records_;
  // The opening written by start(), then the changes, comma separated.
  std::string text_;
  size_t opening_size_ = 0;
};

// The packet's text up to the first change: `head` (the packet written with
// no changes) as far as its empty change list. Every key is one of the
// record's own and no string holds an unescaped quote, so the first match
// is the member.
constexpr std::string_view kEmptyChanges = "\"changes\":[]";
std::string_view text_before_changes(std::string_view head) {
  const size_t at = head.find(kEmptyChanges);
  assert(at != std::string_view::npos);
  return head.substr(0, at + kEmptyChanges.size() - 1);
}

// Where the selection lies in the log: from a rowid on (none: from the
// start), up to the rowid of its last entry.
struct SelectionRows {
  std::optional<int64_t> from;
  int64_t last = 0;
};

// The packet without its changes, which go to `sink`: the selection in log
// order, then the parent rows.
Result<SyncPacket> build_packet(Database& db, const std::optional<std::string>& since,
                                const std::optional<std::string>& target_device_id, ChangeSink& sink,
                                SelectionRows* rows_out = nullptr) {
  TAVRIN_ASSIGN_OR_RETURN(SyncDevice device, register_sync_device(db));
  SyncPacket packet;
  packet.exported_at = now_rfc3339();
  packet.since = since;
  if (target_device_id) {
    std::string t = trim_unicode(*target_device_id);
    if (!t.empty()) packet.target_device_id = std::move(t);
  }
  const std::optional<std::string>& target = packet.target_device_id;
  if (!since && target) packet.since_watermark = stored_watermark(db, *target);

  LargePass pass(db);
  std::optional<int64_t> from;
  if (!since && packet.since_watermark) {
    TAVRIN_ASSIGN_OR_RETURN(int64_t row, first_row_after(db, *packet.since_watermark));
    from = row;
  }
  // One of the three forms of a statement over the selected rows, bound.
  auto over_selection = [&](std::string_view all, std::string_view after_time, std::string_view after_row) {
    Stmt st;
    if (since) {
      st = db.statement(after_time);
      st.bind(1, *since).bind(2, target);
    } else if (from) {
      st = db.statement(after_row);
      st.bind(1, *from).bind(2, *target);
    } else {
      st = db.statement(all);
      st.bind(1, target);
    }
    return st;
  };
  internal::ParentWalk walk(db);
  // The hashes go before the changes in the reply's text, which is sized
  // once from the selected rows' bytes and opened before they are read.
  auto hashes = collect_asset_hashes(db);
  if (hashes.ok()) packet.asset_hashes = std::move(*hashes);
  if (sink.wants_text()) {
    Stmt bytes = over_selection(kBytesAll, kBytesSince, kBytesFrom);
    TAVRIN_RETURN_IF_ERROR(bytes.step_row());
    const int64_t rows = bytes.int64(0);
    sink.start(text_before_changes(record_shape(&packet).text(packet, sink.sorted())), rows, bytes.real(1));
    walk.seen.reserve(static_cast<size_t>(rows));
  }
  Stmt s = over_selection(kSelectAll, kSelectSince, kSelectFrom);
  std::vector<internal::PendingRef> refs;
  std::vector<std::pair<std::string, std::string>> origins;  // runs of one device and time
  SyncChange row;
  std::string stored;
  std::string payload_text;
  std::vector<internal::PayloadMember> members;
  int64_t last_rowid = 0;
  std::optional<SyncWatermark> last;  // the change entered last
  TAVRIN_RETURN_IF_ERROR(s.for_each_row([&]() -> Status {
    TAVRIN_RETURN_IF_ERROR(read_change_row(s, row, stored));
    const int64_t rowid = s.int64(0);
    if (!last || rowid > last_rowid) {
      last_rowid = rowid;
      if (!last) last.emplace();
      last->created_at = row.created_at;
      last->change_id = row.change_id;
    }
    TAVRIN_ASSIGN_OR_RETURN(bool named, names_its_row(walk.catalog, row));
    if (!named) return Status();
    walk.seen.insert(internal::seen_key(row.entity_type, row.entity_id));
    const bool flat = read_payload(row, stored, sink.wants_text(), members, payload_text);
    if (row.op != "delete") {
      TAVRIN_ASSIGN_OR_RETURN(const TableInfo* table, walk.catalog.synced(row.entity_type));
      if (table != nullptr && (flat || row.payload.is_object())) {
        TAVRIN_ASSIGN_OR_RETURN(const std::vector<ForeignKey>* fks, walk.catalog.foreign_keys(table->name));
        for (const ForeignKey& fk : *fks) {
          std::optional<json> value;
          if (flat) {
            value = internal::member_value(members, fk.from);
          } else if (auto v = row.payload.find(fk.from); v != row.payload.end() && !v->is_null()) {
            value = *v;
          }
          if (!value) continue;
          if (origins.empty() || origins.back().first != row.device_id || origins.back().second != row.created_at) {
            origins.emplace_back(row.device_id, row.created_at);
          }
          refs.push_back({&fk, std::move(*value), origins.size() - 1});
        }
      }
    }
    sink.add(row, payload_text, !flat);
    return Status();
  }));
  s = Stmt();
  packet.watermark = std::move(last);
  TAVRIN_RETURN_IF_ERROR(internal::walk_parents(walk, refs, origins));
  if (rows_out != nullptr) *rows_out = SelectionRows{from, last_rowid};
  sink.begin_dependencies();
  for (SyncChange& dep : walk.parents) {
    if (sink.wants_text()) payload_text = jsontext::compact(dep.payload);
    sink.add(dep, payload_text, true);
  }

  packet.packet_id = new_uuid_v4();
  packet.device = std::move(device);
  TAVRIN_RETURN_IF_ERROR(set_sync_cursor(db, kLastExportedAtCursor, packet.exported_at));
  return packet;
}

// The packet's text: its own members come from its record writer with no
// changes; the changes (the sink's text after its opening) go between that
// text's brackets. The opening written before the scan stands when nothing
// in it changed since (the reply's, whose only member before the changes is
// the asset hashes); in place either way: a copy of a text this size costs
// more than writing it.
std::string packet_text(const SyncPacket& packet, ChangeSink& sink) {
  const std::string head = record_shape(&packet).text(packet, sink.sorted());
  const std::string_view opening = text_before_changes(head);
  std::string text = std::move(sink.text());
  if (std::string_view(text).substr(0, sink.opening_size()) != opening) {
    text.replace(0, sink.opening_size(), opening);
  }
  text.append(head, opening.size());
  return text;
}

// The packet `head` (no changes) around `changes`, the comma-separated
// texts of its changes.
std::string piece_text(const SyncPacket& head, std::string_view changes) {
  const std::string text = record_shape(&head).text(head, true);
  const std::string_view opening = text_before_changes(text);
  std::string out;
  out.reserve(text.size() + changes.size());
  out.append(opening);
  out.append(changes);
  out.append(text, opening.size());
  return out;
}

}  // namespace

Result<std::vector<std::string>> collect_asset_hashes(Database& db) {
  return query_texts(db, kAssetHashes);
}

Result<SyncPacket> export_sync_packet_data(Database& db, const std::optional<std::string>& since,
                                           const std::optional<std::string>& target_device_id) {
  ChangeSink sink(std::nullopt);
  TAVRIN_ASSIGN_OR_RETURN(SyncPacket packet, build_packet(db, since, target_device_id, sink));
  packet.changes = std::move(sink.records());
  return packet;
}

Result<PacketText> export_sync_packet_text(Database& db, const std::optional<std::string>& since,
                                           const std::optional<std::string>& target_device_id, PacketLayout layout) {
  const bool sorted = layout == PacketLayout::kReply;
  ChangeSink sink(sorted);
  TAVRIN_ASSIGN_OR_RETURN(SyncPacket packet, build_packet(db, since, target_device_id, sink));
  PacketText out;
  out.text = packet_text(packet, sink);
  if (layout == PacketLayout::kFile) out.text = indent_compact_json(out.text);
  out.change_count = sink.count();
  out.packet_id = std::move(packet.packet_id);
  out.exported_at = std::move(packet.exported_at);
  return out;
}

Result<PushPieces> PushPieces::start(Database& db, const std::string& target_device_id, size_t max_piece_bytes) {
  PushPieces p;
  p.max_bytes_ = max_piece_bytes;
  ChangeSink sink(true);
  sink.limit(max_piece_bytes);
  SelectionRows rows;
  TAVRIN_ASSIGN_OR_RETURN(p.head_, build_packet(db, std::nullopt, target_device_id, sink, &rows));
  p.target_ = p.head_.target_device_id.value_or("");
  if (!sink.over_limit()) {
    std::string whole = packet_text(p.head_, sink);
    if (whole.size() <= max_piece_bytes) {
      p.whole_ = std::move(whole);
      p.whole_count_ = sink.count();
    }
  }
  if (!p.whole_) {
    p.dependencies_ = std::move(sink.dependency_texts());
    p.after_rowid_ = rows.from ? *rows.from - 1 : std::numeric_limits<int64_t>::min();
    p.last_rowid_ = rows.last;
    p.head_bytes_ = record_shape(&p.head_).text(p.head_, true).size();
  }
  return p;
}

Result<std::optional<PushPiece>> PushPieces::next(Database& db) {
  if (done_) return std::optional<PushPiece>();
  PushPiece piece;
  if (whole_) {
    done_ = true;
    piece.text = std::move(*whole_);
    piece.change_count = whole_count_;
    piece.watermark = head_.watermark;
    return std::optional<PushPiece>(std::move(piece));
  }
  SyncPacket head = head_;
  if (!first_) head.packet_id = new_uuid_v4();
  std::string changes;
  size_t bytes = head_bytes_;
  auto add = [&](const std::string& text) {
    if (piece.change_count > 0) changes.push_back(',');
    changes += text;
    bytes += text.size() + 1;
    ++piece.change_count;
  };
  // Adds one change's text unless the piece already holds one and this one
  // would take it past the bound.
  auto fits = [&](const std::string& text) {
    if (piece.change_count > 0 && bytes + text.size() + 1 > max_bytes_) return false;
    add(text);
    return true;
  };
  if (first_) {
    for (const std::string& d : dependencies_) add(d);
    dependencies_ = {};
    first_ = false;
  }
  if (!carry_.empty()) {
    if (!fits(carry_)) return Status::internal("A push piece could not take its first change");
    piece.watermark = carry_mark_;
    carry_.clear();
  }
  TableCatalog catalog(db);
  Stmt s = db.statement(kSelectPiece);
  s.bind(1, after_rowid_).bind(2, last_rowid_).bind(3, target_.empty() ? std::optional<std::string>() : target_);
  SyncChange row;
  std::string stored;
  std::string payload_text;
  std::string text;
  std::vector<internal::PayloadMember> members;
  bool full = false;
  while (!full) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, s.step());
    if (!more) break;
    TAVRIN_RETURN_IF_ERROR(read_change_row(s, row, stored));
    after_rowid_ = s.int64(0);
    TAVRIN_ASSIGN_OR_RETURN(bool named, names_its_row(catalog, row));
    if (!named) {
      // Passed over, and acknowledged with the piece.
      piece.watermark = SyncWatermark{row.created_at, row.change_id};
      continue;
    }
    (void)read_payload(row, stored, true, members, payload_text);
    text.clear();
    append_change_text(text, row, payload_text, true);
    if (fits(text)) {
      piece.watermark = SyncWatermark{row.created_at, row.change_id};
    } else {
      carry_ = std::move(text);
      carry_mark_ = SyncWatermark{row.created_at, row.change_id};
      full = true;
    }
  }
  s = Stmt();
  if (!full) done_ = true;
  head.watermark = piece.watermark;
  piece.text = piece_text(head, changes);
  return std::optional<PushPiece>(std::move(piece));
}

Result<SyncFileExportResult> export_sync_packet(Database& db, const PacketPathRules& rules,
                                                const std::string& output_path,
                                                const std::optional<std::string>& since,
                                                const std::optional<std::string>& target_device_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path path, checked_packet_path(rules, output_path));
  // Refused before the export writes its cursors: a refusal changes nothing.
  TAVRIN_RETURN_IF_ERROR(check_packet_target(path));
  TAVRIN_ASSIGN_OR_RETURN(PacketText packet,
                          export_sync_packet_text(db, since, target_device_id, PacketLayout::kFile));
  TAVRIN_RETURN_IF_ERROR(write_packet_file(path, packet.text));
  return SyncFileExportResult{output_path, packet.change_count, packet.packet_id, packet.exported_at};
}

}  // namespace tavrin::db::sync

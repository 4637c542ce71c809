// Plain tag reads.
#include "db/tags/tags.h"

#include "common/json_reader.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/tags/tags_json.h"

namespace tavrin::tags {

// Runs two fixed queries over plain tags. The tag list maps its rows straight to records; the
// block lookup collects its blocks first, then fetches their supertag ids in one further call and
// matches them by block id.
constexpr std::string_view kListTags = db::sql<"SELECT ", kTagColumns, " FROM tags ORDER BY name">;

Result<std::vector<Tag>> list_tags(db::Database& db) {
  return db::read_all<Tag>(db, kListTags);
}

// The left join keeps assignments whose tag row is gone, so those still match by id.
constexpr std::string_view kBlocksByTag =
    db::sql<"SELECT ", db::qualified<"b.", blocks::kBlockColumns>,
            " FROM blocks b JOIN block_tags bt ON b.id = bt.block_id LEFT JOIN tags t ON bt.tag_id = t.id "
            "WHERE bt.tag_id = ?1 OR t.name = ?1 ORDER BY b.updated_at DESC">;

Result<std::vector<blocks::Block>> get_blocks_by_tag(db::Database& db, std::string_view tag) {
  std::vector<blocks::Block> out;
  {
    // The inner scope ends this statement before the supertag lookup uses the database.
    db::Stmt stmt = db.statement(kBlocksByTag);
    stmt.bind(1, tag);
    while (true) {
      auto row = stmt.step();
      if (!row.ok()) return row.status();
      if (!*row) break;
      auto b = blocks::block_from_row(stmt);
      if (!b.ok()) return b.status();
      out.push_back(std::move(*b));
    }
  }
  if (out.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(out.size());
  for (const blocks::Block& b : out) ids.push_back(b.id);
  auto supertags = blocks::get_supertag_ids_for_blocks(db, ids);
  if (!supertags.ok()) return supertags.status();
  // A block listed twice gets its list twice, so copy rather than move.
  for (blocks::Block& b : out) {
    auto it = supertags->find(b.id);
    // A block absent from the map keeps the supertag_ids it came with.
    if (it != supertags->end()) b.supertag_ids = it->second;
  }
  return out;
}

}  // namespace tavrin::tags

// The export collector: the page, supertag and block paths of a scope, and
// the supertags, annotations, views, field values and attachments that go
// with the collected blocks.
#include "services/export/export.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "common/json_reader.h"
#include "db/assets/assets.h"
#include "db/database.h"
#include "db/pages/pages_json.h"
#include "db/supertags/field_values.h"
#include "db/supertags/fields.h"

namespace tavrin::exporting {

namespace {

// The first ten characters of a time stamp (all of it when shorter).
std::string_view date_part(std::string_view stamp) {
  // The length is capped at 10, so an empty or short stamp comes back as it is. The result is a
  // view into the stamp's own storage and must not outlive the page it was read from.
  return stamp.substr(0, std::min<size_t>(10, stamp.size()));
}

// Plain text comparison follows calendar order for dates written as YYYY-MM-DD. With a range
// ending 2024-01-31, the stamp 2024-01-31T23:59:00Z matches because date_part cuts it first;
// uncut, it would sort after the bound. An empty date falls below a non-empty from, and a from
// later than to matches nothing.
bool in_range(const DateRange& r, std::string_view date) {
  return r.from <= date && date <= r.to;
}

// Template and system pages are left out here, so narrowing by date drops them even when the
// caller listed their ids. The descending order becomes the order of the exported pages.
constexpr std::string_view kPagesByUpdate =
    db::sql<"SELECT ", pages::kPageColumns,
            " FROM pages WHERE id NOT LIKE 'stpage:%' AND id NOT LIKE 'sttpl:%' AND id NOT LIKE 'stfieldtpl:%' "
            "AND is_system = 0 ORDER BY updated_at DESC">;

// The candidates that lie in the range, most recently updated first, each
// once: a page matches when its creation or its last update date does.
Result<std::vector<std::string>> narrow_by_date(db::Database& db, const DateRange& range,
                                                const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  if (candidates.empty()) return out;
  // The rows drive the loop and the set only answers membership, so the candidates' own order is
  // lost. A candidate without a row here drops out silently instead of failing the export.
  std::unordered_set<std::string> wanted(candidates.begin(), candidates.end());
  db::Stmt stmt = db.statement(kPagesByUpdate);
  const auto& shape = pages::record_shape(static_cast<const pages::Page*>(nullptr));
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    TAVRIN_ASSIGN_OR_RETURN(pages::Page p, shape.read_row(stmt));
    bool matches = in_range(range, date_part(p.created_at)) || in_range(range, date_part(p.updated_at));
    if (matches && wanted.contains(p.id)) out.push_back(std::move(p.id));
    return Status();
  }));
  return out;
}

// The ids of the exported blocks, in page and block order, repeats kept.
std::vector<std::string> exported_block_ids(const std::vector<ExportedPage>& pages) {
  std::vector<std::string> ids;
  for (const ExportedPage& p : pages) {
    for (const blocks::Block& b : p.blocks) ids.push_back(b.id);
  }
  return ids;
}

// unique removes only neighbouring equals, hence the sort before it: b, a, b becomes a, b. The
// incoming order is lost, so callers use the result only as a lookup list and walk the pages again
// for output order.
std::vector<std::string> distinct(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Needs p.pages filled first. The lookup sees each block id once, while the loops walk each
// occurrence, so a block exported twice gets its annotations twice, each copy with the page it
// stands on.
Status collect_annotations(db::Database& db, ExportPayload& p) {
  TAVRIN_ASSIGN_OR_RETURN(auto by_block,
                          annotations::get_annotations_for_blocks(db, distinct(exported_block_ids(p.pages))));
  for (const ExportedPage& page : p.pages) {
    for (const blocks::Block& b : page.blocks) {
      auto it = by_block.find(b.id);
      if (it == by_block.end()) continue;
      for (const annotations::Annotation& a : it->second) {
        p.annotations.push_back(ExportedAnnotation{a, b.id, page.page.id});
      }
    }
  }
  return Status();
}

// Appends the supertags for which `wanted` holds, in list order, each with
// the blocks of its template fields.
template <class Pred>
Status collect_supertags(db::Database& db, ExportPayload& p, Pred wanted) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<supertags::SupertagWithFields> all, supertags::list_supertags(db));
  for (supertags::SupertagWithFields& s : all) {
    if (!wanted(s)) continue;
    // The templates are read from s.fields before s is moved into the payload on the next line;
    // the two steps cannot be swapped.
    TAVRIN_ASSIGN_OR_RETURN(auto templates, collect_field_template_blocks(db, s.fields));
    p.supertags.push_back(ExportedSupertag{std::move(s), std::move(templates)});
  }
  return Status();
}

// Values of the collected supertags' fields only (a later definition with
// the same id replaces an earlier one): none without supertags.
Status collect_field_values(db::Database& db, ExportPayload& p) {
  // Field definition id to its name and type, which every exported value carries in place of the
  // id.
  std::unordered_map<std::string, std::pair<std::string, std::string>> fields;
  for (const ExportedSupertag& s : p.supertags) {
    for (const supertags::FieldDefinition& f : s.supertag.fields)
      fields.insert_or_assign(f.id, std::make_pair(f.name, f.field_type));
  }
  // Without fields no value could be kept, so the read is skipped altogether.
  if (fields.empty()) return Status();
  TAVRIN_ASSIGN_OR_RETURN(auto by_block,
                          supertags::get_field_values_computed_for_blocks(db, distinct(exported_block_ids(p.pages))));
  for (const ExportedPage& page : p.pages) {
    for (const blocks::Block& b : page.blocks) {
      auto it = by_block.find(b.id);
      if (it == by_block.end()) continue;
      for (const supertags::FieldValue& v : it->second) {
        auto def = fields.find(v.field_def_id);
        // A block can also hold values of fields whose supertag was not collected; those have no
        // name or type here and are left out.
        if (def == fields.end()) continue;
        p.field_values.push_back(ExportedFieldValue{b.id, def->second.first, def->second.second, v.value});
      }
    }
  }
  return Status();
}

// The last step of each path that collected pages. It has to follow collect_supertags, because
// field values are chosen by the supertags already in the payload; run earlier, it would find no
// fields and add no values.
Status finish(db::Database& db, const ExportScope& scope, ExportPayload& p) {
  TAVRIN_RETURN_IF_ERROR(collect_field_values(db, p));
  TAVRIN_ASSIGN_OR_RETURN(p.attachments, collect_attachment_refs(db, p.pages, scope.include_attachments));
  return Status();
}

// ids is taken by value because a date range replaces it with the narrowed, reordered list. From
// then on it alone decides which pages appear and in what order.
Status collect_pages_path(db::Database& db, const ExportScope& scope, std::vector<std::string> ids, ExportPayload& p) {
  if (scope.date_range) {
    TAVRIN_ASSIGN_OR_RETURN(ids, narrow_by_date(db, *scope.date_range, ids));
  }
  // One read for the blocks of every page; each page's blocks stay in
  // position order.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> all, blocks::get_blocks_for_pages(db, distinct(ids)));
  // Grouping keeps the order in which the blocks were read, so position order within a page
  // survives.
  std::unordered_map<std::string, std::vector<blocks::Block>> by_page;
  for (blocks::Block& b : all) by_page[b.page_id].push_back(std::move(b));
  for (const std::string& id : ids) {
    TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::get_page_by_id(db, id));
    auto it = by_page.find(id);
    // The blocks are copied, not moved, because ids may name the same page twice and the second
    // entry needs them too. A page without blocks gets an empty list.
    p.pages.push_back(
        ExportedPage{std::move(page), it == by_page.end() ? std::vector<blocks::Block>() : it->second, {}});
  }
  // With this flag off no supertags are collected, and finish then adds no field values either.
  if (scope.include_supertags) {
    TAVRIN_RETURN_IF_ERROR(collect_supertags(db, p, [&](const supertags::SupertagWithFields& s) {
      // Without a supertag id every supertag is taken; with one, only that supertag.
      return !scope.supertag_id || s.id == *scope.supertag_id;
    }));
  }
  if (scope.include_annotations) TAVRIN_RETURN_IF_ERROR(collect_annotations(db, p));
  if (scope.include_views) {
    TAVRIN_ASSIGN_OR_RETURN(p.views, supertag_views::list_all_supertag_views(db));
  }
  return finish(db, scope, p);
}

// Groups blocks by page in the order each page is first met and appends
// the pages; `order` sorts each page's blocks (stable).
template <class Less>
Status append_grouped(db::Database& db, std::vector<blocks::Block> blocks, Less order, ExportPayload& p) {
  std::vector<std::string> page_order;
  std::unordered_map<std::string, std::vector<blocks::Block>> by_page;
  for (blocks::Block& b : blocks) {
    // The page id is read for both the map and page_order before the block is moved from. Blocks
    // on pages P2, P1, P2 give the page order P2, P1, with two blocks under P2.
    auto [it, inserted] = by_page.try_emplace(b.page_id);
    if (inserted) page_order.push_back(b.page_id);
    it->second.push_back(std::move(b));
  }
  for (const std::string& page_id : page_order) {
    std::vector<blocks::Block>& group = by_page[page_id];
    // Each page id stands once in page_order, so the group can be sorted in place and then moved
    // out.
    std::stable_sort(group.begin(), group.end(), order);
    TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::get_page_by_id(db, page_id));
    p.pages.push_back(ExportedPage{std::move(page), std::move(group), {}});
  }
  return Status();
}

// Requires scope.supertag_id to be set; collect_export_payload checks this before the call.
Status collect_supertag_path(db::Database& db, const ExportScope& scope, ExportPayload& p) {
  const std::string& supertag_id = *scope.supertag_id;
  TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> tagged, blocks::get_blocks_with_supertag(db, supertag_id));
  if (tagged.empty()) return Status();  // the header alone
  TAVRIN_RETURN_IF_ERROR(append_grouped(
      db, std::move(tagged), [](const blocks::Block& a, const blocks::Block& b) { return a.left_pos < b.left_pos; },
      p));
  TAVRIN_RETURN_IF_ERROR(collect_annotations(db, p));
  TAVRIN_RETURN_IF_ERROR(
      collect_supertags(db, p, [&](const supertags::SupertagWithFields& s) { return s.id == supertag_id; }));
  return finish(db, scope, p);
}

Status collect_blocks_path(db::Database& db, const ExportScope& scope, ExportPayload& p) {
  if (!scope.block_ids || scope.block_ids->empty()) {
    return Status::invalid_argument("The selected export scope contains no blocks");
  }
  std::vector<blocks::Block> list;
  if (scope.kind == ExportScopeKind::kQueryResult) {
    // One read for all ids; every listed id must name a block.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> found, blocks::get_blocks_by_ids(db, *scope.block_ids));
    // The pointers refer to elements of found, which must stay unchanged while the map is used.
    // Blocks are copied from it, since a repeated id needs its block again.
    std::unordered_map<std::string, const blocks::Block*> by_id;
    for (const blocks::Block& b : found) by_id.emplace(b.id, &b);
    for (const std::string& id : *scope.block_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) return db::no_rows();
      list.push_back(*it->second);
    }
  } else {
    std::unordered_set<std::string> seen;
    for (const std::string& id : *scope.block_ids) {
      // Listed blocks may lie inside one another. If C is within P's subtree, listing C and then P
      // puts C's blocks first and skips them when P's subtree brings them again.
      TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> subtree, blocks::get_block_subtree(db, id));
      for (blocks::Block& b : subtree) {
        if (seen.insert(b.id).second) list.push_back(std::move(b));
      }
    }
  }
  // A block's place is the last position of its id in the list.
  std::unordered_map<std::string, size_t> place;
  // For the ids A, B, A the places are A=2 and B=1, so on a shared page the order is B, A, A. Both
  // this map and in_use are built from list before append_grouped takes it over.
  for (size_t i = 0; i < list.size(); ++i) place[list[i].id] = i;
  std::unordered_set<std::string> in_use;
  for (const blocks::Block& b : list) in_use.insert(b.supertag_ids.begin(), b.supertag_ids.end());
  TAVRIN_RETURN_IF_ERROR(append_grouped(
      db, std::move(list),
      [&](const blocks::Block& a, const blocks::Block& b) { return place.at(a.id) < place.at(b.id); }, p));
  TAVRIN_RETURN_IF_ERROR(collect_annotations(db, p));
  TAVRIN_RETURN_IF_ERROR(
      collect_supertags(db, p, [&](const supertags::SupertagWithFields& s) { return in_use.contains(s.id); }));
  return finish(db, scope, p);
}

// The file names of the "![alt](attachments/<name>)" links, left to right:
// the alternative text holds no "]", the name is everything up to the
// first ")" and is not empty.
std::vector<std::string_view> attachment_link_names(std::string_view text) {
  // Starts with the closing bracket, so a single comparison at that position checks the bracket
  // and the folder together. A text that ends early simply compares unequal.
  constexpr std::string_view kTarget = "](attachments/";
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = text.find("![", pos)) != std::string_view::npos) {
    size_t close = text.find(']', pos + 2);
    // Any later link would need a closing bracket further on as well, so the search can end here.
    if (close == std::string_view::npos) break;
    if (text.compare(close, kTarget.size(), kTarget) != 0) {
      // One step passes the exclamation mark, so the next search cannot find the same link start
      // again.
      ++pos;
      continue;
    }
    size_t name_start = close + kTarget.size();
    size_t end = text.find(')', name_start);
    if (end == std::string_view::npos) break;
    if (end == name_start) {
      ++pos;
      continue;
    }
    out.push_back(text.substr(name_start, end - name_start));
    pos = end + 1;
  }
  return out;
}

}  // namespace

Result<std::map<std::string, std::vector<blocks::Block>>> collect_field_template_blocks(
    db::Database& db, const std::vector<supertags::FieldDefinition>& fields) {
  std::map<std::string, std::vector<blocks::Block>> out;
  for (const supertags::FieldDefinition& f : fields) {
    // Other field types get no entry, whereas a template field whose page has no blocks still gets
    // one with an empty list.
    if (f.field_type != supertags::kFieldTemplate) continue;
    TAVRIN_ASSIGN_OR_RETURN(auto list,
                            blocks::get_page_blocks(db, std::string(supertags::kFieldTemplatePagePrefix) + f.id));
    out.insert_or_assign(f.id, std::move(list));
  }
  return out;
}

Result<std::vector<ExportAttachment>> collect_attachment_refs(db::Database& db, const std::vector<ExportedPage>& pages,
                                                              bool include_attachments) {
  std::vector<ExportAttachment> out;
  if (!include_attachments) return out;
  // Asset ids and link names share one key space: the first reference to
  // a key makes its entry, later ones add to its usedBy.
  std::unordered_map<std::string, size_t> index;
  std::unordered_set<std::string> looked_up;
  auto entry = [&](std::string_view key) -> std::pair<ExportAttachment*, bool> {
    // The size is taken before the new element is added, so it is that element's position: with
    // two entries present, a new key maps to 2. The returned pointer is good only until the next
    // entry is added.
    auto [it, inserted] = index.try_emplace(std::string(key), out.size());
    if (inserted) out.emplace_back();
    return {&out[it->second], inserted};
  };
  for (const ExportedPage& page : pages) {
    for (const blocks::Block& b : page.blocks) {
      for (const std::string& id : assets::extract_asset_ids(b.content)) {
        // Kept apart from index because a link name may already have made an entry under this key.
        // The asset is then still looked up, so an unknown id fails, but the entry keeps the
        // link's fields.
        if (!looked_up.contains(id)) {
          TAVRIN_ASSIGN_OR_RETURN(assets::Asset a, assets::get_asset(db, id));
          looked_up.insert(id);
          auto [e, created] = entry(a.id);
          if (created) {
            e->id = a.id;
            e->filename = a.relative_path;
            e->size_bytes = a.size_bytes;
            e->sha256 = a.sha256;
            e->mime_type = a.mime_type;
          }
        }
        // Runs for known ids too, so each reference adds its block id.
        entry(id).first->used_by.push_back(b.id);
      }
      for (std::string_view name : attachment_link_names(b.content)) {
        auto [e, created] = entry(name);
        if (created) {
          e->id = std::string(name);
          e->filename = std::string(name);
        }
        e->used_by.push_back(b.id);
      }
    }
  }
  return out;
}

// The payload is handed back only when every step succeeded; now is stored as given.
Result<ExportPayload> collect_export_payload(db::Database& db, const ExportScope& scope, std::string_view now) {
  ExportPayload p;
  p.workspace.exported_at = std::string(now);
  switch (scope.kind) {
    case ExportScopeKind::kWorkspace: {
      TAVRIN_ASSIGN_OR_RETURN(std::vector<pages::PageSummary> listed, pages::list_exportable_pages(db));
      std::vector<std::string> ids;
      ids.reserve(listed.size());
      for (pages::PageSummary& s : listed) ids.push_back(std::move(s.id));
      TAVRIN_RETURN_IF_ERROR(collect_pages_path(db, scope, std::move(ids), p));
      break;
    }
    case ExportScopeKind::kPages:
      // Missing page_ids count as an empty list, which gives a payload without pages rather than
      // an error.
      TAVRIN_RETURN_IF_ERROR(collect_pages_path(db, scope, scope.page_ids.value_or(std::vector<std::string>()), p));
      break;
    case ExportScopeKind::kSupertag:
      // collect_supertag_path dereferences the id without a check of its own.
      if (!scope.supertag_id) return Status::invalid_argument("Missing supertag_id");
      TAVRIN_RETURN_IF_ERROR(collect_supertag_path(db, scope, p));
      break;
    case ExportScopeKind::kQueryResult:
    case ExportScopeKind::kSelectedBlocks: TAVRIN_RETURN_IF_ERROR(collect_blocks_path(db, scope, p)); break;
  }
  return p;
}

}  // namespace tavrin::exporting

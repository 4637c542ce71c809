// Supertag templates: the blocks a newly tagged block receives, from the
// configuration's "templates" list or copied from the template page.
#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/tagging.h"
#include "db/supertags/tagging_json.h"

namespace tavrin::supertags {

std::optional<std::vector<TemplateDef>> read_template_list(std::string_view config_text) {
  std::optional<std::vector<TemplateDef>> list;
  Status st = jsonr::read_text(config_text, [&](jsonr::Reader& r) -> Status {
    if (r.peek_token() != jsonr::Token::kObject) return r.skip_value();
    return r.read_map([&](jsonr::Reader& v, std::string key) -> Status {
      if (key != "templates") return v.skip_value();
      if (v.peek_token() != jsonr::Token::kArray) {
        list.reset();
        return v.skip_value();
      }
      std::vector<TemplateDef> items;
      TAVRIN_RETURN_IF_ERROR(v.read(record_shape(static_cast<const TemplateDef*>(nullptr)), items));
      list = std::move(items);
      return Status();
    });
  });
  if (!st.ok()) return std::nullopt;
  return list;
}

namespace {

constexpr std::string_view kClearConfig = "UPDATE supertags SET config = '{}' WHERE id = ?1";
constexpr std::string_view kInsertListed =
    "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?8, ?9)";
constexpr std::string_view kInsertCopy =
    "INSERT INTO blocks (id, page_id, parent_id, left_pos, content, collapsed, heading, meta, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// The template block's meta object with the mark added (an existing value
// replaced); a meta that is not an object becomes the mark alone.
std::string copied_meta(std::string_view meta, std::string_view supertag_id) {
  auto parsed = parse_config_text(meta);
  json out = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
  out[std::string(kFromSupertagTemplate)] = supertag_id;
  std::string text;
  jsontext::append(text, out);
  return text;
}

// Number of parent links from the block up to a top-level block or to a
// parent that is not on the page. Rows left by a sync can hold a cycle;
// the walk stops after as many links as the page has blocks.
size_t depth_of(const blocks::Block& b, const std::unordered_map<std::string_view, const blocks::Block*>& by_id) {
  size_t depth = 0;
  const blocks::Block* cur = &b;
  while (cur->parent_id && depth <= by_id.size()) {
    ++depth;
    auto it = by_id.find(*cur->parent_id);
    if (it == by_id.end()) break;
    cur = it->second;
  }
  return depth;
}

Result<std::vector<std::string>> copy_template_page(db::Database& db, std::string_view block_id,
                                                    std::string_view page_id, std::string_view supertag_id,
                                                    const std::string& now) {
  TAVRIN_ASSIGN_OR_RETURN(auto source,
                          blocks::get_page_blocks(db, std::string(kSupertagTemplatePagePrefix).append(supertag_id)));
  std::vector<std::string> created;
  if (source.empty()) return created;
  std::unordered_map<std::string_view, const blocks::Block*> by_id;
  std::unordered_map<std::string_view, std::string> new_ids;
  for (const blocks::Block& b : source) {
    by_id.emplace(b.id, &b);
    new_ids.emplace(b.id, new_uuid_v4());
  }
  std::vector<const blocks::Block*> order;
  std::vector<std::pair<size_t, const blocks::Block*>> nested;
  for (const blocks::Block& b : source) {
    if (!b.parent_id) {
      order.push_back(&b);
    } else {
      nested.emplace_back(depth_of(b, by_id), &b);
    }
  }
  std::stable_sort(nested.begin(), nested.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [depth, b] : nested) order.push_back(b);

  // The copies' parents are new ids, so the children already placed under a
  // copy are exactly those counted here.
  std::unordered_map<std::string_view, int64_t> child_counts;
  int64_t top = 0;
  created.reserve(order.size());
  for (const blocks::Block* b : order) {
    std::optional<std::string> parent;
    double pos = 1.0;
    if (!b->parent_id) {
      parent = std::string(block_id);
      pos = static_cast<double>(++top);
    } else if (by_id.count(*b->parent_id) != 0) {
      const std::string& new_parent = new_ids.at(*b->parent_id);
      parent = new_parent;
      pos = static_cast<double>(++child_counts[new_parent]);
    }
    const std::string& id = new_ids.at(b->id);
    TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertCopy, id, page_id, parent, pos, b->content, b->collapsed,
                                   static_cast<int64_t>(b->heading), copied_meta(b->meta, supertag_id), now, now));
    created.push_back(id);
  }
  return created;
}

}  // namespace

Result<std::vector<blocks::Block>> instantiate_supertag_template(db::Database& db, std::string_view block_id,
                                                                 std::string_view page_id,
                                                                 std::string_view supertag_id) {
  const std::string now = now_rfc3339();
  TAVRIN_ASSIGN_OR_RETURN(Supertag supertag, get_supertag_by_id(db, supertag_id));
  std::optional<std::vector<TemplateDef>> list;
  if (supertag.config.size() > kMaxSupertagConfigBytes) {
    log::line("WARNING: Supertag " + supertag.name + " (" + supertag.id + ") config is " +
              std::to_string(supertag.config.size()) + " bytes! Clearing it.");
    // The template page still applies when the clearing fails.
    (void)db::run(db, kClearConfig, supertag_id);
  } else {
    list = read_template_list(supertag.config);
  }

  std::vector<std::string> created;
  if (list && !list->empty()) {
    std::string meta;
    jsontext::append(meta, json{{std::string(kFromSupertagTemplate), supertag_id}});
    created.reserve(list->size());
    int64_t n = 0;
    for (const TemplateDef& item : *list) {
      std::string id = new_uuid_v4();
      TAVRIN_RETURN_IF_ERROR(db::run(db, kInsertListed, id, page_id, block_id, static_cast<double>(++n), item.content,
                                     static_cast<int64_t>(item.heading), meta, now, now));
      created.push_back(std::move(id));
    }
  } else {
    TAVRIN_ASSIGN_OR_RETURN(created, copy_template_page(db, block_id, page_id, supertag_id, now));
  }
  if (created.empty()) return std::vector<blocks::Block>();
  // One read for all of them, in creation order.
  return blocks::get_blocks_by_ids(db, created);
}

}  // namespace tavrin::supertags

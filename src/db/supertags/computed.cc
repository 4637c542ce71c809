// Computed values beside the stored ones: the values of one block or of
// many, the rollups of many blocks, and the aggregation bundle of a table
// view.
//
// The many-block reads resolve each supertag's effective fields once per
// call, then evaluate every computed field for all the blocks that need it
// together (rollups.cc), so the number of statements depends on the
// supertags and fields involved, never on the number of blocks.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/pages/pages.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_internal.h"
#include "db/supertags/fields.h"

namespace tavrin::supertags {

namespace {

bool is_computed(const FieldDefinition& f) {
  return f.field_type == kFieldRollup || f.field_type == kFieldQueryRelation;
}

// A failing rollup reads as "", a failing query relation as "[]".
std::string rollup_text(const Result<std::string>& r) {
  return r.ok() ? *r : std::string();
}
std::string query_relation_text(const Result<std::vector<std::string>>& r) {
  return internal::id_array_text(r.ok() ? *r : std::vector<std::string>());
}

// Gives the list's entry of the field the value, or appends a computed
// entry when the list has none.
void put_computed(std::vector<FieldValue>& list, const std::string& block_id, const std::string& field_id,
                  std::string value) {
  for (FieldValue& v : list) {
    if (v.field_def_id == field_id) {
      v.value = std::move(value);
      return;
    }
  }
  list.push_back({"computed-" + block_id + "-" + field_id, block_id, field_id, std::move(value)});
}

// The computed fields that each block meets through its supertags, in
// order (a field reached twice comes twice), and, per field, the blocks to
// evaluate it for; then every field evaluated once for all its blocks.
class ComputedPlan {
 public:
  explicit ComputedPlan(internal::ComputeCache& cache) : cache_(cache) {}

  // Registers the computed fields of the block's supertags. Fails when a
  // supertag's effective fields cannot be read.
  Status add_block(const std::string& block_id, const std::vector<std::string>& supertag_ids) {
    std::vector<const FieldDefinition*>& met = per_block_[block_id];
    for (const std::string& tag : supertag_ids) {
      const auto& fields = cache_.effective_fields(tag);
      if (!fields.ok()) return fields.status();
      for (const FieldDefinition& f : *fields) {
        if (!is_computed(f)) continue;
        met.push_back(&f);
        auto [it, fresh] = by_field_.try_emplace(f.id);
        if (fresh) {
          it->second.field = &f;
          order_.push_back(f.id);
        }
        if (it->second.index.emplace(block_id, it->second.blocks.size()).second) it->second.blocks.push_back(block_id);
      }
    }
    return Status();
  }

  void evaluate() {
    for (const std::string& id : order_) {
      Pending& p = by_field_[id];
      if (p.field->field_type == kFieldRollup) {
        for (auto& r : internal::evaluate_rollup(cache_, *p.field, p.blocks)) p.texts.push_back(rollup_text(r));
      } else {
        for (auto& r : internal::evaluate_query_relation(cache_, *p.field, p.blocks)) {
          p.texts.push_back(query_relation_text(r));
        }
      }
    }
  }

  // Applies the block's computed values to its list in field order.
  void apply(const std::string& block_id, std::vector<FieldValue>& list) {
    auto it = per_block_.find(block_id);
    if (it == per_block_.end()) return;
    for (const FieldDefinition* f : it->second) {
      const Pending& p = by_field_[f->id];
      put_computed(list, block_id, f->id, p.texts[p.index.at(block_id)]);
    }
  }

  bool has_fields(const std::string& block_id) const {
    auto it = per_block_.find(block_id);
    return it != per_block_.end() && !it->second.empty();
  }

 private:
  struct Pending {
    const FieldDefinition* field = nullptr;  // owned by the cache
    std::vector<std::string> blocks;
    std::unordered_map<std::string, size_t> index;  // block id -> position in blocks
    std::vector<std::string> texts;                 // per block, after evaluate()
  };
  internal::ComputeCache& cache_;
  std::unordered_map<std::string, std::vector<const FieldDefinition*>> per_block_;
  std::unordered_map<std::string, Pending> by_field_;
  std::vector<std::string> order_;
};

}  // namespace

Result<std::vector<FieldValue>> get_field_values_computed(db::Database& db, std::string_view block_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<FieldValue> values, get_field_values(db, block_id));
  const std::string block(block_id);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tags, blocks::get_block_supertag_ids(db, block));
  internal::ComputeCache cache(db);
  ComputedPlan plan(cache);
  TAVRIN_RETURN_IF_ERROR(plan.add_block(block, tags));
  plan.evaluate();
  plan.apply(block, values);
  return values;
}

Result<std::unordered_map<std::string, std::vector<FieldValue>>> get_field_values_computed_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  TAVRIN_ASSIGN_OR_RETURN(auto values, internal::stored_values_for_blocks(db, block_ids));
  TAVRIN_ASSIGN_OR_RETURN(auto tags, blocks::get_supertag_ids_for_blocks(db, block_ids));
  internal::ComputeCache cache(db);
  ComputedPlan plan(cache);
  std::unordered_set<std::string> planned;
  for (const std::string& id : block_ids) {
    auto it = tags.find(id);
    if (it == tags.end() || !planned.insert(id).second) continue;
    TAVRIN_RETURN_IF_ERROR(plan.add_block(id, it->second));
  }
  plan.evaluate();
  for (const std::string& id : planned) {
    if (plan.has_fields(id)) plan.apply(id, values[id]);
  }
  return values;
}

namespace {

// "<prefix>:<rest>" -> (prefix, rest); none without a colon.
std::optional<std::pair<std::string_view, std::string_view>> split_prefix(std::string_view id) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(id.substr(0, colon), id.substr(colon + 1));
}

bool is_supertag_page_prefix(std::string_view prefix) {
  return prefix == "sttpl" || prefix == "stpage" || prefix == "streserve";
}

constexpr std::string_view kSupertagNames =
    "SELECT id, name FROM supertags WHERE id IN (SELECT value FROM json_each(?1))";

// Titles never fail the bundle: a page or supertag that cannot be read
// falls back to its id (or the unknown-page title).
std::vector<AggregationBundlePage> bundle_pages(db::Database& db, const std::vector<std::string>& page_ids) {
  std::vector<std::string> plain;
  std::vector<std::string> supertag_ids;
  for (const std::string& id : page_ids) {
    auto parts = split_prefix(id);
    if (parts && parts->first == "journal") continue;
    if (parts && is_supertag_page_prefix(parts->first)) {
      supertag_ids.emplace_back(parts->second);
    } else {
      plain.push_back(id);
    }
  }
  auto titles = pages::get_page_titles(db, plain);
  std::unordered_map<std::string, std::string> names;
  if (!supertag_ids.empty()) {
    db::Stmt stmt = db.statement(kSupertagNames);
    stmt.bind(1, supertag_ids);
    Status st = stmt.for_each_row([&]() -> Status {
      std::string id, name;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, name));
      names.emplace(std::move(id), std::move(name));
      return Status();
    });
    if (!st.ok()) names.clear();
  }
  std::vector<AggregationBundlePage> out;
  out.reserve(page_ids.size());
  for (const std::string& id : page_ids) {
    auto parts = split_prefix(id);
    std::string title;
    if (parts && parts->first == "journal") {
      title = std::string(parts->second);
    } else if (parts && is_supertag_page_prefix(parts->first)) {
      auto it = names.find(std::string(parts->second));
      title = it != names.end() ? it->second : id;
    } else {
      const std::string* found = nullptr;
      if (titles.ok()) {
        auto it = titles->find(id);
        if (it != titles->end()) found = &it->second;
      }
      title = found != nullptr ? *found : parts ? id : std::string(kUnknownPageTitle);
    }
    out.push_back({id, std::move(title)});
  }
  return out;
}

}  // namespace

Result<AggregationBundle> get_aggregation_bundle(db::Database& db, const std::vector<std::string>& supertag_ids,
                                                 bool include_descendants) {
  std::vector<std::string> tags;
  std::unordered_set<std::string> listed;
  for (const std::string& id : supertag_ids) {
    std::vector<std::string> family{id};
    if (include_descendants) {
      TAVRIN_ASSIGN_OR_RETURN(family, collect_supertag_descendant_ids(db, id));
    }
    for (std::string& t : family) {
      if (listed.insert(t).second) tags.push_back(std::move(t));
    }
  }

  AggregationBundle bundle;
  // Gathering order decides which blocks a truncated bundle keeps; the
  // first record of a block stays. Records are moved once, into id order
  // through a sorted permutation.
  std::vector<blocks::Block> gathered;
  std::unordered_set<std::string> gathered_ids;
  for (const std::string& tag : tags) {
    TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> found, blocks::get_blocks_with_supertag(db, tag));
    for (blocks::Block& b : found) {
      if (gathered_ids.size() >= kAggregationBlockLimit && !gathered_ids.contains(b.id)) {
        bundle.truncated = true;
        break;
      }
      if (gathered_ids.insert(b.id).second) gathered.push_back(std::move(b));
    }
    if (bundle.truncated) break;
  }
  gathered_ids.clear();
  std::vector<uint32_t> order(gathered.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return gathered[a].id < gathered[b].id; });
  bundle.blocks.reserve(gathered.size());
  for (uint32_t k : order) bundle.blocks.push_back(std::move(gathered[k]));
  gathered.clear();

  std::set<std::string> page_ids;
  for (const blocks::Block& b : bundle.blocks) page_ids.insert(b.page_id);
  bundle.pages = bundle_pages(db, std::vector<std::string>(page_ids.begin(), page_ids.end()));

  // Stored values are the ones the block read loaded; rollups whose
  // targets lie in the bundle take their values from there too.
  internal::ComputeCache::LoadedValues loaded;
  loaded.reserve(bundle.blocks.size());
  for (const blocks::Block& b : bundle.blocks) loaded.emplace(b.id, b.field_values ? &*b.field_values : nullptr);
  internal::ComputeCache cache(db);
  cache.set_loaded_values(&loaded);
  ComputedPlan plan(cache);
  for (const blocks::Block& b : bundle.blocks) TAVRIN_RETURN_IF_ERROR(plan.add_block(b.id, b.supertag_ids));
  plan.evaluate();
  for (const blocks::Block& b : bundle.blocks) {
    if (!b.field_values && !plan.has_fields(b.id)) continue;
    // Blocks come in id order, so each entry goes at the end of the map.
    std::vector<FieldValue>& list =
        bundle.field_values.emplace_hint(bundle.field_values.end(), b.id, std::vector<FieldValue>())->second;
    if (b.field_values) {
      list.reserve(b.field_values->size());
      for (const auto& [field, value] : *b.field_values) list.push_back({b.id + ":" + field, b.id, field, value});
    }
    plan.apply(b.id, list);
  }
  return bundle;
}

Result<std::map<std::string, std::vector<FieldValue>>> batch_compute_rollups(db::Database& db,
                                                                             const std::vector<std::string>& block_ids,
                                                                             std::string_view supertag_id) {
  internal::ComputeCache cache(db);
  const auto& fields = cache.effective_fields(std::string(supertag_id));
  if (!fields.ok()) return fields.status();
  std::vector<std::string> blocks;
  std::unordered_set<std::string> seen;
  for (const std::string& id : block_ids) {
    if (seen.insert(id).second) blocks.push_back(id);
  }
  std::map<std::string, std::vector<FieldValue>> out;
  for (const std::string& id : blocks) out[id];
  for (const FieldDefinition& f : *fields) {
    if (f.field_type != kFieldRollup) continue;
    std::vector<Result<std::string>> values = internal::evaluate_rollup(cache, f, blocks);
    for (size_t k = 0; k < blocks.size(); ++k) {
      out[blocks[k]].push_back({"rollup-" + blocks[k] + "-" + f.id, blocks[k], f.id, rollup_text(values[k])});
    }
  }
  return out;
}

}  // namespace tavrin::supertags

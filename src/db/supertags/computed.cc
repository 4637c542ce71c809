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
  constexpr std::string_view kPrefix = "computed-";
  std::string id;
  id.reserve(kPrefix.size() + block_id.size() + 1 + field_id.size());
  id.append(kPrefix).append(block_id).append(1, '-').append(field_id);
  list.push_back({std::move(id), block_id, field_id, std::move(value)});
}

// The computed fields that each block meets through its supertags, in
// order (a field reached twice comes twice), and, per field, the blocks to
// evaluate it for; then every field evaluated once for all its blocks.
// Blocks are known by their position in the caller's list, each added once.
class ComputedPlan {
 public:
  ComputedPlan(internal::ComputeCache& cache, size_t blocks) : cache_(cache), per_block_(blocks) {}

  // Registers the computed fields of block `k`'s supertags. Fails when a
  // supertag's effective fields cannot be read.
  Status add_block(size_t k, const std::string& block_id, const std::vector<std::string>& supertag_ids) {
    std::vector<Met>& met = per_block_[k];
    for (const std::string& tag : supertag_ids) {
      const auto& fields = cache_.effective_fields(tag);
      if (!fields.ok()) return fields.status();
      for (const FieldDefinition& f : *fields) {
        if (!is_computed(f)) continue;
        auto [it, fresh] = by_field_.try_emplace(f.id);
        Pending& p = it->second;
        if (fresh) {
          p.field = &f;
          order_.push_back(&p);
        }
        // A field reached again through another supertag of the block
        // shares the block's slot.
        if (p.last_block != k) {
          p.last_block = k;
          p.blocks.push_back(block_id);
        }
        met.push_back({&p, static_cast<uint32_t>(p.blocks.size() - 1)});
      }
    }
    return Status();
  }

  void evaluate() {
    for (Pending* p : order_) {
      if (p->field->field_type == kFieldRollup) {
        for (auto& r : internal::evaluate_rollup(cache_, *p->field, p->blocks)) p->texts.push_back(rollup_text(r));
      } else {
        for (auto& r : internal::evaluate_query_relation(cache_, *p->field, p->blocks)) {
          p->texts.push_back(query_relation_text(r));
        }
      }
    }
  }

  // Applies block `k`'s computed values to its list in field order.
  void apply(size_t k, const std::string& block_id, std::vector<FieldValue>& list) const {
    for (const Met& m : per_block_[k]) put_computed(list, block_id, m.pending->field->id, m.pending->texts[m.slot]);
  }

  // How many computed fields block `k` meets (a field reached twice counts twice).
  size_t field_count(size_t k) const { return per_block_[k].size(); }

 private:
  struct Pending {
    const FieldDefinition* field = nullptr;  // owned by the cache
    std::vector<std::string> blocks;
    size_t last_block = SIZE_MAX;    // the block added last, by position
    std::vector<std::string> texts;  // per entry of blocks, after evaluate()
  };
  struct Met {
    const Pending* pending;
    uint32_t slot;  // the block's entry in pending->blocks
  };
  internal::ComputeCache& cache_;
  std::vector<std::vector<Met>> per_block_;
  std::unordered_map<std::string, Pending> by_field_;  // node-based: Met and order_ point into it
  std::vector<Pending*> order_;
};

}  // namespace

Result<std::vector<FieldValue>> get_field_values_computed(db::Database& db, std::string_view block_id) {
  TAVRIN_ASSIGN_OR_RETURN(std::vector<FieldValue> values, get_field_values(db, block_id));
  const std::string block(block_id);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> tags, blocks::get_block_supertag_ids(db, block));
  internal::ComputeCache cache(db);
  ComputedPlan plan(cache, 1);
  TAVRIN_RETURN_IF_ERROR(plan.add_block(0, block, tags));
  plan.evaluate();
  plan.apply(0, block, values);
  return values;
}

Result<std::unordered_map<std::string, std::vector<FieldValue>>> get_field_values_computed_for_blocks(
    db::Database& db, const std::vector<std::string>& block_ids) {
  TAVRIN_ASSIGN_OR_RETURN(auto values, internal::stored_values_for_blocks(db, block_ids));
  TAVRIN_ASSIGN_OR_RETURN(auto tags, blocks::get_supertag_ids_for_blocks(db, block_ids));
  internal::ComputeCache cache(db);
  ComputedPlan plan(cache, block_ids.size());
  std::unordered_set<std::string_view> planned;
  for (size_t k = 0; k < block_ids.size(); ++k) {
    auto it = tags.find(block_ids[k]);
    if (it == tags.end() || !planned.insert(block_ids[k]).second) continue;
    TAVRIN_RETURN_IF_ERROR(plan.add_block(k, block_ids[k], it->second));
  }
  plan.evaluate();
  for (size_t k = 0; k < block_ids.size(); ++k) {
    if (plan.field_count(k) != 0) plan.apply(k, block_ids[k], values[block_ids[k]]);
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

namespace {

// Gathers the supertag's blocks not yet gathered, up to the bundle's limit,
// as rows only: the bundle loads the supertags and values of the blocks it
// keeps once, for all of them. Every row is read, also past the limit, so
// an unreadable one fails the bundle wherever it lies; a block already
// gathered is the same row again and is passed over by its id.
Status gather_tagged_blocks(db::Database& db, const std::string& tag, std::vector<blocks::Block>& gathered,
                            std::unordered_set<std::string>& gathered_ids, bool& truncated) {
  std::string id;
  return blocks::for_each_block_row_with_supertag(db, tag, [&](const db::Stmt& row) -> Status {
    TAVRIN_RETURN_IF_ERROR(row.read(0, id));
    if (gathered_ids.contains(id)) return Status();
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block b, blocks::block_from_row(row));
    if (truncated || gathered_ids.size() >= kAggregationBlockLimit) {
      truncated = true;
      return Status();
    }
    gathered_ids.insert(id);
    gathered.push_back(std::move(b));
    return Status();
  });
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
    TAVRIN_RETURN_IF_ERROR(gather_tagged_blocks(db, tag, gathered, gathered_ids, bundle.truncated));
    if (bundle.truncated) break;
  }
  gathered_ids.clear();
  // The permutation is sorted on (id, position) pairs, so a comparison
  // does not go through the large records.
  std::vector<std::pair<std::string_view, uint32_t>> order(gathered.size());
  for (uint32_t k = 0; k < order.size(); ++k) order[k] = {gathered[k].id, k};
  std::sort(order.begin(), order.end());
  bundle.blocks.reserve(gathered.size());
  for (const auto& entry : order) bundle.blocks.push_back(std::move(gathered[entry.second]));
  gathered.clear();
  TAVRIN_RETURN_IF_ERROR(blocks::enrich_blocks(db, bundle.blocks, true));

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
  ComputedPlan plan(cache, bundle.blocks.size());
  for (size_t k = 0; k < bundle.blocks.size(); ++k) {
    TAVRIN_RETURN_IF_ERROR(plan.add_block(k, bundle.blocks[k].id, bundle.blocks[k].supertag_ids));
  }
  plan.evaluate();
  for (size_t k = 0; k < bundle.blocks.size(); ++k) {
    const blocks::Block& b = bundle.blocks[k];
    const size_t computed = plan.field_count(k);
    if (!b.field_values && computed == 0) continue;
    // Blocks come in id order, so each entry goes at the end of the map.
    std::vector<FieldValue>& list =
        bundle.field_values.emplace_hint(bundle.field_values.end(), b.id, std::vector<FieldValue>())->second;
    list.reserve((b.field_values ? b.field_values->size() : 0) + computed);
    if (b.field_values) {
      for (const auto& [field, value] : *b.field_values) {
        std::string id;
        id.reserve(b.id.size() + 1 + field.size());
        id.append(b.id).append(1, ':').append(field);
        list.push_back({std::move(id), b.id, field, value});
      }
    }
    plan.apply(k, b.id, list);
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

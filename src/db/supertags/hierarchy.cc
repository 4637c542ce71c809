// The supertag forest: own and effective fields, descendants, paths and the
// resolution of a textual reference. Each walk reads what it needs in one
// or two statements and follows the links in memory, with a visited set
// that ends it on cyclic rows.
#include <algorithm>
#include <unordered_set>

#include "common/strings.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_internal.h"

namespace tavrin::supertags {

namespace internal {

// UNION (not UNION ALL) keeps each id once, so a cycle ends the recursion.
constexpr std::string_view kAncestry =
    "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT s.parent_id FROM supertags s JOIN up ON s.id = up.id "
    "WHERE s.parent_id IS NOT NULL) "
    "SELECT up.id, s.id IS NOT NULL, s.parent_id FROM up LEFT JOIN supertags s ON s.id = up.id";

// The LEFT JOIN gives a row even for an id without a supertag row, so an unknown start or a
// dangling parent becomes an entry with exists false instead of an error. If C's parent is B and B
// names a deleted A, the map holds C, B and A, and only A has exists false.
Result<ParentLinks> read_ancestry(db::Database& db, std::string_view start) {
  db::Stmt stmt = db.statement(kAncestry);
  stmt.bind(1, start);
  ParentLinks links;
  Status st = stmt.for_each_row([&]() -> Status {
    std::string id;
    ParentLink link;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, link.exists, link.parent_id));
    links.emplace(std::move(id), std::move(link));
    return Status();
  });
  if (!st.ok()) return st;
  return links;
}

// The chain runs from start at index 0 to the farthest ancestor and holds at least start, even
// when links has no entry for it. Since exists is tested on the last id already in the chain, a
// missing parent is still appended before the walk ends: C, B, missing A gives {C, B, A}.
std::vector<std::string> ancestor_chain(std::string_view start, const ParentLinks& links) {
  std::vector<std::string> chain{std::string(start)};
  std::unordered_set<std::string> seen{std::string(start)};
  while (true) {
    auto it = links.find(chain.back());
    if (it == links.end() || !it->second.exists || !it->second.parent_id) break;
    const std::string& parent = *it->second.parent_id;
    // A parent met before closes a cycle, so A under B under A gives {A, B}.
    if (!seen.insert(parent).second) break;
    chain.push_back(parent);
  }
  return chain;
}

// Key i describes defs[i]. The grouping and the merge hand back indexes into this list, so the
// order must stay that of defs for callers to pick the right rows.
std::vector<FieldKey> field_keys(const std::vector<FieldDefinition>& defs) {
  std::vector<FieldKey> keys;
  keys.reserve(defs.size());
  for (const FieldDefinition& f : defs) keys.push_back({f.supertag_id, f.name, f.position});
  return keys;
}

// levels[0] holds the supertag's own fields and each later level those of the next ancestor; the
// result indexes defs. A name on several levels survives only on the nearest one and takes its
// place there: own {status} over parent {due, status} gives the parent's due, then the own status.
// Equal names within one level all stay.
std::vector<size_t> merge_effective_fields(const std::vector<FieldKey>& defs,
                                           const std::vector<std::span<const size_t>>& levels) {
  if (levels.size() == 1) return std::vector<size_t>(levels[0].begin(), levels[0].end());
  size_t total = 0;
  for (std::span<const size_t> level : levels) total += level.size();
  // A supertag has a few dozen fields at most, so a plain scan of the
  // nearer levels beats a map, which is only built for long lists: each
  // name to the nearest level that has it.
  constexpr size_t kScanLimit = 32;
  std::unordered_map<std::string_view, size_t> nearest;
  if (total > kScanLimit) {
    // Going from far to near lets a nearer level overwrite a farther one, so a name on levels 2
    // and 0 ends up as 0.
    for (size_t k = levels.size(); k-- > 0;) {
      for (size_t i : levels[k]) nearest[defs[i].name] = k;
    }
  }
  auto named_nearer = [&](size_t k, std::string_view name) {
    // The lookup cannot miss, as each name asked about comes from the levels that filled the map.
    // The strict comparison keeps a field from being hidden by its own level.
    if (total > kScanLimit) return nearest.at(name) < k;
    for (size_t j = 0; j < k; ++j) {
      for (size_t i : levels[j]) {
        if (defs[i].name == name) return true;
      }
    }
    return false;
  };
  // The farthest level first, each level's fields that no nearer level names.
  std::vector<size_t> out;
  out.reserve(total);
  for (size_t k = levels.size(); k-- > 0;) {
    for (size_t i : levels[k]) {
      if (!named_nearer(k, defs[i].name)) out.push_back(i);
    }
  }
  return out;
}

// A counting sort by group, then each (short) group sorted by position with
// the index breaking ties: two passes and three lists, however many groups.
FieldGroups::FieldGroups(const std::vector<FieldKey>& defs) : order_(defs.size()) {
  std::vector<size_t> group_of(defs.size());
  std::vector<size_t> sizes;
  ranges_.reserve(defs.size() / 4 + 1);
  for (size_t i = 0; i < defs.size(); ++i) {
    // Until the ranges are computed, first holds the group's number, given out in order of first
    // appearance, and second is a placeholder. An id seen before keeps its number.
    auto [it, fresh] = ranges_.try_emplace(defs[i].supertag_id, sizes.size(), 0);
    if (fresh) sizes.push_back(0);
    group_of[i] = it->second.first;
    ++sizes[group_of[i]];
  }
  std::vector<size_t> next(sizes.size());
  // Running sums give each group its first slot: sizes {2, 3, 1} make next {0, 2, 5}. The loop
  // header both adds the size and moves g on.
  for (size_t g = 0, at = 0; g < sizes.size(); at += sizes[g++]) next[g] = at;
  // Here the group number gives way to a half-open range, {2, 5} for the middle group of sizes {2,
  // 3, 1}. This has to happen before the indexes are placed, because placing them advances next.
  for (auto& [id, range] : ranges_) {
    const size_t g = range.first;
    range = {next[g], next[g] + sizes[g]};
  }
  for (size_t i = 0; i < defs.size(); ++i) order_[next[group_of[i]]++] = i;
  for (const auto& [id, range] : ranges_) {
    // With the index as tie-break no two entries compare equal, so std::sort, which is not stable,
    // still keeps fields of equal position in input order.
    std::sort(order_.begin() + range.first, order_.begin() + range.second, [&](size_t a, size_t b) {
      return defs[a].position != defs[b].position ? defs[a].position < defs[b].position : a < b;
    });
  }
}

// A supertag without fields has no range and gets an empty span. The span points into order_, so
// it must not outlive this object.
std::span<const size_t> FieldGroups::of(std::string_view supertag_id) const {
  auto it = ranges_.find(supertag_id);
  if (it == ranges_.end()) return {};
  return std::span<const size_t>(order_).subspan(it->second.first, it->second.second - it->second.first);
}

// The parent ids are views into the strings of tags, so tags must stay alive and unchanged while
// the keys are in use.
std::vector<SupertagKey> supertag_keys(const std::vector<Supertag>& tags) {
  std::vector<SupertagKey> keys;
  keys.reserve(tags.size());
  for (const Supertag& s : tags) {
    keys.push_back({s.id, s.parent_id ? std::optional<std::string_view>(*s.parent_id) : std::nullopt});
  }
  return keys;
}

// Entry k of the result belongs to tags[k] and lists indexes into defs, merged by the same rule as
// for a single supertag. Parent ids are looked up once and turned into indexes, so each walk
// upward only follows integers.
std::vector<std::vector<size_t>> effective_field_indexes(const std::vector<SupertagKey>& tags,
                                                         const std::vector<FieldKey>& defs) {
  const size_t n = tags.size();
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(n);
  for (size_t k = 0; k < n; ++k) index.emplace(tags[k].id, k);
  const FieldGroups grouped(defs);
  std::vector<std::span<const size_t>> own(n);
  for (size_t k = 0; k < n; ++k) own[k] = grouped.of(tags[k].id);
  // Two values at the top of size_t, out of reach of real indexes, tell a supertag without a
  // parent from one whose parent id is not among tags.
  constexpr size_t kRoot = static_cast<size_t>(-1);
  constexpr size_t kMissing = static_cast<size_t>(-2);
  std::vector<size_t> parent(n, kRoot);
  for (size_t k = 0; k < n; ++k) {
    if (!tags[k].parent_id) continue;
    auto it = index.find(*tags[k].parent_id);
    parent[k] = it == index.end() ? kMissing : it->second;
  }

  std::vector<std::vector<size_t>> out;
  out.reserve(n);
  // An entry holds k + 1 of the last walk that passed it, so nothing has to be cleared between
  // walks; the offset keeps 0 free for "not visited yet".
  std::vector<size_t> stamp(n, 0);
  std::vector<std::span<const size_t>> levels;
  for (size_t k = 0; k < n; ++k) {
    levels.assign(1, own[k]);
    stamp[k] = k + 1;
    for (size_t cur = k;;) {
      const size_t p = parent[cur];
      if (p == kRoot) break;
      if (p == kMissing) {
        // Fields filed under a parent that is not in tags still form the last level, just as
        // ancestor_chain keeps a missing parent's id.
        levels.push_back(grouped.of(*tags[cur].parent_id));
        break;
      }
      if (stamp[p] == k + 1) break;
      stamp[p] = k + 1;
      levels.push_back(own[p]);
      cur = p;
    }
    out.push_back(merge_effective_fields(defs, levels));
  }
  return out;
}

}  // namespace internal

// ---- Fields ----

constexpr std::string_view kOwnFields =
    db::sql<"SELECT ", kFieldDefinitionColumns, " FROM field_definitions WHERE supertag_id = ?1 ORDER BY position">;

Result<std::vector<FieldDefinition>> list_field_definitions(db::Database& db, std::string_view supertag_id) {
  db::Stmt stmt = db.statement(kOwnFields);
  stmt.bind(1, supertag_id);
  return internal::read_field_rows(stmt);
}

constexpr std::string_view kChainFields =
    db::sql<"SELECT ", kFieldDefinitionColumns,
            " FROM field_definitions WHERE supertag_id IN (SELECT value FROM json_each(?1)) ORDER BY position">;

// One statement fetches the fields of the whole chain mixed together by position; FieldGroups then
// splits them per supertag again for the merge. An unknown id raises no not-found error here,
// since its chain simply consists of itself.
Result<std::vector<FieldDefinition>> get_effective_supertag_fields(db::Database& db, std::string_view supertag_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto links, internal::read_ancestry(db, supertag_id));
  std::vector<std::string> chain = internal::ancestor_chain(supertag_id, links);
  std::vector<FieldDefinition> rows;
  {
    db::Stmt stmt = db.statement(kChainFields);
    stmt.bind(1, chain);
    TAVRIN_ASSIGN_OR_RETURN(rows, internal::read_field_rows(stmt));
  }
  const std::vector<internal::FieldKey> keys = internal::field_keys(rows);
  const internal::FieldGroups own(keys);
  std::vector<std::span<const size_t>> levels;
  // The chain starts at the supertag itself, which gives the nearest-first order the merge relies
  // on.
  for (const std::string& id : chain) levels.push_back(own.of(id));
  const std::vector<size_t> effective = internal::merge_effective_fields(keys, levels);
  std::vector<FieldDefinition> out;
  out.reserve(effective.size());
  // Moving is possible because no index comes twice: a row belongs to one group and the chain
  // holds no id twice.
  for (size_t i : effective) out.push_back(std::move(rows[i]));
  return out;
}

// ---- Descendants ----

// The whole family in one statement (UNION ends a cycle); the breadth-first
// order is rebuilt from the parent links, children in name then id order as
// the statement sorts them.
constexpr std::string_view kFamily =
    "WITH RECURSIVE down(id) AS (SELECT id FROM supertags WHERE id = ?1 UNION "
    "SELECT s.id FROM supertags s JOIN down ON s.parent_id = down.id) "
    "SELECT s.id, s.parent_id FROM down JOIN supertags s ON s.id = down.id ORDER BY s.name, s.id";

// The result starts with the supertag itself, then its children, then theirs; an id without a row
// gives the no-rows error.
Result<std::vector<std::string>> collect_supertag_descendant_ids(db::Database& db, std::string_view supertag_id) {
  std::unordered_map<std::string, std::vector<std::string>> children;
  bool found = false;
  {
    db::Stmt stmt = db.statement(kFamily);
    stmt.bind(1, supertag_id);
    Status st = stmt.for_each_row([&]() -> Status {
      std::string id;
      std::optional<std::string> parent;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(id, parent));
      // The comparison has to come before the next line, which may move id away.
      found = found || id == supertag_id;
      if (parent) children[*parent].push_back(std::move(id));
      return Status();
    });
    if (!st.ok()) return st;
  }
  if (!found) return db::no_rows();
  std::vector<std::string> out{std::string(supertag_id)};
  std::unordered_set<std::string> visited{std::string(supertag_id)};
  // The list is also the queue: next reads it while children are appended behind. The visited set
  // stops a cycle from adding an id again.
  for (size_t next = 0; next < out.size(); ++next) {
    auto it = children.find(out[next]);
    if (it == children.end()) continue;
    for (const std::string& child : it->second) {
      if (visited.insert(child).second) out.push_back(child);
    }
  }
  return out;
}

Result<std::vector<blocks::Block>> get_blocks_by_supertag(db::Database& db, std::string_view supertag_id,
                                                          bool include_descendants) {
  if (!include_descendants) return blocks::get_blocks_with_supertag(db, supertag_id);
  TAVRIN_ASSIGN_OR_RETURN(std::vector<std::string> family, collect_supertag_descendant_ids(db, supertag_id));
  // One statement for the whole family instead of one per supertag; a block
  // tagged with several of them comes once.
  return blocks::get_blocks_with_any_supertag(db, family);
}

// ---- Paths ----

namespace {
constexpr size_t kMaxPathNames = 65;  // the supertag and at most 64 ancestors
}

// Names are collected from the supertag upward and joined in reverse, so Child under Parent gives
// "Parent/Child". An unknown id gives an empty string, and a missing parent ends the path at the
// last name found. There is no visited set; on a cycle the cap on names ends the walk.
std::string build_supertag_path(std::string_view id, const std::unordered_map<std::string, Supertag>& by_id) {
  auto it = by_id.find(std::string(id));
  if (it == by_id.end()) return "";
  std::vector<const std::string*> names;
  while (true) {
    names.push_back(&it->second.name);
    if (names.size() >= kMaxPathNames || !it->second.parent_id) break;
    it = by_id.find(*it->second.parent_id);
    if (it == by_id.end()) break;
  }
  std::string out;
  for (size_t k = names.size(); k-- > 0;) {
    out += *names[k];
    if (k != 0) out += '/';
  }
  return out;
}

// Parts that are empty after trimming are dropped, so " Work / /Tasks/" becomes "Work/Tasks" and
// stray slashes do not affect a comparison.
std::string normalize_supertag_path(std::string_view path) {
  std::string out;
  for (const std::string& part : split(path, '/')) {
    std::string trimmed = trim_unicode(part);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '/';
    out += trimmed;
  }
  return out;
}

// ---- Resolution ----

Result<std::vector<SupertagCandidate>> find_supertags_by_name_or_path(db::Database& db, std::string_view reference) {
  const std::string trimmed = trim_unicode(reference);
  TAVRIN_ASSIGN_OR_RETURN(auto rows, internal::read_all_supertags(db, internal::Order::kTable));
  std::unordered_map<std::string, Supertag> by_id;
  by_id.reserve(rows.size());
  // The map needs copies, because the loop below moves strings out of rows while later paths still
  // look up their ancestors.
  for (const Supertag& s : rows) by_id.emplace(s.id, s);
  std::vector<SupertagCandidate> all;
  all.reserve(rows.size());
  for (Supertag& s : rows) {
    std::string path = build_supertag_path(s.id, by_id);
    all.push_back({std::move(s.id), std::move(s.name), std::move(path), std::move(s.parent_id)});
  }
  // Paths win over names: "Tasks" finds only a root Tasks even if Work/Tasks exists. Without such
  // a root, the second pass returns each supertag named Tasks, wherever it sits.
  const std::string wanted = normalize_supertag_path(trimmed);
  std::vector<SupertagCandidate> out;
  for (const SupertagCandidate& c : all) {
    if (normalize_supertag_path(c.path) == wanted) out.push_back(c);
  }
  if (!out.empty()) return out;
  for (SupertagCandidate& c : all) {
    if (c.name == trimmed) out.push_back(std::move(c));
  }
  return out;
}

// An exact id is tried first, then path, then name. More than one candidate is an error that lists
// each path and id, so the caller can choose.
Result<Supertag> resolve_supertag_reference(db::Database& db, std::string_view reference) {
  const std::string trimmed = trim_unicode(reference);
  if (trimmed.empty()) return Status::invalid_argument("Supertag reference cannot be empty");
  auto by_id = get_supertag_by_id(db, trimmed);
  // Only a not-found error leads on to the path and name search; other failures are returned as
  // they are.
  if (by_id.ok() || !by_id.status().is_not_found()) return by_id;
  TAVRIN_ASSIGN_OR_RETURN(auto candidates, find_supertags_by_name_or_path(db, trimmed));
  if (candidates.empty()) {
    return Status::not_found("No supertag found for '" + trimmed +
                             "'. Use an exact ID, name, or path like Parent/Child.");
  }
  if (candidates.size() == 1) return get_supertag_by_id(db, candidates.front().id);
  std::string message = "Ambiguous supertag '" + trimmed + "'. Use an exact ID or full path. Candidates: ";
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (k != 0) message += ", ";
    message += candidates[k].path + " (" + candidates[k].id + ")";
  }
  return Status::invalid_argument(std::move(message));
}

}  // namespace tavrin::supertags

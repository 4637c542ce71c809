// Rollups and query relations: values computed when read, never stored.
//
// Each is evaluated for a list of blocks at once with a fixed number of
// statements per field (the relation rows of all blocks, then the values of
// all their targets), and each block's outcome is exactly what evaluating
// it alone gives: the configuration checks are the same for every block,
// the aggregates and the sorting run per block in memory.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "db/database.h"
#include "db/supertags/field_values.h"
#include "db/supertags/field_values_internal.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags_internal.h"

namespace tavrin::supertags {

// ---- Numbers ----

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// For a literal that from_chars finds out of range: infinity when its
// leading digit lies above the decimal point, zero when below (the
// literal's digits hold at least one non-zero digit then).
double out_of_range_value(std::string_view digits_part, int64_t exponent) {
  int64_t point = 0;  // digits before the decimal point
  int64_t first_nonzero = -1;
  int64_t k = 0;
  for (char c : digits_part) {
    if (c == '.') {
      point = k;
      continue;
    }
    if (first_nonzero < 0 && c != '0') first_nonzero = k;
    ++k;
  }
  if (digits_part.find('.') == std::string_view::npos) point = k;
  if (first_nonzero < 0) return 0.0;
  // The sum is the leading digit's power of ten plus one, with digits indexed without the point.
  // 12e400 gives 2 - 0 + 400 = 402 and so infinity; 0.001e-400 gives 1 - 3 - 400 = -402 and so
  // zero.
  return point - first_nonzero + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// The grammar is checked by hand and from_chars only converts what passed. Accepted are one
// optional sign, then inf, infinity or nan in any letter case, or digits with an optional point
// and exponent; 5. and .5 are numbers. Empty text, blanks, a second sign and trailing characters
// as in 12px give nullopt.
std::optional<double> parse_rollup_number(std::string_view text) {
  bool negative = false;
  std::string_view rest = text;
  // from_chars accepts no leading plus, so the sign is taken off here and multiplied back at the
  // end.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (iequals_ascii(rest, "inf") || iequals_ascii(rest, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (iequals_ascii(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t i = 0;
  size_t digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  int64_t exponent = 0;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) exp_negative = rest[i++] == '-';
    size_t exp_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) {
      // Growth stops once the exponent reaches 1000000000, which leaves at most 9999999999 and
      // cannot overflow int64_t. Further digits are still consumed, so a very long exponent
      // remains a valid number.
      if (exponent < 1000000000) exponent = exponent * 10 + (rest[i] - '0');
      ++i, ++exp_digits;
    }
    if (exp_digits == 0) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != rest.size()) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars reports overflow and underflow with the same code and leaves value unchanged, so
  // the digits have to tell which of the two it was.
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(rest.substr(0, mantissa_end), exponent);
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// Whole values print without decimals, others with two: 3.0 gives 3 and 2.5 gives 2.50. NaN goes
// first because it does not equal its own floor and would reach printf.
std::string format_rollup_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::floor(value) == value) {
    // 2^63 is the first double above the int64 range.
    constexpr double kTwo63 = 9223372036854775808.0;
    // Casting a double outside the int64_t range is undefined, so both ends are clamped first.
    // Infinity equals its own floor and lands here too, giving 9223372036854775807 or
    // -9223372036854775808.
    int64_t whole = value >= kTwo63    ? std::numeric_limits<int64_t>::max()
                    : value <= -kTwo63 ? std::numeric_limits<int64_t>::min()
                                       : static_cast<int64_t>(value);
    return std::to_string(whole);  // -0.0 becomes 0
  }
  // printf rounds the exact binary value, ties to even.
  char buf[400];
  // 0.125 is exact in binary and prints as 0.12. Doubles from 2^52 up are whole and were handled
  // above, so the text is far shorter than the buffer.
  std::snprintf(buf, sizeof(buf), "%.2f", value);
  return buf;
}

// ---- Aggregates ----

namespace {

bool is_truthy(const std::string& v) {
  return v == "true" || v == "1";
}

// One unreadable value fails the aggregate of its block instead of being skipped. Other blocks of
// the batch are unaffected, as evaluate_rollup stores each outcome separately.
Result<std::vector<double>> numbers_of(const std::vector<const std::string*>& values) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const std::string* v : values) {
    std::optional<double> n = parse_rollup_number(*v);
    if (!n) return Status::invalid_argument("Rollup target value is not a valid number: " + *v);
    out.push_back(*n);
  }
  return out;
}

std::string join(const std::vector<const std::string*>& values) {
  std::string out;
  for (size_t k = 0; k < values.size(); ++k) {
    if (k != 0) out += ", ";
    out += *values[k];
  }
  return out;
}

// The aggregate over one block's non-empty target values, in target order.
Result<std::string> aggregate(std::string_view name, const std::vector<const std::string*>& values) {
  // The aggregates down to the dates work on the text itself and return before numbers_of, so
  // concat accepts values on which sum would fail.
  if (name == "countValues") return std::to_string(values.size());
  if (name == "concat") return join(values);
  if (name == "uniqueConcat") {
    std::unordered_set<std::string_view> seen;
    std::vector<const std::string*> unique;
    for (const std::string* v : values) {
      if (seen.insert(*v).second) unique.push_back(v);
    }
    return join(unique);
  }
  if (name == "all" || name == "any") {
    if (values.empty()) return std::string("false");
    const bool all = name == "all";
    for (const std::string* v : values) {
      // One loop serves both names and stops at the value that settles the answer: the first
      // truthy one makes any true, the first other one makes all false.
      if (is_truthy(*v) != all) return std::string(all ? "false" : "true");
    }
    return std::string(all ? "true" : "false");
  }
  if (name == "earliestDate" || name == "latestDate") {
    if (values.empty()) return std::string();
    // Dates are compared as text, byte by byte. That follows the calendar for year-first,
    // zero-padded forms, such as 2024-02-01 before 2024-10-01.
    auto cmp = [](const std::string* a, const std::string* b) { return *a < *b; };
    return name == "earliestDate" ? **std::min_element(values.begin(), values.end(), cmp)
                                  : **std::max_element(values.begin(), values.end(), cmp);
  }
  TAVRIN_ASSIGN_OR_RETURN(std::vector<double> numbers, numbers_of(values));
  if (name == "sum" || name == "average") {
    double sum = 0.0;
    for (double n : numbers) sum += n;
    if (name == "sum") return format_rollup_number(sum);
    // Without values, sum formats 0.0 as 0, while average needs its own case to avoid dividing
    // zero by zero. Minimum and maximum give an empty text below.
    return numbers.empty() ? std::string("0") : format_rollup_number(sum / static_cast<double>(numbers.size()));
  }
  if (numbers.empty()) return std::string();
  double running = numbers.front();
  for (size_t k = 1; k < numbers.size(); ++k) {
    // These two comparisons decide where a NaN goes: minimum never takes
    // one later, maximum always does and leaves one at the next number.
    if (name == "minimum") {
      // On 3, NaN, 1 minimum keeps 3 and then takes 1. A NaN in first place stays, since no number
      // compares less than it.
      if (numbers[k] < running) running = numbers[k];
    } else if (!(running > numbers[k])) {
      // Each name not handled above is treated as maximum, so callers must pass only names that
      // parse_rollup_aggregate has accepted and handle countAll themselves.
      running = numbers[k];
    }
  }
  return format_rollup_number(running);
}

// ---- Batch reads ----

// Ordered here rather than in SQL: a sort of the whole result there costs
// several times the read itself.
constexpr std::string_view kTargetsOfBlocks =
    "SELECT source_block_id, target_block_id, position FROM relation_values WHERE field_def_id = ?1 "
    "AND source_block_id IN (SELECT value FROM json_each(?2))";

// One list per entry of `block_ids`: the block's targets in position
// order, then by target id.
Result<std::vector<std::vector<std::string>>> relation_targets_of(db::Database& db, const std::string& field_id,
                                                                  const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string_view, size_t> slot;  // block id -> its first entry
  slot.reserve(block_ids.size());
  // try_emplace leaves an existing key alone, so a block listed twice keeps its first index, which
  // the copying below relies on. The keys are views into block_ids.
  for (size_t k = 0; k < block_ids.size(); ++k) slot.try_emplace(block_ids[k], k);
  std::vector<std::vector<std::pair<int64_t, std::string>>> rows(block_ids.size());
  db::Stmt stmt = db.statement(kTargetsOfBlocks);
  stmt.bind(1, field_id).bind(2, block_ids);
  std::string source, target;
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    int64_t position = 0;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(source, target, position));
    auto it = slot.find(source);
    if (it != slot.end()) rows[it->second].emplace_back(position, target);
    return Status();
  }));
  std::vector<std::vector<std::string>> out(block_ids.size());
  for (size_t k = 0; k < block_ids.size(); ++k) {
    const size_t first = slot.at(block_ids[k]);
    if (first != k) {
      // first is smaller than k here, so out[first] is already complete; the rows were collected
      // under that entry alone.
      out[k] = out[first];
      continue;
    }
    // Pairs compare by position and then by id, so the outcome does not depend on the order in
    // which SQLite returns the rows.
    std::sort(rows[k].begin(), rows[k].end());
    out[k].reserve(rows[k].size());
    for (auto& [position, id] : rows[k]) out[k].push_back(std::move(id));
  }
  return out;
}

constexpr std::string_view kValuesOfBlocks =
    "SELECT block_id, value FROM field_values WHERE field_def_id = ?1 "
    "AND block_id IN (SELECT value FROM json_each(?2))";

// block id -> its stored value of the field; a row whose value cannot be
// read as text counts as no value.
Result<std::unordered_map<std::string, std::string>> values_of(db::Database& db, const std::string& field_id,
                                                               const std::vector<std::string>& block_ids) {
  std::unordered_map<std::string, std::string> out;
  if (block_ids.empty()) return out;
  db::Stmt stmt = db.statement(kValuesOfBlocks);
  stmt.bind(1, field_id).bind(2, block_ids);
  TAVRIN_RETURN_IF_ERROR(stmt.for_each_row([&]() -> Status {
    std::string block, value;
    if (stmt.read_row(block, value).ok()) out[std::move(block)] = std::move(value);
    return Status();
  }));
  return out;
}

// Target id (a view into `targets`) -> its stored value of the field, for
// every target that has one: values of blocks the caller already loaded
// are taken from there, only the rest are read, into `read`.
using TargetValues = std::unordered_map<std::string_view, const std::string*>;
// A null pointer in the result means the target has no value. The result owns nothing: its
// pointers lead into `read` or the values loaded in the cache, so these and `targets` must outlive
// it unchanged.
Result<TargetValues> target_values(internal::ComputeCache& cache, const std::string& field_id,
                                   const std::vector<Result<std::vector<std::string>>>& targets,
                                   std::unordered_map<std::string, std::string>& read) {
  const internal::ComputeCache::LoadedValues* loaded = cache.loaded_values();
  TargetValues out;
  std::vector<std::string> rest;
  for (const auto& t : targets) {
    if (!t.ok()) continue;
    for (const std::string& id : *t) {
      // A target shared by several blocks is looked up once. Its entry exists before the value is
      // known, so the ids in rest have a place to receive theirs.
      auto [at, fresh] = out.try_emplace(id, nullptr);
      if (!fresh) continue;
      auto it = loaded != nullptr ? loaded->find(id) : internal::ComputeCache::LoadedValues::const_iterator();
      if (loaded == nullptr || it == loaded->end()) {
        rest.push_back(id);
        continue;
      }
      // A loaded block without values is settled as such and is not read again.
      if (it->second == nullptr) continue;
      auto value = it->second->find(field_id);
      if (value != it->second->end()) at->second = &value->second;
    }
  }
  // `read` is filled completely before the loop below takes addresses of its elements; assigning
  // to it later would leave those pointers dangling.
  TAVRIN_ASSIGN_OR_RETURN(read, values_of(cache.db(), field_id, rest));
  for (const auto& [id, value] : read) {
    if (auto it = out.find(id); it != out.end()) it->second = &value;
  }
  return out;
}

std::vector<std::string> distinct(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// A batch that fails as a whole still returns one entry per block, so callers can match results to
// block_ids by index.
template <class T>
std::vector<Result<T>> all_failed(size_t n, const Status& status) {
  return std::vector<Result<T>>(n, Result<T>(status));
}

// A non-negative JSON integer written without fraction or exponent.
std::optional<uint64_t> whole_count(const json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Unsigned is tested first because is_number_integer holds for unsigned values too, and one
  // above the int64_t maximum would not fit the signed type. A negative number or 10.0 gives
  // nullopt, like an absent member.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

namespace internal {

// Failures are kept as well: an id that could not be read is not looked up again while this cache
// lives, and later changes to a definition are not seen.
const Result<FieldDefinition>& ComputeCache::field(const std::string& id) {
  auto it = fields_.find(id);
  if (it == fields_.end()) it = fields_.emplace(id, get_field_definition(db_, id)).first;
  return it->second;
}

const Result<std::vector<FieldDefinition>>& ComputeCache::effective_fields(const std::string& supertag_id) {
  auto it = effective_.find(supertag_id);
  if (it == effective_.end())
    it = effective_.emplace(supertag_id, get_effective_supertag_fields(db_, supertag_id)).first;
  return it->second;
}

// Candidates are the blocks tagged with the target (or its family) whose
// relation field points at an evaluated block: one statement finds them for
// all evaluated blocks, through the target index of relation_values.
constexpr std::string_view kPointingCandidates =
    "SELECT rv.target_block_id, b.id, b.content FROM relation_values rv JOIN blocks b ON b.id = rv.source_block_id "
    "WHERE rv.field_def_id = ?1 AND rv.target_block_id IN (SELECT value FROM json_each(?2)) "
    "AND EXISTS (SELECT 1 FROM block_supertags bs WHERE bs.block_id = rv.source_block_id "
    "AND bs.supertag_id IN (SELECT value FROM json_each(?3)))";

std::vector<Result<std::vector<std::string>>> evaluate_query_relation(ComputeCache& cache, const FieldDefinition& field,
                                                                      const std::vector<std::string>& block_ids) {
  using Ids = std::vector<std::string>;
  const size_t n = block_ids.size();
  if (field.field_type != kFieldQueryRelation) {
    return all_failed<Ids>(n, Status::invalid_argument("Field is not a query relation"));
  }
  const json& config = field.config;
  const std::string* target = string_member(config, "targetSupertagId");
  if (target == nullptr) {
    return all_failed<Ids>(n, Status::invalid_argument("query relation config missing targetSupertagId"));
  }
  const std::string* relation_field = string_member(config, "relationFieldId");
  if (relation_field == nullptr) {
    return all_failed<Ids>(n, Status::invalid_argument("query relation config missing relationFieldId"));
  }
  const json* descendants = member(config, "includeDescendants");
  const bool with_descendants = descendants != nullptr && descendants->is_boolean() && descendants->get<bool>();
  const std::string* filter_field = string_member(config, "filterFieldId");
  const std::string* filter_value = string_member(config, "filterValue");
  // The filter needs both members; with only one of them every candidate passes.
  const bool filtered = filter_field != nullptr && filter_value != nullptr;
  const std::string* sort_field = string_member(config, "sortFieldId");
  const std::string* direction = string_member(config, "sortDirection");
  const bool descending = direction != nullptr && iequals_ascii(*direction, "desc");
  const uint64_t offset = whole_count(member(config, "offset")).value_or(0);
  uint64_t limit = whole_count(member(config, "limit")).value_or(100);
  // An absent or unusable limit is 100 by now. An explicit 0 becomes 1 and 2000 becomes 500.
  limit = std::clamp<uint64_t>(limit, 1, 500);

  db::Database& db = cache.db();
  std::vector<std::string> family{*target};
  if (with_descendants) {
    auto ids = collect_supertag_descendant_ids(db, *target);
    if (!ids.ok()) return all_failed<Ids>(n, ids.status());
    family = std::move(*ids);
  }
  struct Candidate {
    std::string id;
    std::string content;
  };
  std::unordered_map<std::string, std::vector<Candidate>> pointing;
  std::vector<std::string> candidate_ids;
  {
    // EXISTS yields one row per relation row, where a join would repeat a source block for each
    // supertag of the family it carries.
    db::Stmt stmt = db.statement(kPointingCandidates);
    stmt.bind(1, *relation_field).bind(2, block_ids).bind(3, family);
    Status st = stmt.for_each_row([&]() -> Status {
      std::string evaluated;
      Candidate c;
      TAVRIN_RETURN_IF_ERROR(stmt.read_row(evaluated, c.id, c.content));
      candidate_ids.push_back(c.id);
      pointing[std::move(evaluated)].push_back(std::move(c));
      return Status();
    });
    if (!st.ok()) return all_failed<Ids>(n, st);
  }
  // Filter and sort values of the candidates; a missing value reads as "".
  std::unordered_map<std::string, std::string> filter_values;
  std::unordered_map<std::string, std::string> sort_values;
  if (!candidate_ids.empty()) {
    candidate_ids = distinct(candidate_ids);
    if (filtered) {
      auto v = values_of(db, *filter_field, candidate_ids);
      if (!v.ok()) return all_failed<Ids>(n, v.status());
      filter_values = std::move(*v);
    }
    if (sort_field != nullptr) {
      auto v = values_of(db, *sort_field, candidate_ids);
      if (!v.ok()) return all_failed<Ids>(n, v.status());
      sort_values = std::move(*v);
    }
  }
  // lookup returns a reference whose address goes into kept, so the empty text must outlive the
  // call. Being static, it also needs no capture.
  static const std::string kEmpty;
  auto lookup = [](const std::unordered_map<std::string, std::string>& m, const std::string& id) -> const std::string& {
    auto it = m.find(id);
    return it == m.end() ? kEmpty : it->second;
  };

  std::vector<Result<Ids>> out;
  out.reserve(n);
  for (const std::string& block : block_ids) {
    auto it = pointing.find(block);
    // The pointers lead into pointing, sort_values or kEmpty, so neither map may change before the
    // ids are copied out.
    std::vector<std::pair<const std::string*, const std::string*>> kept;  // (sort key, id)
    if (it != pointing.end()) {
      for (const Candidate& c : it->second) {
        // The match is exact and a missing value reads as empty, so an empty filterValue also
        // selects the candidates that have no value.
        if (filtered && lookup(filter_values, c.id) != *filter_value) continue;
        kept.emplace_back(sort_field != nullptr ? &lookup(sort_values, c.id) : &c.content, &c.id);
      }
    }
    // Keys compare as text, so 10 comes before 9. The id breaks ties, which makes the order
    // independent of row order; descending reverses the ids too.
    std::stable_sort(kept.begin(), kept.end(), [&](const auto& a, const auto& b) {
      int key = a.first->compare(*b.first);
      if (key == 0) key = a.second->compare(*b.second);
      return descending ? key > 0 : key < 0;
    });
    Ids ids;
    // The offset counts after filtering and sorting: with five kept, offset 3 and limit 10 return
    // the last two. An offset past the end gives an empty list.
    for (uint64_t k = offset; k < kept.size() && ids.size() < limit; ++k) ids.push_back(*kept[k].second);
    out.emplace_back(std::move(ids));
  }
  return out;
}

// The work goes from configuration to targets, then to their values, then to one aggregate per
// block. A failure before the last loop is shared by all blocks; inside it each block keeps its
// own.
std::vector<Result<std::string>> evaluate_rollup(ComputeCache& cache, const FieldDefinition& field,
                                                 const std::vector<std::string>& block_ids) {
  const size_t n = block_ids.size();
  const json& config = field.config;
  const std::string* source = string_member(config, "sourceFieldId");
  if (source == nullptr) {
    return all_failed<std::string>(n, Status::invalid_argument("rollup config missing sourceFieldId"));
  }
  const std::string* name = string_member(config, "aggregate");
  auto parsed = parse_rollup_aggregate(name != nullptr ? std::string_view(*name) : "countAll");
  if (!parsed.ok()) return all_failed<std::string>(n, parsed.status());
  const RollupAggregate aggregate_kind = *parsed;
  const bool count_all = !aggregate_kind.needs_target;
  const std::string* target_field = nonempty_string_member(config, "targetFieldId");
  if (!count_all && target_field == nullptr) {
    return all_failed<std::string>(
        n, Status::invalid_argument(std::string(aggregate_kind.name) + " rollup requires targetFieldId"));
  }
  const Result<FieldDefinition>& source_field = cache.field(*source);
  if (!source_field.ok()) return all_failed<std::string>(n, source_field.status());

  // The targets of every block: a query relation's ids, or the relation
  // rows in position order.
  std::vector<Result<std::vector<std::string>>> targets;
  // Any type other than a query relation is read from relation_values; without rows there, a block
  // gets an empty target list.
  if (source_field->field_type == kFieldQueryRelation) {
    targets = evaluate_query_relation(cache, *source_field, block_ids);
  } else {
    auto rows = relation_targets_of(cache.db(), *source, block_ids);
    if (!rows.ok()) return all_failed<std::string>(n, rows.status());
    targets.reserve(n);
    for (std::vector<std::string>& ids : *rows) targets.emplace_back(std::move(ids));
  }
  // Declared outside the branch below because values points into it until the last aggregate is
  // done.
  std::unordered_map<std::string, std::string> read;
  TargetValues values;
  if (!count_all) {
    auto found = target_values(cache, *target_field, targets, read);
    if (!found.ok()) return all_failed<std::string>(n, found.status());
    values = std::move(*found);
  }

  std::vector<Result<std::string>> out;
  out.reserve(n);
  for (auto& t : targets) {
    if (!t.ok()) {
      out.emplace_back(t.status());
      continue;
    }
    if (t->empty()) {
      // Having no targets is decided before aggregate() runs: a sum is then an empty text, whereas
      // a sum over targets that all lack a value gets there and gives 0.
      out.emplace_back(
          std::string(aggregate_kind.name == "countAll" || aggregate_kind.name == "countValues" ? "0" : ""));
      continue;
    }
    if (count_all) {
      // Targets count whether or not they have a value. A query relation's list is already cut by
      // its limit, so its count cannot exceed 500.
      out.emplace_back(std::to_string(t->size()));
      continue;
    }
    std::vector<const std::string*> present;
    for (const std::string& id : *t) {
      auto it = values.find(id);
      // An empty text counts as no value: countValues over targets holding 5, an empty text and 7
      // is 2.
      if (it != values.end() && it->second != nullptr && !it->second->empty()) present.push_back(it->second);
    }
    out.push_back(aggregate(aggregate_kind.name, present));
  }
  return out;
}

}  // namespace internal

Result<std::string> compute_rollup(db::Database& db, std::string_view block_id, const FieldDefinition& field) {
  // Each call has its own cache, so nothing read for one is reused by the next. One id yields
  // exactly one result, even on failure, so front() exists.
  internal::ComputeCache cache(db);
  return std::move(internal::evaluate_rollup(cache, field, {std::string(block_id)}).front());
}

Result<std::vector<std::string>> compute_query_relation(db::Database& db, std::string_view block_id,
                                                        const FieldDefinition& field) {
  internal::ComputeCache cache(db);
  return std::move(internal::evaluate_query_relation(cache, field, {std::string(block_id)}).front());
}

}  // namespace tavrin::supertags

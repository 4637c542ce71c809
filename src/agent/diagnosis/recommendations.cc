// Reading the diagnosis model's JSON answer and checking its recommendations.
#include "agent/diagnosis/recommendations.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "db/blocks/blocks.h"
#include "db/chains/chains.h"
#include "db/links/links.h"
#include "db/pages/pages.h"
#include "db/semantic_relations/semantic_relations.h"
#include "db/supertags/supertags.h"
#include "db/workbenches/workbenches.h"

namespace tavrin::agent {

// Parses a model reply into raw records, then filters them into results a client can show. The
// record shapes tell the JSON reader which members to expect; extract_raw_diagnosis tries them on
// slices of the reply until one parses. check_recommendations then takes the raw list, maps each
// kind name through one table, looks the target up in the database and copies over what passes.
// The same table's names feed recommendation_doc, whose member list has to match what to_json
// writes. No state is kept between calls beyond the two shapes, each built on first use.
const jsonr::RecordShape<RawRecommendation>& record_shape(const RawRecommendation*) {
  using jsonr::Presence;
  using R = RawRecommendation;
  // Built once, on the first call, and never deleted, so the returned reference stays valid even
  // while other statics are destroyed at exit. Initialisation of a function-local static is
  // thread-safe, which matters as several diagnoses may run at once.
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<R>("struct RawRecommendation");
    // The order of these entries is the order in which the array form is read, so a new member
    // belongs at the end and a swap changes which value lands where.
    s->field<&R::kind>("kind", Presence::kRequired)
        .field<&R::target_id>("targetId", Presence::kRequired)
        .field<&R::title>("title", Presence::kDefault)
        .field<&R::reason>("reason", Presence::kDefault)
        .field<&R::relation>("relation", Presence::kDefault)
        .field<&R::relation_type_id>("relationTypeId", Presence::kOptional)
        .field<&R::confidence>("confidence", Presence::kDefault)
        .field<&R::anchor_text>("anchorText", Presence::kOptional)
        .member("fieldValues", Presence::kDefault,
                [](jsonr::Reader& r, R& out) -> Status {
                  out.field_values = json::object();
                  return r.read_map([&out](jsonr::Reader& item, std::string key) -> Status {
                    json value;
                    TAVRIN_RETURN_IF_ERROR(item.read(value));
                    // Values are stored as JSON of whatever type they came in. Should a key arrive
                    // twice, the later value replaces the earlier.
                    out.field_values[std::move(key)] = std::move(value);
                    return Status();
                  });
                })
        .field<&R::role>("role", Presence::kOptional)
        .field<&R::lane>("lane", Presence::kOptional)
        .field<&R::scope>("scope", Presence::kOptional);
    return s;
  }();
  return *shape;
}

// Both members have defaults, so an object with neither still reads, as an empty summary with no
// recommendations. The pointer parameter is unused and only selects the overload.
const jsonr::RecordShape<RawDiagnosis>& record_shape(const RawDiagnosis*) {
  using jsonr::Presence;
  static const auto* shape = [] {
    auto* s = new jsonr::RecordShape<RawDiagnosis>("struct RawDiagnosis");
    s->field<&RawDiagnosis::summary>("summary", Presence::kDefault)
        .field<&RawDiagnosis::recommendations>("recommendations", Presence::kDefault);
    return s;
  }();
  return *shape;
}

void to_json(json& j, const DiagnosisRecommendation& r) {
  // Turns an absent value into an explicit null, so that a client finds the same keys in each
  // recommendation.
  auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  j = {{"id", r.id},
       {"kind", r.kind},
       {"targetId", r.target_id},
       {"title", r.title},
       {"reason", r.reason},
       {"relation", r.relation},
       {"relationTypeId", opt(r.relation_type_id)},
       {"confidence", r.confidence},
       {"anchorText", opt(r.anchor_text)},
       {"fieldValues", r.field_values},
       {"role", opt(r.role)},
       {"lane", opt(r.lane)},
       {"scope", opt(r.scope)}};
}

Result<RawDiagnosis> extract_raw_diagnosis(std::string_view text) {
  const size_t end = text.rfind('}');
  if (end == std::string_view::npos) return Status::invalid_argument("Diagnosis model returned no JSON object");
  // The null pointer is never dereferenced; its type alone picks the RawDiagnosis overload.
  const auto& shape = record_shape(static_cast<const RawDiagnosis*>(nullptr));
  // Nearest opening brace first: the answer object is normally the last
  // thing in the reply, and prose before it may hold braces of its own.
  for (size_t start = text.rfind('{', end); start != std::string_view::npos;
       start = start == 0 ? std::string_view::npos : text.rfind('{', start - 1)) {
    // Each try ends at the same last brace and only the start moves left. For `see {x}
    // {"summary":"ok"}` the end is 23 and the first start 8, giving a slice of 16 characters that
    // parses at once. A start inside a nested object leaves outer closing brackets over, as in
    // `{"kind":"page_reference"}]}`, which is not a single JSON value, so the walk moves outward.
    // The guard at start 0 is needed because 0 - 1 wraps to npos, and rfind would then search from
    // the end again without stopping.
    Result<RawDiagnosis> read = jsonr::parse_record_text(shape, text.substr(start, end - start + 1));
    if (read.ok()) return read;
  }
  return Status::invalid_argument("Diagnosis model returned invalid JSON");
}

namespace {

// A kind decides which table the target id is looked up in and which further checks apply. Adding
// one means extending both name arrays, the switch in target_title and, where it fits, the two
// predicates below.
enum class Kind { kBlockReference, kSemanticRelation, kPromoteBlockReference, kPage, kSupertag, kChain, kWorkbench };

struct KindName {
  std::string_view name;
  Kind kind;
};
constexpr KindName kKinds[] = {{"block_reference", Kind::kBlockReference},
                               {"semantic_relation", Kind::kSemanticRelation},
                               {"promote_block_reference", Kind::kPromoteBlockReference},
                               {"page_reference", Kind::kPage},
                               {"apply_supertag", Kind::kSupertag},
                               {"add_to_chain", Kind::kChain},
                               {"add_to_workbench", Kind::kWorkbench}};
// The names above, in their order, for the reference.
constexpr std::string_view kKindNames[] = {"block_reference", "semantic_relation", "promote_block_reference",
                                           "page_reference",  "apply_supertag",    "add_to_chain",
                                           "add_to_workbench"};
// Stops the build when the two arrays drift apart. If kKindNames were the shorter one, reading
// past its end would not be a constant expression, so that fails to compile too.
static_assert([] {
  for (size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i].name != kKindNames[i]) return false;
  }
  return std::size(kKinds) == std::size(kKindNames);
}());
constexpr jsonr::ValueSet kRecommendationKinds{"recommendation kind", kKindNames};

// The match is exact and case-sensitive; an unknown name gives nullopt, on which
// check_recommendations drops the entry.
std::optional<Kind> find_kind(std::string_view name) {
  for (const KindName& k : kKinds) {
    if (k.name == name) return k.kind;
  }
  return std::nullopt;
}

bool targets_a_block(Kind k) {
  return k == Kind::kBlockReference || k == Kind::kSemanticRelation || k == Kind::kPromoteBlockReference;
}
// A subset of the block kinds: these two also need an existing relation type, and only they keep
// its id in the result.
bool is_semantic(Kind k) { return k == Kind::kSemanticRelation || k == Kind::kPromoteBlockReference; }

// The target's own name; none when it does not exist or cannot be read.
std::optional<std::string> target_title(db::Database& db, Kind kind, const std::string& id) {
  // Without a default case, a compiler that warns about unhandled enumerators can point here when
  // a Kind is added.
  switch (kind) {
    case Kind::kBlockReference:
    case Kind::kSemanticRelation:
    case Kind::kPromoteBlockReference: {
      auto block = blocks::get_block(db, id);
      if (!block.ok()) return std::nullopt;
      // An existing block with empty content gives an empty string, not nullopt: it still counts
      // as found, and the caller falls back to the model's title.
      return std::string(utf8_prefix(block->content, 120));
    }
    case Kind::kPage: {
      auto title = pages::get_user_page_title(db, id);
      // The lookup's value is itself optional, so a failed read and a page without a title to give
      // both end as nullopt.
      return title.ok() ? *title : std::nullopt;
    }
    case Kind::kSupertag: {
      auto tag = supertags::get_supertag_by_id(db, id);
      return tag.ok() ? std::optional(tag->name) : std::nullopt;
    }
    case Kind::kChain: {
      auto chain = chains::get_chain_by_id(db, id);
      return chain.ok() ? std::optional(chain->name) : std::nullopt;
    }
    case Kind::kWorkbench: {
      auto wb = workbenches::get_workbench(db, id);
      return wb.ok() ? std::optional(wb->title) : std::nullopt;
    }
  }
  return std::nullopt;
}

// A failed lookup counts as a missing type, so the recommendation is dropped and the diagnosis
// goes on.
bool relation_type_exists(db::Database& db, const std::string& id) {
  auto type = semantic_relations::get_semantic_relation_type_by_id(db, id);
  return type.ok() && type->has_value();
}

}  // namespace

jsonr::ArgDoc recommendation_doc() {
  using jsonr::ArgDoc;
  auto text = [](std::string key, std::string note = {}) {
    return ArgDoc{.key = std::move(key), .type = "string", .required = true, .note = std::move(note)};
  };
  // Required although nullable: to_json writes the key even when the value is absent.
  auto maybe = [](std::string key, std::string note = {}) {
    return ArgDoc{.key = std::move(key), .type = "string or null", .required = true, .note = std::move(note)};
  };
  return ArgDoc{.type = "array of objects",
                .note = "at most 8, each checked against the workspace",
                .members = {text("id", "new for each diagnosis"),
                            ArgDoc{.key = "kind", .type = "string", .required = true, .values = kRecommendationKinds},
                            text("targetId", "the block, page, supertag, chain or workbench the kind names"),
                            text("title", "the target's own name where it has one"), text("reason"), text("relation"),
                            maybe("relationTypeId", "for `semantic_relation` and `promote_block_reference`"),
                            ArgDoc{.key = "confidence", .type = "number", .required = true, .note = "0 to 1"},
                            maybe("anchorText", "only where the block's content holds it"),
                            ArgDoc{.key = "fieldValues",
                                   .type = "object",
                                   .required = true,
                                   .note = "field values the model suggests with the target, as it wrote them"},
                            maybe("role"), maybe("lane"), maybe("scope")}};
}

std::vector<DiagnosisRecommendation> check_recommendations(db::Database& db, std::string_view block_id,
                                                           std::string_view content,
                                                           const std::vector<RawRecommendation>& recommendations) {
  std::vector<DiagnosisRecommendation> out;
  std::set<std::string> accepted;
  for (const RawRecommendation& raw : recommendations) {
    // Counts accepted entries, not ones read: after ten entries of which three failed, out holds
    // seven and an eleventh is still considered.
    if (out.size() >= kMaxRecommendations) break;
    std::optional<Kind> kind = find_kind(raw.kind);
    if (kind && targets_a_block(*kind) && raw.target_id == block_id) continue;
    if (!kind) continue;
    // One read serves two ends: it proves that the target exists and supplies the title used
    // below.
    std::optional<std::string> title = target_title(db, *kind, raw.target_id);
    if (!title) continue;
    std::string third;
    if (is_semantic(*kind)) {
      if (!raw.relation_type_id || !relation_type_exists(db, *raw.relation_type_id)) continue;
      // Promotion builds on a reference already stored between the diagnosed block and the target;
      // without one, or if the lookup fails, there is nothing to promote.
      if (*kind == Kind::kPromoteBlockReference) {
        auto linked = links::block_ref_exists(db, block_id, raw.target_id);
        if (!linked.ok() || !*linked) continue;
      }
      third = *raw.relation_type_id;
    }
    // The key is kind, target and relation type, so `semantic_relation:b2:t1` and
    // `semantic_relation:b2:t2` both stay, while a second `page_reference:p1:` goes. It is
    // inserted only after the other checks, and the first of two equals wins whatever their
    // confidence.
    if (!accepted.insert(raw.kind + ":" + raw.target_id + ":" + third).second) continue;

    DiagnosisRecommendation r;
    r.id = new_uuid_v4();
    r.kind = raw.kind;
    r.target_id = raw.target_id;
    // A name made up only of whitespace would show as blank, so the model's title stands in for
    // it.
    r.title = trim_unicode(*title).empty() ? raw.title : *title;
    r.reason = raw.reason;
    r.relation = raw.relation;
    if (is_semantic(*kind)) r.relation_type_id = raw.relation_type_id;
    // Out-of-range scores are pulled to the nearest bound, not rejected: 1.7 becomes 1.0 and -0.2
    // becomes 0.0.
    r.confidence = std::clamp(raw.confidence, 0.0, 1.0);
    // An anchor that does not occur byte for byte in the content is left out, but the
    // recommendation itself stays.
    if (raw.anchor_text && content.find(*raw.anchor_text) != std::string_view::npos) r.anchor_text = raw.anchor_text;
    r.field_values = raw.field_values;
    r.role = raw.role;
    r.lane = raw.lane;
    r.scope = raw.scope;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tavrin::agent

// The diagnosis model's answer: finding its JSON object in the reply text
// and checking each recommendation against the database (the target
// exists, the relation type and reference link where the kind needs them,
// no repeats), keeping at most eight. Nothing is written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/record_shape.h"
#include "common/status.h"

namespace tavrin::db {
class Database;
}

namespace tavrin::agent {

inline constexpr size_t kMaxRecommendations = 8;

// One recommendation as the model wrote it; `kind` and `targetId` are
// required, every other member has a default. Also read as an array of the
// twelve members in this order.
struct RawRecommendation {
  std::string kind;
  std::string target_id;
  std::string title;
  std::string reason;
  std::string relation;
  std::optional<std::string> relation_type_id;
  double confidence = 0;
  std::optional<std::string> anchor_text;
  json field_values = json::object();
  std::optional<std::string> role;
  std::optional<std::string> lane;
  std::optional<std::string> scope;
};
const jsonr::RecordShape<RawRecommendation>& record_shape(const RawRecommendation*);

struct RawDiagnosis {
  std::string summary;
  std::vector<RawRecommendation> recommendations;
};
const jsonr::RecordShape<RawDiagnosis>& record_shape(const RawDiagnosis*);

// A checked recommendation; its JSON form writes all thirteen members,
// null for an absent one.
struct DiagnosisRecommendation {
  std::string id;  // a new UUID
  std::string kind;
  std::string target_id;
  std::string title;  // the target's own name when it has one
  std::string reason;
  std::string relation;
  std::optional<std::string> relation_type_id;  // the two semantic kinds only
  double confidence = 0;                        // within 0..1
  std::optional<std::string> anchor_text;       // only when the content holds it
  json field_values = json::object();
  std::optional<std::string> role;
  std::optional<std::string> lane;
  std::optional<std::string> scope;
};
void to_json(json& j, const DiagnosisRecommendation& r);
// The members of a recommendation in a diagnosis reply, listed in the
// command reference.
jsonr::ArgDoc recommendation_doc();

// The object that ends at the reply's last "}", read from the nearest "{"
// before it that starts a readable diagnosis. Errors: "Diagnosis model
// returned no JSON object" (no "}"), "Diagnosis model returned invalid JSON".
Result<RawDiagnosis> extract_raw_diagnosis(std::string_view text);

// The recommendations that pass their checks, in the model's order, at most
// eight (the walk stops there). Recommendations of a block kind that point
// at the diagnosed block are dropped before any read; a failed read
// rejects only its recommendation. Requires: the caller holds the
// connection's lock.
std::vector<DiagnosisRecommendation> check_recommendations(db::Database& db, std::string_view block_id,
                                                           std::string_view content,
                                                           const std::vector<RawRecommendation>& recommendations);

}  // namespace tavrin::agent

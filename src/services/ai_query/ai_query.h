// Plain-language queries: a short request in Chinese or English becomes a
// query of the query language by a fixed table of keyword rules, with a
// suggested layout, a confidence and a Chinese account of what was
// recognised. No model is asked and no database is read.
//
// Each rule that fires adds one query fragment and its rationale, in rule
// order; the fragments are joined with " and " and must parse
// (query::parse_query). A request no rule recognises becomes a full-text
// search of its own text with confidence 0.2. Tag, date, priority, status
// and layout words are looked for in the request lower-cased by Unicode
// rules; the recent-days, mention, owner and page-link rules read it as
// given. Keyword tests are substring tests ("task" also finds "tasks").
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/status.h"
#include "query/tree.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::ai_query {

// Registers nl_to_query (feature group ai).
void register_commands(commands::CommandRegistry& r);

struct NlQueryResult {
  query::Node ast;        // the parsed `dsl`
  std::string dsl;        // the generated query text
  std::string layout;     // "list", "board", "calendar", "table" or "outline"
  double confidence;      // 0.8, 0.85 or 0.9 when rules matched; 0.2 for the fallback
  std::string rationale;  // the rules' rationales joined by "；"

  bool operator==(const NlQueryResult&) const = default;
};

// Fails only when the generated text does not parse: "生成的查询语法错误: "
// and the parser's message (a mention word holding a double quote, an
// owner name that is not a word, non-ASCII digits in a day count, a
// fallback text ending in a backslash).
Result<NlQueryResult> nl_to_query(std::string_view text);

// {ast, confidence, dsl, layout, rationale}.
void to_json(json& j, const NlQueryResult& r);

}  // namespace tavrin::ai_query

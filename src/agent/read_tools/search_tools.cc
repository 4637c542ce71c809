// search_blocks: finds blocks by words and hard tag and supertag filters,
// ranked by the relevance walk. Failures the model should see are answered
// as a result object holding `error`.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "agent/read_tools/read_tools_internal.h"
#include "agent/read_tools/relevance.h"
#include "agent/read_tools/search.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "db/blocks/blocks.h"
#include "db/search/block_search.h"
#include "db/supertags/supertags.h"

namespace tavrin::agent {
namespace {

using IdSet = std::set<std::string>;

// Turns the model's JSON arguments into a ranked list of blocks, written back as JSON text.
// run_search_blocks parses the arguments, splits the query into hashtags and text terms, takes the
// connection lock and calls run_block_search. That resolves each filter to a set of block ids,
// collects candidates by text or by intersecting the sets, drops those missing from a set, and
// hands the rest to the ranking. The request object carries everything between these steps, and a
// failure in parsing or searching ends up as an error object in an otherwise successful result.
struct SearchBlocksArgs {
  std::string query;
  std::optional<uint32_t> limit;
  std::vector<std::string> tag_ids, tag_names, supertag_ids, supertag_names;
};

const jsonr::RecordShape<SearchBlocksArgs>& search_args_shape() {
  using jsonr::Presence;
  // Built on the first call and deliberately kept on the heap, since nothing deletes it; later
  // calls return the same shape.
  static const auto* s = &(new jsonr::RecordShape<SearchBlocksArgs>("struct SearchBlocksArgs"))
                              ->field<&SearchBlocksArgs::query>("query", Presence::kRequired)
                              .field<&SearchBlocksArgs::limit>("limit", Presence::kOptional)
                              .field<&SearchBlocksArgs::tag_ids>("tagIds", Presence::kDefault)
                              .field<&SearchBlocksArgs::tag_names>("tagNames", Presence::kDefault)
                              .field<&SearchBlocksArgs::supertag_ids>("supertagIds", Presence::kDefault)
                              .field<&SearchBlocksArgs::supertag_names>("supertagNames", Presence::kDefault);
  return *s;
}

// Trimmed, blanks dropped, sorted and distinct.
std::vector<std::string> normalise_filter(const std::vector<std::string>& list) {
  // The set does the sorting and removes duplicates, including values that become equal only after
  // trimming.
  std::set<std::string> kept;
  for (const std::string& v : list) {
    std::string t = trim_unicode(v);
    if (!t.empty()) kept.insert(std::move(t));
  }
  return {kept.begin(), kept.end()};
}

// The tokens of `text` between runs of Unicode white space.
std::vector<std::string> split_at_spaces(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (size_t blank = unicode_space_prefix(text.substr(i)); blank > 0) {
      i += blank;
      continue;
    }
    // The byte at `i` is known not to start a blank, so `end` advances at least once and no token
    // is empty; the caller's token[0] relies on this.
    size_t end = i;
    while (end < text.size() && unicode_space_prefix(text.substr(end)) == 0) ++end;
    out.emplace_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Takes the list by value so its strings can be moved. The set gives fast membership tests and the
// ascending id order that the intersection passes on.
IdSet to_set(std::vector<std::string> ids) { return IdSet(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end())); }

Result<IdSet> supertag_set(db::Database& db, std::string_view reference) {
  TAVRIN_ASSIGN_OR_RETURN(supertags::Supertag tag, supertags::resolve_supertag_reference(db, reference));
  TAVRIN_ASSIGN_OR_RETURN(auto ids, search::block_ids_with_supertag(db, tag.id));
  return to_set(std::move(ids));
}

// A hashtag names plain tags (ASCII case folded on the stored side) and a
// supertag; the union of both, or the plain set alone when no supertag
// resolves, unless that is empty too.
Result<IdSet> hashtag_set(db::Database& db, const std::string& tag) {
  TAVRIN_ASSIGN_OR_RETURN(auto plain, search::block_ids_with_tag_name(db, to_lower_unicode(tag)));
  IdSet set = to_set(std::move(plain));
  Result<IdSet> typed = supertag_set(db, tag);
  // A supertag that resolves but has no blocks still counts as a success, so the result may be an
  // empty set, which makes the whole search return no hits instead of an error.
  if (typed.ok()) {
    set.merge(*typed);
    return set;
  }
  // Neither reading of the hashtag found anything, so the resolver's message is passed on to tell
  // the model why.
  if (set.empty()) return typed.status();
  return set;
}

// The outcome answered as the tool's result: hits, or an error object.
std::string error_object(std::string message) { return jsontext::compact(json{{"error", std::move(message)}}); }

// Writes the array by hand so that members keep the order id, snippet, score, reason. `before` is
// the brace that opens an object or the comma between members. No hits gives [], the same text as
// the early return for an empty request.
std::string hits_text(const std::vector<BlockSearchHit>& hits) {
  std::string out = "[";
  auto member = [&out](char before, std::string_view key, const auto& value) {
    out += before;
    jsontext::append_key(out, key);
    jsontext::append(out, value);
  };
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ',';
    member('{', "id", hits[i].id);
    member(',', "snippet", hits[i].snippet);
    member(',', "score", hits[i].score);
    member(',', "reason", hits[i].reason);
    out += '}';
  }
  out += ']';
  return out;
}

Result<std::string> run_search_blocks(const ToolCallEnv& env) {
  Result<SearchBlocksArgs> args = jsonr::parse_record_text(search_args_shape(), env.arguments);
  // Returned as a successful result, so the model gets the message as the tool's answer.
  if (!args.ok()) return error_object("Invalid arguments: " + args.status().message());
  BlockSearchRequest request;
  const std::string query = trim_unicode(args->query);
  request.tag_ids = normalise_filter(args->tag_ids);
  request.tag_names = normalise_filter(args->tag_names);
  request.supertag_ids = normalise_filter(args->supertag_ids);
  request.supertag_names = normalise_filter(args->supertag_names);
  // Checked after trimming, so a query of blanks with blank filter values also ends here, before
  // the lock is taken.
  if (query.empty() && request.tag_ids.empty() && request.tag_names.empty() && request.supertag_ids.empty() &&
      request.supertag_names.empty()) {
    return std::string("[]");
  }
  std::string text_query, match;
  for (const std::string& token : split_at_spaces(query)) {
    if (token[0] == '#') {
      // A lone # is dropped. If it is the whole query, there are neither terms nor sets, and the
      // search yields no hits.
      if (token.size() > 1) request.hashtags.push_back(token.substr(1));
      continue;
    }
    request.terms.push_back(token);
    if (!text_query.empty()) {
      text_query += ' ';
      match += ' ';
    }
    text_query += token;
    match += '"' + replace_all(token, "\"", "\"\"") + '"';
  }
  request.match_expression = std::move(match);
  // Joining with single blanks has already collapsed longer runs of white space. Without terms the
  // pattern is just %%, but run_block_search then doesn't use it.
  request.like_pattern = "%" + escape_like(text_query) + "%";
  // These names only feed the tag share of the score; the hard filtering works from the separate
  // lists. Tag and supertag ids are left out because the score compares names.
  request.tag_match_names = request.hashtags;
  for (const auto* list : {&request.tag_names, &request.supertag_names}) {
    request.tag_match_names.insert(request.tag_match_names.end(), list->begin(), list->end());
  }
  request.anchor_block_id = env.context.context_block_id;
  // A missing limit becomes 5, 0 becomes 1 and 200 becomes 50.
  request.limit = std::clamp<uint32_t>(args->limit.value_or(5), 1, 50);

  // Held until the function returns, as run_block_search requires; parsing is finished by now, so
  // it doesn't lengthen the hold.
  read_tools::LockedDb db(env.db);
  Result<std::vector<BlockSearchHit>> hits = run_block_search(*db, request);
  if (!hits.ok()) return error_object("Database error: " + hits.status().message());
  return hits_text(*hits);
}

}  // namespace

// Gives one set per value, not per kind of filter, so two tag names must both be on a block for it
// to pass. The first value that fails ends the whole resolution.
Result<std::vector<IdSet>> resolve_hard_filter_block_ids(db::Database& db, const BlockSearchRequest& request) {
  std::vector<IdSet> sets;
  for (const std::string& tag : request.hashtags) {
    TAVRIN_ASSIGN_OR_RETURN(IdSet s, hashtag_set(db, tag));
    sets.push_back(std::move(s));
  }
  for (const std::string& id : request.tag_ids) {
    TAVRIN_ASSIGN_OR_RETURN(auto ids, search::block_ids_with_tag_id(db, id));
    sets.push_back(to_set(std::move(ids)));
  }
  for (const std::string& name : request.tag_names) {
    // The name is lowered here because the stored side of the comparison is folded too.
    TAVRIN_ASSIGN_OR_RETURN(auto ids, search::block_ids_with_tag_name(db, to_lower_unicode(name)));
    sets.push_back(to_set(std::move(ids)));
  }
  // Ids go straight to the block lookup; only names and paths need the supertag resolver.
  for (const std::string& id : request.supertag_ids) {
    TAVRIN_ASSIGN_OR_RETURN(auto ids, search::block_ids_with_supertag(db, id));
    sets.push_back(to_set(std::move(ids)));
  }
  for (const std::string& name : request.supertag_names) {
    TAVRIN_ASSIGN_OR_RETURN(IdSet s, supertag_set(db, name));
    sets.push_back(std::move(s));
  }
  return sets;
}

Result<std::vector<blocks::Block>> intersect_hard_filter_results(db::Database& db, const std::vector<IdSet>& sets) {
  // No sets means no filters were given, and the answer is no blocks, not every block.
  if (sets.empty()) return std::vector<blocks::Block>{};
  // A copy to shrink, since the caller still needs the sets. From {a,b,c}, {b,c,d} and {c}, it
  // goes to {b,c} and then {c}; once it is empty the remaining sets are skipped.
  IdSet kept = sets.front();
  for (size_t i = 1; i < sets.size() && !kept.empty(); ++i) {
    std::erase_if(kept, [&](const std::string& id) { return sets[i].count(id) == 0; });
  }
  return blocks::get_blocks_by_ids(db, std::vector<std::string>(kept.begin(), kept.end()));
}

Result<std::vector<BlockSearchHit>> run_block_search(db::Database& db, const BlockSearchRequest& request) {
  // Resolved before any text search, so an unknown supertag name fails the call even when the
  // words would match.
  TAVRIN_ASSIGN_OR_RETURN(std::vector<IdSet> sets, resolve_hard_filter_block_ids(db, request));
  std::vector<blocks::Block> candidates;
  if (!request.terms.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(candidates,
                            search::find_block_search_candidates(db, request.match_expression, request.like_pattern));
  } else {
    TAVRIN_ASSIGN_OR_RETURN(candidates, intersect_hard_filter_results(db, sets));
  }
  // Needed for text candidates, which were found without regard to the filters. Candidates from
  // the intersection are in every set already and all stay.
  if (!sets.empty()) {
    std::erase_if(candidates, [&](const blocks::Block& b) {
      return std::any_of(sets.begin(), sets.end(), [&](const IdSet& s) { return s.count(b.id) == 0; });
    });
  }
  // The weights add up to 1 and each share lies between 0 and 1, so scores do as well. Words count
  // most; closeness, tags and recency mainly order blocks with similar text matches.
  std::vector<BlockSearchHit> hits =
      relevance_neighbourhood(db, candidates, request.terms, request.tag_match_names, request.anchor_block_id,
                              RelevanceWeights{.words = 0.4, .proximity = 0.3, .tags = 0.2, .recency = 0.1});
  // Cut only after ranking, so the limit drops the lowest scores. The check keeps resize from
  // padding a short list with empty hits.
  if (hits.size() > request.limit) hits.resize(request.limit);
  return hits;
}

namespace read_tools {

std::vector<ToolEntry> search_tool_entries() {
  std::vector<ToolEntry> out;
  // The property names in the schema must match those in search_args_shape, which parses what the
  // model sends. The schema states no range for the limit; run_search_blocks clamps it. The false
  // near the end declares that the tool changes nothing.
  out.push_back(tool_entry(
      "search_blocks",
      "Search across all blocks using full-text search. Supports optional `#tag` tokens as legacy hard filters, plus "
      "explicit tagIds/tagNames/supertagIds/supertagNames filters. Supertag names may be exact names or full paths "
      "like Parent/Child; if a name is ambiguous, use the full path or ID.",
      R"({"type":"object","properties":{
        "query":{"type":"string","description":"The search query. `#tag` tokens hard-filter results to blocks carrying matching plain tags or supertags. Prefer explicit filter arrays for supertags with duplicate names."},
        "tagIds":{"type":"array","items":{"type":"string"},"description":"Optional plain tag IDs that every result must carry."},
        "tagNames":{"type":"array","items":{"type":"string"},"description":"Optional exact plain tag names that every result must carry."},
        "supertagIds":{"type":"array","items":{"type":"string"},"description":"Optional supertag IDs that every result must carry."},
        "supertagNames":{"type":"array","items":{"type":"string"},"description":"Optional supertag exact names or full paths like Parent/Child that every result must carry. Use paths or IDs when duplicate child names exist."},
        "limit":{"type":"number","description":"Optional. Maximum number of blocks to return. Defaults to 5."}},
        "required":["query"]})",
      false, run_search_blocks));
  return out;
}

}  // namespace read_tools
}  // namespace tavrin::agent

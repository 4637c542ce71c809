// Plain-language queries: the rule table, its keyword tests and extractors,
// and the assembly of the query text.
#include "services/ai_query/ai_query.h"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "common/strings.h"
#include "db/regexp.h"
#include "query/parser.h"
#include "query/tree_json.h"

namespace tavrin::ai_query {

namespace {

using query::is_query_space;

// Turns code points back into UTF-8. The extractors cut words out of a char32_t view, while
// fragments and rationales are byte strings.
std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// Uses the same white space test that ends an extracted word, so "提到 预算" and "提到预算" both give 预算
// rather than an empty word.
std::u32string_view trim_spaces(std::u32string_view s) {
  while (!s.empty() && is_query_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_query_space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty words are unused slots.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  // The empty check matters because find("") succeeds at offset 0, so a single unused slot would
  // make its rule fire on every request.
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return !w.empty() && text.find(w) != text.npos; });
}
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return contains_any(text, std::span<const std::string_view>(words.begin(), words.size()));
}

// A tag word counts unless it directly follows "关于" or "提到", which
// leave it to the mention rules.
bool occurs_unmentioned(std::u32string_view lower, std::u32string_view keyword) {
  // Walks through the hits until one stands on its own. In "关于任务的任务" the hit at 2 follows 关于 and
  // is skipped, the search resumes at 4, and the hit at 5 follows "务的", so the result is true.
  size_t from = 0;
  while (true) {
    const size_t at = lower.find(keyword, from);
    if (at == std::u32string_view::npos) return false;
    // Offsets count code points, so the two-character markers sit exactly at `at - 2`. The `at >=
    // 2` test must come first, since the unsigned subtraction would otherwise wrap and substr
    // would throw.
    const bool mentioned = at >= 2 && (lower.substr(at - 2, 2) == U"关于" || lower.substr(at - 2, 2) == U"提到");
    if (!mentioned) return true;
    from = at + keyword.size();
  }
}

bool matches_tag_keyword(std::u32string_view lower, std::u32string_view a, std::u32string_view b) {
  return occurs_unmentioned(lower, a) || occurs_unmentioned(lower, b);
}

// The word after the first `keyword`: up to white space or one of the
// stop characters; none when there is no such word.
std::optional<std::string> extract_mention_word(std::u32string_view raw, std::u32string_view keyword) {
  const size_t at = raw.find(keyword);
  if (at == std::u32string_view::npos) return std::nullopt;
  std::u32string_view rest = trim_spaces(raw.substr(at + keyword.size()));
  constexpr std::u32string_view kStops = U",、。，：；！？与了和在或是的";
  size_t end = 0;
  // For "提到预算的任务" the scan stops at 的 with end = 2 and returns "预算". A stop character directly
  // after the keyword leaves end at 0, which counts as no word.
  while (end < rest.size() && !is_query_space(rest[end]) && kStops.find(rest[end]) == std::u32string_view::npos) {
    ++end;
  }
  if (end == 0) return std::nullopt;
  return utf8(rest.substr(0, end));
}

// The name after the first at sign, up to white space, a comma, another
// at sign or a full stop.
std::optional<std::string> extract_owner(std::u32string_view raw) {
  // Works like extract_mention_word but with a shorter stop list: particles such as 的 do not end a
  // name. "@alice，明天" gives "alice".
  const size_t at = raw.find(U'@');
  if (at == std::u32string_view::npos) return std::nullopt;
  std::u32string_view rest = trim_spaces(raw.substr(at + 1));
  constexpr std::u32string_view kStops = U",@。，";
  size_t end = 0;
  while (end < rest.size() && !is_query_space(rest[end]) && kStops.find(rest[end]) == std::u32string_view::npos) {
    ++end;
  }
  if (end == 0) return std::nullopt;
  return utf8(rest.substr(0, end));
}

// Byte offsets are fine here because ASCII brackets never occur inside a multi-byte UTF-8
// sequence. For "[[周报]]" open is 0 and close is 8, so the six bytes from offset 2 are returned;
// "[[]]" has close == open + 2 and gives none.
std::optional<std::string> extract_page_title(std::string_view raw) {
  const size_t open = raw.find("[[");
  if (open == std::string_view::npos) return std::nullopt;
  const size_t close = raw.find("]]", open + 2);
  if (close == std::string_view::npos || close == open + 2) return std::nullopt;
  return std::string(raw.substr(open + 2, close - open - 2));
}

std::string fill_word_template(std::string_view tmpl, std::string_view word) {
  return replace_all(tmpl, "{word}", word);
}

const RE2& recent_days_pattern() {
  // Compiled once, on the first call, and deliberately never freed, so no destructor runs at exit.
  // The single capture group holds the day count.
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(db::unicode_perl_classes("最近\\s*(\\d+)\\s*天"), options);
  }();
  return *re;
}

// The two vectors run in parallel: entry i of `rationales` explains entry i of `fragments`. Add
// through add() so that they stay in step.
struct Collected {
  std::vector<std::string> fragments;
  std::vector<std::string> rationales;

  void add(std::string fragment, std::string rationale) {
    fragments.push_back(std::move(fragment));
    rationales.push_back(std::move(rationale));
  }
  // Searches the fragment text itself, so it depends on kMentionFragment keeping the words
  // "content contains".
  bool has_content_fragment() const {
    return std::any_of(fragments.begin(), fragments.end(),
                       [](const std::string& f) { return f.find("content contains") != std::string::npos; });
  }
};

// `a` and `b` are compared with the lower-cased request and so must be lower case themselves;
// `tag` is written to the query exactly as spelled here.
struct TagRule {
  std::u32string_view a, b;
  std::string_view tag;
};
constexpr TagRule kTagRules[] = {
    {U"任务", U"task", "Task"},
    {U"会议", U"meeting", "Meeting"},
    {U"bug", U"缺陷", "Bug"},
    {U"项目", U"project", "Project"},
};

// Holds up to three alternative words. Slots left out of an initializer are empty views, which
// contains_any skips.
struct WordRule {
  std::string_view words[3];
  std::string_view fragment;
  std::string_view rationale;
};

// Later tests overwrite earlier ones, so the order of the lines is the precedence: a request with
// both "board" and "table" gets "table", and an outline word beats the rest.
std::string_view suggested_layout(std::string_view lower) {
  std::string_view layout = "list";
  if (contains_any(lower, {"看板", "board", "kanban"})) layout = "board";
  if (contains_any(lower, {"日历", "calendar"})) layout = "calendar";
  if (contains_any(lower, {"表格", "table"})) layout = "table";
  if (contains_any(lower, {"大纲", "outline"})) layout = "outline";
  return layout;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Keyword rules read the lower-cased copy, while the extractors read the original so that names
// and titles keep their case. The char32_t copies serve the rules that step by character. The
// order of the blocks below fixes the order of the fragments in the query.
Result<NlQueryResult> nl_to_query(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  const std::u32string lower32 = decode_utf8_lossy(lower);
  const std::u32string raw32 = decode_utf8_lossy(text);
  Collected c;

  for (const TagRule& r : kTagRules) {
    if (matches_tag_keyword(lower32, r.a, r.b)) {
      c.add("#" + std::string(r.tag), "匹配到标签 #" + std::string(r.tag));
    }
  }

  const WordRule date_rules[] = {
      {{"今天", "today"}, "due = today", "日期条件：今天"},
      {{"本周", "this week"}, "due = this_week", "日期条件：本周"},
      {{"昨天", "yesterday"}, "due = yesterday", "日期条件：昨天"},
      {{"明天", "tomorrow"}, "due = tomorrow", "日期条件：明天"},
  };
  for (const WordRule& r : date_rules) {
    if (contains_any(lower, r.words)) c.add(std::string(r.fragment), std::string(r.rationale));
  }

  re2::StringPiece days;
  // `days` is a view into `text`, hence the copy into `n`. A stated count takes precedence over
  // the default: "最近 3 天" adds only last_n_days(3), while "最近" without a count falls through to 7.
  if (RE2::PartialMatch(text, recent_days_pattern(), &days)) {
    const std::string n(days.data(), days.size());
    c.add("updated_at > last_n_days(" + n + ")", "最近 " + n + " 天更新");
  } else if (contains_any(text, {"最近", "recent"})) {
    c.add("updated_at > last_n_days(7)", "最近 7 天更新");
  }

  const WordRule flag_rules[] = {
      {{"高优先级", "high priority", "紧急"}, "priority in [P0, P1]", "筛选高优先级 (P0, P1)"},
      {{"中优先级"}, "priority in [P2, P3]", "筛选中优先级 (P2, P3)"},
      {{"低优先级", "low priority"}, "priority in [P4]", "筛选低优先级 (P4)"},
      {{"阻塞", "blocked"}, "status = 阻塞", "状态：阻塞"},
      {{"进行中", "in progress"}, "status = 进行中", "状态：进行中"},
      {{"已完成", "done", "completed"}, "status = 已完成", "状态：已完成"},
      {{"待开始", "todo"}, "status = 待开始", "状态：待开始"},
  };
  // A rule adds its fragment once however many of its words occur, so "紧急 高优先级" yields a single
  // priority condition.
  for (const WordRule& r : flag_rules) {
    if (contains_any(lower, r.words)) c.add(std::string(r.fragment), std::string(r.rationale));
  }

  constexpr std::string_view kMentionFragment = "content contains \"{word}\"";
  constexpr std::string_view kMentionRationale = "内容包含「{word}」";
  if (auto word = extract_mention_word(raw32, U"提到")) {
    c.add(fill_word_template(kMentionFragment, *word), fill_word_template(kMentionRationale, *word));
  }
  // Must run after the 提到 rule, because 关于 is only a second choice. "关于预算，提到合同" searches for 合同
  // alone, which keeps the query to one content condition at most.
  if (!c.has_content_fragment()) {
    if (auto word = extract_mention_word(raw32, U"关于")) {
      c.add(fill_word_template(kMentionFragment, *word), fill_word_template(kMentionRationale, *word));
    }
  }
  if (auto owner = extract_owner(raw32)) c.add("owner = " + *owner, "负责人是 @" + *owner);
  if (auto title = extract_page_title(text)) {
    c.add("links_to [[" + *title + "]]", "包含页面引用 [[" + *title + "]]");
  }

  NlQueryResult result;
  result.layout = std::string(suggested_layout(lower));
  if (!c.fragments.empty()) {
    result.dsl = join(c.fragments, " and ");
    result.rationale = join(c.rationales, "；");
    // One fragment gives 0.80, two give 0.85, and three or more give 0.90, as the count is capped
    // at 3.
    result.confidence = 0.75 + 0.05 * static_cast<double>(std::min<size_t>(c.fragments.size(), 3));
  } else {
    // Double quotes are dropped because the text is placed between quotes, where one would end the
    // string early: find "A" becomes content contains "find A".
    const std::string words = replace_all(trim_unicode(text), "\"", "");
    result.dsl = "content contains \"" + words + "\"";
    result.rationale = "未匹配到明确规则，全文搜索「" + words + "」";
    result.confidence = 0.2;
  }
  // The tree is parsed from the finished text instead of being built alongside it, so `ast` and
  // `dsl` describe the same query. A parse error returns no partial result.
  query::ParseResult<query::Node> tree = query::parse_query(result.dsl);
  if (!tree.ok()) return Status::invalid_argument("生成的查询语法错误: " + tree.error().message);
  result.ast = std::move(*tree);
  return result;
}

void to_json(json& j, const NlQueryResult& r) {
  j = json::object();
  j["ast"] = query::query_node_to_json(r.ast);
  j["confidence"] = r.confidence;
  j["dsl"] = r.dsl;
  j["layout"] = r.layout;
  j["rationale"] = r.rationale;
}

}  // namespace tavrin::ai_query

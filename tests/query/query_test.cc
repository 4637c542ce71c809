// The query language from the outside: text -> tokens, text -> tree JSON or
// error text and position, tree -> printed text -> the same tree, the tree
// readers' messages, the nesting bound, and the two commands.
#include "query/query.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "common/json_reader.h"
#include "dispatch/dispatcher.h"
#include "support/query_trees.h"
#include "support/test_db.h"

namespace tavrin::query {
namespace {

using testing::flattened;

// Turns a lexer result into one line, so a table row can check a whole token list, or a failure,
// with a single string comparison. For `a @` the result is `error 2: Unexpected character: '@'`.
// The error's context is left out here and has a test of its own.
std::string tokens_text(std::string_view text) {
  auto tokens = lex_query(text);
  if (!tokens.ok()) return "error " + std::to_string(tokens.error().position) + ": " + tokens.error().message;
  std::string out;
  for (const Token& t : *tokens) {
    // The separator goes before each token except the first. The end marker is a token like the
    // others, which is why empty input gives `Eof` and not an empty string.
    if (!out.empty()) out += ' ';
    out += token_to_string(t);
  }
  return out;
}

// The tree's compact JSON, or the parse error's text form.
std::string parsed_text(std::string_view text) {
  // On failure the text has the form `Parse error at P: message [context]`, so the rows for errors
  // pin the position and the context window along with the wording.
  auto tree = parse_query(text);
  if (!tree.ok()) return tree.error().to_string();
  // The comparison is textual, so expected strings must list object members in the order dump()
  // writes them, which is alphabetical: `cmp`, `id`, `op`, `value`. Numbers come out as floating
  // point, so the query text `1` appears as `1.0`.
  return query_node_to_json(*tree).dump();
}

// For input that a test needs as a valid tree. A failure is recorded with the query and the error
// text, and the caller goes on with a default Node. An ASSERT macro would not compile here,
// because it returns without a value from a function that must return one.
Node parsed(std::string_view text) {
  auto tree = parse_query(text);
  EXPECT_TRUE(tree.ok()) << text << ": " << (tree.ok() ? "" : tree.error().to_string());
  return tree.ok() ? std::move(*tree) : Node();
}

// Reserves the full size first, so rows with 100,000 repetitions do not regrow the string. An `n`
// of 0 gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// One table row. `name` labels a failure through SCOPED_TRACE. The two texts are owned strings and
// not pointers, because rows compute them with repeat(), field() and similar helpers whose results
// are temporaries.
struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// The rows fix which reading wins when several are possible. The text `2024-01-155` is no date
// because a digit follows the tenth character, so 2024 is read as a number and the `-` at 4 is the
// error. The impossible date `2024-02-30` ends the same way.
TEST(QueryLexer, Tokens) {
  // Bracket pairs are matched before single brackets. In `[[[A]]]` the first two open a page ref,
  // its text runs to the first `]]` and is `[A`, and the last `]` is left as a token. Positions
  // count characters, not bytes: in `任务 = 完成 @` the `@` is at 8, although sixteen UTF-8 bytes come
  // before it. In strings a backslash before an ordinary letter is dropped, while a regex keeps
  // its backslashes.
  const Case cases[] = {
      {"empty", "", "Eof"},
      {"white space only", " \t\n\u00a0\u3000", "Eof"},
      {"double equals is two tokens", "status==done", "Ident(\"status\") Eq Eq Ident(\"done\") Eof"},
      {"keywords are lower case only", "Status AND today", "Ident(\"Status\") Ident(\"AND\") Today Eof"},
      {"all keywords",
       "and or not true false in not_in contains starts_with ends_with matches equals is journal today yesterday "
       "tomorrow this_week last_week next_week this_month overdue last_n_days ancestor content links_to "
       "linked_from relation related_by page supertag parent",
       "And Or Not TrueKw FalseKw In NotIn Contains StartsWith EndsWith Matches Equals Is Journal Today Yesterday "
       "Tomorrow ThisWeek LastWeek NextWeek ThisMonth Overdue LastNDays AncestorKw ContentKw LinksTo LinkedFrom "
       "RelationKw RelatedByKw PageKw SupertagKw ParentKw Eof"},
      {"punctuation", "#*+():=,[]!=<<=>>=",
       "Hash Star Plus LParen RParen Colon Eq Comma LBracket RBracket Neq Lt Lte "
       "Gt Gte Eof"},
      {"date", "2024-01-15", "DateLit(\"2024-01-15\") Eof"},
      {"leap day", "2024-02-29", "DateLit(\"2024-02-29\") Eof"},
      {"date followed by a digit", "2024-01-155", "error 4: Unexpected character: '-'"},
      {"impossible date", "2024-02-30", "error 4: Unexpected character: '-'"},
      {"digits", "20240115", "Num(20240115.0) Eof"},
      {"trailing point", "1.", "Num(1.0) Eof"},
      {"fraction", "2.5", "Num(2.5) Eof"},
      {"exponent form from 1e16", "10000000000000000", "Num(1e16) Eof"},
      {"small numbers", "0.0001 0.00001", "Num(0.0001) Num(1e-5) Eof"},
      {"two points", "x 1.2.3", "error 2: Invalid number: 1.2.3"},
      {"too large to hold", repeat("9", 400), "error 0: Invalid number: " + repeat("9", 400)},
      {"too small reads as zero", "0." + repeat("0", 400) + "1", "Num(0.0) Eof"},
      {"no minus sign", "-1", "error 0: Unexpected character: '-'"},
      {"hyphen ends a word", "in-progress", "error 2: Unexpected character: '-'"},
      {"page ref trimmed", "[[  Task  ]]", "PageRef(\"Task\") Eof"},
      {"single bracket belongs to the text", "[[a]b]]", "PageRef(\"a]b\") Eof"},
      {"openers before punctuation", "((a or b)) [[[A]]]", "BlockRef(\"a or b\") PageRef(\"[A\") RBracket Eof"},
      {"unterminated block ref", "x ((abc)", "error 2: Unterminated block ref: expected ))"},
      {"unterminated page ref", "[[abc", "error 0: Unterminated page ref: expected ]]"},
      {"string escapes", "\"a\\\"b\\q\\\\\\n\\t\"", "Str(\"a\\\"bq\\\\\\n\\t\") Eof"},
      {"unterminated string", "\"abc", "error 5: Unterminated string"},
      {"unterminated after backslash", "\"ab\\", "error 5: Unterminated string"},
      {"regex keeps backslashes", "/^a\\/b$/", "Regex(\"^a\\\\/b$\") Eof"},
      {"unterminated regex", "/abc", "error 5: Unterminated regex"},
      {"unterminated regex after backslash", "/a\\", "error 5: Unterminated regex"},
      {"lone bang", "a!b", "error 1: Expected != after !"},
      {"stray character", "a @", "error 2: Unexpected character: '@'"},
      {"positions count characters", "任务 = 完成 @", "error 8: Unexpected character: '@'"},
      {"CJK words", "任务 = 完成", "Ident(\"任务\") Eq Ident(\"完成\") Eof"},
      {"words with digits and underscores", "_a1 b_2", "Ident(\"_a1\") Ident(\"b_2\") Eof"},
      {"unicode white space separates", "a\u0085b\u2028c", "Ident(\"a\") Ident(\"b\") Ident(\"c\") Eof"},
      {"digits of other scripts do not start a word", "\u0661", "error 0: Unexpected character: '\u0661'"},
      {"invalid UTF-8", "a \xff", "error 2: Unexpected character: '\uFFFD'"},
      {"non-printable characters escaped", "\"a\x01\u00ad\u0301\u00e9\"", "Str(\"a\\u{1}\\u{ad}\\u{301}\u00e9\") Eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Successes and errors share the `want` column, so a row that should fail but lexes, or the
    // reverse, shows up as a plain text difference.
    EXPECT_EQ(tokens_text(c.input), c.want);
  }
}

// The window runs from ten characters before the position to ten after it, cut at both ends of the
// input. Here `@` is at 27, so it covers 17 to 36: nine letters from `r` on, a space, the `@`, a
// space and the digits 0 to 7, twenty characters in all.
TEST(QueryLexer, ErrorContextIsTwentyCharactersAroundThePosition) {
  auto r = lex_query("abcdefghijklmnopqrstuvwxyz @ 0123456789abc");
  // Stops the test here if lexing succeeds, since the lines below read error(), which has a
  // meaning only for a failed result.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().position, 27u);
  EXPECT_EQ(r.error().context, "rstuvwxyz @ 01234567");
  // Position 5 lies past the four characters of the input. The start of the window, 5 - 10, is
  // held at 0, so the context is the whole text.
  EXPECT_EQ(lex_query("/abc").error().to_string(), "Parse error at 5: Unterminated regex [/abc]");
  // Past the end the window is cut at the end of the input.
  EXPECT_EQ(lex_query("0123456789\"abc").error().context, "56789\"abc");
}

// The exact JSON for `#Task`, used in many rows as the expected output or as a part of it.
// `include_descendants` is present although it is false, because the writer puts defaults out in
// full.
constexpr const char* kTask = R"({"id":"Task","include_descendants":false,"op":"supertag"})";

// Builds the expected JSON of a field comparison. The members are in the alphabetical order of the
// dump, and `value` is inserted as it stands, so it must already be JSON. With `a`, `eq` and
// num("1.0") the result is
// `{"cmp":"eq","id":"a","op":"field","value":{"type":"num","value":1.0}}`.
std::string field(const char* id, const char* cmp, const std::string& value) {
  return std::string(R"({"cmp":")") + cmp + R"(","id":")" + id + R"(","op":"field","value":)" + value + "}";
}
// The text is inserted without escaping, so it must not hold a quote, a backslash or anything else
// that JSON would escape.
std::string str(const char* s) {
  return std::string(R"({"type":"str","value":")") + s + "\"}";
}
// Takes the number as text and not as a double, so that a row states the written form it expects,
// `1.0` and not `1`.
std::string num(const char* n) {
  return std::string(R"({"type":"num","value":)") + n + "}";
}

// Covers the shape of the tree and the errors in one table. A group at the start is extended by a
// following operator of the same kind, so `(a = 1 or b = 2) or c = 3` is one `or` with three
// children. A later group stays a child of its own, so `a = 1 or (b = 2 or c = 3)` is an `or`
// inside an `or`. A change to how groups are folded would alter these stored trees.
TEST(QueryParser, TextToTree) {
  // Errors raised after a token was consumed point past that token: `status done` fails at 11, the
  // end of the text. For such positions a number counts as four characters, limited by the end of
  // the input. In `relation+0 x ((b1))` the 0 stands at 9, so the error says 13 and the context
  // starts at 3. In `a = 1)` the sum 4 + 4 is cut to 6, the length of the text.
  const Case cases[] = {
      {"tag and field", "#Task and status != done",
       std::string(R"({"children":[)") + kTask + "," + field("status", "neq", str("done")) + R"(],"op":"and"})"},
      {"descendant tags", "#Project* or #Area*",
       R"({"children":[{"id":"Project","include_descendants":true,"op":"supertag"},)"
       R"({"id":"Area","include_descendants":true,"op":"supertag"}],"op":"or"})"},
      {"supertag keyword", "supertag+ = \"Task\"", R"({"id":"Task","include_descendants":true,"op":"supertag"})"},
      {"supertag keyword with a word", "supertag = Task", kTask},
      {"and binds tighter", "a = 1 or b = 2 and c = 3",
       R"({"children":[)" + field("a", "eq", num("1.0")) + R"(,{"children":[)" + field("b", "eq", num("2.0")) + "," +
           field("c", "eq", num("3.0")) + R"(],"op":"and"}],"op":"or"})"},
      {"not binds tighter", "not a = 1 and b = 2",
       R"({"children":[{"child":)" + field("a", "eq", num("1.0")) + R"(,"op":"not"},)" + field("b", "eq", num("2.0")) +
           R"(],"op":"and"})"},
      {"group first extends in place", "(a = 1 or b = 2) or c = 3",
       R"({"children":[)" + field("a", "eq", num("1.0")) + "," + field("b", "eq", num("2.0")) + "," +
           field("c", "eq", num("3.0")) + R"(],"op":"or"})"},
      {"group later stays nested", "a = 1 or (b = 2 or c = 3)",
       R"({"children":[)" + field("a", "eq", num("1.0")) + R"(,{"children":[)" + field("b", "eq", num("2.0")) + "," +
           field("c", "eq", num("3.0")) + R"(],"op":"or"}],"op":"or"})"},
      {"and group first extends", "(a = 1 and b = 2) and c = 3",
       R"({"children":[)" + field("a", "eq", num("1.0")) + "," + field("b", "eq", num("2.0")) + "," +
           field("c", "eq", num("3.0")) + R"(],"op":"and"})"},
      {"group alone", "(a = 1)", field("a", "eq", num("1.0"))},
      {"not not nests", "not not #Task", std::string(R"({"child":{"child":)") + kTask + R"(,"op":"not"},"op":"not"})"},
      {"relative date", "due <= today", field("due", "lte", R"({"type":"date_expr","value":{"kind":"today"}})")},
      {"last n days", "due > last_n_days(7)",
       field("due", "gt", R"({"type":"date_expr","value":{"kind":"last_n_days","value":7}})")},
      {"last n days saturates", "due > last_n_days(99999999999)",
       field("due", "gt", R"({"type":"date_expr","value":{"kind":"last_n_days","value":4294967295}})")},
      {"last n days drops the fraction", "due > last_n_days(2.9)",
       field("due", "gt", R"({"type":"date_expr","value":{"kind":"last_n_days","value":2}})")},
      {"date list", "created in [2024-01-01, 2024-02-01]",
       field("created", "in",
             R"({"type":"arr","value":[{"type":"date","value":"2024-01-01"},{"type":"date","value":"2024-02-01"}]})")},
      {"commas optional", "tags not_in [,a,,b,]",
       field("tags", "not_in", R"({"type":"arr","value":[)" + str("a") + "," + str("b") + "]}")},
      {"no commas", "tags in [a b]",
       field("tags", "in", R"({"type":"arr","value":[)" + str("a") + "," + str("b") + "]}")},
      {"empty list", "tags in []", field("tags", "in", R"({"type":"arr","value":[]})")},
      {"nested list", "tags in [ [a] ]",
       field("tags", "in", R"({"type":"arr","value":[{"type":"arr","value":[)" + str("a") + "]}]}")},
      {"other values", "a = true or b = false or c = [[P]] or d = ((b1)) or e = 2024-01-15 or f = \"x\"",
       R"({"children":[)" + field("a", "eq", R"({"type":"bool","value":true})") + "," +
           field("b", "eq", R"({"type":"bool","value":false})") + "," +
           field("c", "eq", R"({"type":"ref","value":{"type":"page","value":"P"}})") + "," +
           field("d", "eq", R"({"type":"ref","value":{"type":"block","value":"b1"}})") + "," +
           field("e", "eq", R"({"type":"date","value":"2024-01-15"})") + "," + field("f", "eq", str("x")) +
           R"(],"op":"or"})"},
      {"every date keyword",
       "a = yesterday or b = tomorrow or c >= this_week or d < last_week or e = next_week or "
       "f = this_month or g < overdue",
       R"({"children":[)" + field("a", "eq", R"({"type":"date_expr","value":{"kind":"yesterday"}})") + "," +
           field("b", "eq", R"({"type":"date_expr","value":{"kind":"tomorrow"}})") + "," +
           field("c", "gte", R"({"type":"date_expr","value":{"kind":"this_week"}})") + "," +
           field("d", "lt", R"({"type":"date_expr","value":{"kind":"last_week"}})") + "," +
           field("e", "eq", R"({"type":"date_expr","value":{"kind":"next_week"}})") + "," +
           field("f", "eq", R"({"type":"date_expr","value":{"kind":"this_month"}})") + "," +
           field("g", "lt", R"({"type":"date_expr","value":{"kind":"overdue"}})") + R"(],"op":"or"})"},
      {"content regex", "content matches /^Task/", R"({"cmp":"regex","op":"content","value":"^Task"})"},
      {"content string after matches", "content matches \"x\"", R"({"cmp":"regex","op":"content","value":"x"})"},
      {"content regex after contains", "content contains /x/", R"({"cmp":"contains","op":"content","value":"x"})"},
      {"content words", "content starts_with \"a\" and content ends_with \"b\" and content equals \"c\"",
       R"({"children":[{"cmp":"starts_with","op":"content","value":"a"},{"cmp":"ends_with","op":"content",)"
       R"("value":"b"},{"cmp":"equals","op":"content","value":"c"}],"op":"and"})"},
      {"journal pages", "page is journal", R"({"op":"page","type":"is_journal"})"},
      {"page by title", "page = [[Inbox]]", R"({"op":"page","type":"title","value":"Inbox"})"},
      {"parent with descendants", "parent+ = ((abc))",
       R"({"block_id":"abc","include_descendants":true,"op":"parent"})"},
      {"parent of a page ref", "parent = [[P]]", R"({"block_id":"P","include_descendants":false,"op":"parent"})"},
      {"ancestor", "ancestor: #Project",
       R"({"child":{"id":"Project","include_descendants":false,"op":"supertag"},"op":"ancestor"})"},
      {"ancestor over a group", "ancestor: (not #Task)",
       std::string(R"({"child":{"child":)") + kTask + R"(,"op":"not"},"op":"ancestor"})"},
      {"links", "links_to [[Plan]] or linked_from ((b1))",
       R"({"children":[{"id":"Plan","op":"links_to"},{"id":"b1","op":"linked_from"}],"op":"or"})"},
      {"relation with depth", "relation+3 depends_on ((b1))",
       R"({"incoming":false,"max_depth":3,"op":"semantic_relation","relation_type":"depends_on",)"
       R"("target_block_id":"b1"})"},
      {"inverse relation", "related_by \"is cited by\" ((b1))",
       R"({"incoming":true,"max_depth":1,"op":"semantic_relation","relation_type":"is cited by",)"
       R"("target_block_id":"b1"})"},
      // Errors: message, position and context.
      {"empty text", "", "Parse error at 0: Expected a condition, got Eof []"},
      {"bare word", "meeting", "Parse error at 7: Expected comparison operator, got Eof [meeting]"},
      {"no implicit and", "#Task status = done",
       "Parse error at 6: Unexpected token after expression: Ident(\"status\") [#Task status = d]"},
      {"hash takes only a word", "#\"Task\"",
       "Parse error at 7: Expected supertag name after #, got Str(\"Task\") [#\"Task\"]"},
      {"hash of a keyword", "#and", "Parse error at 4: Expected supertag name after #, got And [#and]"},
      {"content needs a word", "content = \"x\"",
       "Parse error at 10: Expected content comparison operator, got Eq [content = \"x\"]"},
      {"content operand", "content contains 5",
       "Parse error at 17: Expected string or regex after content comparison, got Num(5.0) [ contains 5]"},
      {"page is what", "page is daily", "Parse error at 8: Expected 'journal' after 'page is' [page is daily]"},
      {"page needs = or is", "page [[x]]", "Parse error at 5: Expected '=' or 'is' after 'page' [page [[x]]]"},
      {"page needs a page ref", "page = \"x\"", "Parse error at 7: Expected [[page name]] [page = \"x\"]"},
      {"supertag needs =", "supertag Task", "Parse error at 9: Expected '=' after 'supertag' [supertag Task]"},
      {"supertag name", "supertag = [[x]]",
       "Parse error at 16: Expected supertag name, got PageRef(\"x\") [ag = [[x]]]"},
      {"parent needs =", "parent ((x))", "Parse error at 7: Expected '=' after 'parent'/'parent+' [parent ((x))]"},
      {"parent needs a reference", "parent+ = x",
       "Parse error at 10: Expected [[page]] or ((block)), got Ident(\"x\") [parent+ = x]"},
      {"links_to takes the reference directly", "links_to = [[Plan]]",
       "Parse error at 9: Expected [[page]] or ((block)), got Eq [links_to = [[Plan]]]"},
      {"relation depth zero", "relation+0 x ((b1))",
       "Parse error at 13: Expected relation depth 1..5 after '+', got Num(0.0) [ation+0 x ((b1))]"},
      {"relation depth fraction", "relation+2.5 x ((b1))",
       "Parse error at 13: Expected relation depth 1..5 after '+', got Num(2.5) [ation+2.5 x ((b1))]"},
      {"relation depth nine", "relation+9 x ((b1))",
       "Parse error at 13: Expected relation depth 1..5 after '+', got Num(9.0) [ation+9 x ((b1))]"},
      {"relation type", "relation ((b1))",
       "Parse error at 15: Expected semantic relation type, got BlockRef(\"b1\") [ion ((b1))]"},
      {"relation target", "related_by x b1",
       "Parse error at 15: Expected ((block-id)), got Ident(\"b1\") [ed_by x b1]"},
      {"ancestor needs a colon", "ancestor #x", "Parse error at 9: Expected ':' after 'ancestor' [ancestor #x]"},
      {"ancestor takes a primary", "ancestor: not #x",
       "Parse error at 10: Expected a condition, got Not [ancestor: not #x]"},
      {"double equals", "status == done", "Parse error at 8: Expected a value, got Eq [status == done]"},
      {"regex is no value", "x = /re/", "Parse error at 4: Expected a value, got Regex(\"re\") [x = /re/]"},
      {"stray parenthesis", "a = b)", "Parse error at 5: Unexpected token after expression: RParen [a = b)]"},
      {"unclosed group", "(a = 1", "Parse error at 6: Expected ')' [(a = 1]"},
      {"a number counts four characters", "a = 1)",
       "Parse error at 6: Unexpected token after expression: RParen [a = 1)]"},
      {"error after a consumed token points past it", "status done",
       "Parse error at 11: Expected comparison operator, got Ident(\"done\") [tatus done]"},
      {"end inside a list", "tags in [a, b", "Parse error at 13: Expected a value, got Eof [s in [a, b]"},
      {"last_n_days needs (", "d > last_n_days 7", "Parse error at 16: Expected '(' after last_n_days [st_n_days 7]"},
      {"last_n_days needs a number", "d > last_n_days(x)",
       "Parse error at 17: Expected number for last_n_days, got Ident(\"x\") [t_n_days(x)]"},
      {"last_n_days needs )", "d > last_n_days(7",
       "Parse error at 17: Expected ')' after last_n_days argument [t_n_days(7]"},
      {"a lexical error anywhere wins", "status == \"open", "Parse error at 16: Unterminated string [ == \"open]"},
  };
  // The last row depends on the lexer running over the whole text before the parser starts. The
  // second `=` in `status == "open` would be a parse error at 8, yet the unterminated string at
  // the end is what gets reported.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The argument of last_n_days is brought into the range of an unsigned 32-bit integer and not
    // refused: 99999999999 becomes 4294967295, and 2.9 becomes 2. Both show here as ordinary
    // trees.
    EXPECT_EQ(parsed_text(c.input), c.want);
  }
}

// The bound applies to the nesting of the text and to the depth of the resulting tree. Groups
// vanish from the tree, so 128 of them around a leaf pass, whereas each `not` adds a level above
// the leaf, so 127 of them already make 128 levels.
TEST(QueryParser, NestingDeeperThan128LevelsIsRefused) {
  const std::string leaf = "a = 1";
  // The space after each parenthesis matters. Two adjacent ones would be read as the start of a
  // block ref, and the text would fail in the lexer without reaching the nesting bound.
  auto groups = [&](size_t n) { return repeat("( ", n) + leaf + repeat(" )", n); };
  auto nots = [&](size_t n) { return repeat("not ", n) + leaf; };
  // The spaces keep two opening brackets from being read as a page ref. For n = 2 the text is `a
  // in [ [ 1 ] ]`. The field itself counts as one level, so 127 lists give 128.
  auto lists = [&](size_t n) { return "a in " + repeat("[ ", n) + "1" + repeat(" ]", n); };
  // Each `or` over an `and` adds two levels to the tree but one to the text.
  auto alternating = [&](size_t n) { return repeat("a = 1 or b = 1 and (", n) + leaf + repeat(")", n); };
  // Holds only whether the text parses. All refused rows must give the same message, so there is
  // no column for it.
  struct DepthCase {
    const char* name;
    std::string text;
    bool ok;
  };
  // Pairs of rows sit on either side of the limit. The rows with 100,000 levels show that the
  // parser gives up at the bound and does not recurse until the stack runs out. The row without
  // closing parentheses shows that the refusal comes on the way in, before a missing `)` could be
  // noticed.
  const DepthCase cases[] = {
      {"128 groups", groups(128), true},
      {"129 groups", groups(129), false},
      {"127 nots (128 levels)", nots(127), true},
      {"128 nots", nots(128), false},
      {"127 lists", lists(127), true},
      {"128 lists", lists(128), false},
      {"ancestors", repeat("ancestor: (", 64) + "#a" + repeat(")", 64), true},
      {"130 ancestors", repeat("ancestor: (", 130) + "#a" + repeat(")", 130), false},
      {"deep tree from shallow text", alternating(70), false},
      {"100,000 parentheses", groups(100000), false},
      {"100,000 nots", nots(100000), false},
      {"100,000 lists", lists(100000), false},
      {"100,000 unclosed parentheses", repeat("( ", 100000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = parse_query(c.text);
    EXPECT_EQ(tree.ok(), c.ok);
    if (tree.ok()) {
      // Parsing successfully must imply a tree within the bound, otherwise a tree accepted as text
      // could be refused later when read from JSON.
      EXPECT_LE(query_depth(*tree), kMaxQueryDepth);
      // What the parser builds, the reader accepts.
      EXPECT_TRUE(query_node_from_json(query_node_to_json(*tree)).ok());
    } else {
      // The exact message matters: an unrelated parse error would also make ok() false and would
      // hide a mistake in the generated text.
      EXPECT_EQ(tree.error().message, kQueryTooDeepMessage);
    }
  }
  // Each `( ` takes two characters and 128 of them precede the refused one, so its position is 128
  // * 2 = 256.
  EXPECT_EQ(parse_query(groups(129)).error().position, 256u);  // at the 129th "("
}

// Each row is printed, parsed again and printed once more. The printer must choose parentheses by
// precedence: `or` inside `and` needs them, while `and` inside `or` does not. It must also quote
// and escape so that the parser reads the same values back.
TEST(QueryPrinter, TextToCanonicalTextAndBack) {
  // The printed text is a normal form, not a copy of the input. Bare words come back quoted,
  // `supertag+ = "Bug"` becomes `#Bug*`, and a relation depth of 1 is left out. Links print as
  // page refs and parents as block refs whichever brackets were typed, because the tree keeps just
  // the id.
  const Case cases[] = {
      {"precedence without parentheses", "a = 1 or b = 2 and not c = 3", "a = 1 or b = 2 and not c = 3"},
      {"or inside and", "(a = 1 or b = 2) and c = 3", "(a = 1 or b = 2) and c = 3"},
      {"and under not", "not (#Task and #Bug)", "not (#Task and #Bug)"},
      {"or under not", "not (#Task or #Bug)", "not (#Task or #Bug)"},
      {"not under ancestor", "ancestor: (not #Task)", "ancestor: (not #Task)"},
      {"leaf under ancestor", "ancestor: #Task", "ancestor: #Task"},
      {"ancestor under not", "not ancestor: #Task", "not ancestor: #Task"},
      {"not under not", "not not #Task", "not not #Task"},
      {"nested same kind prints flat", "a = 1 or (b = 2 or c = 3)", "a = 1 or b = 2 or c = 3"},
      {"and inside or bare", "a = 1 or (b = 2 and c = 3)", "a = 1 or b = 2 and c = 3"},
      {"tags", "#Task* and supertag+ = \"Bug\" and supertag = X", "#Task* and #Bug* and #X"},
      {"bare word value quoted", "status != done", "status != \"done\""},
      {"whole numbers without fraction", "x = 3 and y = 1.0", "x = 3 and y = 1"},
      {"fractions", "x = 2.5 or y = 0.0000001", "x = 2.5 or y = 0.0000001"},
      {"long whole number", "x = 100000000000000000000", "x = 100000000000000000000"},
      {"content", "content contains \"a\\\"b\\\\\" and content matches /^a\\/b/",
       "content contains \"a\\\"b\\\\\" and content matches /^a\\/b/"},
      {"content words", "content starts_with /x/ or content ends_with \"y\" or content equals \"z\"",
       "content starts_with \"x\" or content ends_with \"y\" or content equals \"z\""},
      {"pages", "page = [[Inbox]] or page is journal", "page = [[Inbox]] or page is journal"},
      {"links keep no bracket kind", "links_to ((b)) or linked_from ((c))", "links_to [[b]] or linked_from [[c]]"},
      {"relations", "relation+3 depends_on ((b1)) or related_by \"cites\" ((b2)) or relation+1 x ((b3))",
       "relation+3 \"depends_on\" ((b1)) or related_by \"cites\" ((b2)) or relation \"x\" ((b3))"},
      {"parent", "parent+ = ((abc)) or parent = [[P]]", "parent+ = ((abc)) or parent = ((P))"},
      {"dates", "due > last_n_days(7) and created in [2024-01-01, 2024-02-01] and d = overdue",
       "due > last_n_days(7) and created in [2024-01-01, 2024-02-01] and d = overdue"},
      {"lists", "x in [,a,,b,] or y not_in [] or z = [1 [true]]",
       "x in [\"a\", \"b\"] or y not_in [] or z = [1, [true]]"},
      {"escapes", "x = \"q\\\"b\\\\n\\nr\\rt\\t\u00e9\x01\"", "x = \"q\\\"b\\\\n\\nr\\rt\\t\u00e9\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node tree = parsed(c.input);
    std::string text = stringify_query(tree);
    EXPECT_EQ(text, c.want);
    Node again = parsed(text);
    // The tree is flattened before the comparison because nesting of the same kind is lost in
    // print. `a = 1 or (b = 2 or c = 3)` prints as `a = 1 or b = 2 or c = 3`, which parses to one
    // `or` with three children, so comparing with the original tree would fail.
    EXPECT_TRUE(again == flattened(tree)) << query_node_to_json(again).dump();
    // Printing the reparsed tree must give the same text, so one pass is enough to reach the
    // normal form.
    EXPECT_EQ(stringify_query(again), text);
  }
}

// These trees mostly come from the factory functions and not from text, so the loop checks only
// the printed form. The printer must produce something definite for each of them, even where the
// parser would not accept the result.
TEST(QueryPrinter, TreesTheLanguageCannotWrite) {
  const Node task = Node::Supertag{"Task", false};
  // Wraps a value in the field `x` with `=`, so a row can concentrate on how the value is printed.
  // The value is taken by copy and then moved into the node.
  auto field_of = [](Value v) { return Node(Node::Field{"x", Cmp::kEq, std::move(v)}); };
  // Like Case, but the input is a finished tree, since these shapes have no query text that
  // produces them.
  struct TreeCase {
    const char* name;
    Node tree;
    std::string want;
  };
  // A group with one member prints as that member, but under `not` the group keeps its
  // parentheses: `not (#Task)`. An empty group prints as nothing, or as `not ()`. Relation depths
  // outside the parser's 1 to 5 are possible here: 0 prints without a suffix, as 1 does, and 6
  // prints as `+6`. Negative numbers print with a minus sign that the lexer does not accept.
  const TreeCase cases[] = {
      {"one-member group", Node::make_and({task}), "#Task"},
      {"one-member group under not", Node::make_not(Node::make_or({task})), "not (#Task)"},
      {"empty group", Node::make_and({}), ""},
      {"empty group under not", Node::make_not(Node::make_and({})), "not ()"},
      {"and opening with an or under not", Node::make_not(parsed("(a = 1 or b = 2) and c = 3")),
       "not ((a = 1 or b = 2) and c = 3)"},
      {"ancestor over ancestor", Node::make_ancestor(Node::make_ancestor(task)), "ancestor: ancestor: #Task"},
      {"page by id", Node::Page{PageRef{PageRefKind::kId, "p1"}}, "page = [[p1]]"},
      {"date range",
       Node::DateRange{"due", {DateExpr::of(DateExprKind::kToday), DateExpr::of(DateExprKind::kNextWeek)}},
       "due today..next_week"},
      {"absolute date", field_of(Value::date_expr(DateExpr::absolute({2024, 1, 15}))), "x = 2024-01-15"},
      {"depth 0 and 6",
       Node::make_or({Node::SemanticRelation{"r", "b", false, 0}, Node::SemanticRelation{"r", "b", true, 6}}),
       "relation \"r\" ((b)) or related_by+6 \"r\" ((b))"},
      {"negative", field_of(Value::num(-3)), "x = -3"},
      {"negative zero", field_of(Value::num(-0.0)), "x = 0"},
      {"negative fraction", field_of(Value::num(-2.5)), "x = -2.5"},
      {"saturating whole number", field_of(Value::num(9223372036854775808.0)), "x = 9223372036854775807"},
      {"not a number", field_of(Value::num(std::nan(""))), "x = NaN"},
      {"infinities", Node::make_or({field_of(Value::num(INFINITY)), field_of(Value::num(-INFINITY))}),
       "x = inf or x = -inf"},
      {"bare supertag id", Node::Supertag{"two words", true}, "#two words*"},
      {"list opening with a list", parsed("x in [ [a], b]"), "x in [[\"a\"], \"b\"]"},
      {"list opening with a page ref", parsed("x in [ [[P]] ((b)) ]"), "x in [[[P]], ((b))]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No round trip here, unlike in the test above. The checks after the loop deal with some of
    // the texts that do not read back.
    EXPECT_EQ(stringify_query(c.tree), c.want);
  }
  // The ones documented not to read back.
  EXPECT_FALSE(parse_query("not ((a = 1 or b = 2) and c = 3)").ok());
  // After the colon the parser takes a single condition or a group in parentheses, so a second
  // bare `ancestor:` is refused even though the printer writes it.
  EXPECT_FALSE(parse_query("ancestor: ancestor: #Task").ok());
  // The two opening brackets are read as the start of a page ref. No `]]` follows anywhere in the
  // text, so it stays unterminated.
  EXPECT_FALSE(parse_query("x in [[\"a\"], \"b\"]").ok());
  // The lexer takes the first two brackets as the opener, which makes the page text `[P` and not
  // `P`.
  auto page_first = parse_query("x in [[[P]], ((b))]");
  // Accepts either outcome, an error or a different tree, and rules out just a faithful read. The
  // order of the two tests matters, because the result may be dereferenced only once ok() is known
  // to be true.
  EXPECT_TRUE(!page_first.ok() || !(*page_first == parsed("x in [ [[P]] ((b)) ]")));
}

// Reads `input` as the `ast` of a command; the tree's JSON or the error.
std::string read_text(const std::string& input, bool nested = false) {
  // json::parse throws on malformed text, so each row must be valid JSON. What is tested is the
  // reading of well-formed JSON that may not be a valid tree.
  json value = json::parse(input);
  Result<Node> tree = nested ? visit_query_node(value) : query_node_from_json(value);
  if (!tree.ok()) return tree.status().message();
  // The tree is written out again and not compared as an object, so rows also show what reading
  // normalises: defaults are filled in, unknown members are dropped and array forms turn into
  // objects.
  return query_node_to_json(*tree).dump();
}

// The messages are compared in full, including how types are named and the order in which missing
// members are reported. For an object with just `"op":"field"`, the missing `id` is named before
// `cmp` and `value`.
TEST(QueryTreeJson, Readers) {
  // The order of the names is significant, because below the top level `op` may also be an index
  // into this list. Counting from 0, index 2 is `not` and 3 is `supertag`. There are 13 names, so
  // 13 is the first index out of range. At the top level an integer is refused.
  const std::string kNodeNames =
      "`and`, `or`, `not`, `supertag`, `field`, `content`, `page`, `ancestor`, `links_to`, `linked_from`, "
      "`semantic_relation`, `date_range`, `parent`";
  // The canonical form of a string value. Rows that spell the same value differently, as an array
  // or with an extra member, all expect this text.
  const std::string kDone = R"({"type":"str","value":"done"})";
  // Surrounds a value with a complete field node. The members are already in dump order, so the
  // same helper builds both the input and the expected output of a row.
  auto f = [](const std::string& value) { return R"({"cmp":"eq","id":"x","op":"field","value":)" + value + "}"; };
  // The comparison is inserted as raw JSON, so a caller must supply its own quotes. This lets rows
  // try an integer or an object such as `{"gte":null}` in that place.
  auto fcmp = [](const std::string& cmp) {
    return R"({"cmp":)" + cmp + R"(,"id":"x","op":"field","value":{"type":"bool","value":true}})";
  };
  // Goes one layer further in: the date expression becomes the value of a `date_expr`, which `f`
  // puts into a field node. The result serves as input and as expected output.
  auto de = [&](const std::string& e) { return f(R"({"type":"date_expr","value":)" + e + "}"); };
  // The extra text is placed just before the closing brace, so it must be empty or begin with a
  // comma.
  auto rel = [](const std::string& extra) {
    return R"({"op":"semantic_relation","relation_type":"r","target_block_id":"b")" + extra + "}";
  };
  // What reading gives when both optional members are absent: `incoming` is false and `max_depth`
  // is 1. The object form and the array form must both end here.
  const std::string kRelDefault =
      R"({"incoming":false,"max_depth":1,"op":"semantic_relation","relation_type":"r","target_block_id":"b"})";
  // Lengths in the array rows are counted in two ways. For nodes the leading `op` is not counted,
  // so `["field","x","eq"]` is reported as length 2. For values the tag is counted, so `["str"]`
  // has length 1. A tag may be an index inside an array, where `[1,2]` is a `num` holding 2.0, but
  // not inside an object, where `"type":1` is an error. Depths in JSON may be any unsigned 32-bit
  // number, while query text allows only 1 to 5.
  const Case cases[] = {
      // Nodes.
      {"op anywhere", R"({"id":"Task","op":"supertag"})", kTask},
      {"missing op", R"({"id":"Task"})", "missing field `op`"},
      {"op case differs", R"({"op":"And","children":[]})", "unknown variant `And`, expected one of " + kNodeNames},
      {"op that does not exist", R"({"op":"relation"})", "unknown variant `relation`, expected one of " + kNodeNames},
      {"op index at the top", R"({"op":2,"child":{"op":"supertag","id":"T"}})",
       "invalid type: integer `2`, expected variant identifier"},
      {"op of another type", R"({"op":null})", "invalid type: null, expected variant identifier"},
      {"index inside children", R"({"op":"and","children":[{"op":2,"child":{"op":3,"id":"Task"}}]})",
       std::string(R"({"children":[{"child":)") + kTask + R"(,"op":"not"}],"op":"and"})"},
      {"index out of range", R"({"op":"not","child":{"op":13}})",
       "invalid value: integer `13`, expected variant index 0 <= i < 13"},
      {"negative index", R"({"op":"not","child":{"op":-1}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {"a string is no tree", R"("#Task")", "invalid type: string \"#Task\", expected internally tagged enum Node"},
      {"null is no tree", "null", "invalid type: null, expected internally tagged enum Node"},
      {"empty array", "[]", "missing field `op`"},
      {"defaults written", R"({"op":"supertag","id":"Task"})", kTask},
      {"unknown members skipped", R"({"op":"supertag","id":"Task","child":{"op":"x"},"extra":[1]})", kTask},
      {"missing member", R"({"op":"supertag"})", "missing field `id`"},
      {"first missing in declared order", R"({"op":"field"})", "missing field `id`"},
      {"date_range names field_id first", R"({"op":"date_range"})", "missing field `field_id`"},
      {"text member type", R"({"op":"links_to","id":5})", "invalid type: integer `5`, expected a string"},
      {"null for a defaulted boolean", R"({"op":"supertag","id":"T","include_descendants":null})",
       "invalid type: null, expected a boolean"},
      {"relation defaults", rel(""), kRelDefault},
      {"incoming null", rel(R"(,"incoming":null)"), "invalid type: null, expected a boolean"},
      {"max_depth 0", rel(R"(,"max_depth":0)"),
       R"({"incoming":false,"max_depth":0,"op":"semantic_relation","relation_type":"r","target_block_id":"b"})"},
      {"max_depth negative", rel(R"(,"max_depth":-1)"), "invalid value: integer `-1`, expected u32"},
      {"max_depth too large", rel(R"(,"max_depth":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {"max_depth fraction", rel(R"(,"max_depth":2.5)"), "invalid type: floating point `2.5`, expected u32"},
      {"max_depth text", rel(R"(,"max_depth":"2")"), "invalid type: string \"2\", expected u32"},
      {"empty children", R"({"op":"or","children":[]})", R"({"children":[],"op":"or"})"},
      {"children as an object", R"({"op":"and","children":{}})", "invalid type: map, expected a sequence"},
      {"children null", R"({"op":"and","children":null})", "invalid type: null, expected a sequence"},
      {"child null", R"({"op":"not","child":null})", "invalid type: null, expected internally tagged enum Node"},
      {"child missing", R"({"op":"ancestor"})", "missing field `child`"},
      {"an error deep inside", R"({"op":"or","children":[{"op":"not","child":{"op":"supertag","id":1}}]})",
       "invalid type: integer `1`, expected a string"},
      // Array forms.
      {"field as an array", R"(["field","x","eq",{"type":"str","value":"done"}])", f(kDone)},
      {"field array too short", R"(["field","x","eq"])",
       "invalid length 2, expected struct variant Node::Field with 3 elements"},
      {"supertag array with its default", R"(["supertag","Task"])", kTask},
      {"supertag array too long", R"(["supertag","Task",false,1])",
       "invalid length 3, expected 2 elements in sequence"},
      {"relation array with defaults left off", R"(["semantic_relation","r","b"])", kRelDefault},
      {"relation array too short", R"(["semantic_relation","r"])",
       "invalid length 1, expected struct variant Node::SemanticRelation with 4 elements"},
      {"and array", R"(["and",[["supertag","Task"]]])", std::string(R"({"children":[)") + kTask + R"(],"op":"and"})"},
      {"and array without children", R"(["and"])",
       "invalid length 0, expected struct variant Node::And with 1 element"},
      {"and array too long", R"(["and",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {"page as an array", R"(["page","title","x"])",
       "invalid type: sequence, expected adjacently tagged enum PageRef"},
      // Pages.
      {"page extra members dropped", R"({"op":"page","type":"title","value":"Inbox","id":"x"})",
       R"({"op":"page","type":"title","value":"Inbox"})"},
      {"journal without value", R"({"op":"page","type":"is_journal"})", R"({"op":"page","type":"is_journal"})"},
      {"journal with null", R"({"op":"page","type":"is_journal","value":null})",
       R"({"op":"page","type":"is_journal"})"},
      {"journal with a value", R"({"op":"page","type":"is_journal","value":"x"})",
       "invalid type: string \"x\", expected unit variant PageRef::IsJournal"},
      {"title without value", R"({"op":"page","type":"title"})", "missing field `value`"},
      {"page type as a one-member object", R"({"op":"page","type":{"id":null},"value":"p1"})",
       R"({"op":"page","type":"id","value":"p1"})"},
      {"page type as an integer", R"({"op":"page","type":1,"value":"p1"})",
       "invalid type: integer `1`, expected string or map"},
      {"page type unknown", R"({"op":"page","type":"Title"})",
       "unknown variant `Title`, expected one of `title`, `id`, `is_journal`"},
      {"page without type", R"({"op":"page","value":"x"})", "missing field `type`"},
      // Values.
      {"integer num written as float", f(R"({"type":"num","value":3})"), f(R"({"type":"num","value":3.0})")},
      {"extra member beside the value", f(R"({"value":"done","type":"str","x":1})"), f(kDone)},
      {"value missing", f(R"({"type":"str"})"), "missing field `value`"},
      {"ref value missing", f(R"({"type":"ref","value":{"type":"page"}})"), "missing field `value`"},
      {"tag missing", f(R"({"value":"done"})"), "missing field `type`"},
      {"tag as a one-member object", f(R"({"type":{"num":null},"value":2})"), f(R"({"type":"num","value":2.0})")},
      {"tag as an integer", f(R"({"type":1,"value":2})"), "invalid type: integer `1`, expected string or map"},
      {"unknown value kind", f(R"({"type":"text","value":"x"})"),
       "unknown variant `text`, expected one of `str`, `num`, `bool`, `arr`, `date`, `date_expr`, `ref`"},
      {"value as an array", f(R"([1,2])"), f(R"({"type":"num","value":2.0})")},
      {"value array index too large", f(R"([7,2])"), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {"value array too long", f(R"(["str","a","b"])"), "invalid length 3, expected 2 elements in sequence"},
      {"value array too short", f(R"(["str"])"), "invalid length 1, expected adjacently tagged enum Value"},
      {"value neither object nor array", f(R"("done")"),
       "invalid type: string \"done\", expected adjacently tagged enum Value"},
      {"str from a number", f(R"({"type":"str","value":5})"), "invalid type: integer `5`, expected a string"},
      {"num from text", f(R"({"type":"num","value":"5"})"), "invalid type: string \"5\", expected f64"},
      {"bool from text", f(R"({"type":"bool","value":"true"})"), "invalid type: string \"true\", expected a boolean"},
      {"nested arrays kept", f(R"({"type":"arr","value":[{"type":"arr","value":[{"type":"bool","value":true}]}]})"),
       f(R"({"type":"arr","value":[{"type":"arr","value":[{"type":"bool","value":true}]}]})")},
      {"arr of something else", f(R"({"type":"arr","value":{}})"), "invalid type: map, expected a sequence"},
      {"leap day", f(R"({"type":"date","value":"2024-02-29"})"), f(R"({"type":"date","value":"2024-02-29"})")},
      {"day that does not exist", f(R"({"type":"date","value":"2024-02-30"})"), "input is out of range"},
      {"date with bad characters", f(R"({"type":"date","value":"2024/02/01"})"), "input contains invalid characters"},
      {"date too short", f(R"({"type":"date","value":"2024-02"})"), "premature end of input"},
      {"date too long", f(R"({"type":"date","value":"2024-02-01T00"})"), "trailing input"},
      {"date from a number", f(R"({"type":"date","value":20240201})"),
       "invalid type: integer `20240201`, expected a formatted date string"},
      {"block ref", f(R"({"type":"ref","value":["block","b1"]})"),
       f(R"({"type":"ref","value":{"type":"block","value":"b1"}})")},
      {"ref kind unknown", f(R"({"type":"ref","value":{"type":"tag","value":"x"}})"),
       "unknown variant `tag`, expected `page` or `block`"},
      // Date expressions.
      {"today alone", de(R"({"kind":"today"})"), de(R"({"kind":"today"})")},
      {"today with null", de(R"({"kind":"today","value":null})"), de(R"({"kind":"today"})")},
      {"today with a value", de(R"({"kind":"today","value":1})"),
       "invalid type: integer `1`, expected unit variant DateExpr::Today"},
      {"this_week with a value", de(R"({"kind":"this_week","value":{}})"),
       "invalid type: map, expected unit variant DateExpr::ThisWeek"},
      {"last_n_days without value", de(R"({"kind":"last_n_days"})"), "missing field `value`"},
      {"last_n_days fraction", de(R"({"kind":"last_n_days","value":7.5})"),
       "invalid type: floating point `7.5`, expected u32"},
      {"last_n_days float form", de(R"({"kind":"last_n_days","value":7.0})"),
       "invalid type: floating point `7.0`, expected u32"},
      {"last_n_days negative", de(R"({"kind":"last_n_days","value":-1})"), "invalid value: integer `-1`, expected u32"},
      {"last_n_days largest", de(R"({"kind":"last_n_days","value":4294967295})"),
       de(R"({"kind":"last_n_days","value":4294967295})")},
      {"last_n_days past the range", de(R"({"kind":"last_n_days","value":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {"absolute", de(R"({"kind":"absolute","value":"2024-01-15"})"),
       de(R"({"kind":"absolute","value":"2024-01-15"})")},
      {"date expr array", de(R"(["today",null])"), de(R"({"kind":"today"})")},
      {"date expr array by index", de(R"([1,null])"), de(R"({"kind":"today"})")},
      {"date expr array alone", de(R"(["today"])"), "invalid length 1, expected adjacently tagged enum DateExpr"},
      {"date expr index past the end", de(R"([10,null])"),
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {"date expr kind missing", de(R"({"value":3})"), "missing field `kind`"},
      // Comparisons.
      {"comparison upper case", fcmp(R"("EQ")"),
       "unknown variant `EQ`, expected one of `eq`, `neq`, `lt`, `lte`, `gt`, `gte`, `in`, `not_in`"},
      {"comparison as an integer", fcmp("0"), "invalid type: integer `0`, expected string or map"},
      {"comparison as a one-member object", fcmp(R"({"gte":null})"),
       R"({"cmp":"gte","id":"x","op":"field","value":{"type":"bool","value":true}})"},
      {"comparison with {} as its value", fcmp(R"({"not_in":{}})"),
       R"({"cmp":"not_in","id":"x","op":"field","value":{"type":"bool","value":true}})"},
      {"comparison object with two keys", fcmp(R"({"gt":null,"lt":null})"),
       "invalid value: map, expected map with a single key"},
      {"comparison object with a value", fcmp(R"({"gt":1})"), "invalid type: integer `1`, expected unit"},
      {"text comparison", R"({"op":"content","cmp":"like","value":"x"})",
       "unknown variant `like`, expected one of `contains`, `starts_with`, `ends_with`, `regex`, `equals`"},
      {"content value is a plain string", R"({"op":"content","cmp":"contains","value":{"type":"str","value":"x"}})",
       "invalid type: map, expected a string"},
      // Date ranges.
      {"range in either order",
       R"({"op":"date_range","field_id":"due","range":{"to":{"kind":"today"},"from":{"kind":"yesterday"}}})",
       R"({"field_id":"due","op":"date_range","range":{"from":{"kind":"yesterday"},"to":{"kind":"today"}}})"},
      {"range without to", R"({"op":"date_range","field_id":"due","range":{"from":{"kind":"today"}}})",
       "missing field `to`"},
      {"range as an array", R"({"op":"date_range","field_id":"d","range":[{"kind":"today"},["overdue",null]]})",
       R"({"field_id":"d","op":"date_range","range":{"from":{"kind":"today"},"to":{"kind":"overdue"}}})"},
      {"range array too short", R"({"op":"date_range","field_id":"d","range":[{"kind":"today"}]})",
       "invalid length 1, expected struct DateRangeValue with 2 elements"},
      {"range array too long", R"({"op":"date_range","field_id":"d","range":[{"kind":"today"},{"kind":"today"},1]})",
       "invalid length 3, expected 2 elements in sequence"},
      {"range of another type", R"({"op":"date_range","field_id":"d","range":5})",
       "invalid type: integer `5`, expected struct DateRangeValue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_text(c.input), c.want);
  }
}

// Checks the JSON writer against the reader without going through printed query text, so nested
// groups of the same kind need no flattening and the trees must match exactly.
TEST(QueryTreeJson, WritingAndReadingBackGivesTheSameTree) {
  // Together the texts take in groups, nested lists, both kinds of reference, regexes and date
  // expressions. In the first one the list ends in `]]]`: the first two brackets close the page
  // ref and the third closes the list.
  const char* texts[] = {
      "#Task and status != done or not (a = 1 or b in [1, [x], [[P]]])",
      "page is journal or page = [[Inbox]] or links_to [[a]] or linked_from ((b))",
      "ancestor: (content matches /a\\/b/ and relation+5 \"x y\" ((b1))) or parent+ = ((c))",
      "d > last_n_days(0) and e = 2024-12-31 and f <= this_month and g = 0.1",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Node tree = parsed(text);
    json j = query_node_to_json(tree);
    auto back = query_node_from_json(j);
    // Ends the test if reading failed, because the next line dereferences the result.
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(*back == tree);
    // Repeats the round trip through actual text. This adds what the in-memory trip cannot show,
    // for example that 0.1 is written with enough digits to give back the same double.
    auto from_text = jsonr::parse_json_text(j.dump(), 128);
    ASSERT_TRUE(from_text.ok());
    EXPECT_TRUE(*query_node_from_json(*from_text) == tree);
    // A copy must compare equal to its source, members and nested values included.
    Node copy = tree;
    EXPECT_TRUE(copy == tree);
  }
  // A journal page is written with no `value` member at all, neither null nor an empty string,
  // although the struct has a slot for one.
  Node journal = Node::Page{PageRef{PageRefKind::kIsJournal, {}}};
  EXPECT_EQ(query_node_to_json(journal).dump(), R"({"op":"page","type":"is_journal"})");
  // Built in code because date ranges are among the trees that the query language cannot write. It
  // also exercises an absolute date inside a range, here a leap day.
  Node range = Node::DateRange{"due", {DateExpr::absolute({2024, 2, 29}), DateExpr::last_n_days(3)}};
  EXPECT_TRUE(*query_node_from_json(query_node_to_json(range)) == range);
}

// Builds a value nested `levels` deep from the inside out, without recursion.
json deep_json(size_t levels, const json& leaf, const char* wrap) {
  json v = leaf;
  // Each pass wraps the previous result in one more node, moving it so that a pass costs the same
  // however deep the value already is. The tree has `levels` + 1 levels, counting the leaf, and
  // `levels` = 0 returns the leaf itself. `wrap` must name a node with a single `child`, such as
  // `not`.
  for (size_t i = 0; i < levels; ++i) {
    json outer = json::object();
    outer["op"] = wrap;
    outer["child"] = std::move(v);
    v = std::move(outer);
  }
  return v;
}

TEST(QueryTreeJson, TreesDeeperThan128LevelsAreRefused) {
  // Leaves out `include_descendants`, so the reader has to fill in its default for the leaf to be
  // accepted.
  const json leaf = {{"op", "supertag"}, {"id", "T"}};
  // 127 wrappers and the leaf make exactly 128 levels, the deepest tree the reader accepts. One
  // more wrapper on the next line crosses the limit.
  EXPECT_TRUE(query_node_from_json(deep_json(127, leaf, "not")).ok());
  EXPECT_EQ(query_node_from_json(deep_json(128, leaf, "not")).status().message(), kQueryTooDeepMessage);
  // At this depth a reader that recursed first and checked afterwards would run out of stack, so
  // the refusal must come on the way down.
  EXPECT_EQ(query_node_from_json(deep_json(100000, leaf, "ancestor")).status().message(), kQueryTooDeepMessage);
  json list = {{"type", "bool"}, {"value", true}};
  // Builds a list within a list 100,000 times, from the inside out. Values nest separately from
  // nodes, so the bound has to hold for them as well.
  for (int i = 0; i < 100000; ++i) {
    json outer = json::object();
    outer["type"] = "arr";
    outer["value"] = json::array();
    outer["value"].push_back(std::move(list));
    list = std::move(outer);
  }
  // The list is moved into place, which avoids copying 100,000 levels. The field node around it is
  // the only node here, so the depth comes from the value.
  json deep_value = {{"op", "field"}, {"id", "x"}, {"cmp", "in"}, {"value", std::move(list)}};
  EXPECT_EQ(query_node_from_json(deep_value).status().message(), kQueryTooDeepMessage);
}

// The bound of 128 holds for the parser and the JSON reader, not for trees assembled in code.
// Copying, comparing, measuring, printing, writing and destroying must therefore work without
// recursion in proportion to the depth. A new operation on Node or Value has to meet the same
// demand.
TEST(QueryTree, DeepTreesBuiltInCodeNeverExhaustTheStack) {
  const size_t kLevels = 100000;
  Node chain = Node::Supertag{"T", false};
  // Lists are filled by moving: an initializer list would copy each level.
  for (size_t i = 0; i < kLevels; ++i) {
    // Cycles through `and`, `not` and `ancestor`, so a walk meets both list children and single
    // children. The last i is 99999, which is divisible by 3, so the outermost node is an `and`.
    if (i % 3 == 0) {
      std::vector<Node> members;
      members.push_back(std::move(chain));
      // The second member gives each `and` a real branch, so the walks must come back to a sibling
      // after a deep child and cannot simply follow a chain.
      members.push_back(Node::LinksTo{"p"});
      chain = Node::make_and(std::move(members));
    } else {
      chain = i % 3 == 1 ? Node::make_not(std::move(chain)) : Node::make_ancestor(std::move(chain));
    }
  }
  // Each pass adds one level above the leaf. The added sibling is a leaf beside a deeper child and
  // does not change the maximum.
  EXPECT_EQ(query_depth(chain), kLevels + 1);
  Node copy = chain;
  EXPECT_TRUE(copy == chain);
  std::vector<Node> one;
  one.push_back(std::move(copy));
  // Assigns to a node that has just been moved from, which must leave it usable. The copy now has
  // an `or` at the top and one more level than `chain`, so the comparison below must be false.
  copy = Node::make_or(std::move(one));
  EXPECT_FALSE(copy == chain);
  // A lower bound is enough to show that the printer reached the bottom, since the text grows with
  // each level. The exact text is covered by the tables above.
  EXPECT_GT(stringify_query(chain).size(), kLevels);
  // The writer has no depth limit, so it can produce JSON that the reader refuses two lines below.
  json j = query_node_to_json(chain);
  EXPECT_TRUE(j.is_object());
  EXPECT_EQ(query_node_from_json(j).status().message(), kQueryTooDeepMessage);

  Value list = Value::boolean(true);
  for (size_t i = 0; i < kLevels; ++i) {
    Value::Arr items;
    items.push_back(std::move(list));
    items.push_back(Value::str("x"));
    // The list is moved in as the first item and the result replaces it, so nothing is copied
    // while building. The string next to it makes every level a list of two items.
    list = Value::arr(std::move(items));
  }
  Value list_copy = list;
  EXPECT_TRUE(list_copy == list);
  std::string text;
  // print_query_value writes into a string supplied by the caller and returns nothing that is used
  // here, so the check looks at `text` itself.
  print_query_value(list, text);
  EXPECT_GT(text.size(), kLevels);
  Node holder = Node::Field{"x", Cmp::kIn, std::move(list)};
  // The 100,000 lists and the field node give `kLevels` + 1. The boolean at the centre adds no
  // level, which agrees with 127 lists being the most that query text may hold.
  EXPECT_EQ(query_depth(holder), kLevels + 1);
  EXPECT_TRUE(query_node_to_json(holder).is_object());
  // Every tree and value above is destroyed here, iteratively.
}

// Runs the commands by name through the dispatcher, so the reading of arguments and the form of
// replies are tested too. GoogleTest creates a new fixture object for each test, so the database
// and the registry are not shared between tests.
class QueryCommandsTest : public ::testing::Test {
 protected:
  // The registry is a member and already constructed when this body runs. Registration has to come
  // before the first run(), because the dispatcher looks for commands in this registry.
  QueryCommandsTest() { register_commands(registry_); }
  // The reply's data, or the error text prefixed with "error: ".
  std::string run(std::string_view name, const std::string& args) {
    // A new context is made for each call from the fixture's members. `disabled_` is left empty,
    // so the list of disabled groups contains nothing.
    dispatch::DispatchContext ctx{db_.handle(), nullptr, disabled_, registry_};
    // The arguments must be valid JSON, otherwise json::parse throws before the command is
    // reached.
    Result<std::string> text = dispatch::dispatch_command(ctx, name, json::parse(args));
    if (!text.ok()) return "error: " + text.status().message();
    return *text;
  }
  testing::TestDb db_;
  commands::CommandRegistry registry_;
  std::vector<dispatch::FeatureGroup> disabled_;
};

TEST_F(QueryCommandsTest, ParseAndStringify) {
  // Each input is a command name, a space and the arguments as JSON. A reply is JSON text, which
  // is why the printed query comes back in quotes, as `"not #T*"`. An absent `ast` and a null one
  // differ: the first gives a missing-argument error, while the null is handed to the tree reader,
  // which complains about its type. For `dsl`, absent and wrongly typed give the same message.
  const Case cases[] = {
      {"parse", R"(parse_query {"dsl":"#Task"})", kTask},
      {"parse error", R"(parse_query {"dsl":"/abc"})", "error: Parse error at 5: Unterminated regex [/abc]"},
      {"dsl missing", R"(parse_query {})", "error: Missing string argument: dsl"},
      {"dsl not a string", R"(parse_query {"dsl":5})", "error: Missing string argument: dsl"},
      {"stringify",
       R"(stringify_query {"ast":{"op":"not","child":{"op":"supertag","id":"T","include_descendants":true}}})",
       R"("not #T*")"},
      {"ast missing", R"(stringify_query {})", "error: Missing argument: ast"},
      {"ast null is read", R"(stringify_query {"ast":null})",
       "error: invalid type: null, expected internally tagged enum Node"},
      {"ast as text", R"(stringify_query {"ast":"#Task"})",
       "error: invalid type: string \"#Task\", expected internally tagged enum Node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A view into the row's own string, which lives as long as the table, so the slices taken
    // below stay valid.
    std::string_view input = c.input;
    // Only the first space separates the name from the arguments, so spaces inside the JSON do no
    // harm. For `parse_query {"dsl":"#Task"}` it is found at 11, the name is the first 11
    // characters and the arguments begin at 12. Every row needs this space, even when its
    // arguments are just `{}`.
    size_t space = input.find(' ');
    EXPECT_EQ(run(input.substr(0, space), std::string(input.substr(space + 1))), c.want);
  }
}

}  // namespace
}  // namespace tavrin::query

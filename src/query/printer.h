// The query printer: a query tree back as query text.
//
// Canonical form: members of a group joined by " and " / " or "; an `and`
// is parenthesised only under `not` or `ancestor`, an `or` also inside an
// `and`; a `not` only under `ancestor` ("ancestor: (not #Task)"). A group
// with one member prints as that member, an empty group as nothing (or
// "()" where it would be wrapped). Leaves: "#Task*", "status != \"done\"",
// "content matches /^a/", "page = [[Inbox]]", "page is journal",
// "links_to [[Plan]]", "relation+3 \"depends_on\" ((b1))",
// "parent+ = ((b1))", "due today..next_week" (date_range, which the parser
// does not read back). Numbers: whole ones as integers ("3"), others in the
// shortest plain decimal form ("2.5", "0.0000001"), "NaN", "inf", "-inf".
// A list is "[" + elements joined by ", " + "]", whatever its first element.
//
// Text the parser built prints as text that parses back into an equal tree,
// except where the language cannot express the tree: nested groups of one
// kind come back flat, a supertag id that is not a bare word, a title or
// block id holding "]]" or "))" (or ending in "]" or ")"), a regex pattern
// with an unescaped "/" or a final backslash, "not ((a or b) and c)" (two
// opening parentheses read as a block reference), "ancestor: ancestor: x",
// a page selected by id (reads back by title), max_depth 0 or above 5,
// negative or non-finite numbers, date_range, and a list whose first
// element is a list or a page reference ("[[" opens a page reference).
//
// Pure functions of the tree; never fail, never recurse.
#pragma once

#include <string>
#include <string_view>

#include "query/tree.h"

namespace tavrin::query {

// Context levels: where a node stands, which decides its parentheses.
enum class PrintLevel : uint8_t {
  kTop = 0,        // the whole query
  kOrMember = 1,   // a member of an `or`
  kAndMember = 2,  // a member of an `and`
  kNotOperand = 3,
  kAncestorOperand = 4,
};

std::string stringify_query(const Node& node);
// Appends the text of `node` printed at `level`.
void print_query(const Node& node, PrintLevel level, std::string& out);
void print_query_value(const Value& value, std::string& out);
// A double-quoted string literal: \\ \" \n \r \t escaped, all else as is.
void write_quoted_string(std::string_view text, std::string& out);
void print_date_expr(const DateExpr& expr, std::string& out);

}  // namespace tavrin::query

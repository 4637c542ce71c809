// The query parser: the single entry through which query text becomes a
// query tree.
//
// Grammar, from the lowest precedence (no implicit conjunction):
//   or_expr   := and_expr ("or" and_expr)*        a chain is one flat `or`,
//   and_expr  := unary ("and" unary)*             also after a (group) of
//                                                 the same kind
//   unary     := "not" unary | "ancestor" ":" primary | primary
//   primary   := "(" or_expr ")"
//              | "#" word ["*"]                   supertag
//              | "supertag" ["+"] "=" (word | string)
//              | "content" (contains | starts_with | ends_with | matches |
//                           equals) (string | /regex/)
//              | "page" "is" "journal" | "page" "=" [[title]]
//              | "parent" ["+"] "=" ([[x]] | ((x)))
//              | ("links_to" | "linked_from") ([[x]] | ((x)))
//              | ("relation" | "related_by") ["+" depth 1..5] (word | string) ((id))
//              | word op value                    field comparison
//   op        := = != < <= > >= in not_in
//   value     := true | false | today | yesterday | tomorrow | this_week |
//                last_week | next_week | this_month | overdue |
//                last_n_days "(" number ")" | "[" [","]* (value [","]*)* "]" |
//                word | string | number | YYYY-MM-DD | [[page]] | ((block))
//
// Errors carry the exact messages and positions clients rely on. Tokens
// keep no positions, so a parser error is placed by re-scanning the text
// with fixed token widths (a number always counts 4 characters, a string
// its text plus 2, ...); positions after escapes, padded references or
// numbers written longer or shorter than 4 characters are approximate.
// Groups, `not`, `ancestor:` and lists nested deeper than kMaxQueryDepth,
// or a tree deeper than that, fail with "Query nesting too deep".
#pragma once

#include <string_view>

#include "query/lexer.h"
#include "query/tree.h"

namespace tavrin::query {

// Lexes the whole text first (a lexical error anywhere wins over a syntax
// error), then parses one expression that must end the input. No state
// beyond the call.
ParseResult<Node> parse_query(std::string_view text);

}  // namespace tavrin::query

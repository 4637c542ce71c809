// The query language: one include for the query tree and its values
// (tree.h), their JSON form (tree_json.h), the lexer and the parse error
// (lexer.h), the parser (parser.h) and the printer (printer.h). All of it is
// pure code over text and values; nothing here touches a database.
//
// Commands (query_commands.cc):
//   parse_query {dsl: string} -> the tree's JSON, or the error
//     "Parse error at <position>: <message> [<context>]"
//   stringify_query {ast: tree JSON} -> the query text; "Missing argument:
//     ast", or the tree reader's message unchanged
#pragma once

#include "query/lexer.h"
#include "query/parser.h"
#include "query/printer.h"
#include "query/tree.h"
#include "query/tree_json.h"

namespace tavrin::commands {
class CommandRegistry;
}

namespace tavrin::query {

void register_commands(commands::CommandRegistry& r);

}  // namespace tavrin::query

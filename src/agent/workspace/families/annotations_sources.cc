// The workspace tools of one family: annotations on blocks (comments and
// suggested edits) and the reading library (sources, highlights, notes made
// from highlights, reading progress). Each body calls the operations of the
// annotations or the sources area, which keep every rule of those records;
// the tools those areas declare as operations are built from their tables.
#include <nlohmann/json.hpp>

#include "agent/workspace/tool_args.h"
#include "agent/workspace/workspace_tools.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "db/annotations/annotations.h"
#include "db/annotations/annotations_json.h"
#include "db/annotations/annotations_ops.h"
#include "db/sources/sources.h"
#include "db/sources/sources_json.h"
#include "db/sources/sources_ops.h"

namespace tavrin::agent {

namespace {

// Who an annotation written by the agent is from, unless the call says.
constexpr std::string_view kAnnotationAuthorDefault = "AI";

// ---- Annotations ----

// The command's record, read with the tool wording; kind, block, parent and
// range order are the operation's and the table's to check. A range bound
// past 32 bits keeps its low 32 bits; the author is the agent unless the
// call names one.
Result<json> run_create_annotation(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto given, jsonr::read_args(annotations::create_annotation_shape(), a, ops::Door::kTool));
  auto low_32 = [](const std::optional<int64_t>& v) -> std::optional<int32_t> {
    if (!v) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(*v) & 0xFFFFFFFFu));
  };
  annotations::NewAnnotation n = given;
  n.range_start = low_32(given.given_range_start);
  n.range_end = low_32(given.given_range_end);
  n.author = given.given_author.value_or(std::string(kAnnotationAuthorDefault));
  return commands::reply(annotations::create_annotation(db, n));
}

// The declared reading and deletion, answered without the id.
WorkspaceTool delete_annotation_tool() {
  const ops::OperationEntry* op = ops::find_operation(annotations::operations(), "delete_annotation");
  return operation_tool(annotations::operations(), op->facts.name,
                        [op](db::Database& db, const json& a, const ToolLimits&) -> Result<json> {
                          TAVRIN_RETURN_IF_ERROR(op->run(db, a, ops::Door::kTool, kAgentActor).status());
                          return json{{"deleted", true}};
                        });
}

// ---- Reading library ----

// The source is looked up before the quote is read, so an unknown source
// is what a call hears first.
Result<json> run_create_source_highlight(db::Database& db, const json& a, const ToolLimits&) {
  TAVRIN_ASSIGN_OR_RETURN(auto source_id, required_string_arg(a, "sourceId"));
  TAVRIN_RETURN_IF_ERROR(sources::get_source_by_id(db, source_id).status());
  TAVRIN_ASSIGN_OR_RETURN(auto quote, required_string_arg(a, "textQuote"));
  auto text = sources::highlight_text(quote);
  if (!text.ok()) return Status::invalid_argument("textQuote cannot be empty");
  sources::NewLocation location;
  location.text_quote = std::move(*text);
  location.page_number = args::optional_i32(a, "pageNumber");
  location.chapter_href = optional_text_arg(a, "chapterHref");
  location.epub_cfi = optional_text_arg(a, "epubCfi");
  location.position_json = optional_text_arg(a, "positionJson").value_or("{}");
  const std::string color = optional_text_arg(a, "color").value_or("yellow");
  const std::string annotation = optional_text_arg(a, "annotation").value_or("");
  return commands::reply(sources::create_highlight_at_new_location(db, source_id, location, color, annotation));
}

}  // namespace

std::vector<WorkspaceTool> annotation_source_tools() {
  std::vector<WorkspaceTool> t;
  t.reserve(9);
  t.push_back(operation_tool(annotations::operations(), "create_annotation", run_create_annotation));
  t.push_back(operation_tool(annotations::operations(), "update_annotation_status"));
  t.push_back(operation_tool(annotations::operations(), "accept_annotation"));
  t.push_back(delete_annotation_tool());
  t.push_back(operation_tool(sources::operations(), "list_sources"));
  t.push_back(operation_tool(sources::operations(), "get_source_details"));
  t.push_back(workspace_tool(
      "create_source_highlight",
      "Create a highlight and its source location for an existing reading source. textQuote must be non-empty. "
      "Supply the most precise available location fields (PDF pageNumber or EPUB chapterHref/epubCfi/positionJson). "
      "The new highlight starts in raw status. Requires user confirmation.",
      R"({"type":"object","properties":{"sourceId":{"type":"string"},"textQuote":{"type":"string"},
          "color":{"type":"string"},"annotation":{"type":"string"},"pageNumber":{"type":"integer","minimum":1},
          "chapterHref":{"type":"string"},"epubCfi":{"type":"string"},"positionJson":{"type":"string"}},
          "required":["sourceId","textQuote"]})",
      true, run_create_source_highlight));
  t.push_back(operation_tool(sources::operations(), "create_block_from_source_highlight"));
  t.push_back(operation_tool(sources::operations(), "update_source_progress"));
  return t;
}

}  // namespace tavrin::agent

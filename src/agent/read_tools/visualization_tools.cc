// emit_visualization: checks a Mermaid, chart or offline HTML preview the
// model hands the conversation and acknowledges it. Nothing is rendered,
// run or stored here; the preview travels in the call's own arguments.
#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agent/read_tools/read_tools_internal.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "query/parser.h"

namespace tavrin::agent::read_tools {
namespace {

// Titles are measured in characters and sources in bytes. The tool's JSON schema and the error
// messages below repeat these limits as literals, so a changed number has to be changed there as
// well.
constexpr size_t kMaxTitleChars = 200;
constexpr size_t kMaxSourceBytes = 1048576;
constexpr size_t kMaxQueryColumns = 50;

// Capabilities an offline preview must not use: network access, opening or
// steering windows. Tried in this order; the first that occurs is named.
constexpr std::array<std::string_view, 11> kForbiddenHtml = {
    "http://", "https://",        "src=\"//",     "href=\"//",      "fetch(",         "xmlhttprequest(",
    "websocket(", "eventsource(", "importscripts(", "window.open", "window.location",
};

// The names behind kRenderers, which run_emit_visualization tests against. The schema's enum, the
// error text and the two renderer comparisons near the end of that function spell them again.
constexpr std::string_view kRendererNames[] = {"mermaid", "chart", "html"};
constexpr jsonr::ValueSet kRenderers{"visualization renderer", kRendererNames};
// The types a chart's source may name.
constexpr std::string_view kChartTypes[] = {"bar", "line", "pie", "scatter"};

// For the reference: what each renderer's source holds.
jsonr::ArgDoc chart_source_doc() {
  // Each name is preceded by its opening backtick and by the closing one of the name before it:
  // "`bar", then "`, `line". After `scatter` one backtick is still open; the literal that follows
  // `types` closes it.
  std::string types;
  for (std::string_view t : kChartTypes) types += (types.empty() ? "`" : "`, `") + std::string(t);
  return jsonr::ArgDoc{.note = "at most 1 MiB; for `chart`, the JSON text of an object whose `type` is one of " +
                               types +
                               "` and whose `data`, when given, is an array; for `html`, no network access "
                               "or window control (no `http://`, `fetch(`, `window.open`, ...)"};
}

// The keys are the JSON member names, so queryDsl here stands for the field query_dsl.
constexpr jsonr::ArgNote kVisualizationNotes[] = {
    {.key = "renderer", .values = kRenderers},
    {.key = "source", .doc = &chart_source_doc},
    {.key = "queryDsl", .text = "query text the host runs for the visualization's data"},
};

struct VisualizationArgs {
  std::string renderer;
  std::string title;
  std::string source;
  // Unset skips the column check. An empty list passes it as well, since 0 is within the limit and
  // the loop has nothing to look at.
  std::optional<std::vector<std::string>> query_columns;
  std::optional<std::string> query_dsl;
};

const jsonr::RecordShape<VisualizationArgs>& args_shape() {
  using jsonr::Presence;
  // Built on the first call and kept for the life of the process. The object is never deleted, so
  // a late caller cannot meet a destroyed shape during exit.
  static const auto* s = &(new jsonr::RecordShape<VisualizationArgs>("struct Args"))
                              ->field<&VisualizationArgs::renderer>("renderer", Presence::kRequired)
                              .field<&VisualizationArgs::title>("title", Presence::kRequired)
                              .field<&VisualizationArgs::source>("source", Presence::kRequired)
                              .field<&VisualizationArgs::query_columns>("queryColumns", Presence::kDefault)
                              .field<&VisualizationArgs::query_dsl>("queryDsl", Presence::kDefault);
  return *s;
}

// A plain substring search: a pattern counts wherever it stands, in markup, script or visible text
// alike.
Status check_html_capabilities(std::string_view source) {
  // The source is lowered because the patterns are written in lower case, so "Fetch(" and "fetch("
  // both match. A new pattern with a capital letter would never match.
  const std::string lowered = to_lower_ascii(source);
  for (std::string_view pattern : kForbiddenHtml) {
    if (lowered.find(pattern) != std::string::npos) {
      return Status::invalid_argument("HTML visualization contains forbidden capability: " + std::string(pattern));
    }
  }
  return Status();
}

Status check_chart(std::string_view source) {
  Result<json> chart = parse_arguments_value(source);
  if (!chart.ok()) return Status::invalid_argument("Chart source must be valid JSON: " + chart.status().message());
  const std::string* type = string_member(*chart, "type");
  // The null test has to come first, as the search dereferences `type`. A null result and an
  // unknown name get the same message.
  if (type == nullptr || std::find(std::begin(kChartTypes), std::end(kChartTypes), *type) == std::end(kChartTypes)) {
    return Status::invalid_argument("Chart type must be bar, line, pie, or scatter");
  }
  // `contains` goes first so that operator[] does not insert a null `data` into an object that has
  // none. {"type":"bar"} passes; with "data":{} or "data":null added it fails.
  if (chart->contains("data") && !(*chart)["data"].is_array()) {
    return Status::invalid_argument("Chart data must be an array");
  }
  return Status();
}

// The checks run in a fixed order and the first failure is the answer: argument shape, renderer,
// title, source, columns, query, then the renderer's own rule.
Result<std::string> run_emit_visualization(const ToolCallEnv& env) {
  Result<VisualizationArgs> args = jsonr::parse_record_text(args_shape(), env.arguments);
  if (!args.ok()) return Status::invalid_argument("Invalid visualization arguments: " + args.status().message());
  const std::string& renderer = args->renderer;
  if (!kRenderers.contains(renderer)) {
    return Status::invalid_argument("renderer must be mermaid, chart, or html");
  }
  const std::string title = trim_unicode(args->title);
  // Emptiness is judged on the trimmed title, length on the title as given: 199 letters between
  // two spaces make 201 characters and are refused.
  if (title.empty() || utf8_length(args->title) > kMaxTitleChars) {
    return Status::invalid_argument("title must contain 1 to 200 characters");
  }
  // White space alone counts as empty. The size limit is inclusive, so a source of exactly 1048576
  // bytes passes.
  if (trim_unicode(args->source).empty() || args->source.size() > kMaxSourceBytes) {
    return Status::invalid_argument("source must be non-empty and no larger than 1 MiB");
  }
  if (const auto& cols = args->query_columns) {
    bool ok = cols->size() <= kMaxQueryColumns;
    // One blank name turns `ok` false for good; after that, or when the list is too long, the &&
    // skips the trimming.
    for (const std::string& c : *cols) ok = ok && !trim_unicode(c).empty();
    if (!ok) return Status::invalid_argument("queryColumns must contain at most 50 non-empty names");
  }
  // A blank queryDsl counts as not given: it is not parsed, and the reply says hasQueryBinding
  // false.
  const bool bound = args->query_dsl && !trim_unicode(*args->query_dsl).empty();
  if (bound) {
    // Parsed only to report a syntax error to the model; the result is dropped and no query runs
    // here.
    auto parsed = query::parse_query(*args->query_dsl);
    if (!parsed.ok()) return Status::invalid_argument("Invalid queryDsl: " + parsed.error().to_string());
  }
  // Only these two renderers have a rule for their content. A mermaid source is accepted once it
  // is non-blank and within the size limit.
  if (renderer == "html") TAVRIN_RETURN_IF_ERROR(check_html_capabilities(args->source));
  if (renderer == "chart") TAVRIN_RETURN_IF_ERROR(check_chart(args->source));
  // The reply carries the trimmed title and leaves the source out, since the caller already has it
  // in the call's arguments.
  return jsontext::compact(json{{"accepted", true},
                                {"hasQueryBinding", bound},
                                {"message", "Visualization validated and emitted to the conversation."},
                                {"renderer", renderer},
                                {"schemaVersion", 1},
                                {"title", title}});
}

}  // namespace

std::vector<ToolEntry> visualization_tool_entries() {
  std::vector<ToolEntry> out;
  out.push_back(tool_entry(
      "emit_visualization",
      "Validate and emit an offline Tavrin visualization preview. This produces assistant output only and never "
      "modifies notes. HTML previews include bundled ECharts, Mermaid, and Lucide. Only the user can later enable "
      "trusted mode on a saved block.",
      R"({"type":"object","required":["renderer","title","source"],"properties":{
        "renderer":{"type":"string","enum":["mermaid","chart","html"]},
        "title":{"type":"string","minLength":1,"maxLength":200},
        "source":{"type":"string","minLength":1,"maxLength":1048576},
        "queryDsl":{"type":"string","description":"Optional Tavrin Query DSL executed by the host. Generated HTML must never access the database itself."},
        "queryColumns":{"type":"array","maxItems":50,"items":{"type":"string","minLength":1}}}})",
      false, run_emit_visualization));
  // Set on the entry just pushed. The notes array has static storage, so the entry may refer to it
  // for as long as the program runs.
  out.back().doc.notes = kVisualizationNotes;
  return out;
}

}  // namespace tavrin::agent::read_tools

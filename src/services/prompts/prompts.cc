// The prompt catalogue, placeholder filling and prompt overrides.
#include "services/prompts/prompts.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/time.h"
#include "db/database.h"
#include "db/statement_records.h"
#include "services/prompts/prompt_texts.h"

namespace tavrin::prompts {

namespace {

// Holds only views and pointers, so everything an entry refers to must live as long as the
// program.
struct CatalogEntry {
  std::string_view key;
  std::string_view name;
  std::string_view category;
  std::string_view description;
  const std::string_view* text;  // the texts are defined in another file: no constant initialisation order
  std::span<const std::string_view> required_vars;
};

// Named arrays with static storage, because the catalogue entries keep only a span over them.
// Their order also decides which missing variable validate_prompt_override reports first.
constexpr std::array<std::string_view, 2> kFactCheckVars = {"claim", "source"};
constexpr std::array<std::string_view, 2> kRewriteVars = {"instruction", "text"};

// The order here is the order in which build_prompt_catalog, and so list_prompts, returns the
// entries.
const std::array<CatalogEntry, 10> kCatalog = {{
    {kAgentSystemKey, "Agent System Prompt", "Agent", "The main system instructions for the LLM agent.",
     &kAgentSystemText, {}},
    {kChatSystemKey, "Pure Chat System Prompt", "Chat",
     "The lightweight system instructions used when Tavrin tools are disabled.", &kChatSystemText, {}},
    {kGrillMeKey, "Grill Me Mode", "Chat", "Instructions for the rigorous Socratic /grill-me conversation mode.",
     &kGrillMeText, {}},
    {kMirrorKey, "Mirror Mode", "Chat", "Instructions for /mirror, which reflects the user's reasoning clearly.",
     &kMirrorText, {}},
    {kWhetstoneKey, "Whetstone Mode", "Chat",
     "Instructions for /whetstone, which challenges and sharpens reasoning.", &kWhetstoneText, {}},
    {kArchitectKey, "Architect Mode", "Chat",
     "Instructions for /architect, which builds a usable reasoning framework.", &kArchitectText, {}},
    {kConnectionDiagnosisKey, "Connection Diagnosis", "Connection Diagnosis",
     "Read-only agent instructions for diagnosing useful connections from one block to the wider Tavrin graph.",
     &kConnectionDiagnosisText, {}},
    {kToolCallFallbackKey, "Tool Call Fallback", "Agent",
     "A soft hint added to the system prompt when native tools are unavailable.", &kToolCallFallbackText, {}},
    {kCitationFactCheckKey, "Citation Fact Checker", "Citation",
     "Used to verify if a citation source actually supports the agent's claim.", &kCitationFactCheckText,
     kFactCheckVars},
    {kRewriteInstructionKey, "Text Rewrite Instruction", "Rewrite",
     "Used by the AI rewrite service to process text according to user instructions.", &kRewriteInstructionText,
     kRewriteVars},
}};

}  // namespace

// The key list is built from the catalogue on the first call and is never freed, so the reference
// can't drift from kCatalog and the list stays valid until the program ends.
jsonr::ArgDoc prompt_key_doc() {
  static const auto* keys = [] {
    auto* out = new std::vector<std::string_view>;
    for (const CatalogEntry& e : kCatalog) out->push_back(e.key);
    return out;
  }();
  return jsonr::ArgDoc{.note = "as `list_prompts` lists them", .values = {.what = "prompt key", .values = *keys}};
}

namespace {

const CatalogEntry* find_entry(std::string_view key) {
  for (const CatalogEntry& e : kCatalog) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

// Spelled out as ASCII ranges so that the result doesn't depend on the locale; bytes of multi-byte
// UTF-8 characters are not name characters.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The next placeholder at or after `from`: the offsets of its opening
// brace and of the character after its closing brace, or none. Matches
// exactly what the pattern \{([a-zA-Z0-9_]+)\} finds scanning left to
// right without overlap: at "{{x}}" the match begins at the inner brace.
std::optional<std::pair<size_t, size_t>> next_placeholder(std::string_view text, size_t from) {
  // After a failed attempt the search resumes right behind the failed brace, not at `i`. In
  // "{{x}}" the attempt at 0 stops at once on the second brace; the attempt at 1 reads x, finds
  // the closing brace at 3 and returns {1, 4}.
  for (size_t open = text.find('{', from); open != std::string_view::npos; open = text.find('{', open + 1)) {
    size_t i = open + 1;
    while (i < text.size() && is_name_char(text[i])) ++i;
    // The first test rejects "{}", the second an unclosed "{text" at the end of the text, which
    // also keeps text[i] in range.
    if (i > open + 1 && i < text.size() && text[i] == '}') return std::pair{open, i + 1};
  }
  return std::nullopt;
}

constexpr std::string_view kSelectOverride = "SELECT content FROM prompt_overrides WHERE key = ?1";
// The conflict clause keeps one row per key: storing again replaces the content and the time of
// the earlier override.
constexpr std::string_view kUpsertOverride =
    "INSERT INTO prompt_overrides (key, content, updated_at) VALUES (?1, ?2, ?3) ON CONFLICT(key) DO UPDATE SET "
    "content=excluded.content, updated_at=excluded.updated_at";
constexpr std::string_view kDeleteOverride = "DELETE FROM prompt_overrides WHERE key = ?1";

// The stored override of `key`; none when there is no row or the lookup
// fails in any way (the callers fall back to the built-in text).
std::optional<std::string> stored_override(db::Database& db, std::string_view key) {
  db::Stmt stmt = db.statement(kSelectOverride);
  stmt.bind(1, key);
  auto row = stmt.step();
  // Two different cases end here: the step failed, or it succeeded and found no row. The status
  // has to be tested first, before the result is dereferenced.
  if (!row.ok() || !*row) return std::nullopt;
  std::string content;
  if (!stmt.read(0, content).ok()) return std::nullopt;
  // An empty stored text is returned as a present value, so the callers treat it as an override
  // and not as a missing one.
  return content;
}

}  // namespace

void to_json(json& j, const PromptDef& p) {
  j = json{{"key", p.key},
           {"name", p.name},
           {"description", p.description},
           {"category", p.category},
           {"defaultContent", p.default_content},
           {"currentContent", p.current_content},
           {"isOverridden", p.is_overridden},
           {"requiredVars", p.required_vars}};
}

void to_json(json& j, const SetPromptResult& r) {
  // The warning starts as null so that the key is present in the JSON even when there is nothing
  // to warn about.
  j = json{{"success", r.success}, {"warning", nullptr}};
  if (r.warning) j["warning"] = *r.warning;
}

// Copies the constant views into strings the caller owns and may change. current_content and
// is_overridden keep their defaults here; list_prompts_with_overrides builds on this and sets
// them.
std::vector<PromptDef> build_prompt_catalog() {
  std::vector<PromptDef> out;
  out.reserve(kCatalog.size());
  for (const CatalogEntry& e : kCatalog) {
    PromptDef p;
    p.key = e.key;
    p.name = e.name;
    p.description = e.description;
    p.category = e.category;
    p.default_content = *e.text;
    p.required_vars.assign(e.required_vars.begin(), e.required_vars.end());
    out.push_back(std::move(p));
  }
  return out;
}

std::string_view default_prompt_content(std::string_view key) {
  const CatalogEntry* e = find_entry(key);
  return e == nullptr ? std::string_view() : *e->text;
}

// An unknown key gives no value, while a known key without required variables gives an empty span.
// The span points into the static arrays above, so it stays valid.
std::optional<std::span<const std::string_view>> prompt_required_vars(std::string_view key) {
  const CatalogEntry* e = find_entry(key);
  if (e == nullptr) return std::nullopt;
  return e->required_vars;
}

std::string resolve_prompt_content(db::Database& db, std::string_view key) {
  if (auto stored = stored_override(db, key)) return std::move(*stored);
  return std::string(default_prompt_content(key));
}

// Copies the text between matches and replaces each match in a single pass. For "Hi {a}, {b}" the
// first match is 3 to 6: "Hi " and the value of a are appended and the scan goes on at 6. If that
// value is itself "{b}", it stays so in the output, because only the template is scanned.
std::string render_prompt_template(std::string_view tmpl,
                                   std::span<const std::pair<std::string_view, std::string_view>> vars) {
  std::string out;
  // Only a first estimate; longer values make the string grow.
  out.reserve(tmpl.size());
  size_t pos = 0;
  while (auto match = next_placeholder(tmpl, pos)) {
    auto [open, end] = *match;
    out.append(tmpl.substr(pos, open - pos));
    // Cuts off both braces: "{text}" at offset 0 has end 6, so the name is 4 characters from
    // offset 1.
    std::string_view name = tmpl.substr(open + 1, end - open - 2);
    const std::pair<std::string_view, std::string_view>* pair = nullptr;
    for (const auto& v : vars) {
      if (v.first == name) {
        pair = &v;
        break;
      }
    }
    out.append(pair != nullptr ? pair->second : tmpl.substr(open, end - open));
    pos = end;
  }
  // The rest after the last match, or the whole template when it has no placeholder.
  out.append(tmpl.substr(pos));
  return out;
}

std::string build_agent_system_prompt(db::Database& db) {
  std::string text = resolve_prompt_content(db, kAgentSystemKey);
  // Only the heading is looked for, anywhere in the text. An override that keeps the heading but
  // changes the bullets below it is returned as it stands.
  if (text.find(kToolContractHeading) != std::string::npos) return text;
  text += "\n\n";
  text += kRequiredToolContract;
  return text;
}

// Missing variables refuse the text, unknown ones only produce a warning. For rewrite.instruction,
// "{instruction} {text} {tone}" passes with a warning about {tone}, while "{instruction} {tone}"
// is refused for lacking {text}, and the unknown variable is not mentioned.
Result<std::optional<std::string>> validate_prompt_override(std::string_view key, std::string_view content,
                                                            MissingVariableForm form) {
  const CatalogEntry* e = find_entry(key);
  if (e == nullptr) return Status::invalid_argument("Unknown prompt key");
  for (std::string_view var : e->required_vars) {
    std::string placeholder = "{" + std::string(var) + "}";
    // A plain search is enough: required names consist of name characters only, so whatever it
    // finds is also a placeholder that render_prompt_template would fill.
    if (content.find(placeholder) == std::string_view::npos) {
      return Status::invalid_argument("Missing required variable: " +
                                      (form == MissingVariableForm::kName ? std::string(var) : placeholder));
    }
  }
  size_t pos = 0;
  while (auto match = next_placeholder(content, pos)) {
    auto [open, end] = *match;
    std::string_view name = content.substr(open + 1, end - open - 2);
    bool required = false;
    // For an entry without required variables this stays false, so the first placeholder in its
    // text already gives the warning.
    for (std::string_view var : e->required_vars) required = required || var == name;
    if (!required) {
      return std::optional<std::string>("Unknown variable detected: {" + std::string(name) +
                                        "}. It will not be replaced.");
    }
    pos = end;
  }
  // A success that carries no warning, as opposed to the error statuses above.
  return std::optional<std::string>();
}

Result<SetPromptResult> set_prompt_override(db::Database& db, std::string_view key, std::string_view content,
                                            MissingVariableForm form) {
  TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> warning, validate_prompt_override(key, content, form));
  // The arguments match ?1, ?2 and ?3 of the statement by position. A failed write returns its
  // status from here, so a result with success set is only built after the row is stored.
  TAVRIN_RETURN_IF_ERROR(db::run(db, kUpsertOverride, key, content, now_rfc3339()));
  return SetPromptResult{.success = true, .warning = std::move(warning)};
}

Status reset_prompt_override(db::Database& db, std::string_view key) {
  return db::run(db, kDeleteOverride, key);
}

// Goes through the catalogue and looks up one override per entry, so a stored row whose key is not
// in the catalogue never shows up in the list.
std::vector<PromptDef> list_prompts_with_overrides(db::Database& db) {
  std::vector<PromptDef> out = build_prompt_catalog();
  for (PromptDef& p : out) {
    if (auto stored = stored_override(db, p.key)) {
      p.current_content = std::move(*stored);
      p.is_overridden = true;
    } else {
      p.current_content = p.default_content;
    }
  }
  return out;
}

}  // namespace tavrin::prompts

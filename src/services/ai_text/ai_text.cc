// ai_rewrite_text and verify_citation.
#include "services/ai_text/ai_text.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "commands/registry.h"
#include "common/json_reader.h"
#include "common/strings.h"
#include "config/settings_store.h"
#include "db/handle.h"
#include "providers/chat.h"
#include "providers/factory.h"
#include "services/prompts/prompts.h"

namespace tavrin::ai_text {

namespace {

// Used by verify_citation when the active profile cannot be read or none is set; ai_rewrite_text
// passes an empty model name in that case.
constexpr std::string_view kCitationModelFallback = "gpt-4o-mini";

// Turns a null store into an error, so the handlers can dereference the returned pointer without
// checking it again.
Result<config::SettingsStore*> store_of(commands::CommandContext& ctx) {
  if (ctx.settings() == nullptr) return Status::internal("Settings store is not available");
  return ctx.settings();
}

// One user message, no tools; the completion's text pieces joined.
Result<std::string> complete(providers::ChatProvider& provider, std::string model, std::string prompt,
                             float temperature, uint32_t max_tokens) {
  // `prompt` and `model` are taken by value and moved into the request, which is itself moved into
  // the call, so nothing here may be read afterwards.
  providers::ChatRequest request;
  request.messages.push_back(providers::ChatMessage::user(std::move(prompt)));
  request.model = std::move(model);
  request.temperature = temperature;
  request.max_tokens = max_tokens;
  return providers::collect_completion_text(provider, std::move(request));
}

// Arguments and the store are checked before the instruction is looked up, so a bad request never
// takes the connection lock. That lock is released again inside rewrite_instruction, before the
// model is called.
Result<json> handle_ai_rewrite_text(commands::CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string text, args::require_string(args, "text"));
  TAVRIN_ASSIGN_OR_RETURN(std::string instruction, args::require_string(args, "instruction"));
  TAVRIN_ASSIGN_OR_RETURN(config::SettingsStore * store, store_of(ctx));
  std::string prompt = render_rewrite_prompt(rewrite_instruction(ctx.handle()), instruction, text);
  TAVRIN_ASSIGN_OR_RETURN(auto provider, providers::create_active_provider(*store));
  auto active = store->get_active_profile_id();
  // A failed profile lookup is not reported: it is treated like having no active profile, and both
  // give an empty model name. ok() has to be tested before `*active` is read.
  std::string model = active.ok() && *active ? (*active)->model : std::string();
  TAVRIN_ASSIGN_OR_RETURN(std::string completion, complete(*provider, std::move(model), std::move(prompt), 0.3f, 1024));
  return json{{"rewritten", trim_unicode(completion)}};
}

Result<json> handle_verify_citation(commands::CommandContext& ctx, const json& args) {
  TAVRIN_ASSIGN_OR_RETURN(std::string statement, args::require_string(args, "statement"));
  TAVRIN_ASSIGN_OR_RETURN(std::string source, args::require_string(args, "source"));
  TAVRIN_ASSIGN_OR_RETURN(config::SettingsStore * store, store_of(ctx));
  auto active = store->get_active_profile_id();
  std::string model = active.ok() && *active ? (*active)->model : std::string(kCitationModelFallback);
  TAVRIN_ASSIGN_OR_RETURN(auto provider, providers::create_active_provider(*store));
  // Temperature 0 asks for the least varied answer, since a verdict is wanted here and not new
  // wording; the rewrite uses 0.3. The reply only has to hold a small JSON object, so its token
  // limit is lower than the 1024 of the rewrite.
  TAVRIN_ASSIGN_OR_RETURN(std::string completion,
                          complete(*provider, std::move(model), citation_prompt(statement, source), 0.0f, 500));
  TAVRIN_ASSIGN_OR_RETURN(std::string status, parse_citation_status(completion));
  return json{{"status", std::move(status)}};
}

}  // namespace

// The caller must not already hold the connection mutex: std::mutex is not recursive, and locking
// it twice on one thread is undefined behaviour. The returned string is built before the guard
// releases the lock.
std::string rewrite_instruction(db::DatabaseHandle& handle) {
  // Held only for the one lookup: the model call that follows must not
  // keep other commands waiting.
  std::lock_guard<std::mutex> lock(handle.connection_mutex());
  return prompts::resolve_prompt_content(handle.connection(), prompts::kRewriteInstructionKey);
}

std::string render_rewrite_prompt(std::string_view tmpl, std::string_view instruction, std::string_view text) {
  return prompts::render_prompt_template(tmpl, {{"instruction", instruction}, {"text", text}});
}

// Built by plain appending, not through the template renderer, so braces in the statement or
// source stay as written, as do those of the JSON sample at the end.
std::string citation_prompt(std::string_view statement, std::string_view source) {
  std::string out =
      "You are a fact-checker. Determine if the SOURCE supports the CLAIM.\nJudge ONLY based on the SOURCE text. Do "
      "NOT use any outside knowledge. If the SOURCE does not contain enough information to support the CLAIM, answer "
      "UNSUPPORTED.\n\nCLAIM: ";
  out.append(statement);
  out += "\n\nSOURCE: ";
  out.append(source);
  out += "\n\nOutput ONLY valid JSON in the exact format: {\"status\":\"SUPPORTED\"} or {\"status\":\"UNSUPPORTED\"}";
  return out;
}

Result<std::string> parse_citation_status(std::string_view completion) {
  // The longer fence has to go first. Removing "```" first would leave the word "json" in front of
  // the object, and parsing would fail. A reply of "```json {"status":"SUPPORTED"} ```" is reduced
  // to the bare object, and the result is SUPPORTED.
  std::string cleaned = replace_all(replace_all(completion, "```json", ""), "```", "");
  cleaned = trim_unicode(cleaned);
  auto parsed = jsonr::parse_json_text(cleaned, 128);
  if (!parsed.ok()) return Status::invalid_argument("Failed to parse LLM response: " + parsed.status().message());
  if (parsed->is_object()) {
    auto it = parsed->find("status");
    // Only the type is checked, so the string is returned as the model wrote it. A reply that is
    // not an object, lacks `status` or holds a non-string there falls through to the one error
    // below.
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return Status::invalid_argument("No status field found in LLM response");
}

// Both commands use kNone so that a slow model call does not hold up other commands.
// ai_rewrite_text also depends on it because rewrite_instruction takes the connection mutex
// itself.
void register_commands(commands::CommandRegistry& r) {
  r.add({.name = "ai_rewrite_text",
         .summary = "Rewrite a text by an instruction with the active model.",
         .args = {"text", "instruction"},
         .read_only = true,
         .writer_reason = "the rewrite instruction is looked up under the connection lock",
         .handler = handle_ai_rewrite_text,
         .lock = commands::LockMode::kNone});
  r.add({.name = "verify_citation",
         .summary = "Ask the active model whether a source supports a statement.",
         .args = {"statement", "source"},
         .read_only = true,
         .handler = handle_verify_citation,
         .lock = commands::LockMode::kNone});
}

}  // namespace tavrin::ai_text

// The rewrite prompt's filling and the citation verdict's reading.
#include "services/ai_text/ai_text.h"

#include <gtest/gtest.h>

#include "services/prompts/prompts.h"

namespace tavrin::ai_text {
namespace {

// Filling is one pass over the template: the text put in holds `{text}` itself and must come out
// untouched. Only the exact names count, so `{ text }` and `{Text}` stay, and `{{text}}` keeps its
// outer braces.
TEST(AiText, RewritePromptFilling) {
  struct Case {
    std::string tmpl, want;
  };
  std::vector<Case> cases = {
      {"<i>{instruction}</i><t>{text}</t>", "<i>Shorter</i><t>A {text} b</t>"},
      {"{ text }{}{te-xt}{Text}{other}", "{ text }{}{te-xt}{Text}{other}"},
      {"{{text}}", "{A {text} b}"},
      {"no placeholders", "no placeholders"},
      {"{text", "{text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(render_rewrite_prompt(c.tmpl, "Shorter", "A {text} b"), c.want);
  }
  std::string def(prompts::default_prompt_content(prompts::kRewriteInstructionKey));
  // Pins the length of the built-in template in bytes; an edit to that template has to change this
  // number too.
  EXPECT_EQ(def.size(), 230u);
  EXPECT_NE(render_rewrite_prompt(def, "I", "T").find("<instruction>\nI\n</instruction>\n\n<text>\nT\n</text>"),
            std::string::npos);
}

TEST(AiText, CitationVerdicts) {
  struct Case {
    std::string completion;
    // The verdict when `ok` is true, otherwise the error message.
    std::string want;
    bool ok;
  };
  // A code fence may surround the reply, with or without a language word. The status word is not
  // held against the prompt's answers: `PARTIAL` passes although the prompt names only two others.
  // A status that is not a string counts as absent.
  std::vector<Case> cases = {
      {"```json\n{\"status\":\"SUPPORTED\"}\n```", "SUPPORTED", true},
      {"  {\"status\":\"PARTIAL\"}\n", "PARTIAL", true},
      {"```{\"status\":\"UNSUPPORTED\"}```", "UNSUPPORTED", true},
      {"{\"status\":true}", "No status field found in LLM response", false},
      {"[\"status\"]", "No status field found in LLM response", false},
      {"Yes, it is supported.", "Failed to parse LLM response: expected value at line 1 column 1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.completion);
    auto r = parse_citation_status(c.completion);
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.want);
  }
  EXPECT_EQ(citation_prompt("S", "R"),
            "You are a fact-checker. Determine if the SOURCE supports the CLAIM.\nJudge ONLY based on the SOURCE text. "
            "Do NOT use any outside knowledge. If the SOURCE does not contain enough information to support the CLAIM, "
            "answer UNSUPPORTED.\n\nCLAIM: S\n\nSOURCE: R\n\nOutput ONLY valid JSON in the exact format: "
            "{\"status\":\"SUPPORTED\"} or {\"status\":\"UNSUPPORTED\"}");
}

}  // namespace
}  // namespace tavrin::ai_text

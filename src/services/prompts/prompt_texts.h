// The built-in texts of the prompt catalogue, the required tool contract
// and the built-in Visualize skill. Constants of the program: a workspace
// replaces a catalogue text through an override (prompts.h), never here.
#pragma once

#include <string_view>

namespace tavrin::prompts {

extern const std::string_view kAgentSystemText;         // agent.system (ends with a line break)
extern const std::string_view kChatSystemText;          // chat.system
extern const std::string_view kGrillMeText;             // chat.grill_me
extern const std::string_view kMirrorText;              // chat.mirror
extern const std::string_view kWhetstoneText;           // chat.whetstone
extern const std::string_view kArchitectText;           // chat.architect
extern const std::string_view kConnectionDiagnosisText; // connection_diagnosis.system
extern const std::string_view kToolCallFallbackText;    // agent.tool_call_fallback
extern const std::string_view kCitationFactCheckText;   // citation.fact_check
extern const std::string_view kRewriteInstructionText;  // rewrite.instruction

// The heading and seventeen bullets that an agent system text must carry;
// appended to an agent.system override that dropped its heading.
extern const std::string_view kRequiredToolContract;
// The heading line that marks the contract as present.
inline constexpr std::string_view kToolContractHeading = "# Tavrin Required Tool Contract";

// The text of the built-in Visualize skill.
extern const std::string_view kVisualizeSkillContent;

}  // namespace tavrin::prompts

// The workspace objects the user picked for a chat message, described in
// one section of the agent's system prompt: for each reference a label, the
// ids the model passes to its read tools, the reference itself and the
// tools to read it with. No contents are read; nothing touches the database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/arg_doc.h"
#include "common/json.h"
#include "common/status.h"

namespace tavrin::agent {

// One picked reference as read: its kind (an index into the kinds, in the
// order "current", "page", "block", "tag", "supertag", "query", "recent",
// "backlinks", "children", "selection", "workbench", "workspace") and the
// kind's fields in declared order, each none when absent or null.
struct ContextRef {
  size_t kind = 0;
  std::vector<std::optional<json>> fields;
};

enum class ContextRole { kPrimary, kSupporting };

struct SelectedContextItem {
  std::string label;
  std::vector<std::string> identifiers;  // "key=value", never empty
  std::string recommended;
  ContextRef source_ref;
  ContextRole role = ContextRole::kPrimary;
};

// One reference from an object ("type" names the kind) or from an array
// (the type, then the fields in order). Fails with the reader's messages
// ("missing field `type`", "unknown variant `x`, expected one of ...", ...).
Result<ContextRef> read_context_ref(const json& value);
// The request's list (null: none); the first bad element fails the list.
Result<std::vector<ContextRef>> read_context_refs(const json& list);
// What read_context_refs takes, for the reference.
jsonr::ArgDoc context_refs_doc();

// Compact JSON: "type" first, then every field of the kind, absent ones null.
std::string write_context_ref(const ContextRef& ref);

// None when the reference has nothing to point at.
std::optional<SelectedContextItem> describe_context_ref(const ContextRef& ref,
                                                        const std::optional<std::string>& current_block_id,
                                                        const std::optional<std::string>& current_page_id);
std::vector<SelectedContextItem> build_selected_context_items(const std::vector<ContextRef>& refs,
                                                              const std::optional<std::string>& current_block_id,
                                                              const std::optional<std::string>& current_page_id);
// The section, starting with two line breaks; none for no items.
std::optional<std::string> render_selected_context(const std::vector<SelectedContextItem>& items);

}  // namespace tavrin::agent

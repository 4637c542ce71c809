// propose_edits: its definition, the pre-approval check and the journalled
// application of the approved proposal.
#include "agent/journal/proposed_edits_apply.h"

#include <nlohmann/json.hpp>

#include "agent/journal/change_capture.h"
#include "agent/journal/journal.h"
#include "agent/journal/proposed_edits.h"
#include "agent/workspace/tool_args.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/time.h"
#include "db/blocks/blocks.h"
#include "db/blocks/blocks_json.h"
#include "db/database.h"
#include "db/pages/pages.h"
#include "db/transaction.h"

namespace tavrin::agent {

namespace {

// Checks and applies a batch of block edits that the agent proposes and the user approves.
// Argument text goes through parse_proposal and read_actions to become typed actions;
// validate_propose_edits_args then only tests them with check_action, while apply_proposed_edits
// runs them through apply_action inside one transaction. Work on the database happens under the
// connection's mutex, which is released before events go out. Within the transaction the order
// matters: preview, approval test, change capture, edits, journal row, commit. An error return
// before the commit leaves none of the edits in place.
ProposalParseFn g_parse_for_testing = nullptr;

// Both entry points come through here with the connection's mutex held, because the normal parser
// reads blocks to fill in missing original text.
Result<std::string> parse_proposal(db::Database& db, std::string_view arguments) {
  if (g_parse_for_testing != nullptr) return g_parse_for_testing(db, arguments);
  return parse_propose_edits_args(db, arguments);
}

// The record of the canonical text, as the check and the application read it.
Result<ProposeEditsArgs> read_actions(std::string_view canonical) {
  // The reader's errors carry no prefix, so it is added here; parse_arguments uses the same
  // wording, and a failure reads alike whichever step found it.
  auto args = read_propose_edits_args(canonical);
  if (!args.ok()) {
    return Status::invalid_argument("Failed to parse propose_edits arguments: " + args.status().message());
  }
  return args;
}

// A lookup's failure: `missing` only for a row that does not exist; any
// other read error is returned as itself.
Status lookup_failure(const Status& st, std::string missing) {
  // Keeping other errors intact matters to the caller: a failed read reported as "not found" would
  // send the agent looking for a different id when the id was right.
  if (!st.is_not_found()) return st;
  return Status::not_found(std::move(missing));
}

// Where a block goes. An absent parent_id means the root level of page_id, which is also how a
// root block's own parent_id reads, so the two can be compared directly.
struct Placement {
  std::optional<std::string> parent_id;
  std::string page_id;
};

// A parent that is a block places under it; one that is a page places at
// that page's root.
Result<Placement> resolve_parent_and_page(db::Database& db, const std::optional<std::string>& parent_id,
                                          std::string_view fallback_page_id) {
  // The fallback page serves only a move that names no parent. Inserts pass an empty fallback
  // because their parent_id is a plain string, so the optional built from it is always set.
  if (!parent_id) return Placement{std::nullopt, std::string(fallback_page_id)};
  // Blocks are tried before pages, and pages only when the block is missing; another read error
  // ends the lookup at once. For a page id "p1" the result is no parent and page "p1"; for a block
  // "b1" on that page it is parent "b1" and page "p1".
  auto block = blocks::get_block(db, *parent_id);
  if (block.ok()) return Placement{block->id, block->page_id};
  if (!block.status().is_not_found()) return block.status();
  auto page = pages::get_page_by_id(db, *parent_id);
  if (page.ok()) return Placement{std::nullopt, page->id};
  return lookup_failure(page.status(), "Target parent/page " + *parent_id + " not found");
}

// Absent or null: no meta change; an object: its compact text.
Result<std::optional<std::string>> block_meta_text(const json& meta) {
  // An empty optional and the text "{}" differ: a replace skips the metadata update for the first
  // but performs it for the second.
  if (meta.is_null()) return std::optional<std::string>();
  if (!meta.is_object()) return Status::invalid_argument("Block meta must be a JSON object when provided");
  return std::optional<std::string>(jsontext::compact(meta));
}

// Begins with a space because it is appended directly to the block id.
constexpr std::string_view kStale =
    " originalContent must be the exact content of that block only (not its descendants or rendered subtree). "
    "Re-read the block and submit a fresh proposal before asking for approval.";

// The pre-approval check of one action.
Status check_replaced_or_deleted(db::Database& db, const std::string& id, const std::string& original) {
  // Compares the stored text exactly, so a differing space or line end counts as stale. Only this
  // block's own content is compared, not that of its children.
  auto block = blocks::get_block(db, id);
  if (!block.ok()) return lookup_failure(block.status(), "Target block " + id + " not found");
  if (block->content != original) return Status::conflict("Proposal is stale: block " + id + std::string(kStale));
  return Status();
}

// Tests one action against the stored tree without writing. Effects of earlier actions in the same
// proposal are not simulated, which fits the tool's rule that ids refer to the original tree.
Status check_action(db::Database& db, const ProposalAction& action) {
  if (const auto* a = std::get_if<ReplaceAction>(&action)) {
    return check_replaced_or_deleted(db, a->block_id, a->original_content);
  }
  if (const auto* a = std::get_if<DeleteAction>(&action)) {
    return check_replaced_or_deleted(db, a->block_id, a->original_content);
  }
  if (const auto* a = std::get_if<InsertAction>(&action)) {
    TAVRIN_ASSIGN_OR_RETURN(Placement at, resolve_parent_and_page(db, a->parent_id, ""));
    if (a->prev_block_id) {
      const std::string& prev = *a->prev_block_id;
      auto anchor = blocks::get_block(db, prev);
      if (!anchor.ok()) return lookup_failure(anchor.status(), "Insert failed: prevBlockId " + prev + " not found");
      // Page and parent must both match. With parent "p1" being a page, a root block of "p1" is
      // accepted as the anchor, while a block nested under "b2" on the same page is refused, since
      // its parent is "b2" and the requested one is absent.
      if (anchor->page_id != at.page_id || anchor->parent_id != at.parent_id) {
        return Status::invalid_argument("Insert failed: prevBlockId " + prev +
                                        ", is not a sibling under the requested parent");
      }
    }
    return Status();
  }
  // Only the moved block's existence is tested at this point; apply_action resolves the
  // destination and refuses moves that would form a cycle.
  const auto& m = std::get<MoveAction>(action);
  auto block = blocks::get_block(db, m.block_id);
  if (!block.ok()) return lookup_failure(block.status(), "Target block " + m.block_id + " not found");
  return Status();
}

// The block a replace or delete changes, still holding the text the agent read.
Result<blocks::Block> read_unchanged(db::Database& db, const std::string& id, const std::string& original,
                                     std::string_view verb) {
  // Repeats the stale test inside the transaction, since the block may have changed while the user
  // was deciding. The returned block is the state before the edit, which a replace stores in its
  // undo entry.
  auto block = blocks::get_block(db, id);
  if (!block.ok()) {
    return lookup_failure(block.status(), std::string(verb) + " failed: target block " + id + " not found");
  }
  if (block->content != original) {
    return Status::conflict(std::string(verb) + " failed: block " + id +
                            " has been modified since it was read by the agent.");
  }
  return block;
}

// Applies one action and returns its undo entry.
Result<json> apply_action(db::Database& db, const ProposalAction& action) {
  std::vector<blocks::Block> renumbered;  // siblings a position change moved; not reported
  if (const auto* a = std::get_if<ReplaceAction>(&action)) {
    // The block is read before any write, so prevState keeps the old content and metadata.
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, read_unchanged(db, a->block_id, a->original_content, "Replace"));
    TAVRIN_RETURN_IF_ERROR(blocks::update_block_content(db, a->block_id, a->new_content));
    // Metadata that is not an object is refused after the content was already written; the
    // caller's transaction is then dropped uncommitted, which takes the content change back too.
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> meta, block_meta_text(a->meta));
    if (meta) {
      TAVRIN_RETURN_IF_ERROR(blocks::update_block(db, a->block_id, std::nullopt, std::nullopt, std::nullopt, meta));
    }
    return json{{"type", "update"}, {"blockId", a->block_id}, {"description", "AI Replace"},
                {"prevState", blocks::serialize_block(block)}};
  }
  if (const auto* a = std::get_if<InsertAction>(&action)) {
    TAVRIN_ASSIGN_OR_RETURN(Placement at, resolve_parent_and_page(db, a->parent_id, ""));
    // With no prev_block_id the block is meant to land last under its parent, as the tool
    // description promises the model.
    TAVRIN_ASSIGN_OR_RETURN(double pos,
                            blocks::compute_insert_position(db, at.parent_id, a->prev_block_id, at.page_id, renumbered));
    TAVRIN_ASSIGN_OR_RETURN(std::optional<std::string> meta, block_meta_text(a->meta));
    // An insert with no metadata stores "{}". The new id is known only once the block exists, so
    // the undo entry is built from the created block and not from the action.
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block created,
                            blocks::create_block(db, at.page_id, at.parent_id, a->content, pos, meta.value_or("{}")));
    return json{{"type", "create"}, {"blockId", created.id}, {"description", "AI Insert"},
                {"fullBlocks", json::array({blocks::serialize_block(created)})}};
  }
  if (const auto* a = std::get_if<DeleteAction>(&action)) {
    TAVRIN_ASSIGN_OR_RETURN(blocks::Block block, read_unchanged(db, a->block_id, a->original_content, "Delete"));
    // The subtree is read while its rows still exist, because the undo entry needs the full
    // blocks. Only the top block's text was compared with original_content; descendants are
    // recorded as they stand now.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> subtree, blocks::get_block_subtree(db, a->block_id));
    TAVRIN_RETURN_IF_ERROR(blocks::delete_block(db, a->block_id));
    json full = json::array();
    for (const blocks::Block& b : subtree) full.push_back(blocks::serialize_block(b));
    return json{{"type", "delete"}, {"blockId", a->block_id}, {"description", "AI Delete"},
                {"fullBlocks", std::move(full)}};
  }
  const auto& m = std::get<MoveAction>(action);
  const std::string& id = m.block_id;
  auto block = blocks::get_block(db, id);
  if (!block.ok()) return lookup_failure(block.status(), "Move failed: target block " + id + " not found");
  // Without a new parent the block goes to the root of the page it is on: a block nested on "p1"
  // resolves to no parent and page "p1".
  TAVRIN_ASSIGN_OR_RETURN(Placement at, resolve_parent_and_page(db, m.new_parent_id, block->page_id));
  if (at.parent_id) {
    if (*at.parent_id == id) return Status::invalid_argument("Move failed: block " + id + " cannot be moved under itself");
    // A block placed under its own descendant would cut that branch off from the page. With a over
    // b over c, moving a under c finds c in a's subtree and is refused. A move to a page root has
    // no parent block and needs no such test.
    TAVRIN_ASSIGN_OR_RETURN(std::vector<blocks::Block> subtree, blocks::get_block_subtree(db, id));
    for (const blocks::Block& b : subtree) {
      if (b.id == *at.parent_id) {
        return Status::invalid_argument("Move failed: block " + id + " cannot be moved into its own descendant " +
                                        *at.parent_id);
      }
    }
  }
  TAVRIN_ASSIGN_OR_RETURN(double pos,
                          blocks::compute_insert_position(db, at.parent_id, m.new_prev_block_id, at.page_id, renumbered));
  TAVRIN_RETURN_IF_ERROR(blocks::move_block_to_page(db, id, at.parent_id, at.page_id, pos, renumbered));
  // Built from the block as read before the move. A move's undo state holds just the old parent,
  // page and position, unlike a replace, which stores the whole serialized block.
  json prev = {{"parentId", block->parent_id ? json(*block->parent_id) : json(nullptr)},
               {"pageId", block->page_id},
               {"leftPos", block->left_pos}};
  return json{{"type", "move"}, {"blockId", id}, {"description", "AI Move"}, {"prevState", std::move(prev)}};
}

// What apply_locked hands back once the lock can be released. When approval_lapsed is set, receipt
// and undo_entries are null and must not be used for events.
struct Applied {
  json receipt;
  json undo_entries;
  std::string answer;  // the tool result text, or the refusal of a lapsed approval
  bool approval_lapsed = false;  // nothing ran
};

// The database part of the application; the caller holds the lock.
Result<Applied> apply_locked(db::Database& db, std::string_view arguments, std::string_view canonical,
                             const ProposeEditsArgs& args, const std::optional<std::string>& approved_fingerprint,
                             const AppliedRecorder* record_applied) {
  auto txn = db::Transaction::begin(db, db::TxnMode::kImmediate, "propose_edits");
  if (!txn.ok()) return txn.status();
  // Previewed inside the transaction that applies, so the journal records
  // exactly what was applied.
  Result<json> previewed = journal_preview(db, "propose_edits", canonical);
  // Takes the whole preview result, error included, so the approval is judged before a failed
  // preview is returned as an ordinary error below.
  if (auto refusal = approval_refusal(previewed, approved_fingerprint)) {
    return Applied{nullptr, nullptr, std::move(*refusal), true};  // rolled back: nothing was written
  }
  TAVRIN_ASSIGN_OR_RETURN(json preview, std::move(previewed));
  // Must come before the first action, as the count and change text read after the loop depend on
  // the edits having been captured.
  TAVRIN_RETURN_IF_ERROR(install_change_capture(db));
  json entries = json::array();
  // Actions run in list order, and each sees the writes of those before it. After a replace turns
  // "x" into "y", a second replace of that block still expecting "x" gets a conflict, and the
  // first edit is undone with it.
  for (const ProposalAction& a : args.actions) {
    TAVRIN_ASSIGN_OR_RETURN(json entry, apply_action(db, a));
    entries.push_back(std::move(entry));
  }
  TAVRIN_ASSIGN_OR_RETURN(CapturedText changes, read_captured_changes_text(db));
  // The empty-list test of validate_propose_edits_args is not repeated on this path, so a proposal
  // that writes nothing is refused here instead of being journalled.
  if (changes.count == 0) return Status::invalid_argument("propose_edits completed without changing any database rows");
  const std::string id = new_uuid_string();
  // Every action that succeeds adds exactly one entry, so this equals the number of actions, not
  // of rows: deleting a block with many descendants counts as one.
  json result = {{"applied", true}, {"actionCount", entries.size()}};
  // The fixed values hold because this point is reached only after each action returned its entry
  // and at least one change was captured.
  json verification = {{"checks",
                        {"all block actions completed", "link and derived-data business paths completed",
                         "transaction changes were captured"}},
                       {"passed", true}};
  json receipt = build_mutation_receipt(id, "propose_edits", preview, result, std::move(verification), true);
  // The journal keeps the arguments as the model sent them, while the preview beside them was made
  // from the canonical text.
  TAVRIN_RETURN_IF_ERROR(insert_agent_mutation(db, id, "propose_edits", arguments, jsontext::compact(preview),
                                               jsontext::compact(result), jsontext::compact(receipt),
                                               changes.text, now_rfc3339()));
  std::string answer = jsontext::compact(
      json{{"receipt", receipt},
           {"result",
            {{"applied", true}, {"message", "All edits applied successfully. The user interface has been updated."}}}});
  // The call's record commits with the edits it answers for.
  if (record_applied != nullptr && *record_applied) (*record_applied)(db, answer);
  // Everything up to here stands or falls together: if the third action fails, the first two
  // vanish as well, and so does the journal row. Only a successful commit lets
  // after_mutation_commit run.
  TAVRIN_RETURN_IF_ERROR(txn->commit());
  after_mutation_commit(db);
  log::line("[AI-MUTATION][propose_edits] committed mutation_id=" + id + " actions=" + std::to_string(entries.size()) +
            " affected=" + jsontext::compact(receipt.value("affected", json(nullptr))));
  return Applied{std::move(receipt), std::move(entries), std::move(answer)};
}

}  // namespace

ToolDefinition propose_edits_definition() {
  const std::string meta_text =
      R"(Optional complete block metadata object. For code blocks use {"type":"code","language":"python"}.)";
  auto meta = [&] { return json{{"type", "object"}, {"description", meta_text}}; };
  auto str = [] { return json{{"type", "string"}}; };
  auto nullable = [] { return json{{"type", {"string", "null"}}}; };
  // Each action schema admits a single tag, so an action can match no more than one branch of the
  // oneOf below. The explicit json::array keeps the one-element list from being taken for a plain
  // string.
  auto kind = [](const char* k) { return json{{"type", "string"}, {"enum", json::array({k})}}; };
  // Member names and required lists mirror the record shapes that read the canonical text
  // (replace_shape, insert_shape, delete_shape, move_shape); a change to one side needs the same
  // change on the other.
  json replace = {{"properties",
                   {{"type", kind("replace")}, {"blockId", str()}, {"originalContent", str()}, {"newContent", str()},
                    {"meta", meta()}}},
                  {"required", {"type", "blockId", "originalContent", "newContent"}}};
  json insert = {{"properties",
                  {{"type", kind("insert")}, {"parentId", str()}, {"prevBlockId", nullable()}, {"content", str()},
                   {"meta", meta()}}},
                 {"required", {"type", "parentId", "content"}}};
  json del = {{"properties", {{"type", kind("delete")}, {"blockId", str()}, {"originalContent", str()}}},
              {"required", {"type", "blockId", "originalContent"}}};
  json new_parent = nullable();
  new_parent["description"] =
      "Target parent block ID, target page ID for root placement, or null to move to the current page root.";
  json move = {{"properties",
                {{"type", kind("move")}, {"blockId", str()}, {"newParentId", std::move(new_parent)},
                 {"newPrevBlockId", nullable()}}},
               {"required", {"type", "blockId"}}};
  json parameters = {
      {"type", "object"},
      {"properties",
       {{"actions",
         {{"type", "array"},
          {"description", "List of actions to perform."},
          {"items", {{"type", "object"}, {"oneOf", {replace, insert, del, move}}}}}}}},
      {"required", json::array({"actions"})}};
  return new_tool_definition(
      "propose_edits",
      "Propose structural or text edits to the user's notes. You can replace block content, insert new blocks, move "
      "blocks, or delete blocks. All edits require user confirmation.\n\nIMPORTANT RULES FOR ACTIONS:\n1. All block "
      "IDs and anchoring must refer to the ORIGINAL tree state before any of these actions are applied.\n2. Do NOT "
      "chain dependencies where one action refers to a block created by a previous action in the same proposal.\n3. "
      "For insert, if prevBlockId is omitted or null, it means 'append as the LAST child of parentId'.",
      std::move(parameters), true);
}

Status validate_propose_edits_args(TaskConnection& conn, std::string_view arguments) {
  // One lock covers parsing and all checks, so original text filled in by the parser is compared
  // without another user of this mutex coming in between.
  std::lock_guard<std::mutex> lock(conn.mu);
  TAVRIN_ASSIGN_OR_RETURN(std::string canonical, parse_proposal(*conn.db, arguments));
  TAVRIN_ASSIGN_OR_RETURN(ProposeEditsArgs args, read_actions(canonical));
  if (args.actions.empty()) return Status::invalid_argument("propose_edits requires at least one action");
  // Stops at the first action that fails, so the agent learns of one problem at a time.
  for (const ProposalAction& a : args.actions) TAVRIN_RETURN_IF_ERROR(check_action(*conn.db, a));
  return Status();
}

namespace {

// Parses under the lock, decodes without it, applies under it again, then announces. The proposal
// is parsed afresh from the raw arguments; nothing is carried over from validation except the
// optional fingerprint.
Result<Applied> apply_and_announce(std::string_view arguments, TaskConnection& conn, const EventSender* events,
                                   const std::optional<std::string>& approved_fingerprint,
                                   const AppliedRecorder* record_applied) {
  std::string canonical;
  {
    // Held for this scope only. The mutex is not recursive, so it must be free before the second
    // scope locks it. A block that changes between the two scopes is caught by read_unchanged for
    // replaces and deletes.
    std::lock_guard<std::mutex> lock(conn.mu);
    TAVRIN_ASSIGN_OR_RETURN(canonical, parse_proposal(*conn.db, arguments));
  }
  TAVRIN_ASSIGN_OR_RETURN(ProposeEditsArgs args, read_actions(canonical));
  Applied applied;
  {
    std::lock_guard<std::mutex> lock(conn.mu);
    TAVRIN_ASSIGN_OR_RETURN(applied,
                            apply_locked(*conn.db, arguments, canonical, args, approved_fingerprint, record_applied));
  }
  // Leaves before any event is sent, since nothing was written and the receipt is null.
  if (applied.approval_lapsed) return applied;
  // Both a null pointer and an empty sender mean no one is listening. The edits are already
  // committed, so an event that can't be sent is only logged and the call still succeeds.
  const bool can_send = events != nullptr && *events;
  if (can_send && (*events)(AgentEvent{event::ProposalApplied{applied.undo_entries}})) {
    log::line("[AI-MUTATION][propose_edits] proposal_applied queued");
  } else {
    log::line("[AI-MUTATION][propose_edits] proposal_applied send failed: channel closed");
  }
  const json& id = applied.receipt["mutationId"];
  // Asking for a string from another JSON type would throw, and this id is only used in log lines,
  // so a fallback word stands in.
  const std::string id_text = id.is_string() ? id.get<std::string>() : "unknown";
  json entities = {{"receipt", applied.receipt}, {"refreshAll", false}, {"result", {{"applied", true}}},
                   {"tool", "propose_edits"}};
  if (can_send && (*events)(AgentEvent{event::WorkspaceMutated{std::move(entities)}})) {
    log::line("[AI-MUTATION][propose_edits] workspace_mutated queued mutation_id=" + id_text);
  } else {
    log::line("[AI-MUTATION][propose_edits] workspace_mutated send failed mutation_id=" + id_text +
              ": channel closed");
  }
  return applied;
}

}  // namespace

ToolResult apply_proposed_edits(std::string_view arguments, TaskConnection& conn, const EventSender* events,
                                const std::optional<std::string>& approved_fingerprint,
                                const AppliedRecorder* record_applied) {
  // Three outcomes leave here: an error with its message alone, a lapsed approval with the refusal
  // text, and success with the answer that was also passed to record_applied before the commit.
  Result<Applied> applied = apply_and_announce(arguments, conn, events, approved_fingerprint, record_applied);
  if (!applied.ok()) return ToolResult{applied.status().message(), {}, true};
  if (applied->approval_lapsed) return lapsed_approval(std::move(applied->answer));
  return ToolResult{std::move(applied->answer)};
}

// Stays in force for every later validation and application in the process until null is set
// again.
void set_proposal_parse_for_testing(ProposalParseFn fn) { g_parse_for_testing = fn; }

}  // namespace tavrin::agent

// Template fields: listing the options, setting a block's selections with
// their checks, and the generation step that deletes withdrawn trees and
// copies newly selected ones.
#include "db/supertags/template_fields.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/strings.h"
#include "common/time.h"
#include "db/database.h"
#include "db/errors.h"
#include "db/statement_records.h"
#include "db/supertags/fields.h"
#include "db/supertags/supertags.h"
#include "db/supertags/supertags_json.h"
#include "db/supertags/tagging_json.h"
#include "db/transaction.h"

namespace tavrin::supertags {

namespace {

// Lists a template field's options and applies a block's choice among them. A change runs in two
// stages: set_template_field_value makes the checks and works out which stored selections are
// withdrawn, then instantiate_template, inside a transaction, deletes their trees, copies the
// newly selected ones and stores the new value. The stored value links the calls, since it records
// which generated root belongs to which option. The marks written into each copy's meta let a
// later call confirm that a root came from this field before deleting it.
std::string option_page_id(std::string_view field_id) {
  return std::string(kFieldTemplatePagePrefix).append(field_id);
}

}  // namespace

// Only blocks without a parent are options, the same rule generate_tree applies to a selected id.
// The id breaks ties between equal positions, so the order is stable.
constexpr std::string_view kOptions =
    "SELECT id, content FROM blocks WHERE page_id = ?1 AND parent_id IS NULL ORDER BY left_pos, id";

Result<std::vector<TemplateFieldOption>> list_template_field_options(db::Database& db, std::string_view field_id) {
  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition field, get_field_definition(db, field_id));
  if (field.field_type != kFieldTemplate) return db::invalid_parameter("Field is not a template field");
  db::Stmt stmt = db.statement(kOptions);
  stmt.bind(1, option_page_id(field_id));
  std::vector<TemplateFieldOption> out;
  Status st = stmt.for_each_row([&]() -> Status {
    TemplateFieldOption option;
    std::string content;
    TAVRIN_RETURN_IF_ERROR(stmt.read_row(option.id, content));
    // Only the label is trimmed. The id must stay as stored, because generate_tree compares it
    // exactly.
    option.label = trim_unicode(content);
    out.push_back(std::move(option));
    return Status();
  });
  // A failure part way drops the rows gathered so far, while a page without root blocks gives an
  // empty list and no error.
  if (!st.ok()) return st;
  return out;
}

namespace {

// ---- Field values of template fields ----
//
// The stored value lives in field_values; these two statements are all this
// file needs of it.

constexpr std::string_view kStoredValue = "SELECT value FROM field_values WHERE block_id = ?1 AND field_def_id = ?2";

// No row, NULL and text that does not read all count as no selections; a
// failing read is an error.
Result<TemplateFieldStoredValue> read_stored_value(db::Database& db, std::string_view block_id,
                                                   std::string_view field_id) {
  db::Stmt stmt = db.statement(kStoredValue);
  stmt.bind(1, block_id).bind(2, field_id);
  TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
  if (!found || stmt.is_null(0)) return TemplateFieldStoredValue{};
  std::string text;
  TAVRIN_RETURN_IF_ERROR(stmt.read(0, text));
  // With unreadable text the caller sees nothing to withdraw, so old trees stay, each selected id
  // is generated anew and the text is replaced by the new value.
  return read_template_field_value(text).value_or(TemplateFieldStoredValue{});
}

// Only the exact text "single" limits a block to one selection; a field
// without a string cardinality counts as single.
bool is_single(const json& config) {
  // The fallback is the strict one: {} and {"cardinality":2} both limit the block to one
  // selection, while any other string, even "Single", lifts the limit.
  if (!config.is_object()) return true;
  auto it = config.find("cardinality");
  if (it == config.end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>() == "single";
}

// ---- Generation ----

constexpr std::string_view kRootMeta = "SELECT meta FROM blocks WHERE id = ?1 AND parent_id = ?2";
constexpr std::string_view kDeleteBlock = "DELETE FROM blocks WHERE id = ?1";
// A block without children gives 1; children at 1 and 2.5 give 3.5.
constexpr std::string_view kNextRootPosition = "SELECT COALESCE(MAX(left_pos), 0) + 1 FROM blocks WHERE parent_id = ?1";
constexpr std::string_view kInsertGenerated =
    "INSERT INTO blocks (id,page_id,parent_id,left_pos,content,collapsed,heading,meta,created_at,updated_at) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";

// Deletes the withdrawn root when it still hangs directly under the block
// and names this field in its marks; returns whether it did.
Result<bool> delete_withdrawn_root(db::Database& db, const TemplateFieldSelection& selection, std::string_view block_id,
                                   std::string_view field_id) {
  {
    // The inner scope ends the read statement before the delete runs. Matching on the parent too
    // means a root that was moved elsewhere is not found and so is kept.
    db::Stmt stmt = db.statement(kRootMeta);
    stmt.bind(1, selection.generated_root_block_id).bind(2, block_id);
    TAVRIN_ASSIGN_OR_RETURN(bool found, stmt.step());
    // False is not an error: the caller goes on, and the selection still leaves the stored value
    // although its block remains.
    if (!found || stmt.is_null(0)) return false;
    std::string meta;
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, meta));
    auto parsed = parse_config_text(meta);
    if (!parsed || !parsed->is_object()) return false;
    auto it = parsed->find(kFromTemplateFieldId);
    // The type test must come before get_ref, which requires a string.
    if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>() != field_id) return false;
  }
  TAVRIN_RETURN_IF_ERROR(db::run(db, kDeleteBlock, selection.generated_root_block_id));
  return true;
}

// Siblings of the option page in position order (IEEE total order of the
// 64-bit value), then by id bytes.
bool option_order(const blocks::Block* a, const blocks::Block* b) {
  // A plain < on doubles is no valid ordering for std::sort once a NaN appears; strong_order
  // places every value, with -0.0 before +0.0.
  const auto c = std::strong_order(a->left_pos, b->left_pos);
  if (c != 0) return c < 0;
  return a->id < b->id;
}

// Keeps the source block's other keys and overwrites the four marks, so marks the source already
// carried do not survive into the copy. Meta that does not parse, or is not an object, is replaced
// by an object holding the marks alone.
std::string generated_meta(std::string_view meta, std::string_view field_id, std::string_view source_id,
                           std::string_view generation_id, std::string_view root_id) {
  auto parsed = parse_config_text(meta);
  json out = parsed && parsed->is_object() ? std::move(*parsed) : json::object();
  out[std::string(kFromTemplateFieldId)] = field_id;
  out[std::string(kSourceTemplateBlockId)] = source_id;
  out[std::string(kTemplateGenerationId)] = generation_id;
  out[std::string(kGeneratedTemplateRootId)] = root_id;
  std::string text;
  jsontext::append(text, out);
  return text;
}

// Copies the option's tree under the block and returns its selection; the
// new block ids are appended to `created`.
Result<TemplateFieldSelection> generate_tree(db::Database& db, std::string_view block_id, std::string_view page_id,
                                             std::string_view field_id, const std::string& option_id,
                                             std::vector<std::string>& created) {
  // The pointers and string views below point into this vector, so it must stay unchanged until
  // the function returns.
  TAVRIN_ASSIGN_OR_RETURN(auto page, blocks::get_page_blocks(db, option_page_id(field_id)));
  const blocks::Block* option = nullptr;
  std::unordered_map<std::string_view, std::vector<const blocks::Block*>> children;
  for (const blocks::Block& b : page) {
    if (b.parent_id) {
      // A nested block never becomes the option, even when its id equals option_id, so selecting
      // one ends in the refusal below.
      children[*b.parent_id].push_back(&b);
    } else if (b.id == option_id) {
      option = &b;
    }
  }
  if (option == nullptr)
    return Status::invalid_argument("Template option must be a root block of this field's template page");
  // Sorting before the walk fixes the order in which siblings are queued, inserted and reported.
  for (auto& [parent, list] : children) std::sort(list.begin(), list.end(), option_order);

  const std::string root_id = new_uuid_v4();
  const std::string generation_id = new_uuid_v4();
  // Serves two purposes: it translates source ids to new ids, and it records which blocks the walk
  // has already reached.
  std::unordered_map<std::string_view, std::string> new_ids;
  new_ids.emplace(option->id, root_id);
  std::vector<const blocks::Block*> queue{option};
  // A cyclic parent chain on the page cannot loop: a block enters once.
  for (size_t i = 0; i < queue.size(); ++i) {
    // For a root R with children A and B, and C under A, the queue grows to R, A, B, C.
    auto it = children.find(queue[i]->id);
    if (it == children.end()) continue;
    for (const blocks::Block* child : it->second) {
      if (!new_ids.emplace(child->id, new_uuid_v4()).second) continue;
      // This may reallocate the queue while it is being walked, which is why the outer loop uses
      // an index and not iterators.
      queue.push_back(child);
    }
  }

  double next_position = 1.0;
  {
    // Read afresh for each tree, so it counts roots inserted earlier in the same call: if the last
    // child is at 4, the first new tree goes to 5 and the next to 6.
    db::Stmt stmt = db.statement(kNextRootPosition);
    stmt.bind(1, block_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, next_position));
  }
  const std::string now = now_rfc3339();
  created.reserve(created.size() + queue.size());
  // Breadth-first order inserts each parent before its children, so a new parent_id names a row
  // that already exists.
  for (const blocks::Block* b : queue) {
    const std::string& id = new_ids.at(b->id);
    const bool is_root = b == option;
    db::Stmt stmt = db.statement(kInsertGenerated);
    stmt.bind(1, id).bind(2, page_id);
    // Only the root gets a new parent and position. The blocks below keep their source positions,
    // which preserves the order among siblings.
    if (is_root) {
      stmt.bind(3, block_id).bind(4, next_position);
    } else {
      // Both lookups hold: a non-root block was queued through its parent, so it has a parent_id
      // and that parent already has a new id.
      stmt.bind(3, new_ids.at(*b->parent_id)).bind(4, b->left_pos);
    }
    stmt.bind(5, b->content).bind(6, b->collapsed).bind(7, static_cast<int64_t>(b->heading));
    stmt.bind(8, generated_meta(b->meta, field_id, b->id, generation_id, root_id));
    stmt.bind(9, now).bind(10, now);
    TAVRIN_RETURN_IF_ERROR(stmt.run());
    created.push_back(id);
  }
  return TemplateFieldSelection{option_id, trim_unicode(option->content), root_id};
}

// Expects the caller to have made the checks and opened the transaction. On an error it returns
// with its earlier writes in place, relying on the caller not to commit.
Result<TemplateFieldChangeResult> instantiate_template(db::Database& db,
                                                       const std::vector<TemplateFieldSelection>& withdrawn,
                                                       std::string_view block_id, std::string_view field_id,
                                                       const TemplateFieldStoredValue& stored,
                                                       const std::vector<std::string>& selected_ids,
                                                       std::string_view page_id) {
  TemplateFieldChangeResult result;
  // Deleting comes before generating so that freed positions count: with children at 1 and 2 and
  // the second deleted, the next root goes to 2 and not 3.
  for (const TemplateFieldSelection& s : withdrawn) {
    TAVRIN_ASSIGN_OR_RETURN(bool deleted, delete_withdrawn_root(db, s, block_id, field_id));
    if (deleted) result.deleted_root_block_ids.push_back(s.generated_root_block_id);
  }
  // Holds views and pointers into `stored`, which must outlive the map.
  std::unordered_map<std::string_view, const TemplateFieldSelection*> previous;
  for (const TemplateFieldSelection& s : stored.selections) previous.emplace(s.template_block_id, &s);
  TemplateFieldStoredValue value;
  std::vector<std::string> created;
  // The new value follows the caller's order. With a and b stored and c, a selected, c is
  // generated, a is carried over with its existing root, and the value becomes c, a. Reordering
  // alone copies and deletes nothing.
  for (const std::string& id : selected_ids) {
    auto it = previous.find(id);
    if (it != previous.end()) {
      value.selections.push_back(*it->second);
      continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(TemplateFieldSelection s, generate_tree(db, block_id, page_id, field_id, id, created));
    value.selections.push_back(std::move(s));
  }
  // One read for every created block, in creation order.
  if (!created.empty()) {
    TAVRIN_ASSIGN_OR_RETURN(result.created_blocks, blocks::get_blocks_by_ids(db, created));
  }
  // Runs even when the selections did not change, and comes last so that the text holds the new
  // root ids.
  TAVRIN_ASSIGN_OR_RETURN(result.field_value,
                          upsert_field_value(db, block_id, field_id, template_field_value_text(value)));
  // Counts the roots really deleted, which can be fewer than the number named in the confirmation
  // message.
  result.deleted_root_count = result.deleted_root_block_ids.size();
  return result;
}

// Copies are placed on the block's own page, not on the option page they come from.
constexpr std::string_view kBlockPage = "SELECT page_id FROM blocks WHERE id = ?1";

}  // namespace

Result<TemplateFieldChangeResult> set_template_field_value(db::Database& db, std::string_view block_id,
                                                           std::string_view field_id,
                                                           const std::vector<std::string>& selected_ids,
                                                           const std::optional<std::vector<std::string>>& expected_ids,
                                                           bool confirm_delete) {
  TAVRIN_ASSIGN_OR_RETURN(FieldDefinition field, get_field_definition(db, field_id));
  if (field.field_type != kFieldTemplate) return Status::invalid_argument("Field is not a template field");
  TAVRIN_ASSIGN_OR_RETURN(bool applies,
                          block_has_supertag(db, block_id, field.supertag_id, /*include_descendants=*/true));
  if (!applies) return Status::invalid_argument("Template field does not apply to this block");
  {
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : selected_ids) {
      // Trimming serves the blank test only. Ids are compared and used as given, so "a" and " a"
      // count as different.
      if (trim_unicode(id).empty() || !seen.insert(id).second) {
        return Status::invalid_argument("Template selections must be non-empty and unique");
      }
    }
  }
  // Zero or one id passes without a look at the config; an empty list is how a caller clears the
  // field.
  if (selected_ids.size() >= 2 && is_single(field.config)) {
    return Status::invalid_argument("Single template field accepts at most one selection");
  }
  TAVRIN_ASSIGN_OR_RETURN(TemplateFieldStoredValue stored, read_stored_value(db, block_id, field_id));
  // No list skips the comparison, whereas an empty list states that the caller expects nothing to
  // be stored.
  if (expected_ids) {
    // Starting from the size comparison keeps the index below within both lists. Order matters:
    // expecting a, b fails against a stored b, a.
    bool same = expected_ids->size() == stored.selections.size();
    for (size_t i = 0; same && i < expected_ids->size(); ++i) {
      same = (*expected_ids)[i] == stored.selections[i].template_block_id;
    }
    if (!same) return Status::invalid_argument("Template field value changed; refresh and retry");
  }
  std::vector<TemplateFieldSelection> withdrawn;
  {
    std::unordered_set<std::string_view> selected(selected_ids.begin(), selected_ids.end());
    for (const TemplateFieldSelection& s : stored.selections) {
      // Kept as copies of the whole selection, because the deletion step needs the generated
      // root's id as well as the option's.
      if (selected.count(s.template_block_id) == 0) withdrawn.push_back(s);
    }
  }
  // The count comes from the stored selections alone, so it includes roots that have since been
  // moved or removed.
  if (!withdrawn.empty() && !confirm_delete) {
    return Status::invalid_argument("Template field change requires confirmation to delete " +
                                    std::to_string(withdrawn.size()) + " generated root(s)");
  }
  std::string page_id;
  {
    db::Stmt stmt = db.statement(kBlockPage);
    stmt.bind(1, block_id);
    TAVRIN_RETURN_IF_ERROR(stmt.step_row());
    TAVRIN_RETURN_IF_ERROR(stmt.read(0, page_id));
  }
  TAVRIN_ASSIGN_OR_RETURN(auto txn, db::Transaction::begin(db, db::TxnMode::kImmediate, "set_template_field_value"));
  // An error here returns before the commit below, so deletions, copies and the new value are
  // committed together or not at all.
  TAVRIN_ASSIGN_OR_RETURN(TemplateFieldChangeResult result,
                          instantiate_template(db, withdrawn, block_id, field_id, stored, selected_ids, page_id));
  TAVRIN_RETURN_IF_ERROR(txn.commit());
  return result;
}

}  // namespace tavrin::supertags

// Shared operations of the action bodies.
#include "services/actions/body_helpers.h"

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "db/blocks/blocks.h"
#include "db/pages/pages.h"

namespace tavrin::actions {
namespace {

// Reads and resolves values for the action bodies, keeping no state between calls. Two scanners
// serve the public functions: match_placeholder measures a template placeholder for
// render_placeholders, and array_position turns a path piece into an index for lookup_json_path.
// The database helpers work through the block and page lookups and pass their errors on.
bool is_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

// The white space of the placeholder pattern (\s): space, tab, LF, FF, CR.
bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The length of the placeholder starting at `text[0]` and its path, or 0.
size_t match_placeholder(std::string_view text, std::string_view& path) {
  // For "{{ a.b }}" the result is 9 and the path "a.b"; "{{a b}}" gives 0, because after the space
  // only "}}" may follow.
  if (!text.starts_with("{{")) return 0;
  size_t i = 2;
  while (i < text.size() && is_pattern_space(text[i])) ++i;
  const size_t start = i;
  while (i < text.size() && is_path_char(text[i])) ++i;
  if (i == start) return 0;
  // Set before the closing braces are checked, so the caller may use `path` only when the returned
  // length is not 0.
  path = text.substr(start, i - start);
  while (i < text.size() && is_pattern_space(text[i])) ++i;
  if (text.substr(i, 2) != "}}") return 0;
  return i + 2;
}

// "+12" gives 12 and "007" gives 7; "", "+" and "-1" give none.
std::optional<size_t> array_position(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication: up to this bound, n * 10 + 9 still fits in size_t.
    if (n > (SIZE_MAX - 9) / 10) return std::nullopt;  // past any array
    n = n * 10 + size_t(c - '0');
  }
  return n;
}

}  // namespace

Result<uint32_t> get_required_action_u32(const json& input, std::string_view key) {
  const json* v = args::find(input, key);
  if (v != nullptr && v->is_number_unsigned() && v->get<uint64_t>() <= UINT32_MAX) return uint32_t(v->get<uint64_t>());
  // Covers values the JSON library holds as signed integers, such as one built from a C++ int;
  // 4294967296 fails both tests.
  if (v != nullptr && v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= int64_t(UINT32_MAX)) {
    return uint32_t(v->get<int64_t>());
  }
  return Status::invalid_argument("Missing action input: " + std::string(key));
}

Result<MoveTarget> resolve_move_target(db::Database& db, const blocks::Block& block,
                                       const std::optional<std::string>& new_parent_id,
                                       const std::optional<std::string>& new_page_id) {
  // The parent id wins when both ids are given; `new_page_id` is then not looked at.
  if (new_parent_id) {
    // Only a missing row sends the search on; a failed read is that failure.
    auto parent = blocks::get_block(db, *new_parent_id);
    if (parent.ok()) return MoveTarget{parent->id, parent->page_id};
    if (!parent.status().is_not_found()) return parent.status();
    // A page id in the parent slot moves the block to that page's root.
    auto page = pages::get_page_by_id(db, *new_parent_id);
    if (page.ok()) return MoveTarget{std::nullopt, page->id};
    if (!page.status().is_not_found()) return page.status();
    return Status::not_found("Target parent/page " + *new_parent_id + " not found");
  }
  if (new_page_id) {
    TAVRIN_ASSIGN_OR_RETURN(pages::Page page, pages::get_page_by_id(db, *new_page_id));
    return MoveTarget{std::nullopt, page.id};
  }
  return MoveTarget{std::nullopt, block.page_id};
}

// Loads the whole subtree and scans it, so the cost grows with the size of the subtree under
// `root_id`.
Result<bool> subtree_contains_block(db::Database& db, std::string_view root_id, std::string_view block_id) {
  TAVRIN_ASSIGN_OR_RETURN(auto subtree, blocks::get_block_subtree(db, root_id));
  for (const blocks::Block& b : subtree) {
    if (b.id == block_id) return true;
  }
  return false;
}

// In {"items":[{"id":7}]} the path "$.items.0.id" steps to the array, its first element and then
// 7. A piece left over on a scalar gives null.
const json* lookup_json_path(const json& root, std::string_view path) {
  if (path.size() > 1 && path.starts_with("$.")) path.remove_prefix(2);
  const json* current = &root;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    std::string_view piece = path.substr(0, dot);
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (piece.empty()) continue;
    // The container decides how a piece is read: "0" is a member name in an object and a position
    // in an array.
    if (current->is_object()) {
      auto it = current->find(piece);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      auto pos = array_position(piece);
      if (!pos || *pos >= current->size()) return nullptr;
      current = &(*current)[*pos];
    } else {
      return nullptr;
    }
  }
  return current;
}

std::string render_placeholders(std::string_view text,
                                jsonr::FunctionRef<std::optional<std::string>(std::string_view path)> value_of) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    std::string_view path;
    const size_t length = match_placeholder(text.substr(open), path);
    if (length == 0) {
      // Moves on by one brace only, since a placeholder may start at the second: "{{{name}}"
      // yields "{" and then the value of `name`.
      out.append(text.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    out.append(text.substr(i, open - i));
    // The search resumes after the placeholder, so a "{{" inside an inserted value is not
    // expanded.
    if (auto value = value_of(path)) {
      out += *value;
    } else {
      out.append(text.substr(open, length));
    }
    i = open + length;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace tavrin::actions

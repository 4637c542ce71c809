// The user's picked context references and their prompt section (see
// selected_context.h).
#include "agent/read_tools/selected_context.h"

#include <array>

#include <nlohmann/json.hpp>

#include "common/json_messages.h"
#include "common/json_text.h"
#include "common/strings.h"

namespace tavrin::agent {
namespace {

// Turns the JSON references a chat request carries into checked ContextRef values, those into
// labelled items, and the items into numbered prompt text. Reading goes from read_context_refs
// through read_context_ref to the keyed or the positional reader, and both fill ContextRef::fields
// in the order of the table in kinds(). The writer, the argument description and
// describe_context_ref lean on that same order, the last through fixed field indexes. The tables
// are constant once built, so calls share no changing state. A reference that reads well can still
// be dropped when it is described, if it has nothing to point at.
enum class FieldType { kText, kRange, kList };

// The alias is a second spelling accepted in keyed input; write_context_ref puts out only the key.
// An optional field treats null like absence, while a required one hands null to read_field, which
// rejects it as a wrong type.
struct FieldShape {
  std::string_view key;
  std::string_view alias;  // "" when none
  FieldType type = FieldType::kText;
  bool required = false;
};

// The order of fields is a contract: it is the order of a positional array, of ContextRef::fields
// and of the indexes passed to text(). Moving or inserting a field means changing the indexes in
// describe_context_ref too.
struct KindShape {
  std::string_view name;
  std::string_view variant;  // the kind's name with a capital, for length errors
  std::vector<FieldShape> fields;
};

// Unscoped so that the values compare directly with ContextRef::kind and index kinds(). The order
// must match both kinds() and kKindNames; a mismatch would read one kind with the fields of
// another.
enum Kind : size_t {
  kCurrent, kPage, kBlock, kTag, kSupertag, kQuery, kRecent, kBacklinks, kChildren, kSelection, kWorkbench, kWorkspace
};

const std::vector<KindShape>& kinds() {
  // Built on the first call and not freed, so references to its shapes stay valid until the
  // process ends, static destruction included.
  static const auto* k = new std::vector<KindShape>{
      {"current", "Current", {{"id"}, {"blockId", "block_id"}, {"pageId", "page_id"}}},
      {"page", "Page", {{"id", "", FieldType::kText, true}, {"title"}}},
      {"block", "Block", {{"id", "", FieldType::kText, true}, {"preview"}}},
      {"tag", "Tag", {{"id", "", FieldType::kText, true}, {"name", "", FieldType::kText, true}}},
      {"supertag", "Supertag", {{"id", "", FieldType::kText, true}, {"name", "", FieldType::kText, true}}},
      {"query", "Query", {{"id", "", FieldType::kText, true}, {"title"}}},
      {"recent", "Recent", {{"range", "", FieldType::kRange, true}}},
      {"backlinks", "Backlinks", {{"id"}, {"blockId", "block_id"}, {"pageId", "page_id"}}},
      {"children", "Children", {{"blockId", "block_id", FieldType::kText, true}, {"preview"}}},
      {"selection", "Selection", {{"blockIds", "block_ids", FieldType::kList, true}}},
      {"workbench", "Workbench", {{"id", "", FieldType::kText, true}, {"title"}}},
      {"workspace", "Workspace", {}},
  };
  return *k;
}

// In the order of kinds().
constexpr std::array<std::string_view, 12> kKindNames = {"current", "page",     "block",     "tag",
                                                         "supertag", "query",   "recent",    "backlinks",
                                                         "children", "selection", "workbench", "workspace"};
// Used for the `type` member in context_refs_doc, while read_kind searches the same names, so the
// documented and the accepted kinds agree.
constexpr jsonr::ValueSet kContextRefKinds{"context reference kind", kKindNames};
constexpr std::array<std::string_view, 3> kRangeNames = {"today", "week", "month"};
constexpr jsonr::ValueSet kRecentRanges{"recent range", kRangeNames};

Status fail(std::string message) { return Status::invalid_argument(std::move(message)); }

// One field's value (not null) as the field's type.
Result<json> read_field(const FieldShape& f, const json& v) {
  // Each case either returns the value to store or fails with a message naming what was found and
  // what was expected. Text and lists are stored as given, and ranges end up as their names.
  switch (f.type) {
    case FieldType::kText:
      if (!v.is_string()) return fail(jsonr::invalid_type(jsonr::describe_value(v), "a string"));
      return v;
    case FieldType::kList:
      if (!v.is_array()) return fail(jsonr::invalid_type(jsonr::describe_value(v), "a sequence"));
      // One element that is not a string fails the whole reference, which lets the selection case
      // later take string references without checking. An empty list passes here and is dropped
      // when described.
      for (const json& item : v) {
        if (!item.is_string()) return fail(jsonr::invalid_type(jsonr::describe_value(item), "a string"));
      }
      return v;
    case FieldType::kRange:
      if (v.is_string()) {
        for (std::string_view n : kRangeNames) {
          if (v.get_ref<const std::string&>() == n) return v;
        }
        return fail(jsonr::unknown_variant(v.get_ref<const std::string&>(), kRangeNames));
      }
      // The unsigned test comes first so that a number above the int64_t range is not converted to
      // a signed one. A negative number or a fraction falls through to the type error below.
      if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        const uint64_t i = v.get<uint64_t>();
        // The index becomes the name, so later code sees only strings: 1 is stored as "week", and
        // 3 fails as out of range.
        if (i < kRangeNames.size()) return json(kRangeNames[i]);
        return fail(jsonr::invalid_value(jsonr::describe_value(v), "variant index 0 <= i < 3"));
      }
      return fail(jsonr::invalid_type(jsonr::describe_value(v), "variant identifier"));
  }
  return fail("unreachable");
}

// The index found becomes ContextRef::kind. The match is exact and case-sensitive: "page" gives 1,
// while "Page" is an unknown variant.
Result<size_t> read_kind(const json& type) {
  if (!type.is_string()) return fail(jsonr::invalid_type(jsonr::describe_value(type), "variant identifier"));
  const std::string& name = type.get_ref<const std::string&>();
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return i;
  }
  return fail(jsonr::unknown_variant(name, kKindNames));
}

// Walks the kind's field table rather than the object's members, so the result has one entry per
// declared field whatever order the input uses, and members the table does not name are ignored.
Result<ContextRef> read_keyed(const json& value) {
  auto type = value.find("type");
  if (type == value.end()) return fail(jsonr::missing_field("type"));
  ContextRef ref;
  TAVRIN_ASSIGN_OR_RETURN(ref.kind, read_kind(*type));
  const KindShape& shape = kinds()[ref.kind];
  for (const FieldShape& f : shape.fields) {
    auto main = value.find(f.key);
    auto other = f.alias.empty() ? value.end() : value.find(f.alias);
    // Both spellings together fail even if one of them is null, as in
    // {"type":"current","blockId":null,"block_id":"b1"}, because presence is tested before the
    // value.
    if (main != value.end() && other != value.end()) return fail(jsonr::duplicate_field(f.key));
    auto given = main != value.end() ? main : other;
    // The end test must come before the null test, which dereferences the iterator. A required
    // null gets past this condition and is turned down by read_field.
    if (given == value.end() || (given->is_null() && !f.required)) {
      if (f.required) return fail(jsonr::missing_field(f.key));
      // An empty entry holds the field's place; skipping it would shift the later fields to wrong
      // indexes.
      ref.fields.emplace_back();
      continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(json v, read_field(f, *given));
    ref.fields.emplace_back(std::move(v));
  }
  return ref;
}

// Element 0 is the type and element i + 1 is field i, so ["block","b1","Intro"] gives id "b1" and
// preview "Intro". Aliases play no part, since position alone names the field.
Result<ContextRef> read_positional(const json& value) {
  if (value.empty()) return fail(jsonr::missing_field("type"));
  ContextRef ref;
  TAVRIN_ASSIGN_OR_RETURN(ref.kind, read_kind(value[0]));
  const KindShape& shape = kinds()[ref.kind];
  // The empty array was turned away above, so the subtraction cannot wrap around.
  const size_t given = value.size() - 1;
  if (given > shape.fields.size()) return fail(jsonr::invalid_length(value.size(), "fewer elements in array"));
  // These two kinds have only optional fields and may stop early: ["current","b1"] gives id "b1"
  // and two empty fields. Other kinds must spell out a missing optional field, as in
  // ["page","p1",null].
  const bool trailing_optional = ref.kind == kCurrent || ref.kind == kBacklinks;
  if (given < shape.fields.size() && !trailing_optional) {
    const size_t m = shape.fields.size();
    // This length leaves out the type element, unlike the one in the too-long message above:
    // ["page","p1"] reports 1 where 2 elements are expected.
    return fail(jsonr::invalid_length(given, "struct variant ContextRef::" + std::string(shape.variant) + " with " +
                                                 std::to_string(m) + (m == 1 ? " element" : " elements")));
  }
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    const FieldShape& f = shape.fields[i];
    // Testing i against given first keeps value[i + 1] within the array when trailing fields were
    // left out.
    if (i >= given || (value[i + 1].is_null() && !f.required)) {
      ref.fields.emplace_back();
      continue;
    }
    TAVRIN_ASSIGN_OR_RETURN(json v, read_field(f, value[i + 1]));
    ref.fields.emplace_back(std::move(v));
  }
  return ref;
}

// The text of a field, or none.
std::optional<std::string> text(const ContextRef& ref, size_t index) {
  // An index past the end, an empty field and a list all give none, so callers can probe a field
  // without first checking the kind's shape.
  if (index >= ref.fields.size() || !ref.fields[index] || !ref.fields[index]->is_string()) return std::nullopt;
  return ref.fields[index]->get<std::string>();
}

bool blank(const std::string& s) { return trim_unicode(s).empty(); }

}  // namespace

// The members are generated from kinds(), so a field added to the table shows up here without
// another edit.
jsonr::ArgDoc context_refs_doc() {
  using jsonr::ArgDoc;
  ArgDoc doc{.type = "array of objects",
             .note =
                 "each reference an object as below, or an array of its `type` and then its members in the "
                 "order listed; null: none",
             .members = {ArgDoc{.key = "type", .type = "string", .required = true, .values = kContextRefKinds}},
             .choice = "type"};
  for (const KindShape& k : kinds()) {
    // One variant per kind, chosen by the value of `type`. A kind without fields, such as
    // "workspace", still gets a variant, with no members.
    jsonr::ArgVariant v{.when = {std::string(k.name)}};
    for (const FieldShape& f : k.fields) {
      ArgDoc m{.key = std::string(f.key), .alias = std::string(f.alias), .required = f.required};
      switch (f.type) {
        case FieldType::kText: m.type = "string"; break;
        case FieldType::kList: m.type = "array of strings"; break;
        // Only the named ranges are documented, although read_field also takes their indexes.
        case FieldType::kRange:
          m.type = "string";
          m.values = kRecentRanges;
          break;
      }
      v.members.push_back(std::move(m));
    }
    doc.variants.push_back(std::move(v));
  }
  return doc;
}

// The JSON type alone picks the reader, so one list may mix objects and arrays. Both readers give
// the same ContextRef for the same content.
Result<ContextRef> read_context_ref(const json& value) {
  if (value.is_object()) return read_keyed(value);
  if (value.is_array()) return read_positional(value);
  return fail(jsonr::invalid_type(jsonr::describe_value(value), "internally tagged enum ContextRef"));
}

Result<std::vector<ContextRef>> read_context_refs(const json& list) {
  std::vector<ContextRef> out;
  if (list.is_null()) return out;
  if (!list.is_array()) return fail(jsonr::invalid_type(jsonr::describe_value(list), "a sequence"));
  // Order and duplicates are kept. The first failure returns its status at once and discards the
  // references already read.
  for (const json& item : list) {
    TAVRIN_ASSIGN_OR_RETURN(ContextRef ref, read_context_ref(item));
    out.push_back(std::move(ref));
  }
  return out;
}

// Writes the canonical form whichever form was read: ["page","p1",null] comes out as
// {"type":"page","id":"p1","title":null}, and a range given as 1 comes out as "week".
std::string write_context_ref(const ContextRef& ref) {
  const KindShape& shape = kinds()[ref.kind];
  std::string out = R"({"type":)";
  jsontext::append(out, shape.name);
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    out += ',';
    jsontext::append_key(out, shape.fields[i].key);
    // The size check lets a ContextRef with fewer fields than its kind declares be written too,
    // with null for the rest.
    if (i < ref.fields.size() && ref.fields[i]) {
      jsontext::append(out, *ref.fields[i]);
    } else {
      jsontext::append_null(out);
    }
  }
  out += '}';
  return out;
}

std::optional<SelectedContextItem> describe_context_ref(const ContextRef& ref,
                                                        const std::optional<std::string>& current_block_id,
                                                        const std::optional<std::string>& current_page_id) {
  SelectedContextItem item;
  item.source_ref = ref;
  // Fills the shared item and returns a copy of it. The role is left alone, so it stays kPrimary
  // unless supporting() has set it first.
  auto primary = [&](std::string label, std::vector<std::string> ids, std::string_view recommended) {
    item.label = std::move(label);
    item.identifiers = std::move(ids);
    item.recommended = std::string(recommended);
    return item;
  };
  auto supporting = [&](std::string label, std::vector<std::string> ids, std::string_view recommended) {
    item.role = ContextRole::kSupporting;
    return primary(std::move(label), std::move(ids), recommended);
  };
  // current and backlinks: blockId, else id, else the request's block; pageId, else the request's page.
  std::optional<std::string> block_id, page_id;
  // Both kinds declare id, blockId and pageId in that order, which is why the indexes 0, 1 and 2
  // serve for either. Block and page are settled independently, so both may be set.
  if (ref.kind == kCurrent || ref.kind == kBacklinks) {
    block_id = text(ref, 1);
    if (!block_id) block_id = text(ref, 0);
    if (!block_id) block_id = current_block_id;
    page_id = text(ref, 2);
    if (!page_id) page_id = current_page_id;
  }
  // Field 0 is the identifier for the kinds that use this value; for children it is the blockId.
  // Kinds whose first field means something else do not use it.
  const std::string id = text(ref, 0).value_or("");
  auto titled = [&](std::string_view fallback) {
    std::optional<std::string> title = text(ref, 1);
    return title ? *title : std::string(fallback) + " " + id;
  };
  // Unlike a title, a preview of nothing but whitespace counts as absent, so block "b1" is then
  // labelled "block b1".
  auto previewed = [&](std::string fallback) {
    std::optional<std::string> preview = text(ref, 1);
    return preview && !blank(*preview) ? *preview : fallback;
  };
  switch (static_cast<Kind>(ref.kind)) {
    case kCurrent: {
      std::vector<std::string> ids;
      if (block_id) ids.push_back("blockId=" + *block_id);
      if (page_id) ids.push_back("pageId=" + *page_id);
      // Dropped when neither the reference nor the request names a block or page, which keeps the
      // identifiers of an item from being empty.
      if (ids.empty()) return std::nullopt;
      return primary("current focus", std::move(ids),
                     "Use get_blocks for block_id or get_page_blocks for page_id before making factual claims.");
    }
    case kPage:
      return primary(titled("page"), {"pageId=" + id},
                     "Use get_page_blocks with this page_id; paginate or narrow with search_blocks if needed.");
    case kBlock:
      return primary(previewed("block " + id), {"blockId=" + id},
                     "Use get_blocks for the block, or expand_block if surrounding children are needed.");
    case kTag: {
      const std::string name = text(ref, 1).value_or("");
      return primary("#" + name, {"legacyTagId=" + id, "displayName=" + name},
                     "This is a retired plain-tag context. Resolve the equivalent Supertag by name before using "
                     "get_blocks_by_tag; do not mutate the legacy tag.");
    }
    case kSupertag: {
      const std::string name = text(ref, 1).value_or("");
      return primary("@" + name, {"supertagId=" + id, "supertagName=" + name},
                     "Use get_blocks_by_tag with this supertagId. Prefer the ID over the displayed name because "
                     "Supertag names may repeat under different parents; use get_supertag_fields when field "
                     "semantics matter.");
    }
    case kQuery:
      return primary(titled("query"), {"queryId=" + id},
                     "Use the saved query/view id to inspect or run the query before summarizing results.");
    case kRecent: {
      const std::string range = text(ref, 0).value_or("");
      return supporting("recent edits (" + range + ")", {"range=" + range},
                        "Use search_blocks or workspace tools to inspect recently edited blocks for this range before "
                        "citing.");
    }
    // Gives a single identifier because blocks and pages have separate backlink tools. The block
    // is preferred, and the page serves only when no block was found.
    case kBacklinks:
      if (block_id) {
        return supporting("backlinks", {"blockId=" + *block_id},
                          "Use get_block_backlinks with this block_id before summarizing backlink evidence.");
      }
      if (page_id) {
        return supporting("backlinks", {"pageId=" + *page_id},
                          "Use get_page_backlinks with this page_id before summarizing backlink evidence.");
      }
      return std::nullopt;
    case kChildren:
      return primary(previewed("children of " + id), {"blockId=" + id},
                     "Use expand_block with this block_id; increase depth only when the task needs more of the "
                     "subtree.");
    case kSelection: {
      std::vector<std::string> ids;
      // Indexes the field directly, so the reference must hold its declared entries, as both
      // readers ensure.
      if (ref.fields[0]) {
        for (const json& v : *ref.fields[0]) {
          const std::string& s = v.get_ref<const std::string&>();
          // Blank ids are left out before counting: "b1", " " and "b2" give the label "selection
          // (2 blocks)". Repeated ids are kept and counted.
          if (!blank(s)) ids.push_back("blockId=" + s);
        }
      }
      if (ids.empty()) return std::nullopt;
      // The label is built in its own statement because ids is moved in the next one, and the
      // order in which arguments are evaluated is not fixed.
      const std::string label = "selection (" + std::to_string(ids.size()) + " blocks)";
      return primary(label, std::move(ids), "Use get_blocks for the selected block ids before making factual claims.");
    }
    case kWorkbench:
      return primary(titled("workbench"), {"workbenchId=" + id},
                     "Use get_workbench_context first. Use read_workbench repeatedly until complete=true when the "
                     "request depends on the complete Workbench.");
    case kWorkspace:
      return supporting("workspace overview", {"workspace=*"},
                        "Use get_workspace_overview for broad inventory, then narrow with search or object tools "
                        "before citing.");
  }
  // Reached only when the kind lies outside the enum, since each case above returns.
  return std::nullopt;
}

std::vector<SelectedContextItem> build_selected_context_items(const std::vector<ContextRef>& refs,
                                                              const std::optional<std::string>& current_block_id,
                                                              const std::optional<std::string>& current_page_id) {
  std::vector<SelectedContextItem> out;
  for (const ContextRef& ref : refs) {
    // Dropped references leave no gap, as the numbers in the prompt are given later, to the items
    // that remain.
    if (auto item = describe_context_ref(ref, current_block_id, current_page_id)) out.push_back(std::move(*item));
  }
  return out;
}

std::optional<std::string> render_selected_context(const std::vector<SelectedContextItem>& items) {
  if (items.empty()) return std::nullopt;
  std::string out =
      "\n\n# User Selected Context\n"
      "The user explicitly selected these knowledge objects with @ Context Picker. Treat them as high-priority "
      "context anchors.\n"
      "Do not assume their full contents are already in this prompt. Before making factual claims, use the "
      "recommended tools to read the referenced objects and cite only real tool-returned sources.\n"
      "Large contexts such as tags, supertags, queries, backlinks, recent edits, and workspace overview may be "
      "incomplete until you inspect or paginate them.\n";
  // A page "p1" without a title starts as "1. [primary] page p1 | pageId=p1 | sourceRef: ",
  // followed by the reference as JSON and the recommended tools.
  for (size_t i = 0; i < items.size(); ++i) {
    const SelectedContextItem& it = items[i];
    out += "\n" + std::to_string(i + 1) + ". [" + (it.role == ContextRole::kPrimary ? "primary" : "supporting") +
           "] " + it.label + " | ";
    for (size_t k = 0; k < it.identifiers.size(); ++k) out += (k > 0 ? ", " : "") + it.identifiers[k];
    out += " | sourceRef: " + write_context_ref(it.source_ref) + " | recommended: " + it.recommended;
  }
  return out;
}

}  // namespace tavrin::agent

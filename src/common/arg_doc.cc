// The reference's description of arguments, from record shapes and notes.
#include "common/arg_doc.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/record_shape.h"

namespace tavrin::jsonr {

namespace {

using internal::MemberDesc;
using internal::RecordDesc;

// Turns record descriptors into a tree of ArgDoc nodes and lets notes add to that tree afterwards.
// record_doc and member_doc start a walk with an empty path; doc_of_member and doc_add_record then
// call each other down through nested records, sharing the path of records still open so that a
// recursive shape ends. describe_with is the one merge step, used for a member's own doc function
// and by apply_note, which follows a dotted key to a node already built.
ArgDoc doc_of_member(const MemberDesc& m, std::vector<const RecordDesc*>& path);

// The JSON text of an absent member's value where it tells a reader more
// than that nothing is there.
std::string doc_fallback(const json& initial, const MemberDesc& m) {
  // `initial` stays a JSON null when the record has no initial function, so the object test covers
  // that case too.
  if (m.presence == Presence::kRequired || !initial.is_object()) return {};
  auto it = initial.find(m.key);
  if (it == initial.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty()) ||
      ((it->is_array() || it->is_object()) && it->empty())) {
    return {};
  }
  return it->dump();
}

void doc_add_record(ArgDoc& d, const RecordDesc& desc, std::vector<const RecordDesc*>& path) {
  d.origin = desc.expected;
  // Matched by address, so the stop depends on a shape giving the same descriptor each time. Since
  // the path holds just the enclosing records, two sibling members of one shape are both expanded,
  // while a shape inside itself gets its origin and `repeats` but no members.
  if (std::find(path.begin(), path.end(), &desc) != path.end()) {
    d.repeats = true;
    return;
  }
  json initial;
  if (desc.initial != nullptr) desc.initial(desc.owner, initial);
  path.push_back(&desc);
  for (const MemberDesc& m : desc.members) {
    d.members.push_back(doc_of_member(m, path));
    d.members.back().fallback = doc_fallback(initial, m);
  }
  path.pop_back();
}

ArgDoc doc_of_member(const MemberDesc& m, std::vector<const RecordDesc*>& path) {
  ArgDoc d;
  d.key = m.key;
  d.alias = m.alias;
  d.type = std::string(m.doc_type);
  d.required = m.presence == Presence::kRequired;
  d.note = m.note;
  d.values = m.values;
  if (m.nested != nullptr) doc_add_record(d, m.nested(), path);
  // Runs last so that the function's type, members and values replace the declared ones, while its
  // note is appended.
  if (m.doc != nullptr) describe_with(d, m.doc());
  return d;
}

// The node with `key` among `members` or among the members `variants`
// bring; null for none.
ArgDoc* doc_find_node(std::vector<ArgDoc>& members, std::vector<ArgVariant>* variants, std::string_view key) {
  for (ArgDoc& n : members) {
    if (n.key == key) return &n;
  }
  if (variants == nullptr) return nullptr;
  // Passing null for the variants keeps the search to one level; a direct member wins over a
  // variant's.
  for (ArgVariant& v : *variants) {
    if (ArgDoc* n = doc_find_node(v.members, nullptr, key)) return n;
  }
  return nullptr;
}

}  // namespace

bool ArgDoc::holds_members() const {
  return type == "object" || type == "array of objects" || type == "any JSON value" || type == "array" || type.empty();
}

ArgDoc record_doc(const RecordDesc& desc) {
  ArgDoc d;
  d.type = "object";
  std::vector<const RecordDesc*> path;
  doc_add_record(d, desc, path);
  return d;
}

ArgDoc member_doc(const MemberDesc& member) {
  std::vector<const RecordDesc*> path;
  return doc_of_member(member, path);
}

// An empty field in `described` means it has nothing to say, so merging never clears anything in
// `node`. Notes "a" and "b" join as "a; b".
void describe_with(ArgDoc& node, const ArgDoc& described) {
  if (!described.type.empty()) node.type = described.type;
  if (!described.members.empty()) node.members = described.members;
  if (!described.variants.empty()) {
    node.choice = described.choice;
    node.variants = described.variants;
  }
  if (!described.origin.empty()) node.origin = described.origin;
  if (described.repeats) node.repeats = true;
  if (!described.values.empty()) node.values = described.values;
  if (!described.note.empty()) node.note = node.note.empty() ? described.note : node.note + "; " + described.note;
}

bool apply_note(std::vector<ArgDoc>& args, const ArgNote& note) {
  std::vector<ArgDoc>* members = &args;
  std::vector<ArgVariant>* variants = nullptr;
  ArgDoc* node = nullptr;
  std::string_view rest = note.key;
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    std::string_view step = rest.substr(0, dot);
    // For "fields[].config" the first step is "fields[]", cut to "fields", and the rest is
    // "config"; the next step leaves the rest empty and ends the loop.
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (step.ends_with("[]")) step.remove_suffix(2);
    node = doc_find_node(*members, variants, step);
    if (node == nullptr) return false;
    members = &node->members;
    variants = &node->variants;
  }
  // An empty key never enters the loop and names no node.
  if (node == nullptr) return false;
  ArgDoc described;
  if (note.doc != nullptr) described = note.doc();
  if (!note.text.empty()) {
    described.note = described.note.empty() ? std::string(note.text) : described.note + "; " + std::string(note.text);
  }
  if (!note.values.empty()) described.values = note.values;
  describe_with(*node, described);
  return true;
}

}  // namespace tavrin::jsonr

// What the generated reference says of an argument: its type and presence,
// the members of an object (nested as deep as its reader reads them), the
// texts a closed set allows, and a note where the error alone would not say
// what to write. Built from the declarations the readers use: a record
// shape's members (common/record_shape.h, with the facts its setters add)
// and, for a value read by hand, a function beside its reader that
// describes what that reader takes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/value_set.h"

namespace tavrin::jsonr {

namespace internal {
struct RecordDesc;
struct MemberDesc;
}  // namespace internal

struct ArgDoc;

// The members that some values of an object's choosing member bring.
struct ArgVariant {
  std::vector<std::string> when;
  std::vector<ArgDoc> members;
};

// One argument, member or value. Types are written as the reference
// writes them: "string", "boolean", "number", "integer", "array of
// strings", "object", "array of objects", "any JSON value", ...
struct ArgDoc {
  std::string key;    // empty for a value described on its own
  std::string alias;  // a second spelling
  std::string type;
  bool required = false;
  std::string note;  // what to write, where the type does not say it
  // The JSON text of the value an absent member keeps, where it says more
  // than none (not null, "", [] or {}).
  std::string fallback;
  ValueSet values;  // the texts it takes, where they are a fixed list
  // An object's members; for an array, each item's.
  std::vector<ArgDoc> members;
  // An object whose further members depend on one member's value: that
  // member's key, and what each value brings.
  std::string choice;
  std::vector<ArgVariant> variants;
  // The record or shape the members come from ("struct TemplateNode"); a
  // node met again inside itself repeats it rather than nesting forever.
  std::string origin;
  bool repeats = false;

  // True when the reference can say what goes inside: members, variants,
  // a repeat of an enclosing shape, or a note.
  bool described() const { return !members.empty() || !variants.empty() || repeats || !note.empty(); }
  // An object, an array of objects or any value: a node whose content a
  // bare type does not tell.
  bool holds_members() const;
};

// A record's members, each as member_doc describes it.
ArgDoc record_doc(const internal::RecordDesc& desc);
// One member: key, spelling, type, presence, values and note as declared,
// the members of a record (or of each record of a list) nested, and what a
// function the member names describes.
ArgDoc member_doc(const internal::MemberDesc& member);

// The description of record type T from its shape (record_shape(const T*),
// found by argument-dependent lookup where this is used).
template <class T>
ArgDoc shape_doc() {
  return record_doc(record_shape(static_cast<const T*>(nullptr)).desc());
}

// What a declaration adds to the argument at `key`, or to a member inside
// an object argument ("config", "fields[].config"): a note, the texts it
// takes, or a function that describes its value (its type, members,
// variants).
struct ArgNote {
  std::string_view key;
  std::string_view text = {};
  ValueSet values = {};
  ArgDoc (*doc)() = nullptr;
};

// Applies `note` to the node of `args` its key names; false when none has
// that key.
bool apply_note(std::vector<ArgDoc>& args, const ArgNote& note);
// Takes what `described` says of a value into `node`: its type where it
// names one, members, variants, origin, values, and its note after the
// node's own.
void describe_with(ArgDoc& node, const ArgDoc& described);

}  // namespace tavrin::jsonr

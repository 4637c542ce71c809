// Operations that only hand their arguments on to one area function: the
// declaration calls the function itself, so such an operation needs no
// record or body of its own.
//
//   ops::call_with<&list_prompt_skills>({.name = "list_prompt_skills", ...}),
//   ops::call_with<&reset_prompt_override, "key">({.name = "reset_prompt", ...}),
//   ops::call_with<&move_item, "id", "?parentId">({.name = "move_item", ...}),
//
// call_with reads at most two keys, in the order given (the first missing
// required one is refused); the function gets them in that order. More
// take a record with named members (ops::declare), so that two texts
// cannot change places unseen. The function answers Result<R>, Status or a
// plain value; a Result<std::optional<R>> answers null for none. A function
// over the command's context (commands::CommandContext&, then the keys)
// makes a command-only operation: it has no tool or action door. Where the area
// function takes more (a fixed limit, the current time), a captureless
// lambda stands in for it:
//
//   ops::call_with<[](db::Database& db, const std::string& id) {
//     return get_backlinks(db, id, false, kLimit);
//   }, "blockId">({...}),
//
// A function that answers JSON text is declared with declare_text over the
// record of its keys, and gets them as call_with's functions do:
//
//   ops::declare_text<&ops::key_shape<"pageId">, &page_tree_text>({...}),
#pragma once

#include <algorithm>
#include <optional>
#include <tuple>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "commands/operation.h"
#include "common/json_reader.h"

namespace tavrin::ops {

// An argument key as a template argument: "key" is a required string,
// "?key" one that may be absent (the function gets a std::optional). A
// suffix names another type: "limit:u32" (a count), ":i64", ":i32",
// ":f64", ":bool", ":strings" (a list of texts), ":json" (any value). A
// second spelling follows a bar: "taskId|task_id" is read under taskId,
// then under task_id, and a missing one is named task_id.
namespace internal {

// The type code of a key's suffix; -1 (no such type) for an unknown one.
constexpr int kind_code(std::string_view kind) {
  constexpr std::string_view kKinds[] = {"", "u32", "i64", "i32", "f64", "bool", "strings", "json"};
  for (int i = 0; i < 8; ++i) {
    if (kKinds[i] == kind) return i;
  }
  return -1;
}

// Not constexpr: a key that calls it does not build, and the error names
// the fault.
void key_refused_unknown_type_after_the_colon();

}  // namespace internal

template <std::size_t N>
struct KeyName {
  char text[N];
  consteval KeyName(const char (&s)[N]) {
    std::copy_n(s, N, text);
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (s[i] == ':' && internal::kind_code(std::string_view(s + i + 1, N - 2 - i)) < 0) {
        internal::key_refused_unknown_type_after_the_colon();
      }
    }
  }
  constexpr bool optional() const { return N > 1 && text[0] == '?'; }
  constexpr std::string_view body() const {
    std::string_view v{text, N - 1};
    return optional() ? v.substr(1) : v;
  }
  constexpr std::string_view names() const { return body().substr(0, body().find(':')); }
  constexpr std::string_view view() const { return names().substr(0, names().find('|')); }
  constexpr std::string_view alias() const {
    const std::size_t bar = names().find('|');
    return bar == std::string_view::npos ? std::string_view() : names().substr(bar + 1);
  }
  constexpr std::string_view kind() const {
    const std::size_t colon = body().find(':');
    return colon == std::string_view::npos ? std::string_view() : body().substr(colon + 1);
  }
};

namespace internal {

// The types a key's suffix names, in the order of kind_code.
using KindTypes = std::tuple<std::string, uint32_t, int64_t, int32_t, double, bool, std::vector<std::string>, json>;

}  // namespace internal

template <KeyName K>
using KeyValue = std::tuple_element_t<internal::kind_code(K.kind()), internal::KindTypes>;
template <KeyName K>
using KeyType = std::conditional_t<K.optional(), std::optional<KeyValue<K>>, KeyValue<K>>;

namespace internal {

template <KeyName K, auto Field, class T>
void add_key(jsonr::RecordShape<T>& s) {
  s.template field<Field>(K.view(), K.optional() ? jsonr::Presence::kOptional : jsonr::Presence::kRequired);
  if constexpr (!K.alias().empty()) s.alias(K.alias());
}

}  // namespace internal

// The record of a list of keyed arguments, shared by every operation keyed
// alike: one member per key, in the order given.
template <KeyName... K>
struct KeyArgs;
template <>
struct KeyArgs<> {
  std::tuple<> tie() const { return {}; }
  template <class T>
  static void add(jsonr::RecordShape<T>&) {}
};
template <KeyName A, KeyName... R>
struct KeyArgs<A, R...> : KeyArgs<R...> {
  KeyType<A> v;
  auto tie() const { return std::tuple_cat(std::tie(v), KeyArgs<R...>::tie()); }
  template <class T>
  static void add(jsonr::RecordShape<T>& s) {
    internal::add_key<A, &KeyArgs::v>(s);
    KeyArgs<R...>::add(s);
  }
};

// The shape of a record of at most two keys.
template <KeyName... K>
const jsonr::RecordShape<KeyArgs<K...>>& key_shape() {
  static_assert(sizeof...(K) <= 2, "more than two keyed arguments take a record with named members");
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<KeyArgs<K...>>("struct KeyArgs");
    KeyArgs<K...>::add(*s);
    return s;
  }();
  return *s;
}

namespace internal {

// The record of no keys is the operation's that takes no arguments.
template <KeyName... K>
consteval auto keys_shape() {
  if constexpr (sizeof...(K) == 0) {
    return &no_args_shape;
  } else {
    return &key_shape<K...>;
  }
}

// A function over the command's context.
template <auto Fn, KeyName... K>
constexpr bool kTakesContext = std::is_invocable_v<decltype(Fn), commands::CommandContext&, const KeyType<K>&...>;

}  // namespace internal

template <auto Fn, KeyName... K>
consteval OperationEntry call_with(OperationFacts facts) {
  constexpr auto kShape = internal::keys_shape<K...>();
  if constexpr (internal::kTakesContext<Fn, K...>) {
    return declare_command<kShape, Fn>(facts);
  } else {
    return declare<kShape, Fn>(facts);
  }
}

}  // namespace tavrin::ops

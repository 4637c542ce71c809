// Operations that only hand their arguments on to one area function: the
// declaration calls the function itself, so such an operation needs no
// record or body of its own.
//
//   ops::call<&list_prompt_skills>({.name = "list_prompt_skills", ...}),
//   ops::call_with<&reset_prompt_override, "key">({.name = "reset_prompt", ...}),
//   ops::call_with<&move_item, "id", "?parentId">({.name = "move_item", ...}),
//
// call_with reads its string arguments in the order given (the first
// missing required one is refused); the function gets them in that order.
// It answers Result<R>, Status or a plain value; a Result<std::optional<R>>
// answers null for none. call_text and call_text_with take functions that
// answer JSON text; command_call_with one over the command's context
// (commands::CommandContext&, then the keys). Where the area function takes
// more (a fixed limit, the current time), a captureless lambda stands in
// for it:
//
//   ops::call_with<[](db::Database& db, const std::string& id) {
//     return get_backlinks(db, id, false, kLimit);
//   }, "blockId">({...}),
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
template <std::size_t N>
struct KeyName {
  char text[N];
  constexpr KeyName(const char (&s)[N]) { std::copy_n(s, N, text); }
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

// The type code of a key's suffix; -1 (no such type) for an unknown one.
constexpr int kind_code(std::string_view kind) {
  constexpr std::string_view kKinds[] = {"", "u32", "i64", "i32", "f64", "bool", "strings", "json"};
  for (int i = 0; i < 8; ++i) {
    if (kKinds[i] == kind) return i;
  }
  return -1;
}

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

template <KeyName... K>
const jsonr::RecordShape<KeyArgs<K...>>& key_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<KeyArgs<K...>>("struct KeyArgs");
    KeyArgs<K...>::add(*s);
    return s;
  }();
  return *s;
}

namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// A plain value becomes a successful result; Status and Result pass as they
// are, except that a result holding an optional answers null for none.
template <class R>
auto as_result(R&& r) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Plain, Status>) {
    return std::forward<R>(r);
  } else if constexpr (IsResult<Plain>::value) {
    if constexpr (IsOptional<std::remove_cvref_t<decltype(*r)>>::value) {
      if (!r.ok()) return Result<json>(r.status());
      return *r ? Result<json>(json(std::move(**r))) : Result<json>(json());
    } else {
      return std::forward<R>(r);
    }
  } else {
    return Result<Plain>(std::forward<R>(r));
  }
}

template <auto Fn>
auto call_body(db::Database& db, const NoArgs&) {
  return as_result(Fn(db));
}

template <auto Fn, KeyName... K>
auto call_with_body(db::Database& db, const KeyArgs<K...>& a) {
  return std::apply([&db](const auto&... v) { return as_result(Fn(db, v...)); }, a.tie());
}

template <auto Fn, KeyName... K>
auto command_call_body(commands::CommandContext& ctx, const KeyArgs<K...>& a) {
  return std::apply([&ctx](const auto&... v) { return as_result(Fn(ctx, v...)); }, a.tie());
}

}  // namespace internal

template <auto Fn>
consteval OperationEntry call(OperationFacts facts) {
  return declare<&no_args_shape, &internal::call_body<Fn>>(facts);
}

template <auto Fn, KeyName... K>
consteval OperationEntry call_with(OperationFacts facts) {
  return declare<&key_shape<K...>, &internal::call_with_body<Fn, K...>>(facts);
}

// The same for functions that answer JSON text (Result<std::string>).
template <auto Fn>
consteval OperationEntry call_text(OperationFacts facts) {
  return declare_text<&no_args_shape, &internal::call_body<Fn>>(facts);
}

template <auto Fn, KeyName... K>
consteval OperationEntry call_text_with(OperationFacts facts) {
  return declare_text<&key_shape<K...>, &internal::call_with_body<Fn, K...>>(facts);
}

// The same for a command-only function over the command's context (the
// data folder, the settings store, the handle), as declare_command takes.
template <auto Fn, KeyName... K>
consteval OperationEntry command_call_with(OperationFacts facts) {
  return declare_command<&key_shape<K...>, &internal::command_call_body<Fn, K...>>(facts);
}

}  // namespace tavrin::ops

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
// answer JSON text. Where the area function takes more (a fixed limit, the
// current time), a captureless lambda stands in for it:
//
//   ops::call_with<[](db::Database& db, const std::string& id) {
//     return get_backlinks(db, id, false, kLimit);
//   }, "blockId">({...}),
#pragma once

#include <algorithm>
#include <optional>
#include <tuple>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/operation.h"
#include "common/json_reader.h"

namespace tavrin::ops {

// An argument key as a template argument: "key" is a required string,
// "?key" one that may be absent (the function gets a std::optional).
template <std::size_t N>
struct KeyName {
  char text[N];
  constexpr KeyName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr bool optional() const { return N > 1 && text[0] == '?'; }
  constexpr std::string_view view() const {
    std::string_view v{text, N - 1};
    return optional() ? v.substr(1) : v;
  }
};

template <KeyName K>
using KeyType = std::conditional_t<K.optional(), std::optional<std::string>, std::string>;

namespace internal {

template <KeyName K, auto Field, class T>
void add_key(jsonr::RecordShape<T>& s) {
  s.template field<Field>(K.view(), K.optional() ? jsonr::Presence::kOptional : jsonr::Presence::kRequired);
}

}  // namespace internal

// The record of one to three string arguments, shared by every operation
// keyed alike.
template <KeyName... K>
struct KeyArgs;
template <KeyName A>
struct KeyArgs<A> {
  KeyType<A> a;
  auto tie() const { return std::tie(a); }
  static void add(jsonr::RecordShape<KeyArgs>& s) { internal::add_key<A, &KeyArgs::a>(s); }
};
template <KeyName A, KeyName B>
struct KeyArgs<A, B> {
  KeyType<A> a;
  KeyType<B> b;
  auto tie() const { return std::tie(a, b); }
  static void add(jsonr::RecordShape<KeyArgs>& s) {
    internal::add_key<A, &KeyArgs::a>(s);
    internal::add_key<B, &KeyArgs::b>(s);
  }
};
template <KeyName A, KeyName B, KeyName C>
struct KeyArgs<A, B, C> {
  KeyType<A> a;
  KeyType<B> b;
  KeyType<C> c;
  auto tie() const { return std::tie(a, b, c); }
  static void add(jsonr::RecordShape<KeyArgs>& s) {
    internal::add_key<A, &KeyArgs::a>(s);
    internal::add_key<B, &KeyArgs::b>(s);
    internal::add_key<C, &KeyArgs::c>(s);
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

}  // namespace internal

template <auto Fn>
constexpr OperationEntry call(OperationFacts facts) {
  return declare<&no_args_shape, &internal::call_body<Fn>>(facts);
}

template <auto Fn, KeyName... K>
constexpr OperationEntry call_with(OperationFacts facts) {
  return declare<&key_shape<K...>, &internal::call_with_body<Fn, K...>>(facts);
}

// The same for functions that answer JSON text (Result<std::string>).
template <auto Fn>
constexpr OperationEntry call_text(OperationFacts facts) {
  return declare_text<&no_args_shape, &internal::call_body<Fn>>(facts);
}

template <auto Fn, KeyName... K>
constexpr OperationEntry call_text_with(OperationFacts facts) {
  return declare_text<&key_shape<K...>, &internal::call_with_body<Fn, K...>>(facts);
}

}  // namespace tavrin::ops

// Operations that only hand their arguments on to one area function: the
// declaration calls the function itself, so such an operation needs no
// record or body of its own.
//
//   ops::call<&list_prompt_skills>({.name = "list_prompt_skills", ...}),
//   ops::call_with<"key", &reset_prompt_override>({.name = "reset_prompt", ...}),
//
// call_with reads one required string argument under its key; every
// operation keyed so shares that record. The function answers Result<R>,
// Status or a plain value.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "commands/operation.h"
#include "common/json_reader.h"

namespace tavrin::ops {

// An argument key as a template argument.
template <std::size_t N>
struct KeyName {
  char text[N];
  constexpr KeyName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The record of one required string argument.
template <KeyName K>
struct KeyArgs {
  std::string value;
};

template <KeyName K>
const jsonr::RecordShape<KeyArgs<K>>& key_shape() {
  static const auto* s = [] {
    auto* s = new jsonr::RecordShape<KeyArgs<K>>("struct KeyArgs");
    s->template field<&KeyArgs<K>::value>(K.view(), jsonr::Presence::kRequired);
    return s;
  }();
  return *s;
}

namespace internal {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// A plain value becomes a successful result; Status and Result pass as they
// are.
template <class R>
auto as_result(R&& r) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<Plain, Status> || IsResult<Plain>::value) {
    return std::forward<R>(r);
  } else {
    return Result<Plain>(std::forward<R>(r));
  }
}

template <auto Fn>
auto call_body(db::Database& db, const NoArgs&) {
  return as_result(Fn(db));
}

template <KeyName K, auto Fn>
auto call_with_body(db::Database& db, const KeyArgs<K>& a) {
  return as_result(Fn(db, a.value));
}

}  // namespace internal

template <auto Fn>
constexpr OperationEntry call(OperationSpec spec) {
  return declare<&no_args_shape, &internal::call_body<Fn>>(spec);
}

template <KeyName K, auto Fn>
constexpr OperationEntry call_with(OperationSpec spec) {
  return declare<&key_shape<K>, &internal::call_with_body<K, Fn>>(spec);
}

}  // namespace tavrin::ops

// SQL text assembled at compile time from named fragments, so a column list
// is written once and spliced into every statement that selects it while
// each statement stays one constant (the statement cache is keyed by it).
//
//   inline constexpr db::SqlText kBlockColumns = "id, page_id, ...";
//   constexpr std::string_view kGetBlock =
//       db::sql<"SELECT ", kBlockColumns, " FROM blocks WHERE id = ?1">;
//   db::sql<"SELECT ", db::qualified<"b.", kBlockColumns>, " FROM blocks b ...">
//
// Only our own constants go in; values are always bound.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavrin::db {

// A name in double quotes with inner double quotes doubled, for the few
// statements built from names the schema itself lists.
std::string quote_sql_identifier(std::string_view name);

// A string literal usable as a template argument.
template <size_t N>
struct SqlText {
  char s[N] = {};
  constexpr SqlText(const char (&text)[N]) { std::copy_n(text, N, s); }  // NOLINT: implicit by design
  constexpr explicit SqlText(const std::array<char, N>& text) { std::copy_n(text.data(), N, s); }
  constexpr size_t size() const { return N - 1; }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

namespace internal {

template <SqlText... Parts>
struct Join {
  static constexpr auto value = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    size_t k = 0;
    ((std::copy_n(Parts.s, Parts.size(), out.begin() + k), k += Parts.size()), ...);
    return out;
  }();
};

template <SqlText Prefix, SqlText Columns>
struct Qualify {
  static constexpr size_t kCount = [] {
    size_t n = 1;
    for (size_t i = 0; i < Columns.size(); ++i) n += Columns.s[i] == ',';
    return n;
  }();
  static constexpr auto value = [] {
    std::array<char, Columns.size() + kCount * Prefix.size() + 1> out{};
    size_t k = 0;
    bool at_name = true;
    for (size_t i = 0; i < Columns.size(); ++i) {
      const char c = Columns.s[i];
      if (at_name && c != ' ') {
        for (size_t p = 0; p < Prefix.size(); ++p) out[k++] = Prefix.s[p];
        at_name = false;
      }
      out[k++] = c;
      if (c == ',') at_name = true;
    }
    return out;
  }();
};

}  // namespace internal

// The fragments joined into one constant.
template <SqlText... Parts>
inline constexpr std::string_view sql = {internal::Join<Parts...>::value.data(),
                                         internal::Join<Parts...>::value.size() - 1};

// A column list with every name prefixed ("b." gives "b.id, b.page_id, ...").
template <SqlText Prefix, SqlText Columns>
inline constexpr SqlText qualified{internal::Qualify<Prefix, Columns>::value};

}  // namespace tavrin::db

// The columns of one result row, as record readers see them.
//
// Records declare once which member each column fills (RecordShape::columns)
// and read a row through this interface, so the record machinery in common
// stays free of the database layer; db::Stmt implements it with SQLite's
// checked column reads ("Invalid column type <T> at index: <i>, name: <c>",
// "Integer <v> out of range at index <i>").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/status.h"

namespace tavrin {

// The types RowReader reads directly. (Named here rather than tested with a
// call inside RowReader, where the class is still incomplete: clang refuses
// that.)
template <typename T>
concept RowScalar = std::is_same_v<T, std::string> || std::is_same_v<T, int64_t> || std::is_same_v<T, int32_t> ||
    std::is_same_v<T, uint32_t> || std::is_same_v<T, double> || std::is_same_v<T, bool>;

class RowReader {
 public:
  virtual Status read(int i, std::string& out) const = 0;
  virtual Status read(int i, int64_t& out) const = 0;
  virtual Status read(int i, int32_t& out) const = 0;
  virtual Status read(int i, uint32_t& out) const = 0;
  virtual Status read(int i, double& out) const = 0;
  virtual Status read(int i, bool& out) const = 0;
  virtual bool is_null(int i) const = 0;

  // NULL gives none; anything else is read as T (into the value `out`
  // already holds, if any).
  template <RowScalar T>
  Status read(int i, std::optional<T>& out) const {
    if (is_null(i)) {
      out.reset();
      return Status();
    }
    if (!out) out.emplace();  // an existing value's storage is reused
    return read(i, *out);
  }

 protected:
  ~RowReader() = default;
};

}  // namespace tavrin

// Zip archives of the bootstrap snapshot, on libarchive behind a pimpl.
//
// The writer makes entries of one kind only: regular files, deflated at
// the default level, mode 0600, all with one modification time, no ZIP64
// form asked for in advance. The reader looks entries up by exact name in
// the archive's central directory and streams one entry's bytes at a
// time; reading entries in directory order costs one pass over the file.
//
// Errors of the library come through zip_error_to_string: its own words,
// nothing added. Writing into an entry fails with the system's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/status.h"

namespace tavrin::db::sync {

// Over a file created by the caller (its descriptor; the caller closes the
// file after finish()). Move-only, one thread at a time.
class ZipWriter {
 public:
  static Result<ZipWriter> begin(int fd);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Starts the entry `name` of `size` bytes (the size is written in the
  // entry's header).
  Status start_entry(const std::string& name, uint64_t size);
  Status write(std::string_view bytes);
  // Writes the central directory.
  Status finish();

 private:
  struct Impl;
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class ZipReader {
 public:
  struct Entry {
    std::string name;
    uint64_t size = 0;        // as the directory declares it
    bool size_known = false;  // false when the directory gives none
    bool regular = false;     // a plain file: not a folder or a link
    size_t ordinal = 0;       // place in the directory
  };

  // Reads the directory of the archive at `path`.
  static Result<ZipReader> open(const std::filesystem::path& path);
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  // The first entry of that exact name; null when there is none.
  const Entry* find(std::string_view name) const;
  const std::vector<Entry>& entries() const;

  // Hands the entry's bytes to `sink` piece by piece; fails with
  // `too_large` (nothing more read) once they pass `limit` bytes.
  Status read(const Entry& entry, uint64_t limit, const std::string& too_large,
              jsonr::FunctionRef<Status(std::string_view)> sink);

 private:
  struct Impl;
  explicit ZipReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The text of the library's last error on `archive` (a struct archive*).
std::string zip_error_to_string(void* archive);

}  // namespace tavrin::db::sync

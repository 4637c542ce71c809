// Answers that are a file's bytes: the JSON array of the bytes as numbers
// 0..255 ("[137,80,78,71]"), the same text a byte array answer always has,
// for files of any size.
//
// The command's handler resolves and opens the file under the connection
// lock and returns it as a FileReply; the bytes are read and encoded piece
// by piece after the lock is released, as the reply is written. So neither
// the memory a reply takes nor the time the lock is held grows with the
// file.
#pragma once

#include <memory>
#include <string>

#include "common/status.h"
#include "platform/files.h"

namespace tavrin::commands {

// Bytes of the file read for one piece of the text (a piece is at most
// four times as long, plus the brackets).
inline constexpr size_t kFilePieceBytes = 64 * 1024;

// One file's bytes as a JSON array, produced in pieces. Move-only, not safe
// for concurrent use.
class FileReply {
 public:
  explicit FileReply(platform::FileReader file);
  FileReply(FileReply&&) noexcept;
  FileReply& operator=(FileReply&&) noexcept;
  ~FileReply();

  // Appends the next piece of the text to `out` ("[" comes with the first,
  // "]" with the last) and answers whether more follows. A failed read
  // fails with the system's text; the text is then incomplete.
  Result<bool> next(std::string& out);

  // The rest of the text at once, for callers that keep answers in memory.
  Result<std::string> read_all();

 private:
  platform::FileReader file_;
  std::unique_ptr<char[]> buffer_;
  bool started_ = false;
  bool first_ = true;
  bool done_ = false;
};

}  // namespace tavrin::commands

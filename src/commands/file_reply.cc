// File replies: the byte array encoder and the piecewise reader.
#include "commands/file_reply.h"

#include <array>
#include <cstring>

namespace tavrin::commands {

namespace {

// The decimal text of every byte value, so encoding is a copy per byte:
// a 2 GB file is 2 billion of them.
struct ByteText {
  char text[3];
  uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> t{};
  for (int b = 0; b < 256; ++b) {
    ByteText& e = t[static_cast<size_t>(b)];
    if (b >= 100) e.text[e.size++] = static_cast<char>('0' + b / 100);
    if (b >= 10) e.text[e.size++] = static_cast<char>('0' + b / 10 % 10);
    e.text[e.size++] = static_cast<char>('0' + b % 10);
  }
  return t;
}

constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

// Appends the numbers of `bytes` to an array's text in `out`, each but the
// very first of the array (`*first`, cleared here) after a comma.
void append_byte_numbers(std::string& out, std::string_view bytes, bool* first) {
  if (bytes.empty()) return;
  const size_t start = out.size();
  out.resize(start + bytes.size() * 4);  // at most ",255" per byte
  char* p = out.data() + start;
  for (char c : bytes) {
    if (!*first) *p++ = ',';
    *first = false;
    const ByteText& t = kByteTexts[static_cast<unsigned char>(c)];
    std::memcpy(p, t.text, 3);  // the unused tail is overwritten next
    p += t.size;
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

}  // namespace

FileReply::FileReply(platform::FileReader file)
    : file_(std::move(file)), buffer_(std::make_unique<char[]>(kFilePieceBytes)) {}
FileReply::FileReply(FileReply&&) noexcept = default;
FileReply& FileReply::operator=(FileReply&&) noexcept = default;
FileReply::~FileReply() = default;

Result<bool> FileReply::next(std::string& out) {
  if (done_) return false;
  if (!started_) {
    out.push_back('[');
    started_ = true;
  }
  TAVRIN_ASSIGN_OR_RETURN(size_t n, file_.read(buffer_.get(), kFilePieceBytes));
  if (n == 0) {
    out.push_back(']');
    done_ = true;
    return false;
  }
  append_byte_numbers(out, std::string_view(buffer_.get(), n), &first_);
  return true;
}

Result<std::string> FileReply::read_all() {
  std::string out;
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(bool more, next(out));
    if (!more) return out;
  }
}

}  // namespace tavrin::commands

// File replies: the text is the JSON value writer's array of the bytes,
// byte for byte, and it comes in pieces bounded by the read buffer.
#include "commands/file_reply.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "support/test_db.h"

namespace tavrin::commands {
namespace {

using ::tavrin::testing::TempDir;
using ::tavrin::testing::write_file;

// The text a byte array answer has always had: the value writer's dump.
std::string dumped(std::string_view bytes) {
  json array = json::array();
  for (char c : bytes) array.push_back(static_cast<unsigned char>(c));
  return array.dump();
}

FileReply open_reply(const std::filesystem::path& path) {
  auto file = platform::FileReader::open(path, platform::ReadOptions{.no_follow = true, .regular_only = true});
  EXPECT_TRUE(file.ok()) << file.status().message();
  return FileReply(std::move(*file));
}

TEST(FileReplyTest, TextIsTheDumpedArrayInBoundedPieces) {
  std::string every_value;
  for (int b = 0; b < 256; ++b) every_value.push_back(static_cast<char>(b));
  std::string larger;  // three pieces, the last one short
  for (size_t i = 0; i < 2 * kFilePieceBytes + 5; ++i) larger.push_back(static_cast<char>(i * 7));
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"empty file", ""},
      {"one byte", std::string(1, '\0')},
      {"every byte value", every_value},
      {"exactly one piece", std::string(kFilePieceBytes, '\xff')},
      {"several pieces", larger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / "f", c.bytes);
    FileReply reply = open_reply(dir.path() / "f");
    std::string text;
    size_t pieces = 0;
    while (true) {
      std::string piece;
      auto more = reply.next(piece);
      ASSERT_TRUE(more.ok()) << more.status().message();
      EXPECT_LE(piece.size(), 4 * kFilePieceBytes + 1);  // ",255" per byte, a bracket
      text += piece;
      ++pieces;
      if (!*more) break;
    }
    EXPECT_EQ(text, dumped(c.bytes));
    EXPECT_EQ(pieces, (c.bytes.size() + kFilePieceBytes - 1) / kFilePieceBytes + 1);
    auto after = reply.next(text);  // a finished reply adds nothing
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(*after);
    EXPECT_EQ(text, dumped(c.bytes));

    EXPECT_EQ(open_reply(dir.path() / "f").read_all().value(), dumped(c.bytes));
  }
}

TEST(FileReplyTest, AFailedReadFailsThePiece) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder");
  // A folder opens but cannot be read: the read's error comes back.
  auto file = platform::FileReader::open(dir.path() / "folder");
  ASSERT_TRUE(file.ok()) << file.status().message();
  FileReply reply(std::move(*file));
  std::string text;
  auto more = reply.next(text);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.status().message(), "Is a directory");
}

}  // namespace
}  // namespace tavrin::commands

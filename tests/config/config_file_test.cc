// config.json: lenient reading, the exact written form, and the atomic save.
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/local_store.h"
#include "support/test_db.h"

namespace tavrin::config {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::write_file;

using Kind = ConfigFileContent::Kind;

// Names in `dir` other than config.json (temporary or staged files).
std::vector<std::string> stray_files(const std::filesystem::path& dir) {
  // The order of directory entries is unspecified, which does no harm here because callers only
  // expect the list to be empty. Subdirectories are named but not entered.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name != "config.json") out.push_back(name);
  }
  return out;
}

TEST(ParseConfigText, AcceptsObjectsOfStringsOnly) {
  struct Case {
    std::string name;
    std::string text;
    // kInvalid covers text that is not a JSON object with string values only, including an empty
    // file. Bytes that are not UTF-8 give kUnreadable instead, and that kind must carry an error
    // text.
    Kind want;
    SettingsMap values;
  } cases[] = {
      {"pretty object", "{\n  \"a\": \"1\",\n  \"b\": \"x\"\n}", Kind::kValid, {{"a", "1"}, {"b", "x"}}},
      {"any white space", " \t\r\n{\"a\"\t:\r\n\"1\"}\n ", Kind::kValid, {{"a", "1"}}},
      {"empty object", "{}", Kind::kValid, {}},
      {"repeated key keeps last", R"({"k":"first","k":"last"})", Kind::kValid, {{"k", "last"}}},
      {"escaped JSON text value",
       R"({"api_profiles":"[{\"id\":\"p\"}]"})",
       Kind::kValid,
       {{"api_profiles", R"([{"id":"p"}])"}}},
      {"non-ASCII", "{\"名\":\"值\"}", Kind::kValid, {{"名", "值"}}},
      {"empty file", "", Kind::kInvalid, {}},
      {"array", R"(["a"])", Kind::kInvalid, {}},
      {"number value", R"({"a":1})", Kind::kInvalid, {}},
      {"null value", R"({"a":null})", Kind::kInvalid, {}},
      {"object value", R"({"a":{}})", Kind::kInvalid, {}},
      {"text after the object", R"({"a":"1"} x)", Kind::kInvalid, {}},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":\"1\"}", Kind::kInvalid, {}},
      {"form feed is not white space", "\f{}", Kind::kInvalid, {}},
      {"truncated", R"({"a":"1")", Kind::kInvalid, {}},
      {"nesting far too deep", "{\"a\":" + std::string(100000, '['), Kind::kInvalid, {}},
      {"bytes that are not UTF-8", "{\"a\":\"\xFF\"}", Kind::kUnreadable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFileContent got = parse_config_text(c.text);
    EXPECT_EQ(got.kind, c.want);
    // Values are compared only for valid text, so the empty maps in the other rows promise nothing
    // about what those results contain.
    if (c.want == Kind::kValid) EXPECT_EQ(got.values, c.values);
    if (c.want == Kind::kUnreadable) EXPECT_FALSE(got.error.empty());
  }
}

TEST(WriteConfigText, PrettyTwoSpaceFormWithoutFinalLineBreak) {
  struct Case {
    std::string name;
    SettingsMap values;
    std::string want;
  } cases[] = {
      {"empty copy", {}, "{}"},
      {"one member", {{"a", "1"}}, "{\n  \"a\": \"1\"\n}"},
      {"several members", {{"a", "1"}, {"b", "2"}}, "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}"},
      {"quotes escaped, UTF-8 kept", {{"k", "say \"hi\"\n名"}}, "{\n  \"k\": \"say \\\"hi\\\"\\n名\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = write_config_text(c.values);
    // The result is dereferenced next, so a failed write has to end the test here.
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    // What is written reads back as the same pairs.
    EXPECT_EQ(parse_config_text(*got).values, c.values);
  }
}

TEST(SaveConfigFile, ReplacesFileWithMode0600AndLeavesNothingBehind) {
  testing::TempDir dir;
  auto path = dir.path() / "config.json";
  write_file(path, "{\"old\": \"1\"}");
  ::chmod(path.c_str(), 0644);

  // The map becomes the whole file. The old member is not merged in, so a caller must pass every
  // setting it wants to keep.
  ASSERT_OK(save_config_file_atomically(path, {{"new", "2"}}));
  EXPECT_EQ(read_file(path), "{\n  \"new\": \"2\"\n}");
  // The struct keyword is needed because the function stat has the same name as the type.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits. The file was 0644 before the save, so 0600 shows that the
  // old mode is not carried over to the replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

TEST(SaveConfigFile, FailuresNameTheStepAndKeepThePreviousFile) {
  testing::TempDir dir;
  auto missing_dir = dir.path() / "missing" / "config.json";
  // A bare file name has an empty parent path, so the save has no folder for its temporary file
  // and stops before creating one.
  auto no_parent = std::filesystem::path("config.json");

  Status st = save_config_file_atomically(no_parent, {});
  EXPECT_EQ(st.message(), "Config path has no parent directory");

  // The temporary file goes in the target's own folder, which keeps the later rename within one
  // file system. If that folder is missing, creating the file is the step that fails; the save
  // does not create the folder.
  st = save_config_file_atomically(missing_dir, {});
  EXPECT_EQ(st.message(), "Failed to create temp file: No such file or directory");

  // A directory in config.json's place cannot be replaced by the rename.
  auto blocked = dir.path() / "config.json";
  std::filesystem::create_directories(blocked / "inside");
  st = save_config_file_atomically(blocked, {{"a", "1"}});
  EXPECT_TRUE(st.message().starts_with("Failed to persist config file atomically: ")) << st.message();
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "inside"));
  // The rename comes after the temporary file has been written, so this failure is the one that
  // shows whether the save removes its temporary file again.
  EXPECT_EQ(stray_files(dir.path()), std::vector<std::string>{});
}

// An immutable folder refuses new entries even to root, so the save fails
// at its first step; the previous file must be intact.
TEST(SaveConfigFile, UnwritableFolderLeavesPreviousConfigIntact) {
  testing::TempDir dir;
  auto path = dir.path() / "config.json";
  const std::string before = "{\n  \"keep\": \"me\"\n}";
  write_file(path, before);

  // Inode flags are read and set through an open descriptor, and a directory can only be opened
  // for reading.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  // The current flags are needed twice: to add the immutable bit without losing the others, and to
  // put the folder back as it was.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "file system has no inode flags";
  }
  int immutable = flags | FS_IMMUTABLE_FL;
  // Setting this flag needs a special privilege and support from the file system, so the test is
  // skipped where either is absent.
  if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot make the folder immutable here";
  }
  // The status is kept and checked only after the flags are restored. An assertion that returned
  // early before that point would leave an immutable folder, which could not be emptied or
  // deleted.
  Status st = save_config_file_atomically(path, {{"other", "value"}});
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);

  EXPECT_TRUE(st.message().starts_with("Failed to create temp file: ")) << st.message();
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(stray_files(dir.path()).empty());
}

}  // namespace
}  // namespace tavrin::config

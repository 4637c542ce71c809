// File helpers: whole-file reads, regular-file checks against links,
// folders and FIFOs, atomic replacement under failing writes, and private
// folders and files.
#include "platform/files.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "support/test_db.h"

namespace tavrin::platform {
namespace {

using ::tavrin::testing::read_file;
using ::tavrin::testing::TempDir;
using ::tavrin::testing::write_file;

// Masking with 07777 drops the file type and keeps the permission, set-id and sticky bits, so
// results compare directly with 0600 or 0755. stat follows links, so a link reports its target's
// mode. A path that stat cannot read gives 0, which differs from each mode the tests expect.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in `dir`, so tests can see that no temporary file is left behind.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A folder with one of each kind of thing a path can name.
class FileKinds : public ::testing::Test {
 protected:
  // The root sits one level below the temporary folder, so outside.txt is a real file beyond the
  // root. A case that refuses it therefore shows containment at work, not a missing file.
  FileKinds() : root_(tmp_.path() / "root") {
    // The root folder is not created beforehand; this first write relies on write_file making the
    // parent folders.
    write_file(root_ / "plain.txt", "plain");
    write_file(root_ / "sub" / "deep.txt", "deep");
    write_file(tmp_.path() / "outside.txt", "outside");
    std::filesystem::create_directories(root_ / "dir");
    ::mkfifo((root_ / "fifo").c_str(), 0600);
    std::filesystem::create_symlink(root_ / "sub" / "deep.txt", root_ / "link-inside");
    std::filesystem::create_symlink(tmp_.path() / "outside.txt", root_ / "link-outside");
    std::filesystem::create_symlink(tmp_.path(), root_ / "up");
    std::filesystem::create_symlink(root_ / "gone", root_ / "dangling");
    std::filesystem::create_symlink(root_ / "fifo", root_ / "link-fifo");
  }
  // tmp_ must stay declared before root_: members are initialised in declaration order, and root_
  // is built from tmp_.path().
  TempDir tmp_;
  std::filesystem::path root_;
};

TEST_F(FileKinds, ReadWholeFile) {
  // A row with `want` is checked for its bytes alone; code and message count only where the read
  // must fail. Plain system errors are expected as kInternal with the system's text, while
  // regular_only turns a wrong kind of file into kNotFound: "dir" moves from "Is a directory" to
  // "Not a regular file".
  struct Case {
    std::string name;
    ReadOptions options;
    std::optional<std::string> want;  // none: fails
    StatusCode code = StatusCode::kOk;
    std::string message;
  } cases[] = {
      {"plain.txt", {}, "plain"},
      {"link-inside", {}, "deep"},
      {"link-inside", {.no_follow = true}, std::nullopt, StatusCode::kInternal, "Too many levels of symbolic links"},
      {"missing", {}, std::nullopt, StatusCode::kInternal, "No such file or directory"},
      {"dir", {}, std::nullopt, StatusCode::kInternal, "Is a directory"},
      {"dir", {.regular_only = true}, std::nullopt, StatusCode::kNotFound, "Not a regular file"},
      // Would block for ever in open() without the non-blocking open.
      {"fifo", {.regular_only = true}, std::nullopt, StatusCode::kNotFound, "Not a regular file"},
      {"link-fifo", {.regular_only = true}, std::nullopt, StatusCode::kNotFound, "Not a regular file"},
      {"plain.txt", {.no_follow = true, .regular_only = true}, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_whole_file(root_ / c.name, c.options);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().code(), c.code);
      EXPECT_EQ(got.status().message(), c.message);
    }
  }
}

// Each row goes through both read_regular_file and resolve_regular_file, which must agree on what
// is found. The row "sub/../../outside.txt" climbs from root/sub to the temporary folder and names
// a file that exists, so comparing only the start of the unresolved path with the root would
// wrongly accept it.
TEST_F(FileKinds, RegularFilesInsideARoot) {
  struct Case {
    std::string name;
    bool with_root;
    std::optional<std::string> want;  // the bytes; none: not found
  } cases[] = {
      {"plain.txt", true, "plain"},
      {"sub/deep.txt", true, "deep"},
      {"link-inside", true, "deep"},
      {"link-outside", true, std::nullopt},
      {"up/outside.txt", true, std::nullopt},
      {"sub/../../outside.txt", true, std::nullopt},
      {"dir", true, std::nullopt},
      {"fifo", true, std::nullopt},
      {"link-fifo", true, std::nullopt},
      {"dangling", true, std::nullopt},
      {"missing", true, std::nullopt},
      {"", true, std::nullopt},  // the root itself is a folder
      // Without a root, links are followed wherever they lead; the kind of
      // file is still checked.
      {"link-outside", false, "outside"},
      {"up/outside.txt", false, "outside"},
      {"fifo", false, std::nullopt},
      {"dir", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.with_root ? " (inside root)" : ""));
    std::optional<std::filesystem::path> root;
    if (c.with_root) root = root_;
    auto got = read_regular_file(root_ / c.name, root);
    auto real = resolve_regular_file(root_ / c.name, root);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, *c.want);
      ASSERT_TRUE(real.ok());
      // The path returned has its links resolved: for link-inside it is the real path of
      // sub/deep.txt, not the link's own name.
      EXPECT_EQ(*real, std::filesystem::canonical(root_ / c.name));
    } else {
      EXPECT_EQ(got.status().code(), StatusCode::kNotFound) << got.status().message();
      EXPECT_EQ(real.status().code(), StatusCode::kNotFound);
    }
  }
}

TEST_F(FileKinds, AnchoredFolders) {
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"dir", true},
      {"up", false},  // a link to a folder is refused, not followed
      {"plain.txt", false},
      {"missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = anchored_folder(root_, c.name);
    EXPECT_EQ(got.has_value(), c.found);
    if (got) EXPECT_EQ(*got, std::filesystem::canonical(root_ / c.name));
  }
}

// /proc, /sys and /dev hold the system's files: procfs and sysfs files
// report as regular, yet they are never served, wherever a link leads.
TEST(SystemFiles, CountAsMissing) {
  TempDir tmp;
  // This link's own path lies in the temporary folder, so only looking at where it leads can
  // refuse it.
  std::filesystem::create_symlink("/proc/self/environ", tmp.path() / "environ");
  for (const std::filesystem::path& p :
       {std::filesystem::path("/proc/self/environ"), std::filesystem::path("/proc/self/status"),
        std::filesystem::path("/sys/kernel/uevent_seqnum"), std::filesystem::path("/dev/null"),
        tmp.path() / "environ"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(resolve_regular_file(p).status().code(), StatusCode::kNotFound);
    EXPECT_EQ(open_regular_file(p).status().code(), StatusCode::kNotFound);
    EXPECT_EQ(read_regular_file(p).status().code(), StatusCode::kNotFound);
  }
}

// Lowers the largest file size this process may write, so a write fails
// with EFBIG part way, as on a full disk; restores both on destruction.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Writing past the limit raises SIGXFSZ, whose default action ends the process. Ignoring it
    // first lets the write fail with EFBIG instead.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    // Only the soft limit goes down. An unprivileged process may raise it again up to the hard
    // limit, but could not undo a lowered hard limit.
    lower.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  // The old limit comes back before the old signal handling, so no write can meet the lowered
  // limit with the default action in force. Both settings are process-wide, so the object should
  // live no longer than the write under test.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

TEST(ReplaceFileAtomically, WritesNewBytesWithPrivateMode) {
  TempDir dir;
  auto target = dir.path() / "settings.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_OK(replace_file_atomically(target, "new content"));
  EXPECT_EQ(read_file(target), "new content");
  // The target was 0644 before, so 0600 shows that the new file's mode is not taken from the one
  // it replaces.
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});

  // A target that does not exist yet is created.
  ASSERT_OK(replace_file_atomically(dir.path() / "fresh", ""));
  EXPECT_EQ(read_file(dir.path() / "fresh"), "");
  EXPECT_EQ(mode_of(dir.path() / "fresh"), 0600u);
}

TEST(ReplaceFileAtomically, FailuresLeaveTheOldFileAndNoTemporaryFile) {
  // 256 KiB is far over the 1024-byte limit set below, so the write gets some bytes out before it
  // fails.
  const std::string big(256 * 1024, 'x');
  const ReplaceOptions options{.temp_prefix = ".thing.tmp", .what = "the thing"};
  struct Case {
    std::string name;
    std::function<Status(const std::filesystem::path& dir)> replace;
    std::string message_prefix;
  } cases[] = {
      {"write fails part way",
       [&](const std::filesystem::path& dir) {
         // The limit lives only inside this lambda, so it is lifted before the checks read the
         // folder or the test prints its output.
         FileSizeLimit limit(1024);
         if (!limit.ok()) return Status::internal("cannot lower the file size limit");
         return replace_file_atomically(dir / "thing", big, options);
       },
       "Failed to write to temp file: File too large"},
      {"rename onto a non-empty folder",
       [&](const std::filesystem::path& dir) {
         write_file(dir / "folder" / "inside", "x");
         return replace_file_atomically(dir / "folder", big, options);
       },
       "Failed to persist the thing atomically: "},
      {"folder missing",
       [&](const std::filesystem::path& dir) { return replace_file_atomically(dir / "no" / "thing", big, options); },
       "Failed to create temp file: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The first case aims at this file; the other two aim elsewhere, and there it stands as a
    // neighbour that must stay untouched.
    write_file(dir.path() / "thing", "old");
    Status st = c.replace(dir.path());
    EXPECT_EQ(st.code(), StatusCode::kInternal);
    EXPECT_TRUE(st.message().starts_with(c.message_prefix)) << st.message();
    EXPECT_EQ(read_file(dir.path() / "thing"), "old");
    for (const auto& name : names_in(dir.path())) EXPECT_FALSE(name.starts_with(".thing.tmp")) << name;
  }
}

// Only the temporary names of the one target, only regular files, only
// once they are old enough.
TEST(RemoveStaleReplacementFiles, TakesOnlyOldTemporaryFilesOfItsTarget) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / "packet.json";
  // With the 60-second threshold used below, 120 seconds is old enough and the 5-second row is too
  // young.
  const std::chrono::seconds old{120};
  // The rows fix the pattern: a leading dot, the target's name, ".tmp" and exactly six letters or
  // digits. Ab12C has five, 0000001 has seven, Ab-2Cd holds a dash, and Ab12Cd.x goes on after the
  // six, so those files stay.
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {".packet.json.tmpAb12Cd", old, true},   {".packet.json.tmpZZZZZZ", old, true},
      {".packet.json.tmpAb12Cd.x", old, false}, {".packet.json.tmpAb12C", old, false},
      {".packet.json.tmpAb-2Cd", old, false},   {".packet.json.tmp0000001", old, false},
      {".packet.json.tmpYy34Ef", std::chrono::seconds(5), false},
      {".other.json.tmpAb12Cd", old, false},    {"packet.json.tmpAb12Cd", old, false},
      {"packet.json", old, false},
  };
  for (const Case& c : cases) {
    write_file(dir.path() / c.name, "x");
    testing::set_file_age(dir.path() / c.name, c.age);
  }
  // A link or a folder under such a name is not one of its files.
  write_file(dir.path() / "elsewhere", "kept");
  // The file linked to is old as well, and the endings Link00 and Folder have the right six
  // characters, so only the kind of entry can keep these two from removal.
  testing::set_file_age(dir.path() / "elsewhere", old);
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / ".packet.json.tmpLink00");
  testing::set_file_age(dir.path() / ".packet.json.tmpLink00", old);
  std::filesystem::create_directory(dir.path() / ".packet.json.tmpFolder");
  testing::set_file_age(dir.path() / ".packet.json.tmpFolder", old);

  EXPECT_EQ(remove_stale_replacement_files(target, {}, std::chrono::seconds(60)), 2u);
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / ".packet.json.tmpLink00"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "kept");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / ".packet.json.tmpFolder"));

  // A prefix of the caller's own.
  write_file(dir.path() / ".config.tmpQq11Rr", "x");
  testing::set_file_age(dir.path() / ".config.tmpQq11Rr", old);
  // temp_prefix replaces the prefix derived from the target's name in full: the target is
  // config.json, yet the match is .config.tmp plus six characters, without ".json".
  EXPECT_EQ(remove_stale_replacement_files(dir.path() / "config.json", {.temp_prefix = ".config.tmp"},
                                           std::chrono::seconds(60)),
            1u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config.tmpQq11Rr"));
}

TEST(CreatePrivateDirs, CreatesMissingFoldersOnly) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "shared");
  ::chmod((tmp.path() / "shared").c_str(), 0755);
  ASSERT_OK(create_private_dirs(tmp.path() / "shared" / "a" / "b"));
  // The folder that was there keeps its mode, while each missing level, not just the last, is made
  // 0700.
  EXPECT_EQ(mode_of(tmp.path() / "shared"), 0755u);
  EXPECT_EQ(mode_of(tmp.path() / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "shared" / "a" / "b"), 0700u);
  ASSERT_OK(create_private_dirs(tmp.path() / "shared" / "a" / "b"));  // all there already

  write_file(tmp.path() / "file", "x");
  Status st = create_private_dirs(tmp.path() / "file" / "sub");
  EXPECT_EQ(st.message(), "Not a directory");
}

TEST(CreatePrivateFile, CreatesOnceAndNeverOpensAnExistingFile) {
  TempDir tmp;
  auto path = tmp.path() / "tavrin.db";
  auto created = create_private_file(path);
  ASSERT_OK(created);
  // The value tells whether this call made the file; finding one already there is a success with
  // false, as the second call shows.
  EXPECT_TRUE(*created);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "");

  write_file(path, "kept");
  ::chmod(path.c_str(), 0644);
  created = create_private_file(path);
  ASSERT_OK(created);
  EXPECT_FALSE(*created);
  EXPECT_EQ(read_file(path), "kept");
  // The private mode belongs to creation and is not applied to a file already there, so 0644
  // stays.
  EXPECT_EQ(mode_of(path), 0644u);

  auto missing = create_private_file(tmp.path() / "no" / "file");
  EXPECT_EQ(missing.status().message(), "No such file or directory");
}

}  // namespace
}  // namespace tavrin::platform

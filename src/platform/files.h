// Files over POSIX descriptors: whole-file and piecewise reads, regular-file
// checks for paths built from outside input, atomic replacement and private
// folders.
//
// Errors carry the system's text for the error number (thread safe, unlike
// strerror), so callers can put their own context in front of it.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/function_ref.h"
#include "common/status.h"

namespace tavrin::platform {

struct ReadOptions {
  // Refuses a symbolic link at the final component, so a path resolved
  // beforehand cannot be swapped for a link.
  bool no_follow = false;
  // Refuses anything but a regular file, checked on the open descriptor.
  // The open never waits, so a FIFO put in place cannot stall the reader.
  bool regular_only = false;
};

struct RegularFile;
class Directory;

// An open file read piece by piece, for files too large to hold whole.
// Move-only; the descriptor is closed on destruction (a moved-from reader
// owns none). Not safe for concurrent use.
class FileReader {
 public:
  // Opens `path` for reading. Fails as internal with the system's text, or
  // as not found when `regular_only` refuses what the path names.
  static Result<FileReader> open(const std::filesystem::path& path, const ReadOptions& options = {});

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to `size` bytes into `buf`: how many were read, 0 at the end
  // of the file. Fails as internal with the system's text.
  Result<size_t> read(char* buf, size_t size);
  // The rest of the file at once.
  Result<std::string> read_all();
  // `size` bytes from `offset` (pread: the position is left as it is);
  // fails as internal when the file ends first.
  Result<std::string> read_at(uint64_t offset, size_t size) const;
  // The descriptor, for sending the file to a socket (Socket::send_file_now).
  int fd() const { return fd_; }

 private:
  friend Result<RegularFile> open_regular_file_within(const Directory& dir, const std::filesystem::path& relative);
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct WriteOptions {
  // Fails when something exists at the path (nothing is replaced).
  bool exclusive = false;
};

// A file created (mode 0600) and written piece by piece. The final
// component is never followed when it is a symbolic link; a file that
// exists is emptied unless `exclusive`. Move-only; the descriptor is closed
// on destruction. Not safe for concurrent use.
class FileWriter {
 public:
  // Fails as internal with the system's text.
  static Result<FileWriter> create(const std::filesystem::path& path, const WriteOptions& options = {});

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();

  // Writes all of `data`; the system's text on failure.
  Status write(std::string_view data);
  // Flushes the contents to the disk, then closes the file.
  Status sync_and_close();
  // The descriptor, for a library that writes through it itself.
  int fd() const { return fd_; }

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The file's bytes. Fails as internal with the system's text, or as not
// found when `regular_only` refuses what the path names.
Result<std::string> read_whole_file(const std::filesystem::path& path, const ReadOptions& options = {});

// The real path of `candidate` (every symlink followed) when it exists and
// lies inside the real path of `root` (or is it); none otherwise.
std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate);

// The folder `name` directly inside the real path of `parent`, to check
// paths against (resolve_within, resolve_regular_file): none unless it is a
// folder there. A symbolic link in its place is refused, not followed, so
// the folder cannot be moved outside `parent` by replacing it with a link.
std::optional<std::filesystem::path> anchored_folder(const std::filesystem::path& parent, std::string_view name);

// The real path of `path` (every symlink followed) when it names a regular
// file, inside `root` when one is given; not found otherwise, also for
// directories, devices, sockets and FIFOs, and for anything under /proc,
// /sys or /dev (the system's files, which report as regular: the process's
// own environment among them).
Result<std::filesystem::path> resolve_regular_file(const std::filesystem::path& path,
                                                   const std::optional<std::filesystem::path>& root = std::nullopt);

// resolve_regular_file, then the resolved path opened with `no_follow` and
// `regular_only`. Not found when the path names no regular file (inside
// `root`); internal when it cannot be opened.
Result<FileReader> open_regular_file(const std::filesystem::path& path,
                                     const std::optional<std::filesystem::path>& root = std::nullopt);

// open_regular_file, then all its bytes; internal when it cannot be read.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& root = std::nullopt);

// A regular file open for reading, and its size when it was opened.
struct RegularFile {
  FileReader file;
  uint64_t size = 0;
};

// A directory held open (as a reference, O_PATH: no read access needed),
// to open files inside it by relative names wherever it is moved.
// Move-only; the descriptor is closed on destruction.
class Directory {
 public:
  // Not found when `path` names no directory (symlinks followed);
  // internal when it cannot be opened.
  static Result<Directory> open(const std::filesystem::path& path);

  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&& other) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  // Who it is: a path names this directory when its device and inode are these.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }

 private:
  friend Result<RegularFile> open_regular_file_within(const Directory& dir, const std::filesystem::path& relative);
  Directory(int fd, std::filesystem::path path, uint64_t device, uint64_t inode, bool system)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode), system_(system) {}
  int fd_ = -1;
  std::filesystem::path path_;  // as opened
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  bool system_ = false;  // under /proc, /sys or /dev: holds nothing to serve
};

// Opens `relative` (segments without "..") inside `dir`, symlinks followed,
// when it names a regular file whose real path lies inside the
// directory's and outside /proc, /sys and /dev; not found otherwise, also
// when it names nothing; internal when it cannot be opened. The path is
// resolved once, and the checks are made on the file that resolution
// found, which is the file then read. A name that stays inside the
// directory all the way (links included) is opened at once; one whose
// links lead elsewhere is looked at without being opened first, so no
// device or FIFO a link points to is ever opened.
Result<RegularFile> open_regular_file_within(const Directory& dir, const std::filesystem::path& relative);

struct ReplaceOptions {
  // The temporary file is `temp_prefix` and six random letters or digits,
  // beside the target; empty means "." + the target's name + ".tmp".
  std::string temp_prefix;
  // Names the file in the message of a failed rename: "Failed to persist
  // <what> atomically: ...".
  std::string what = "file";
};

// Writes `content` to a new temporary file beside `target` (created
// exclusively, mode 0600), flushes it to disk, renames it over `target` and
// flushes the folder, so `target` holds either its old bytes or all the new
// ones, never a part, and never goes missing. On failure the temporary file
// is removed and `target` is untouched. Messages: "Failed to create temp
// file: ...", "Failed to write to temp file: ...", "Failed to persist
// <what> atomically: ...".
Status replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                               const ReplaceOptions& options = {});

// A temporary file last written this long ago belongs to a write that was
// cut off, not to one under way (those write without pausing that long).
inline constexpr std::chrono::seconds kStaleTemporaryFileAge{60};

// Whether `name` is one that replace_file_atomically gives a temporary file
// made with `prefix`: the prefix and six letters or digits. An empty prefix
// stands for the default one of any target: ".", a name, ".tmp", six.
bool is_replacement_temp_name(std::string_view name, std::string_view prefix);
// The temporary files that replace_file_atomically(target, ..., options)
// left beside `target` in earlier runs cut short: the regular files of its
// temporary names there (links are never followed or removed) last modified
// at least `min_age` ago, so a write under way in another process is
// spared. Removes what it can; the number removed.
size_t remove_stale_replacement_files(const std::filesystem::path& target, const ReplaceOptions& options,
                                      std::chrono::seconds min_age);

// Removes the regular files directly inside `dir` (links are never followed
// or removed) whose names `match` accepts and that were last modified at
// least `min_age` ago. Best effort: what cannot be read or removed stays.
// The number removed.
size_t remove_stale_files(const std::filesystem::path& dir, jsonr::FunctionRef<bool(std::string_view)> match,
                          std::chrono::seconds min_age);

// Renames `from` to `to` (in one folder), then flushes the folder so the
// new name survives a power cut. The system's text when the rename fails; a
// failed flush of the folder is not reported (nothing visible is lost).
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and every missing folder above it with mode 0700; folders
// that exist are left as they are. Fails with the system's text (ENOTDIR's
// when something other than a folder is in the way).
Status create_private_dirs(const std::filesystem::path& dir);

// Creates `path` as an empty file with mode 0600 unless something exists
// there: true when it was created, false when it already existed. An
// existing file is never opened, so this is safe beside live database
// connections to it.
Result<bool> create_private_file(const std::filesystem::path& path);

}  // namespace tavrin::platform

// File work over POSIX descriptors.
#include "platform/files.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::platform {

namespace {

std::string errno_text(int err) {
  return std::system_category().message(err);
}

// Owns one descriptor; closing ignores errors (callers that must see the
// result of close use close_checked).
class Fd {
 public:
  // Takes ownership of whatever open or mkostemp returned, -1 included, so a caller can wrap the
  // call directly and ask valid() afterwards; errno still holds the reason at that point.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over: it is no longer closed here.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; the errno of a failed close, or 0.
  int close_checked() {
    // The number is forgotten even when close fails: Linux has freed it by then, and a second
    // close could hit a descriptor another thread has just been given. Nothing between close and
    // the return touches errno.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Removes the temporary file unless it was renamed into place.
class TempPath {
 public:
  explicit TempPath(std::string path) : path_(std::move(path)) {}
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() {
    // An empty path means release() was called after the rename, so there is nothing left to
    // remove. Every earlier return in replace_file_atomically leaves the path set and the file is
    // unlinked here.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::filesystem::path folder_of(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  // A bare name such as "a.json" has no parent part, and opening an empty path fails with ENOENT,
  // so the current folder is spelled out.
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string replacement_prefix(const std::filesystem::path& target, const ReplaceOptions& options) {
  // For "conf/a.json" the default is ".a.json.tmp". Writing and cleaning up both take the prefix
  // from here, which keeps the names that are created and the names that are looked for the same.
  return options.temp_prefix.empty() ? "." + target.filename().string() + ".tmp" : options.temp_prefix;
}

// Makes a rename inside `dir` durable; a failure here loses nothing already
// visible, so it is not reported.
void flush_folder(const std::filesystem::path& dir) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.valid()) (void)::fsync(dir_fd.get());
}

// The errno of the first failed write, or 0 once all of `data` is written.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // A write may take only part of the data. With 10 bytes given and 4 accepted, the view shrinks
    // to the last 6 and the loop goes on from there; an interrupted call is repeated with the view
    // unchanged.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write of nothing sets no errno and would make this loop spin for ever, so it is turned
    // into an I/O error.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// True when every component of `root` starts `p`.
bool lies_within(const std::filesystem::path& root, const std::filesystem::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Names that lead nowhere: the request names no file, as opposed to one
// that cannot be opened.
bool names_nothing(int err) {
  // Callers turn these into not found, which is what makes serve_static fall back to index.html;
  // other errors become internal and get a 404 instead. EACCES is left out because its meaning
  // depends on the call that failed, so open_regular_file_within deals with it itself.
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
}

// The real path of what `fd` refers to; none without /proc.
std::optional<std::filesystem::path> real_path_of(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char real[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), real, sizeof real);
  // readlink neither ends the text with a NUL nor reports truncation, so a result that fills the
  // buffer is treated as cut off. Text without a leading "/" is no path: a pipe, for one, reads as
  // "pipe:[...]".
  if (n <= 0 || static_cast<size_t>(n) >= sizeof real || real[0] != '/') return std::nullopt;
  return std::filesystem::path(std::string(real, static_cast<size_t>(n)));
}

// Expects a real path, since a link into /proc would otherwise go unnoticed. The folders
// themselves count too, while "/device" does not match "/dev".
bool is_system_path(const std::filesystem::path& real) {
  for (const char* system : {"/proc", "/sys", "/dev"}) {
    if (lies_within(system, real)) return true;
  }
  return false;
}

}  // namespace

Result<FileReader> FileReader::open(const std::filesystem::path& path, const ReadOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (options.no_follow) flags |= O_NOFOLLOW;
  if (options.regular_only) flags |= O_NONBLOCK;  // a FIFO would block the open itself
  FileReader file(::open(path.c_str(), flags));
  // The status text is built before `file` is destroyed, so a close in the destructor cannot
  // change the errno being reported. This holds for the fstat failure below as well.
  if (file.fd_ < 0) return Status::internal(errno_text(errno));
  if (options.regular_only) {
    struct stat st {};
    if (::fstat(file.fd_, &st) != 0) return Status::internal(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return Status::not_found("Not a regular file");
  }
  return file;
}

// The source gives up its descriptor, otherwise both destructors would close the same number.
FileReader::FileReader(FileReader&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  // Without this check, assigning a reader to itself would close its own file and leave it with
  // -1.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::read(char* buf, size_t size) {
  while (true) {
    ssize_t n = ::read(fd_, buf, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Status::internal(errno_text(errno));
  }
}

// Starts at the current position and goes on until a read returns 0, without asking for the size
// first, so a short read in the middle is not taken for the end.
Result<std::string> FileReader::read_all() {
  std::string out;
  char buf[65536];
  while (true) {
    TAVRIN_ASSIGN_OR_RETURN(size_t n, read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path, const WriteOptions& options) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // With O_EXCL an existing file makes the open fail with its bytes untouched; with O_TRUNC it is
  // emptied at once. The mode 0600 applies only to a file created here: one that already exists
  // keeps its own.
  flags |= options.exclusive ? O_EXCL : O_TRUNC;
  FileWriter file(::open(path.c_str(), flags, 0600));
  if (file.fd_ < 0) return Status::internal(errno_text(errno));
  return file;
}

FileWriter::FileWriter(FileWriter&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FileWriter& FileWriter::operator=(FileWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(std::string_view data) {
  if (int err = write_all(fd_, data); err != 0) return Status::internal(errno_text(err));
  return Status();
}

Status FileWriter::sync_and_close() {
  // When the flush fails the descriptor stays with the writer, and the destructor closes it. Once
  // close has been called the writer holds -1, so no later write can reach a reused number.
  if (::fsync(fd_) != 0) return Status::internal(errno_text(errno));
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Status::internal(errno_text(errno));
  return Status();
}

Result<std::string> FileReader::read_at(uint64_t offset, size_t size) const {
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    // Each pass asks for what is still lacking: for 10 bytes at offset 100, a first read of 4 is
    // followed by one for 6 bytes at 104. A size of 0 returns an empty string without any call.
    ssize_t n = ::pread(fd_, out.data() + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::internal(errno_text(errno));
    // The file has shrunk since its size was taken. Failing here keeps the zero bytes `out` was
    // filled with from being passed off as content.
    if (n == 0) return Status::internal("the file ended early");
    got += static_cast<size_t>(n);
  }
  return out;
}

Result<Directory> Directory::open(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (names_nothing(err)) return Status::not_found("No such folder");
    return Status::internal(errno_text(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Status::internal(errno_text(errno));
  // A folder cannot move into or out of /proc, /sys or /dev (each is a
  // file system of its own): looked at once.
  std::optional<std::filesystem::path> real = real_path_of(fd.get());
  if (!real) {
    std::error_code ec;
    real = std::filesystem::canonical(path, ec);
    if (ec) return Status::internal(ec.message());
  }
  const bool system = is_system_path(*real);
  // The descriptor changes owner only after every check has passed, so the early returns above
  // leave closing it to `fd`. The path is kept for open_regular_file_within, which needs it when
  // /proc cannot be read.
  return Directory(fd.release(), path, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), system);
}

Directory::Directory(Directory&& other) noexcept
    : fd_(other.fd_),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      system_(other.system_) {
  other.fd_ = -1;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    device_ = other.device_;
    inode_ = other.inode_;
    system_ = other.system_;
    other.fd_ = -1;
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries one openat2 call first and takes the longer way only when that is refused. A relative link
// "a.png" to "img/a.png" passes the first step; an absolute link to the same file is refused with
// EXDEV even though it ends inside, and is then accepted by comparing real paths.
Result<RegularFile> open_regular_file_within(const Directory& dir, const std::filesystem::path& relative) {
  if (dir.system_) return Status::not_found("Not a regular file");
  struct stat st {};
  // Beneath the directory all the way: the kernel refuses (EXDEV) any step
  // out of it, a link's included, so what it opens lies inside.
  open_how how{};
  // What the name leads to is not known until it is open: O_NONBLOCK keeps a FIFO from stalling
  // the call, and O_NOCTTY keeps a terminal from becoming the process's controlling one.
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const int fast = static_cast<int>(::syscall(SYS_openat2, dir.fd_, relative.c_str(), &how, sizeof how));
  if (fast >= 0) {
    // Owned before the checks, so that each return below closes it.
    FileReader file(fast);
    if (::fstat(fast, &st) != 0) return Status::internal(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return Status::not_found("Not a regular file");
    return RegularFile{std::move(file), static_cast<uint64_t>(st.st_size)};
  }
  const int err = errno;
  if (names_nothing(err)) return Status::not_found("No such file");
  // EXDEV: a link leads out of the directory (perhaps back in); EACCES: a
  // folder on the way that may not be searched (the name then counts as
  // missing) or a file that may not be read (which cannot be sent); the
  // rest: a kernel or a filter without openat2.
  if (err != EXDEV && err != EACCES && err != ENOSYS && err != EPERM && err != E2BIG) {
    return Status::internal(errno_text(err));
  }

  // A reference to what the name leads to, which opens nothing: a device
  // is never opened, a FIFO never waited for.
  Fd found(::openat(dir.fd_, relative.c_str(), O_PATH | O_CLOEXEC));
  if (!found.valid()) {
    // An O_PATH open needs no permission on the file itself, so EACCES here can only come from a
    // folder on the way. An unreadable file gets past this point and fails at the last open, as
    // internal, which keeps serve_static from sending the page in its place.
    if (names_nothing(errno) || errno == EACCES) return Status::not_found("No such file");
    return Status::internal(errno_text(errno));
  }
  if (::fstat(found.get(), &st) != 0) return Status::internal(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return Status::not_found("Not a regular file");
  std::optional<std::filesystem::path> real = real_path_of(found.get());
  // The directory's path is read anew at each call, because it may have been moved since it was
  // opened and dir.path_ would then be out of date.
  std::optional<std::filesystem::path> root = real_path_of(dir.fd_);
  if (!real || !root) {
    // Without /proc: the real path resolved apart, then opened without
    // following a link, as the other readers of outside paths do.
    TAVRIN_ASSIGN_OR_RETURN(FileReader file, open_regular_file(dir.path_ / relative, dir.path_));
    // This path was looked up a second time, so the size is taken from the file actually opened
    // and not from the one `found` refers to.
    if (::fstat(file.fd_, &st) != 0) return Status::internal(errno_text(errno));
    return RegularFile{std::move(file), static_cast<uint64_t>(st.st_size)};
  }
  if (!lies_within(*root, *real) || is_system_path(*real)) return Status::not_found("No such file");
  // Opened again through the reference itself: the same file, its name
  // not looked up again.
  const std::string link = "/proc/self/fd/" + std::to_string(found.get());
  // No O_NONBLOCK is needed: the reference is already known to be a regular file. Read permission
  // is checked by this open.
  FileReader file(::open(link.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd_ < 0) return Status::internal(errno_text(errno));
  return RegularFile{std::move(file), static_cast<uint64_t>(st.st_size)};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, const ReadOptions& options) {
  TAVRIN_ASSIGN_OR_RETURN(FileReader file, FileReader::open(path, options));
  return file.read_all();
}

std::optional<std::filesystem::path> resolve_within(const std::filesystem::path& root,
                                                    const std::filesystem::path& candidate) {
  std::error_code ec;
  std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical fails for a path that does not exist, so a missing candidate gives none.
  // "/srv/web/../x" becomes "/srv/x" and is refused for the root "/srv/web", although its text
  // begins with the root.
  std::filesystem::path real = std::filesystem::canonical(candidate, ec);
  if (ec || !lies_within(real_root, real)) return std::nullopt;
  return real;
}

std::optional<std::filesystem::path> anchored_folder(const std::filesystem::path& parent, std::string_view name) {
  std::error_code ec;
  std::filesystem::path real_parent = std::filesystem::canonical(parent, ec);
  if (ec) return std::nullopt;
  // `name` has to be a single relative component: joining an absolute path would discard
  // real_parent.
  std::filesystem::path folder = real_parent / std::filesystem::path(std::string(name));
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder is not S_ISDIR and gives none. Links in
  // `parent` are fine, as canonical has resolved them already.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

Result<std::filesystem::path> resolve_regular_file(const std::filesystem::path& path,
                                                   const std::optional<std::filesystem::path>& root) {
  std::optional<std::filesystem::path> real;
  if (root) {
    real = resolve_within(*root, path);
  } else {
    std::error_code ec;
    real = std::filesystem::canonical(path, ec);
    if (ec) real.reset();
  }
  if (!real) return Status::not_found("No such file");
  // Tested on the resolved path, so a link elsewhere that leads into /proc is caught too.
  if (is_system_path(*real)) return Status::not_found("Not a regular file");
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::not_found("Not a regular file");
  return *real;
}

Result<FileReader> open_regular_file(const std::filesystem::path& path,
                                     const std::optional<std::filesystem::path>& root) {
  TAVRIN_ASSIGN_OR_RETURN(std::filesystem::path real, resolve_regular_file(path, root));
  // What the path names may change after the stat in resolve_regular_file, so the type is checked
  // once more on the open file. A link put at the last component meanwhile makes the open fail, as
  // internal.
  return FileReader::open(real, ReadOptions{.no_follow = true, .regular_only = true});
}

Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& root) {
  TAVRIN_ASSIGN_OR_RETURN(FileReader file, open_regular_file(path, root));
  return file.read_all();
}

// The order carries the guarantee: write, flush, close, rename, then flush the folder. The
// temporary file sits in the target's own folder because rename cannot cross file systems.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view content,
                               const ReplaceOptions& options) {
  const std::filesystem::path dir = folder_of(target);
  const std::string prefix = replacement_prefix(target, options);
  // mkostemp replaces the six X with letters and digits and creates the
  // file exclusively with mode 0600.
  std::string name = (dir / (prefix + "XXXXXX")).string();
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return Status::internal("Failed to create temp file: " + errno_text(errno));
  // mkostemp has written the final name into `name` by now. The guard is created only after it
  // succeeded, so a failed creation removes nothing.
  TempPath temp(name);

  if (int err = write_all(fd.get(), content); err != 0) {
    return Status::internal("Failed to write to temp file: " + errno_text(err));
  }
  // Must come before the rename; otherwise a power cut could leave the new name on disk pointing
  // at bytes that never arrived.
  if (::fsync(fd.get()) != 0) return Status::internal("Failed to write to temp file: " + errno_text(errno));
  // Some file systems, NFS among them, report a failed write only at close, and at this point the
  // target can still be left alone.
  if (int err = fd.close_checked(); err != 0) {
    return Status::internal("Failed to write to temp file: " + errno_text(err));
  }
  if (::rename(temp.path().c_str(), target.c_str()) != 0) {
    return Status::internal("Failed to persist " + options.what + " atomically: " + errno_text(errno));
  }
  temp.release();
  flush_folder(dir);
  return Status();
}

bool is_replacement_temp_name(std::string_view name, std::string_view prefix) {
  constexpr size_t kRandom = 6;  // mkostemp's XXXXXX
  // A name of exactly six characters would leave an empty prefix, so it is refused as well.
  if (name.size() <= kRandom) return false;
  const std::string_view random = name.substr(name.size() - kRandom);
  for (char c : random) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  const std::string_view head = name.substr(0, name.size() - kRandom);
  if (!prefix.empty()) return head == prefix;
  // The length test demands a name between the dot and ".tmp": ".x.tmpa1B2c3" has the head
  // ".x.tmp", 6 characters against 5, and passes, while "..tmpa1B2c3" does not.
  return head.size() > std::string_view("..tmp").size() && head.front() == '.' && head.ends_with(".tmp");
}

size_t remove_stale_replacement_files(const std::filesystem::path& target, const ReplaceOptions& options,
                                      std::chrono::seconds min_age) {
  // Never empty when the options leave it out, since the default is filled in, so the match below
  // is exact and the temporary files of other targets in the folder stay. The options must carry
  // the same temp_prefix as the write did.
  const std::string prefix = replacement_prefix(target, options);
  return remove_stale_files(
      folder_of(target), [&](std::string_view name) { return is_replacement_temp_name(name, prefix); }, min_age);
}

size_t remove_stale_files(const std::filesystem::path& dir, jsonr::FunctionRef<bool(std::string_view)> match,
                          std::chrono::seconds min_age) {
  // With the time at 1000 and a min_age of 60 the cutoff is 940: a file modified at 940 is
  // removed, one at 941 stays.
  const time_t cutoff = ::time(nullptr) - static_cast<time_t>(min_age.count());
  size_t removed = 0;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown: a folder that cannot be opened gives 0, and a
  // failure part way ends the loop with the count so far.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!match(name)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_mtime > cutoff) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Status::internal(errno_text(errno));
  // Only the folder of `to` is flushed, which is enough because both names are in the same one.
  flush_folder(folder_of(to));
  return Status();
}

Status create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For "/var/a/" the parts are "/", "var", "a" and an empty one from the trailing slash; the
    // first and last name no folder to create.
    if (part == partial.root_path() || part.empty()) continue;
    // Creating first and looking only after a failure means that a folder made by another process
    // in between is simply accepted. stat follows links, so a link to a folder counts as one.
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST would read as "File exists", which hides the real trouble: something that is not a
    // folder is in the way.
    return Status::internal(errno_text(err == EEXIST ? ENOTDIR : err));
  }
  return Status();
}

Result<bool> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the test and the creation one step, and a link at the path counts as existing
  // even when it leads nowhere. Leaving an existing file unopened matters because closing any
  // descriptor of a file drops the POSIX record locks the process holds on it.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.valid()) return true;
  if (errno == EEXIST) return false;
  return Status::internal(errno_text(errno));
}

}  // namespace tavrin::platform

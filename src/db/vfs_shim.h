// A VFS that forwards every call to the one that was SQLite's default when
// it was installed, with hooks for the calls a test watches or alters:
// reads, writes, syncs, truncations and deletions. Installed as the new default,
// so every connection opened after it uses it. Only for the durability
// witness (db/durability_witness.h) and tests.
//
// A spell of a failing disk, for tests: from begin_spell() to end_spell()
// every write, truncation and deletion of a named file fails with SQLite's
// I/O error, and every sync, unless the spell spares the one or the other,
// with the system's error number set to the spell's (EIO for a failing
// disk, EROFS for a file system remounted read-only). Reads go on, and so
// do temporary files, which live elsewhere. Under EROFS a file opened for
// writing meanwhile opens for reading only, as the system's own layer
// falls back when the file system refuses to open it for writing. A test
// that drives a server in another process names a control file instead
// (TAVRIN_TEST_DISK_SPELL, read by install()): the spell lasts while the
// file exists, with the error its text names, "EIO" or "EROFS".
//
// Thread safety: the hooks run on whatever thread SQLite calls from; a
// subclass guards its own state.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "common/status.h"

namespace tavrin::db {

void configure_sqlite();  // db/database.h

class VfsShim {
 public:
  // What SQLite holds for one open file of the shim.
  struct File {
    sqlite3_file base;       // first: SQLite sees only this
    VfsShim* shim = nullptr;
    sqlite3_file* real = nullptr;  // the forwarded file, in the same allocation
    int flags = 0;                 // SQLITE_OPEN_* of the open
    std::string path;              // "" for temporary files
    void* state = nullptr;         // the subclass's, per file
    bool is_log() const { return (flags & SQLITE_OPEN_WAL) != 0; }
    bool is_main() const { return (flags & SQLITE_OPEN_MAIN_DB) != 0; }
  };

  // `name` must be unique among registered VFSs.
  explicit VfsShim(std::string name);
  virtual ~VfsShim();  // unregisters; requires: no file of it is open
  VfsShim(const VfsShim&) = delete;
  VfsShim& operator=(const VfsShim&) = delete;

  // Registers the shim as the default VFS over the present default.
  Status install();

  struct Spell {
    int error = EIO;
    bool writes_fail = true;  // and truncations and deletions
    bool syncs_fail = true;
  };
  void begin_spell(Spell spell);
  void end_spell();
  // Calls the spells have refused so far.
  uint64_t refused() const { return refused_.load(); }

  // The hooks; each default forwards the call.
  virtual void opened(File& file) {}
  virtual void closing(File& file) {}
  virtual int read(File& file, void* data, int amount, sqlite3_int64 offset);
  virtual int write(File& file, const void* data, int amount, sqlite3_int64 offset);
  virtual int sync(File& file, int flags);
  virtual int truncate(File& file, sqlite3_int64 size);
  virtual int remove(const char* path, int sync_dir);
  // A sync the spell refused.
  virtual void sync_refused(File& file) {}

 protected:
  // The forwarded calls, for hooks that go on to them.
  static int forward_read(File& file, void* data, int amount, sqlite3_int64 offset);
  static int forward_write(File& file, const void* data, int amount, sqlite3_int64 offset);
  static int forward_sync(File& file, int flags);
  static int forward_truncate(File& file, sqlite3_int64 size);
  int forward_remove(const char* path, int sync_dir);
  sqlite3_vfs* real_vfs() const { return real_; }

 private:
  friend struct VfsShimCalls;
  // The error a spell refuses a sync (or another write) with now; 0 when
  // it lets it through.
  int spell_error(bool is_sync) const;
  // Whether it refuses one now: then counted, and errno set.
  bool spell_refuses(bool is_sync);
  // The error the control file names, 0 while there is none.
  int spell_from_file() const;

  std::atomic<int> spell_error_{0};
  std::atomic<bool> spell_writes_fail_{false};
  std::atomic<bool> spell_syncs_fail_{false};
  std::atomic<uint64_t> refused_{0};
  std::string spell_file_;  // set by install(), before any file opens
  std::string name_;
  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  bool registered_ = false;
};

// ---- Implementation (header-only: used by the witness and by tests) ----

// The C entry points SQLite calls; each finds the shim and forwards.
struct VfsShimCalls {
  using File = VfsShim::File;
  // The shim's part of SQLite's file object, padded; the forwarded file follows.
  static constexpr size_t kShimFileSize = (sizeof(File) + 7) & ~size_t{7};
  static File& shim_file(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  static sqlite3_file* real_of(sqlite3_file* f) { return shim_file(f).real; }

  static int close(sqlite3_file* f) {
    VfsShim::File& file = shim_file(f);
    file.shim->closing(file);
    int rc = file.real->pMethods != nullptr ? file.real->pMethods->xClose(file.real) : SQLITE_OK;
    file.~File();
    return rc;
  }
  static int read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    return shim_file(f).shim->read(shim_file(f), data, amount, offset);
  }
  // Whether a spell refuses this call on `file`.
  static bool refused(File& file, bool is_sync) { return !file.path.empty() && file.shim->spell_refuses(is_sync); }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    if (refused(shim_file(f), false)) return SQLITE_IOERR_WRITE;
    return shim_file(f).shim->write(shim_file(f), data, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (refused(shim_file(f), false)) return SQLITE_IOERR_TRUNCATE;
    return shim_file(f).shim->truncate(shim_file(f), size);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (refused(shim_file(f), true)) {
      shim_file(f).shim->sync_refused(shim_file(f));
      return SQLITE_IOERR_FSYNC;
    }
    return shim_file(f).shim->sync(shim_file(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) {
    return real_of(f)->pMethods->xFileSize(real_of(f), size);
  }
  static int lock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xLock(real_of(f), level);
  }
  static int unlock(sqlite3_file* f, int level) {
    return real_of(f)->pMethods->xUnlock(real_of(f), level);
  }
  static int check_reserved(sqlite3_file* f, int* out) {
    return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
  }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) {
    return real_of(f)->pMethods->xSectorSize(real_of(f));
  }
  static int device(sqlite3_file* f) {
    return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
  }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) {
    real_of(f)->pMethods->xShmBarrier(real_of(f));
  }
  static int shm_unmap(sqlite3_file* f, int remove) {
    return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
  }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
    return real_of(f)->pMethods->xUnfetch(real_of(f), offset, p);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,         &close,      &read,      &write,     &truncate, &sync,        &file_size, &lock,
      &unlock,   &check_reserved, &file_control, &sector_size, &device, &shm_map, &shm_lock, &shm_barrier,
      &shm_unmap, &fetch,     &unfetch,
  };

  static VfsShim& shim_of(sqlite3_vfs* vfs) {
    return *static_cast<VfsShim*>(vfs->pAppData);
  }
  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    VfsShim& shim = shim_of(vfs);
    auto* file = new (f) VfsShim::File();
    file->shim = &shim;
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kShimFileSize);
    file->flags = flags;
    // As the system's layer does when the file system refuses writes.
    if (name != nullptr && (file->flags & SQLITE_OPEN_READWRITE) != 0 && shim.spell_error(false) == EROFS) {
      file->flags = (file->flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    }
    if (name != nullptr) file->path = name;
    int rc = shim.real_->xOpen(shim.real_, name, file->real, file->flags, out_flags);
    if (rc != SQLITE_OK) {
      if (file->real->pMethods != nullptr) file->real->pMethods->xClose(file->real);
      file->~File();
      f->pMethods = nullptr;
      return rc;
    }
    file->base.pMethods = &kMethods;
    shim.opened(*file);
    return SQLITE_OK;
  }
  static int remove(sqlite3_vfs* vfs, const char* path, int sync_dir) {
    if (shim_of(vfs).spell_refuses(false)) return SQLITE_IOERR_DELETE;
    return shim_of(vfs).remove(path, sync_dir);
  }
  static int access(sqlite3_vfs* vfs, const char* path, int flags, int* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xAccess(real, path, flags, out);
  }
  static int full_path(sqlite3_vfs* vfs, const char* path, int n, char* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xFullPathname(real, path, n, out);
  }
  static void* dl_open(sqlite3_vfs* vfs, const char* path) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xDlOpen(real, path);
  }
  static void dl_error(sqlite3_vfs* vfs, int n, char* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    real->xDlError(real, n, out);
  }
  static void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xDlSym(real, handle, symbol);
  }
  static void dl_close(sqlite3_vfs* vfs, void* handle) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    real->xDlClose(real, handle);
  }
  static int randomness(sqlite3_vfs* vfs, int n, char* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xRandomness(real, n, out);
  }
  static int sleep(sqlite3_vfs* vfs, int us) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xSleep(real, us);
  }
  static int current_time(sqlite3_vfs* vfs, double* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xCurrentTime(real, out);
  }
  static int last_error(sqlite3_vfs* vfs, int n, char* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xGetLastError(real, n, out);
  }
  static int current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* real = shim_of(vfs).real_;
    return real->xCurrentTimeInt64(real, out);
  }
};

inline VfsShim::VfsShim(std::string name) : name_(std::move(name)) {}

inline VfsShim::~VfsShim() {
  if (registered_) sqlite3_vfs_unregister(&vfs_);
}

inline Status VfsShim::install() {
  if (registered_) return Status();
  configure_sqlite();  // before SQLite starts up below
  int rc = sqlite3_initialize();
  if (rc != SQLITE_OK) return Status::database(sqlite3_errstr(rc));
  real_ = sqlite3_vfs_find(nullptr);
  if (real_ == nullptr) return Status::database("no default VFS");
  if (const char* control = std::getenv("TAVRIN_TEST_DISK_SPELL"); control != nullptr) spell_file_ = control;
  vfs_.iVersion = 2;
  vfs_.szOsFile = static_cast<int>(VfsShimCalls::kShimFileSize) + real_->szOsFile;
  vfs_.mxPathname = real_->mxPathname;
  vfs_.zName = name_.c_str();
  vfs_.pAppData = this;
  vfs_.xOpen = &VfsShimCalls::open;
  vfs_.xDelete = &VfsShimCalls::remove;
  vfs_.xAccess = &VfsShimCalls::access;
  vfs_.xFullPathname = &VfsShimCalls::full_path;
  vfs_.xDlOpen = &VfsShimCalls::dl_open;
  vfs_.xDlError = &VfsShimCalls::dl_error;
  vfs_.xDlSym = &VfsShimCalls::dl_sym;
  vfs_.xDlClose = &VfsShimCalls::dl_close;
  vfs_.xRandomness = &VfsShimCalls::randomness;
  vfs_.xSleep = &VfsShimCalls::sleep;
  vfs_.xCurrentTime = &VfsShimCalls::current_time;
  vfs_.xGetLastError = &VfsShimCalls::last_error;
  vfs_.xCurrentTimeInt64 = &VfsShimCalls::current_time64;
  rc = sqlite3_vfs_register(&vfs_, 1);
  if (rc != SQLITE_OK) return Status::database(sqlite3_errstr(rc));
  registered_ = true;
  return Status();
}

inline void VfsShim::begin_spell(Spell spell) {
  spell_writes_fail_ = spell.writes_fail;
  spell_syncs_fail_ = spell.syncs_fail;
  spell_error_ = spell.error;
}

inline void VfsShim::end_spell() {
  spell_error_ = 0;
}

inline int VfsShim::spell_from_file() const {
  if (spell_file_.empty()) return 0;
  // The control file, never a file of the database: its descriptor holds
  // no lock SQLite relies on.
  const int fd = ::open(spell_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[8] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  return n > 0 && std::string_view(text, static_cast<size_t>(n)).starts_with("EROFS") ? EROFS : EIO;
}

inline int VfsShim::spell_error(bool is_sync) const {
  const int error = spell_error_.load();
  if (error == 0) return spell_from_file();
  return (is_sync ? spell_syncs_fail_ : spell_writes_fail_).load() ? error : 0;
}

inline bool VfsShim::spell_refuses(bool is_sync) {
  const int error = spell_error(is_sync);
  if (error == 0) return false;
  refused_.fetch_add(1);
  errno = error;  // what SQLite reads as the system's error
  return true;
}

inline int VfsShim::read(File& file, void* data, int amount, sqlite3_int64 offset) {
  return forward_read(file, data, amount, offset);
}
inline int VfsShim::write(File& file, const void* data, int amount, sqlite3_int64 offset) {
  return forward_write(file, data, amount, offset);
}
inline int VfsShim::sync(File& file, int flags) {
  return forward_sync(file, flags);
}
inline int VfsShim::truncate(File& file, sqlite3_int64 size) {
  return forward_truncate(file, size);
}
inline int VfsShim::remove(const char* path, int sync_dir) {
  return forward_remove(path, sync_dir);
}

inline int VfsShim::forward_read(File& file, void* data, int amount, sqlite3_int64 offset) {
  return file.real->pMethods->xRead(file.real, data, amount, offset);
}
inline int VfsShim::forward_write(File& file, const void* data, int amount, sqlite3_int64 offset) {
  return file.real->pMethods->xWrite(file.real, data, amount, offset);
}
inline int VfsShim::forward_sync(File& file, int flags) {
  return file.real->pMethods->xSync(file.real, flags);
}
inline int VfsShim::forward_truncate(File& file, sqlite3_int64 size) {
  return file.real->pMethods->xTruncate(file.real, size);
}
inline int VfsShim::forward_remove(const char* path, int sync_dir) {
  return real_->xDelete(real_, path, sync_dir);
}

}  // namespace tavrin::db

// A device clock the test sets: a VFS that forwards every call to SQLite's
// default one and reports its time moved by an offset, so that every
// 'now' a connection opened through it reads (the capture's stamps, the
// rows' own times) runs ahead or behind, as a device whose clock is wrong.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <sqlite3.h>

#include "db/database.h"

namespace tavrin::db::sync::testing {

class SkewedClock {
 public:
  // Registers the VFS `name` (not as the default).
  explicit SkewedClock(std::string name) : state_(std::make_unique<State>()) {
    state_->name = std::move(name);
    sqlite3_initialize();
    state_->real = sqlite3_vfs_find(nullptr);
    state_->vfs = *state_->real;  // every call but the clock's goes to it
    state_->vfs.pNext = nullptr;
    state_->vfs.zName = state_->name.c_str();
    state_->vfs.xCurrentTime = &current_time;
    state_->vfs.xCurrentTimeInt64 = &current_time64;
    sqlite3_vfs_register(&state_->vfs, 0);
  }
  ~SkewedClock() { sqlite3_vfs_unregister(&state_->vfs); }  // requires: no connection through it left
  SkewedClock(const SkewedClock&) = delete;
  SkewedClock& operator=(const SkewedClock&) = delete;

  void set_offset_ms(int64_t ms) { state_->offset_ms = ms; }

  // A connection to `file` whose clock is this one.
  Result<std::unique_ptr<Database>> open(const std::filesystem::path& file) const {
    return Database::open("file:" + file.string() + "?vfs=" + state_->name, {.allow_uri = true});
  }

 private:
  struct State {
    sqlite3_vfs vfs;  // first: SQLite hands this back to the calls
    sqlite3_vfs* real = nullptr;
    std::string name;
    std::atomic<int64_t> offset_ms{0};
  };
  static State& of(sqlite3_vfs* vfs) { return *reinterpret_cast<State*>(vfs); }
  static int current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    State& s = of(vfs);
    const int rc = s.real->xCurrentTimeInt64(s.real, out);
    *out += s.offset_ms.load();
    return rc;
  }
  static int current_time(sqlite3_vfs* vfs, double* out) {
    State& s = of(vfs);
    const int rc = s.real->xCurrentTime(s.real, out);
    *out += static_cast<double>(s.offset_ms.load()) / 86400000.0;
    return rc;
  }

  std::unique_ptr<State> state_;
};

}  // namespace tavrin::db::sync::testing

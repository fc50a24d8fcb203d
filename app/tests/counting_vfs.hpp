// An SQLite file layer for tests that passes every call on to the default one and counts what
// reaches the disk: bytes read from main database files and syncs of write-ahead logs. Made the
// default while it lives, so a connection opened meanwhile (by any thread) goes through it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace tessiv2::testing {

// Every method except xOpen is copied from the default layer, so only open files are wrapped.
// Connections opened while an instance is registered get wrapped files. The counters are only fed
// while self() points at a live instance.
class CountingVfs {
 public:
  CountingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    // Each file slot SQLite allocates holds this layer's File header followed directly by the real
    // layer's file object. open() places that object at file + 1, so the slot must have room for
    // both.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "tessiv-counting";
    // open() finds the instance through pAppData, while read() and sync() reach it through self(),
    // since a sqlite3_file carries no pointer back to its VFS.
    vfs_.pAppData = this;
    vfs_.xOpen = &CountingVfs::open;
    self() = this;
    // The second argument 1 makes this layer the default. A failed registration is only recorded
    // as a test failure; construction still completes.
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~CountingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    // Registering the saved layer again with 1 makes it the default once more.
    sqlite3_vfs_register(real_, 1);
    // Files still open keep kMethods and keep forwarding, but with self() null their reads and
    // syncs are no longer counted.
    self() = nullptr;
  }
  CountingVfs(const CountingVfs&) = delete;
  CountingVfs& operator=(const CountingVfs&) = delete;

  std::uint64_t main_bytes_read() const { return main_bytes_read_.load(); }
  std::uint64_t wal_syncs() const { return wal_syncs_.load(); }
  // The two counters are cleared one after the other, so a read or sync on another thread may land
  // between the two stores.
  void reset() {
    main_bytes_read_ = 0;
    wal_syncs_ = 0;
  }

 private:
  // base must stay the first member: SQLite hands back the sqlite3_file* it was given, and every
  // method casts that pointer straight to File*.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
    bool wal;
  };

  static CountingVfs*& self() {
    static CountingVfs* s = nullptr;
    return s;
  }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* me = static_cast<CountingVfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    // Zeroing leaves base.pMethods null until the real open has run.
    std::memset(file, 0, sizeof(File));
    file->real = reinterpret_cast<sqlite3_file*>(file + 1);
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = me->real_->xOpen(me->real_, name, file->real, flags, out_flags);
    // Mirrors the real file's pMethods. SQLite calls xClose only when pMethods is non-null, so
    // close() is forwarded exactly when the real file would have been closed.
    file->base.pMethods = file->real->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
    // Adds the requested n before the read runs, so a short or failed read still counts its full
    // length.
    if (reinterpret_cast<File*>(f)->main_db && self()) self()->main_bytes_read_ += static_cast<std::uint64_t>(n);
    return real(f)->pMethods->xRead(real(f), buf, n, off);
  }
  static int write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
    return real(f)->pMethods->xWrite(real(f), buf, n, off);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) {
    // Counts the attempt, so a sync that fails is counted too.
    if (reinterpret_cast<File*>(f)->wal && self()) ++self()->wal_syncs_;
    return real(f)->pMethods->xSync(real(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int file_control(sqlite3_file* f, int op, void* arg) {
    return real(f)->pMethods->xFileControl(real(f), op, arg);
  }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int del) { return real(f)->pMethods->xShmUnmap(real(f), del); }
  // No memory-mapped reads: every page read goes through read() and is counted.
  static int fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
    *out = nullptr;
    return SQLITE_OK;
  }
  // Nothing to release: fetch() never hands out a pointer.
  static int unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

  // Version 3 makes SQLite use the shared-memory and fetch entries. The one table serves every
  // wrapped file, whether main database, log or other.
  static constexpr sqlite3_io_methods kMethods = {
      3,        &close,      &read,        &write,        &truncate,    &sync,
      &file_size, &lock,     &unlock,      &check_reserved, &file_control, &sector_size,
      &device_characteristics, &shm_map, &shm_lock, &shm_barrier, &shm_unmap, &fetch, &unfetch};

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  // Atomic because connections on any thread may read or sync through wrapped files at the same
  // time.
  std::atomic<std::uint64_t> main_bytes_read_{0};
  std::atomic<std::uint64_t> wal_syncs_{0};
};

}  // namespace tessiv2::testing

/*
 * Replaces a file by writing a private temporary file beside it, syncing it, and renaming it over
 * the target, then syncs the directory. Also reads a whole file as UTF-8 text. Fd and TempFile
 * release the descriptor and remove the temporary file on every early return. Writes, syncs and
 * the rename go through FileOps so they can be swapped out; FileOps::system() binds them to the
 * POSIX calls.
 */
#include "tessiv_core/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <platform/text/utf8.hpp>

namespace tessiv_core {
namespace fs = std::filesystem;

namespace {

std::string os_message(int err) { return std::system_category().message(err); }

// Closes a descriptor once, however the function that owns it ends.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  // Returns close's result so a caller can report it. The descriptor is marked closed either way,
  // so the destructor never closes it twice.
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The temporary file: removed again unless the rename made it the target.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

}  // namespace

const FileOps& FileOps::system() {
  static const FileOps ops{
      [](int fd, const void* data, std::size_t size) -> long { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); },
      [](const char* from, const char* to) { return ::rename(from, to); },
  };
  return ops;
}

// When the target is a symlink, the file it resolves to is replaced and the link itself is kept.
// If resolution fails, the link path is used as is.
tl::expected<void, std::string> replace_file(const fs::path& target, std::string_view content, const FileOps& ops) {
  fs::path final_path = target;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(target, ec);
    if (!ec) final_path = resolved;
  }
  fs::path dir = final_path.parent_path();
  if (dir.empty()) dir = ".";

  // The temporary file sits in the same directory so the rename stays on one filesystem. A target
  // "cfg.toml" gets a hidden name like ".cfg.toml.tmp-" followed by six random characters.
  std::string tmpl = (dir / ("." + final_path.filename().string() + ".tmp-XXXXXX")).string();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600, never an existing file
  if (raw < 0) return tl::unexpected(os_message(errno));
  Fd fd(raw);
  TempFile tmp(tmpl);
  if (::fchmod(fd.get(), 0600) != 0) return tl::unexpected(os_message(errno));

  std::size_t done = 0;
  while (done < content.size()) {
    errno = 0;
    // Loops over partial writes and retries on EINTR.
    long n = ops.write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_message(errno));
    }
    // A write that makes no progress is reported as EIO instead of looping forever.
    if (n == 0) return tl::unexpected(os_message(EIO));
    done += static_cast<std::size_t>(n);
  }
  if (ops.fsync(fd.get()) != 0) return tl::unexpected(os_message(errno));
  // close can report delayed write errors, so its result is checked before the rename.
  if (fd.close() != 0) return tl::unexpected(os_message(errno));
  if (ops.rename(tmp.path().c_str(), final_path.c_str()) != 0) return tl::unexpected(os_message(errno));
  // After the rename the temporary name no longer exists; keep() stops the destructor's unlink.
  tmp.keep();

  // Make the rename itself durable; the new content is in place either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// A failed stat is reported as the Metadata step, and a failed open, read or UTF-8 check as the
// Read step. The file is read in 16 KiB chunks until EOF, and EINTR is retried.
tl::expected<std::string, ReadFailure> read_text_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return tl::unexpected(ReadFailure{ReadFailure::Step::Metadata, os_message(errno)});
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return tl::unexpected(ReadFailure{ReadFailure::Step::Read, os_message(errno)});
  Fd fd(raw);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(ReadFailure{ReadFailure::Step::Read, os_message(errno)});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!platform::text::is_valid_utf8(text)) {
    return tl::unexpected(ReadFailure{ReadFailure::Step::Read, "stream did not contain valid UTF-8"});
  }
  return text;
}

}  // namespace tessiv_core

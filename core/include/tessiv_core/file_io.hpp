// Whole-file reads and crash-safe whole-file replacement.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tessiv_core {

// The steps of a replacement that can fail for reasons outside the program (a full disk, an I/O
// error). Tests swap them to prove that a failure leaves the previous file as it was.
struct FileOps {
  std::function<long(int fd, const void* data, std::size_t size)> write;  // like ::write
  std::function<int(int fd)> fsync;                                       // like ::fsync
  std::function<int(const char* from, const char* to)> rename;            // like ::rename

  static const FileOps& system();
};

// Replaces `target` with `content` so that a reader sees either the old file or the new one,
// never a mix: a temporary file in the same directory, created with mode 0600, receives the whole
// text, is flushed to disk and renamed over the target. A symbolic link at `target` is followed,
// so the file it points at is replaced and the link kept. The resulting file has mode 0600. On
// failure the temporary file is removed and the error is the operating system's message text.
tl::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view content,
                                             const FileOps& ops = FileOps::system());

// Why a whole-file read failed.
struct ReadFailure {
  enum class Step { Metadata, Read } step;
  std::string message;  // the operating system's message, or the UTF-8 complaint
};

// Reads a whole file as UTF-8 text: metadata first (links followed), then the content.
tl::expected<std::string, ReadFailure> read_text_file(const std::filesystem::path& path);

}  // namespace tessiv_core

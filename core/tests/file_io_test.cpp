/*
 * Exercises replace_file and read_text_file inside a temporary home. Faults are injected through a
 * FileOps copied from FileOps::system(), with write, fsync or rename swapped for a function that
 * sets errno and fails. Every fault must leave the old file byte for byte and no temporary file
 * beside it. Further tests pin the 0600 mode, writing through symlinks, a directory standing where
 * the file should be, and the step and message of each read failure.
 */
#include <cerrno>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tessiv_core/file_io.hpp"
#include <testkit/temp_home.hpp>

using namespace tessiv_core;
namespace fs = std::filesystem;

namespace {

// Counts every entry in the directory, hidden ones included, to show that no temporary file is
// left.
std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(ReplaceFile, FailureLeavesPreviousFileByteForByte) {
  struct Row {
    const char* name;
    std::function<void(FileOps&)> fault;
    const char* message;
  };
  const Row rows[] = {
      {"disk full after a partial write",
       [](FileOps& ops) {
         ops.write = [n = 0](int fd, const void* d, std::size_t s) mutable -> long {
           // The first call writes at most 3 of the 4096 bytes, so replace_file has to keep
           // writing. The second call then fails with ENOSPC partway through the file.
           if (n++ == 0) return ::write(fd, d, s < 3 ? s : 3);
           errno = ENOSPC;
           return -1;
         };
       },
       "No space left on device"},
      {"flush fails",
       [](FileOps& ops) {
         ops.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       },
       "Input/output error"},
      {"rename fails",
       [](FileOps& ops) {
         ops.rename = [](const char*, const char*) {
           errno = EXDEV;
           return -1;
         };
       },
       "Invalid cross-device link"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TempHome home;
    const fs::path target = home.path() / "config.toml";
    // The old content ends with a control byte and a non-UTF-8 byte, so any rewriting or decoding
    // of it would break the comparison.
    const std::string before = "old = \"content\"\n\x01\xff";
    write_file(target, before);
    FileOps ops = FileOps::system();
    r.fault(ops);
    auto res = replace_file(target, std::string(4096, 'x'), ops);
    ASSERT_FALSE(res.has_value());
    // The error is the system's text for the injected errno.
    EXPECT_EQ(res.error(), r.message);
    EXPECT_EQ(slurp(target), before);
    EXPECT_EQ(entries_in(home.path()), 1u) << "temporary file left behind";
  }
}

TEST(ReplaceFile, WritesMode0600AndFollowsLinks) {
  TempHome home;
  const fs::path target = home.path() / "config.toml";
  // With umask 0, the 0600 mode seen must come from replace_file itself rather than from the
  // process mask. The old mask is restored right after.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(replace_file(target, "a = 1\n").has_value());
  ::umask(old_mask);
  EXPECT_EQ(slurp(target), "a = 1\n");
  EXPECT_EQ(mode_of(target), 0600u);

  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(replace_file(target, "a = 2\n").has_value());
  EXPECT_EQ(mode_of(target), 0600u);

  const fs::path link = home.path() / "link.toml";
  fs::create_symlink(target, link);
  // Through a symlink, the link stays a link and the target's content changes.
  ASSERT_TRUE(replace_file(link, "a = 3\n").has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(slurp(target), "a = 3\n");

  // A directory where the file should be: the replacement fails and the directory stays.
  fs::create_directory(home.path() / "dir.toml");
  EXPECT_FALSE(replace_file(home.path() / "dir.toml", "x").has_value());
  EXPECT_TRUE(fs::is_directory(home.path() / "dir.toml"));
  // The three entries are config.toml, link.toml and dir.toml; the failed replacement left no
  // temporary file.
  EXPECT_EQ(entries_in(home.path()), 3u);
}

TEST(ReadTextFile, Failures) {
  TempHome home;
  auto missing = read_text_file(home.path() / "none");
  ASSERT_FALSE(missing.has_value());
  // A missing file fails at the Metadata step, while a directory fails at the Read step.
  EXPECT_EQ(missing.error().step, ReadFailure::Step::Metadata);

  auto dir = read_text_file(home.path());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().step, ReadFailure::Step::Read);
  EXPECT_EQ(dir.error().message, "Is a directory");

  // The content ends in the first byte of a two-byte UTF-8 sequence, so it is invalid UTF-8. The
  // complete sequence below reads back unchanged.
  write_file(home.path() / "bin", "a\xc3");
  EXPECT_EQ(read_text_file(home.path() / "bin").error().message, "stream did not contain valid UTF-8");
  write_file(home.path() / "ok", "caf\xc3\xa9");
  EXPECT_EQ(*read_text_file(home.path() / "ok"), "caf\xc3\xa9");
}

/*
 * Runs a test's program as a child process through posix_spawn, keeping the read end of a pipe
 * that carries its standard output. Output is read on demand: next_line polls the pipe against a
 * deadline, buffers partial reads in pending_ and records each complete line in lines_, and
 * wait_for builds on it to skip lines until a prefix matches. wait_exit reaps the child by polling
 * waitpid and sets reaped_, which signal and the destructor check so neither acts on a reaped pid;
 * a child that was never reaped is killed and reaped on destruction.
 */
#include "testkit/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testkit {

using Clock = std::chrono::steady_clock;

Child::Child(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  // With O_CLOEXEC on both ends, the child keeps only the dup2 copy on its standard output, since
  // dup2 leaves that copy without close-on-exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the pipe would never report an end after the child
  // exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  out_ = fds[0];
}

Child::~Child() {
  // pid_ stays -1 only when the spawn threw before setting it.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

std::optional<std::string> Child::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // A line already buffered is answered before the pipe is read again.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    // The time left is recomputed on every turn, so retries after EINTR and partial reads all
    // share the one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // On end or error, an unterminated last fragment gets a newline so it comes out as a line; the
    // next call then answers nullopt.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      if (!pending_.empty()) {
        pending_.push_back('\n');
        continue;
      }
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> Child::wait_for(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already passed becomes zero, which still answers lines that are already buffered.
    auto line = next_line(std::max(left, std::chrono::milliseconds(0)));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  }
}

void Child::signal(int sig) {
  if (!reaped_) kill(pid_, sig);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // r == 0 means the child is still running; an EINTR is simply retried.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    // No descriptor tells a child's end here: look again shortly (a safety-net wait, not a sync).
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testkit

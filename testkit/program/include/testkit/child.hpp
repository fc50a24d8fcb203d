#pragma once
// A program started by a test as a child process, its standard output read line by line.
// The destructor kills a child that is still running and reaps it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testkit {

class Child {
 public:
  // Starts `program` with `args`; standard output is read through a pipe, standard error is
  // inherited. Throws std::runtime_error when it cannot be started.
  Child(const std::string& program, const std::vector<std::string>& args);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output (without its line break), or nullopt at its end or when
  // none arrives within `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Reads lines until one starts with `prefix`; answers the rest of that line.
  std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& lines() const { return lines_; }

  void signal(int sig);
  // The exit status when the child ends within `timeout` (-1 when a signal ended it).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace testkit

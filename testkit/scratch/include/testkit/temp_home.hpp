// A throw-away directory that stands in for the user's home and configuration base, with the
// environment variables restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessiv-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    env_.set("HOME", dir_.string());
    env_.set("XDG_CONFIG_HOME", std::nullopt);
  }
  // Never throws: a file that went away meanwhile, or anything left behind, is a failure of the
  // test (something still wrote into the home after the test had let go of it).
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (!ec && !std::filesystem::exists(dir_, ec) && !ec) return;
    ADD_FAILURE() << "scratch home " << dir_ << " not removed at the end of the test ("
                  << (ec ? ec.message() : "still there") << ")";
    std::filesystem::remove_all(dir_, ec);  // tidy what is left; the failure is reported
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_; }
  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Shared helpers for tests: temporary folders, files, and running the real program.
#pragma once

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tessary::testing {

namespace fs = std::filesystem;

// A fresh folder removed with the object.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    // Windows has no mkdtemp: a random name, created only if it is new.
    std::random_device random;
    for (;;) {
      path_ = fs::temp_directory_path() / ("tessary-test-" + std::to_string(random()));
      if (fs::create_directory(path_)) break;
    }
#else
    std::string pattern = (fs::temp_directory_path() / "tessary-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const {
    return path_;
  }
  fs::path operator/(const fs::path& p) const {
    return path_ / p;
  }

 private:
  fs::path path_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Polls until the predicate holds or the time is up.
inline bool eventually(const std::function<bool()>& ok,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// Sets environment variables for the life of the object (tests in one process only).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(name, value);
  }
  ~ScopedEnv() { set(name_, old_); }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable on Windows.
    _putenv_s(name, value ? value->c_str() : "");
#else
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
#endif
  }

  const char* name_;
  std::optional<std::string> old_;
};

// The program under test, from the environment ctest sets.
inline fs::path program_path() {
  if (const char* bin = std::getenv("TESSARY_BIN")) return bin;
#ifdef TESSARY_BIN_PATH
  return TESSARY_BIN_PATH;
#else
  return "build/release/tessary";
#endif
}

inline fs::path source_dir() {
#ifdef TESSARY_SOURCE_DIR
  return TESSARY_SOURCE_DIR;
#else
  return fs::current_path();
#endif
}

// Makes a symbolic link; false where this system or user cannot make one (Windows without
// Developer Mode, Wine).
#ifdef _WIN32
bool make_symlink(const fs::path& target, const fs::path& link);
#else
inline bool make_symlink(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return !ec;
}
#endif

#ifdef _WIN32
// A child process with the given variables added to this one's environment; ended with the
// object. The program is found as CreateProcess finds it (".exe" added, then PATH).
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env);
  ~Process() { kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Waits for the exit and returns the exit code (128 + 9 when killed, as on Linux).
  int wait();
  void kill();

 private:
  void* handle_ = nullptr;  // the process HANDLE, closed with the object
  int pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};
#else
// A child process with its own environment; killed with the object.
class Process {
 public:
  Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    pid_ = fork();
    if (pid_ == 0) {
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Process() { kill(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (exited_) return false;
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }
  // Waits for the exit and returns the exit code (or 128 + signal).
  int wait() {
    if (!exited_) {
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  void kill(int signal = SIGKILL) {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, signal);
      wait();
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The environment of a whole-program run confined to `home`.
inline std::map<std::string, std::string> confined_env(const fs::path& home,
                                                       const std::string& computer_name) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / ".config").string()},
          {"XDG_DATA_HOME", (home / ".local/share").string()},
          {"XDG_RUNTIME_DIR", (home / "run").string()},
          {"COMPUTERNAME", computer_name},
          {"LANG", "C.UTF-8"},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

#endif  // _WIN32

}  // namespace tessary::testing

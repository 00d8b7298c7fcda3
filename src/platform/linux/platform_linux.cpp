/*
 * Implements the platform layer for Linux with POSIX calls, /proc and XDG conventions. Path and
 * text conversions pass bytes through unchanged. Folder lookups fall back from XDG variables to
 * the home folder, which comes from $HOME or the password database. File helpers loop on EINTR and
 * short writes, turn errno into Error values and close their descriptors on the failure paths.
 * Process helpers read /proc and double-fork, and the file classes at the end each own one
 * descriptor that their destructor closes.
 */
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <ranges>

#include "platform/platform.h"

namespace tessary::platform {

namespace {

// An empty $HOME counts as unset, and so does an empty pw_dir, so callers never get an empty path.
std::optional<fs::path> home_dir() {
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return fs::path(pw->pw_dir);
  return std::nullopt;
}

// An empty or relative value is treated as unset, as the XDG base-directory rules require.
std::optional<fs::path> absolute_env_dir(const char* name) {
  auto value = env(name);
  if (value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  return std::nullopt;
}

// Reads the DOWNLOAD entry of user-dirs.dirs the way xdg-user-dir does: a line
// XDG_DOWNLOAD_DIR="$HOME/..." or an absolute path in double quotes.
std::optional<fs::path> user_dirs_download(const fs::path& config, const fs::path& home) {
  // A missing file leaves the stream failed, so the loop never runs and nothing is found.
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  std::optional<fs::path> found;
  // Every matching line overwrites `found`, so the last valid entry in the file wins.
  while (std::getline(in, line)) {
    std::string_view rest(line);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!rest.starts_with(key)) continue;
    rest.remove_prefix(key.size());
    auto close = rest.find('"');
    // A line without a closing quote is skipped.
    if (close == std::string_view::npos) continue;
    rest = rest.substr(0, close);
    std::string value;
    // Example: "$HOME/Downloads" with home /home/u leaves "/Downloads", which is appended to give
    // /home/u/Downloads.
    if (rest.starts_with("$HOME")) {
      rest.remove_prefix(5);
      value = home.string();
    } else if (!rest.starts_with("/")) {
      continue;
    }
    // Backslash escapes the next character, as the shell would read it.
    for (std::size_t i = 0; i < rest.size(); ++i) {
      // A trailing lone backslash is kept as is, since no character follows for it to escape.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    }
    found = fs::path(value);
  }
  // "$HOME/" alone means the home folder itself, which xdg-user-dir also answers.
  return found;
}

}  // namespace

// On Linux a path is its bytes, so both conversions copy them unchanged, valid UTF-8 or not.
fs::path path_from_utf8(std::string_view text) {
  return fs::path(std::string(text));
}

std::string utf8_of(const fs::path& path) {
  return path.native();
}

// argc 0 gives an empty list instead of starting past the end of argv.
std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> config_home() {
  if (auto dir = absolute_env_dir("XDG_CONFIG_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> data_home() {
  if (auto dir = absolute_env_dir("XDG_DATA_HOME")) return dir;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> download_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  if (auto config = config_home()) {
    if (auto dir = user_dirs_download(*config, *home)) return dir;
  }
  return *home / "Downloads";
}

std::optional<std::string> system_host_name() {
  char buffer[256] = {};
  // The last byte of the buffer stays zero, because gethostname need not terminate a name it
  // truncates.
  if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return std::string(buffer);
}

void random_bytes(std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than asked, for large requests or after a signal, so the
    // loop continues from where it stopped.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom only fails on kernels older than 3.17; nothing sensible is left to do.
      std::terminate();
    }
    done += static_cast<std::size_t>(n);
  }
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the two adjustments.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::vector<Ipv4> interface_ipv4s() {
  std::vector<Ipv4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    // Entries without an address and all non-IPv4 entries (IPv6, link-layer) are skipped.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    Ipv4 a;
    std::memcpy(a.data(), &sin->sin_addr.s_addr, 4);
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

Result<void> replace_file_durably(const fs::path& temporary, const fs::path& target,
                                  std::string_view bytes) {
  // The temporary is created or emptied with mode 0600 and then renamed over the target.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(errno_error(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename so the target name never points at contents that are not
  // yet on disk.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(errno_error(e));
  }
  if (::close(fd) != 0) return std::unexpected(errno_error(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(errno_error(errno));
  // The rename is durable only once the folder entry is on disk.
  fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // A failure to open or flush the folder is not reported, since the new file is already in place.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<fs::path> runtime_dir() {
  if (auto dir = absolute_env_dir("XDG_RUNTIME_DIR"); dir && fs::is_directory(*dir)) return *dir;
  // Example: uid 1000 gives /tmp/tessary-1000.
  fs::path dir = fs::path("/tmp") / ("tessary-" + std::to_string(getuid()));
  // EEXIST is accepted here; the lstat below then checks what the existing entry is and who owns
  // it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(errno_error(errno).context("criando " + dir.string()));
  struct stat st {};
  // Someone else's folder of the same name must not be trusted with our socket.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return fail("pasta de execução insegura: " + dir.string());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

// The flock lasts as long as the descriptor, so the lock stays held until the InstanceLock is
// destroyed or the process exits.
std::optional<InstanceLock> InstanceLock::acquire(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  // LOCK_NB makes a held lock fail at once instead of waiting for the other copy to exit.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  // The kernel's link gives the absolute path of the running image.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<fs::path> home_folder() {
  return home_dir();
}

int process_id() {
  return static_cast<int>(::getpid());
}

std::vector<int> processes_running(const fs::path& executable) {
  std::vector<int> pids;
  std::error_code ec;
  fs::directory_iterator proc("/proc", ec);
  if (ec) return pids;
  int self = process_id();
  for (const auto& entry : proc) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries under /proc are processes; the other entries are kernel files.
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int pid = std::atoi(name.c_str());
    if (pid == self) continue;
    std::error_code link_ec;
    fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    // Processes of other users, or ones that ended meanwhile, refuse or lose the exe link and are
    // skipped.
    if (link_ec) continue;
    // A replaced or deleted executable still shows its old path with this mark.
    std::string text = exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    // fs::path equality compares element by element, so `executable` must be in the absolute form
    // the kernel reports.
    if (fs::path(text) == executable) pids.push_back(pid);
  }
  return pids;
}

void kill_process(int pid) {
  // Non-positive ids are refused because kill with 0 or a negative id signals whole process
  // groups.
  if (pid > 0 && pid != process_id()) ::kill(pid, SIGKILL);
}

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  // A pipe closed on exec tells the parent whether the program could be executed.
  int report[2];
  // With O_CLOEXEC a successful exec closes the write end, so the parent reads end of file; a
  // failed exec writes its errno into the pipe instead.
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_error(errno));
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into `words`, which stays alive across both forks and the exec.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t middle = ::fork();
  if (middle < 0) {
    int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(errno_error(error));
  }
  if (middle == 0) {
    // The middle child exits at once, so the program is adopted by init and never a zombie.
    ::setsid();
    pid_t child = ::fork();
    // The middle child's exit code tells the parent whether the second fork worked: 1 when it
    // failed, 0 otherwise.
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    // The signal mask is inherited across exec, so it is cleared for the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A path runs as it is; only a bare name is looked up in PATH (execvp would also hand a
    // file that is not a program to the shell).
    if (program.string().find('/') != std::string::npos)
      ::execv(argv[0], argv.data());
    else
      ::execvp(argv[0], argv.data());
    // Reached only when exec failed; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  // Reaping the middle child at once is what keeps it from lingering as a zombie.
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A full errno means exec failed; a 0-byte read means either exec succeeded or the grandchild
  // was never made, which the exit status below tells apart.
  if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(errno_error(error));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("fork falhou");
  return {};
}

bool free_to_share(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes a symbolic link fail to
  // open, so a link is never judged free.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK reports a conflicting POSIX record lock held by another process; F_UNLCK in the reply
  // means there is none.
  bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  // A read lease is refused while anyone has the file open for writing or holds a lease.
  // Other refusals (a file of another owner, a file system without leases) tell nothing.
  bool writing = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  else
    writing = errno == EAGAIN;
  // An exclusive flock that cannot be had at once means another open file holds a BSD lock; one
  // that is taken is released right away.
  bool flocked = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!flocked) ::flock(fd, LOCK_UN);
  ::close(fd);
  return !locked && !writing && !flocked;
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Example: a change time of 1 s plus 500 ns gives changed_ns 1000000500.
  return FileStamp{
      .device = st.st_dev,
      .inode = st.st_ino,
      .changed_ns = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

// Without an atomic rename: a placeholder taken exclusively, then replaced.
Result<bool> rename_over_placeholder(const fs::path& from, const fs::path& to) {
  // O_EXCL reserves the name: any existing entry, a dangling link too, makes the open fail with
  // EEXIST.
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return std::unexpected(errno_error(errno));
  }
  ::close(fd);
  // The rename replaces the empty placeholder; on failure the placeholder is removed so the name
  // is free again.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return std::unexpected(errno_error(e));
  }
  return true;
}

}  // namespace

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
  // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the move.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  // Only the errors that mean the flag is unsupported fall through to the other methods; any other
  // failure is reported.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return std::unexpected(errno_error(errno));
  // File systems without it (NFS, some FUSE ones): a hard link is just as atomic.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    // The link fails on an existing name just as the rename would, and unlinking the source
    // completes the move.
    return true;
  }
  if (errno == EEXIST) return false;
  // File systems that forbid hard links fall back to the placeholder method, in which `to` briefly
  // exists as an empty file.
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
    return std::unexpected(errno_error(errno));
  return rename_over_placeholder(from, to);
}

Result<void> set_mode(const fs::path& path, unsigned mode) {
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(errno_error(errno));
  return {};
}

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // Only a soft limit below the hard one is raised; a failure to read the limits returns 0.
  if (limit.rlim_cur < limit.rlim_max) {
    auto wanted = limit;
    wanted.rlim_cur = limit.rlim_max;
    // An unlimited hard limit cannot be the soft one for files: the kernel's own ceiling is.
    if (wanted.rlim_cur == RLIM_INFINITY) {
      std::ifstream ceiling("/proc/sys/fs/nr_open");
      rlim_t most = 0;
      // When nr_open cannot be read, the request keeps the current soft limit.
      wanted.rlim_cur = ceiling >> most ? most : limit.rlim_cur;
    }
    if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) limit = wanted;
  }
  // An unlimited soft limit is reported as the largest uint64 value.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : limit.rlim_cur;
}

Result<void> mark_hidden(const fs::path&) {
  return {};
}

bool system_tls_config_trusted() {
  return true;
}

std::span<const int> fatal_signals() {
  // Static storage keeps the returned span valid after the call.
  static constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
  return kSignals;
}

std::string signal_description(int signal_number) {
  return strsignal(signal_number);
}

void set_thread_name(std::string_view name) {
  // The kernel keeps 15 bytes and refuses longer names, so cut rather than fail.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), short_name.c_str());
}

namespace {

// "pt_BR.UTF-8@euro" -> "pt-BR"; the C locale names no language.
std::string locale_name(std::string value) {
  // When neither "." nor "@" occurs, substr keeps the whole string, so "en_US" becomes "en-US".
  value = value.substr(0, value.find_first_of(".@"));
  if (value == "C" || value == "POSIX") return {};
  std::ranges::replace(value, '_', '-');
  return value;
}

}  // namespace

// The POSIX rule for message languages: LC_ALL, LC_MESSAGES, LANG (first one set), and,
// as gettext does, the LANGUAGE priority list ahead of it unless that locale is "C".
std::vector<std::string> ui_locale_names() {
  std::string locale;
  // Only the first non-empty variable counts: an empty LC_ALL falls through to LC_MESSAGES.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = env(name); value && !value->empty()) {
      locale = locale_name(*value);
      break;
    }
  }
  std::vector<std::string> names;
  // LANGUAGE is ignored when the locale is empty, that is C, POSIX or unset.
  if (auto list = env("LANGUAGE"); list && !locale.empty()) {
    for (auto part : std::views::split(*list, ':')) {
      auto name = locale_name(std::string(part.begin(), part.end()));
      if (!name.empty()) names.push_back(std::move(name));
    }
  }
  // The locale comes last, so LANGUAGE=es:fr with LANG=pt_BR.UTF-8 gives es, fr, pt-BR.
  if (!locale.empty()) names.push_back(std::move(locale));
  return names;
}

}  // namespace tessary::platform

namespace tessary::platform {

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Result<OutputFile> OutputFile::open(const fs::path& path, Mode mode, unsigned permissions) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // Each mode adds exactly one of O_EXCL, O_APPEND and O_TRUNC; O_EXCL with O_CREAT fails on any
  // existing entry, a link too.
  flags |= mode == Mode::exclusive ? O_EXCL : mode == Mode::append ? O_APPEND : O_TRUNC;
  int fd = ::open(path.c_str(), flags, permissions);
  if (fd < 0) return std::unexpected(errno_error(errno).context("criando " + path.string()));
  return OutputFile(fd);
}

Result<OutputFile> OutputFile::open_at(const fs::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno).context("abrindo " + path.string()));
  // The descriptor is wrapped before the checks, so an early return still closes it.
  OutputFile file(fd);
  auto at = static_cast<off_t>(offset);
  // ftruncate shortens a longer file to `offset` and extends a shorter one with zeros before the
  // position is set there.
  if (::ftruncate(fd, at) != 0 || ::lseek(fd, at, SEEK_SET) != at)
    return std::unexpected(errno_error(errno).context("retomando " + path.string()));
  return file;
}

Result<void> OutputFile::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // write may store fewer bytes than asked, so the span is advanced past what was written and
    // the rest retried.
    auto n = ::write(static_cast<int>(fd_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> OutputFile::close() {
  // fd_ is cleared first, so the destructor never closes the same descriptor again, even when
  // close fails.
  auto fd = static_cast<int>(std::exchange(fd_, kNoHandle));
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno_error(errno));
  return {};
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Result<InputFile> InputFile::open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno).context("abrindo " + path.string()));
  return InputFile(fd);
}

Result<std::uint64_t> InputFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(fd_), &st) != 0) return std::unexpected(errno_error(errno));
  return std::uint64_t(st.st_size);
}

Result<std::size_t> InputFile::read(std::span<std::byte> out) {
  for (;;) {
    auto n = ::read(static_cast<int>(fd_), out.data(), out.size());
    // A result of 0 means end of file and is returned like any other count.
    if (n >= 0) return std::size_t(n);
    if (errno != EINTR) return std::unexpected(errno_error(errno));
  }
}

bool set_receive_low_water(NativeHandle socket, int bytes) {
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0;
}

Result<std::uint64_t> free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    return std::unexpected(errno_error(errno).context("espaço livre em " + path.string()));
  std::uint64_t bytes = 0;
  // Available blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes give 4096000; a
  // product beyond 64 bits is reported as the largest value.
  if (__builtin_mul_overflow(std::uint64_t{info.f_bavail}, std::uint64_t{info.f_frsize}, &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

}  // namespace tessary::platform

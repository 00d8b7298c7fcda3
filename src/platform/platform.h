// The seam between the program and the operating system. Core code reaches the OS only
// through these functions; src/platform/linux and src/platform/windows implement them with
// each system's real facilities.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tessary::platform {

namespace fs = std::filesystem;

// Text inside the program is UTF-8. Paths are built from it and read back as UTF-8
// explicitly: on Windows a plain std::string would be read in the ANSI code page. Neither
// throws: on Linux a path is its bytes either way; on Windows what has no form on the other
// side (bytes that are not UTF-8, a lone surrogate) becomes U+FFFD.
fs::path path_from_utf8(std::string_view text);
std::string utf8_of(const fs::path& path);

// The program's command-line arguments after its own name, as UTF-8 (on Windows from the
// wide command line, whatever the code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// A handle the system gave out: a file descriptor on Linux, a HANDLE on Windows.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// An environment variable, or nothing when it is not set.
std::optional<std::string> env(const char* name);

// The user's per-user settings folder (where "Tessary" lives): $XDG_CONFIG_HOME, else
// ~/.config. Nothing when neither can be determined.
std::optional<fs::path> config_home();

// The user's data folder: $XDG_DATA_HOME, else ~/.local/share.
std::optional<fs::path> data_home();

// The user's downloads folder as `xdg-user-dir DOWNLOAD` reads it from user-dirs.dirs,
// else ~/Downloads.
std::optional<fs::path> download_dir();

// The machine's host name as the system reports it; nothing when it cannot be read or is
// empty.
std::optional<std::string> system_host_name();

// Fills the buffer from the system's cryptographic random source.
void random_bytes(std::span<unsigned char> out);

struct LocalTime {
  int year, month, day, hour, minute, second;
};
// Local wall-clock time for the moment; UTC when the zone cannot be determined.
LocalTime local_time(std::chrono::system_clock::time_point when);

using Ipv4 = std::array<std::uint8_t, 4>;
// IPv4 addresses of the network interfaces, in the order the system reports them.
// Empty when the interfaces cannot be listed.
std::vector<Ipv4> interface_ipv4s();

// Writes the bytes to `temporary`, flushes them to disk, renames onto `target` and flushes
// the folder, so `target` holds either the old or the new contents after a crash.
Result<void> replace_file_durably(const fs::path& temporary, const fs::path& target,
                                  std::string_view bytes);

// The per-user runtime folder for the lock and socket: $XDG_RUNTIME_DIR, else a 0700 folder
// under /tmp named for the user.
Result<fs::path> runtime_dir();

// Exclusive, process-lifetime lock marking the first running copy. Released by the system
// when the process ends.
class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Takes the lock at `path`; nothing when another process holds it or it cannot be taken.
  static std::optional<InstanceLock> acquire(const fs::path& path);

 private:
  explicit InstanceLock(NativeHandle fd) : fd_(fd) {}
  NativeHandle fd_;
};

// Full path of the running executable.
std::optional<fs::path> executable_path();

// The user's home folder: $HOME, else the password database's entry.
std::optional<fs::path> home_folder();

// This process's id.
int process_id();

// Ids of the other processes whose executable is `executable` (read from /proc); never the
// caller.
std::vector<int> processes_running(const fs::path& executable);

// Ends a process at once (SIGKILL); a process that is already gone is not an error.
void kill_process(int pid);

// Starts a program in a session of its own without waiting for it: nothing is left behind
// to reap. `program` without a "/" is looked up in PATH. Fails when it cannot be executed.
Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args);

// Whether a file can be opened for reading and no other process still writes it: none holds
// a lock on it, and none has it open for writing (a read lease is then refused). Needs no
// write permission, so a read-only file is judged like any other.
bool free_to_share(const fs::path& path);

// What tells one file from another that later takes its name: a file moved or copied in
// over an old one's name has a stamp of its own.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;  // status change time: a rename or a new link moves it
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file itself (a link is not followed); nothing when it cannot be read.
std::optional<FileStamp> file_stamp(const fs::path& path);

// Renames `from` to `to` unless something, a dangling link too, is already there: false
// then, and nothing moved. Atomic where the file system allows (no moment in which `to`
// exists but is not complete).
Result<bool> rename_if_free(const fs::path& from, const fs::path& to);

// A file opened for writing with plain system calls, so a failed write (a full disk) reports
// the system's own text. Closed with the object if close() was not called.
class OutputFile {
 public:
  enum class Mode { truncate, exclusive, append };

  OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile();

  // truncate: created or emptied; exclusive: created, failing when anything (a link too)
  // already exists at the path; append: created or kept, every write going to its end.
  // `permissions` are the mode bits of a new file (Windows has none).
  static Result<OutputFile> open(const fs::path& path, Mode mode, unsigned permissions = 0666);
  // Reopens an existing file to write on from `offset`, cutting off whatever lies beyond it.
  static Result<OutputFile> open_at(const fs::path& path, std::uint64_t offset);
  // Writes all the bytes.
  Result<void> write(std::span<const std::byte> bytes);
  Result<void> close();

 private:
  explicit OutputFile(NativeHandle fd) : fd_(fd) {}
  NativeHandle fd_;
};

// A file opened for reading with plain system calls. Closed with the object.
class InputFile {
 public:
  InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, kNoHandle)) {}
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  static Result<InputFile> open(const fs::path& path);
  // The length of the file as opened, not of whatever the path names by now.
  Result<std::uint64_t> size() const;
  // Reads up to `out.size()` bytes; 0 at the end of the file.
  Result<std::size_t> read(std::span<std::byte> out);

 private:
  explicit InputFile(NativeHandle fd) : fd_(fd) {}
  NativeHandle fd_;
};

// Bytes that this user may still write on the file system holding `path` (what is kept back
// for the superuser does not count).
Result<std::uint64_t> free_space(const fs::path& path);

// Opens the user's file manager on `folder` with `files` selected (the FileManager1 D-Bus
// interface that Nautilus, Dolphin, Nemo and Thunar offer); when no file manager offers it
// but a session bus is there, opens the folder with the default application. Blocks for
// the D-Bus round trip.
Result<void> show_items_in_file_manager(const fs::path& folder, const std::vector<fs::path>& files);

// Sets the mode bits of a file or folder (0700, 0600). Windows has no mode bits: a mode that
// shuts out group and others gives the path an owner-only access list instead.
Result<void> set_mode(const fs::path& path, unsigned mode);

// Raises the soft limit on open files to the hard limit, so that many connections can be held
// at once (the usual soft limit of 1,024 is soon reached on a busy network). Returns the
// soft limit in force afterwards.
std::uint64_t raise_open_file_limit();

// Asks the system to wake a reader of the socket only once `bytes` have arrived. False when
// the system cannot (Windows has no such mark): reads then wake on every arrival.
bool set_receive_low_water(NativeHandle socket, int bytes);

// Hides a file or folder from the file manager's default view. Linux needs nothing: the
// names that are hidden start with a dot.
Result<void> mark_hidden(const fs::path& path);

// Whether OpenSSL may read the system's configuration file. On Linux that file belongs to
// the distribution; on Windows its folder could be one any user creates, so it is never read.
bool system_tls_config_trusted();

// The signals that mean the process is dying of a fault, and a signal's name for the log.
std::span<const int> fatal_signals();
std::string signal_description(int signal_number);

// Names the calling thread as tools such as ps and gdb show it (at most 15 bytes kept).
void set_thread_name(std::string_view name);

// The user's interface languages as locale names ("pt-BR", "es-ES"), most wanted first;
// empty when the system names none.
std::vector<std::string> ui_locale_names();

}  // namespace tessary::platform

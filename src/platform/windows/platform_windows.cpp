// The platform seam on Win32. Text is UTF-8 inside the program and wide at every call here.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <bcrypt.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/platform.h"
#include "platform/windows/text_windows.h"

namespace tessary::platform {

namespace {

struct HandleClose {
  void operator()(HANDLE h) const {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleClose>;

HANDLE as_handle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
NativeHandle from_handle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE || !h ? kNoHandle : reinterpret_cast<NativeHandle>(h);
}

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(raw, CoTaskMemFree);
  if (FAILED(hr) || !raw || !*raw) return std::nullopt;
  return fs::path(raw);
}

}  // namespace

fs::path path_from_utf8(std::string_view text) {
  return fs::path(wide_from_utf8(text));
}

std::string utf8_of(const fs::path& path) {
  return utf8_from_wide(path.native());
}

std::vector<std::string> program_arguments(int, char**) {
  // The narrow argv is in the ANSI code page; the wide command line holds every name.
  int count = 0;
  std::unique_ptr<LPWSTR, LocalFreeDeleter> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::string> out;
  for (int i = 1; argv && i < count; ++i) out.push_back(utf8_from_wide(argv.get()[i]));
  return out;
}

std::optional<std::string> env(const char* name) {
  std::wstring wide_name = wide_from_utf8(name);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n);
  return utf8_from_wide(value);
}

std::optional<fs::path> config_home() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::optional<fs::path> data_home() {
  return known_folder(FOLDERID_LocalAppData);
}

std::optional<fs::path> download_dir() {
  return known_folder(FOLDERID_Downloads);
}

std::optional<std::string> system_host_name() {
  wchar_t buffer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buffer, &size) || size == 0) return std::nullopt;
  return utf8_from_wide(std::wstring_view(buffer, size));
}

void random_bytes(std::span<unsigned char> out) {
  // ProcessPrng (Windows 10 and later) cannot fail; older systems and Wine lack it.
  using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);
  static const ProcessPrngFn process_prng = [] {
    HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module ? reinterpret_cast<ProcessPrngFn>(
                        reinterpret_cast<void*>(GetProcAddress(module, "ProcessPrng")))
                  : nullptr;
  }();
  if (process_prng) {
    if (process_prng(out.data(), out.size())) return;
    std::terminate();
  }
  while (!out.empty()) {
    auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size(), 1u << 30));
    if (!BCRYPT_SUCCESS(
            BCryptGenRandom(nullptr, out.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::terminate();  // nothing sensible is left to do without a random source
    out = out.subspan(chunk);
  }
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
  // FILETIME counts 100 ns steps from 1601; system_clock counts from 1970.
  constexpr std::int64_t kEpochDifference = 116444736000000000LL;
  auto ticks =
      std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
          when.time_since_epoch())
          .count() +
      kEpochDifference;
  FILETIME file_time{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!FileTimeToSystemTime(&file_time, &utc)) return {1970, 1, 1, 0, 0, 0};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::vector<Ipv4> interface_ipv4s() {
  std::vector<Ipv4> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
  for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, kFlags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (!address || address->sa_family != AF_INET) continue;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
      Ipv4 a;
      std::memcpy(a.data(), &sin->sin_addr.s_addr, 4);
      out.push_back(a);
    }
  }
  return out;
}

Result<void> replace_file_durably(const fs::path& temporary, const fs::path& target,
                                  std::string_view bytes) {
  {
    // Created for its owner alone, as 0600 does on Linux: the files written this way hold
    // the settings and the authority's key, readable by no one else from the first byte.
    auto owner_only = owner_only_acl();
    if (!owner_only) return std::unexpected(owner_only.error());
    SECURITY_DESCRIPTOR descriptor;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, static_cast<PACL>(owner_only->acl.get()),
                                   FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
      return std::unexpected(last_error());
    SECURITY_ATTRIBUTES security{sizeof security, &descriptor, FALSE};
    // A leftover would keep its own access list: only a new file takes this one.
    DeleteFileW(temporary.c_str());
    UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &security, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
    while (!bytes.empty()) {
      DWORD written = 0;
      auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
      if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr))
        return std::unexpected(last_error());
      bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) return std::unexpected(last_error());
  }
  // WRITE_THROUGH returns only once the rename is on disk.
  if (!MoveFileExW(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return std::unexpected(last_error());
  return {};
}

Result<fs::path> runtime_dir() {
  // Only the instance lock and channel live here, and on Windows they are named kernel
  // objects; the folder is where their names come from.
  if (auto dir = known_folder(FOLDERID_LocalAppData)) return *dir / "Tessary";
  return fail("pasta de dados local desconhecida");
}

InstanceLock::~InstanceLock() {
  if (fd_ != kNoHandle) CloseHandle(as_handle(fd_));
}

std::optional<InstanceLock> InstanceLock::acquire(const fs::path& path) {
  // One copy per session: the named mutex Local\Tessary.Instancia. A lock asked for at
  // another place (tests run side by side) gets a mutex of its own.
  std::wstring name = L"Local\\Tessary.Instancia";
  if (auto default_dir = runtime_dir(); !default_dir || path != *default_dir / "tessary.lock") {
    std::wstring place = path.wstring();
    for (auto& c : place)
      if (c == L'\\') c = L'/';
    name += L"." + place;
  }
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex) return std::nullopt;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return std::nullopt;
  }
  return InstanceLock(from_handle(mutex));
}

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> home_folder() {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty())
    return path_from_utf8(*profile);
  return known_folder(FOLDERID_Profile);
}

int process_id() {
  return static_cast<int>(GetCurrentProcessId());
}

std::vector<int> processes_running(const fs::path& executable) {
  std::vector<int> pids;
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  const std::wstring wanted = executable.wstring();
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process) continue;
    wchar_t image[32768];
    DWORD size = static_cast<DWORD>(std::size(image));
    if (!QueryFullProcessImageNameW(process.get(), 0, image, &size)) continue;
    // Windows paths compare without regard to case.
    if (CompareStringOrdinal(image, static_cast<int>(size), wanted.c_str(),
                             static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL)
      pids.push_back(static_cast<int>(entry.th32ProcessID));
  }
  return pids;
}

void kill_process(int pid) {
  if (pid <= 0 || pid == process_id()) return;
  UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process) TerminateProcess(process.get(), 1);
}

Result<void> start_detached(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring command_line = quoted_argument(program.wstring());
  for (const auto& arg : args) command_line += L" " + quoted_argument(wide_from_utf8(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // A bare name is looked up the way the shell would (no application name given).
  std::wstring program_text = program.wstring();
  bool bare = program_text.find_first_of(L"\\/") == std::wstring::npos;
  if (!CreateProcessW(bare ? nullptr : program_text.c_str(), command_line.data(), nullptr, nullptr,
                      FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                      nullptr, nullptr, &startup, &info))
    return std::unexpected(last_error());
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

bool free_to_share(const fs::path& path) {
  // Reading while sharing reads only fails while another handle may write the file (or
  // shares no reading). Asking for no write access keeps a read-only file shareable.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  return file.get() != INVALID_HANDLE_VALUE;
}

Result<void> set_mode(const fs::path& path, unsigned mode) {
  if ((mode & 077) != 0) return {};
  return restrict_to_owner(path);
}

Result<void> mark_hidden(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  if (attributes & FILE_ATTRIBUTE_HIDDEN) return {};
  if (!SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN))
    return std::unexpected(last_error());
  return {};
}

bool system_tls_config_trusted() {
  return false;
}

std::span<const int> fatal_signals() {
  static constexpr int kSignals[] = {SIGSEGV, SIGFPE, SIGILL, SIGABRT};
  return kSignals;
}

std::string signal_description(int signal_number) {
  switch (signal_number) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGFPE:
      return "Floating point exception";
    case SIGILL:
      return "Illegal instruction";
    case SIGABRT:
      return "Aborted";
    default:
      return "Unknown signal " + std::to_string(signal_number);
  }
}

void set_thread_name(std::string_view name) {
  // Windows 10 1607 and later; looked up so older systems and Wine without it still start.
  using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description =
      reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), wide_from_utf8(name).c_str());
}

std::vector<std::string> ui_locale_names() {
  // The user's default interface language, as Windows' own settings name it.
  wchar_t name[85] = {};
  if (LCIDToLocaleName(MAKELCID(GetUserDefaultUILanguage(), SORT_DEFAULT), name, 85, 0) <= 1)
    return {};
  return {utf8_from_wide(name)};
}

OutputFile::~OutputFile() {
  if (fd_ != kNoHandle) CloseHandle(as_handle(fd_));
}

Result<OutputFile> OutputFile::open(const fs::path& path, Mode mode, unsigned) {
  // CREATE_NEW fails on anything already there, a link included. Appending access alone
  // makes every write land at the end, as O_APPEND does.
  DWORD access = mode == Mode::append ? FILE_APPEND_DATA : GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | (mode == Mode::append ? FILE_SHARE_WRITE : 0);
  DWORD disposition = mode == Mode::exclusive ? CREATE_NEW
                      : mode == Mode::append  ? OPEN_ALWAYS
                                              : CREATE_ALWAYS;
  HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error().context("criando " + utf8_of(path)));
  return OutputFile(from_handle(file));
}

Result<OutputFile> OutputFile::open_at(const fs::path& path, std::uint64_t offset) {
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error().context("abrindo " + utf8_of(path)));
  OutputFile file(from_handle(handle));
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
    return std::unexpected(last_error().context("retomando " + utf8_of(path)));
  return file;
}

Result<void> OutputFile::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(as_handle(fd_), bytes.data(), chunk, &written, nullptr))
      return std::unexpected(last_error());
    bytes = bytes.subspan(written);
  }
  return {};
}

Result<void> OutputFile::close() {
  HANDLE file = as_handle(std::exchange(fd_, kNoHandle));
  if (file && file != INVALID_HANDLE_VALUE && !CloseHandle(file))
    return std::unexpected(last_error());
  return {};
}

InputFile::~InputFile() {
  if (fd_ != kNoHandle) CloseHandle(as_handle(fd_));
}

Result<InputFile> InputFile::open(const fs::path& path) {
  // Others may still read, write, rename or delete it, as on Linux.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::unexpected(last_error().context("abrindo " + utf8_of(path)));
  return InputFile(from_handle(file));
}

Result<std::uint64_t> InputFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(fd_), &size)) return std::unexpected(last_error());
  return std::uint64_t(size.QuadPart);
}

Result<std::size_t> InputFile::read(std::span<std::byte> out) {
  DWORD got = 0;
  auto chunk = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!ReadFile(as_handle(fd_), out.data(), chunk, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(last_error());
  }
  return std::size_t(got);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  // The entry itself, a link not followed; a folder needs backup semantics to be opened.
  UniqueHandle file(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
    return std::nullopt;
  return FileStamp{.device = info.dwVolumeSerialNumber,
                   .inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                   .changed_ns = basic.ChangeTime.QuadPart * 100};
}

Result<bool> rename_if_free(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails, atomically, on anything at `to`.
  if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return false;
  return std::unexpected(windows_error(error));
}

std::uint64_t raise_open_file_limit() {
  // Windows sets no per-process limit on handles or sockets worth raising.
  return std::numeric_limits<std::uint64_t>::max();
}

Result<std::uint64_t> free_space(const fs::path& path) {
  // What the caller may use: quotas count, as the space kept back for root does on Linux.
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr))
    return std::unexpected(last_error().context("espaço livre em " + utf8_of(path)));
  return std::uint64_t(available.QuadPart);
}

bool set_receive_low_water(NativeHandle, int) {
  // Winsock refuses SO_RCVLOWAT.
  return false;
}

}  // namespace tessary::platform

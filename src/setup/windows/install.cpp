// Installing, updating and uninstalling on Windows: the installation folder under
// LocalAppData, the uninstall key, and the hidden cmd loop that removes the folder after the
// uninstaller has exited.
#include <windows.h>

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "i18n/i18n.h"
#include "instance/instance.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"
#include "platform/windows/text_windows.h"
#include "setup/setup.h"
#include "setup/windows/registry.h"
#include "setup/windows/windows_setup.h"

namespace tessary::setup {

namespace {

using namespace std::chrono_literals;
using registry::Key;

// Puts the error code's message first and the description of the failed step as its context.
Error from(const std::error_code& error, const std::string& what) {
  return Error(error.message()).context(what);
}

// Lowers ASCII letters only, so two paths that differ only in the case of accented letters still
// compare unequal.
std::wstring ascii_lower(std::wstring text) {
  for (auto& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// Falls back to the path as given when it cannot be resolved, for example a folder that does not
// exist.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// A program of the system folder, so nothing earlier in PATH stands in for it.
fs::path system_program(const wchar_t* name) {
  wchar_t folder[MAX_PATH] = {};
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  // A result of 0 means the call failed, and MAX_PATH or more means the buffer was too small. In
  // both cases only the bare name is used.
  if (n == 0 || n >= MAX_PATH) return fs::path(name);
  return fs::path(folder) / name;
}

// Starts a program without a console window; waits for it when asked.
Result<void> run_hidden(const fs::path& program, std::wstring command_line,
                        const std::optional<fs::path>& working_dir, bool wait) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring application = program.wstring();
  std::wstring folder = working_dir ? working_dir->wstring() : std::wstring();
  // The command line is taken by value because CreateProcessW may write into its buffer. Handles
  // are not inherited, and a null folder means the child starts in this process's current
  // directory.
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW, nullptr, working_dir ? folder.c_str() : nullptr, &startup,
                      &info))
    return std::unexpected(platform::last_error());
  if (wait) WaitForSingleObject(info.hProcess, INFINITE);
  // The handles are closed even when not waiting. The child keeps running on its own.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

// Sleeps before each check, 200 ms per try, so 30 tries wait up to about 6 s. Returns true as soon
// as no other instance is seen.
bool wait_for_no_instance(int tries) {
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_for(200ms);
    if (!another_instance_running()) return true;
  }
  return false;
}

// Copies beside the target and moves it over, so the installed executable is never
// half-written; a running old copy makes the move fail, and the caller tries again.
Result<void> copy_over(const fs::path& from_file, const fs::path& to_file) {
  fs::path temporary = to_file;
  // For example, tessary.exe is copied to tessary.exe.new. Passing FALSE lets a .new left from an
  // earlier failure be overwritten.
  temporary += L".new";
  if (!CopyFileW(from_file.c_str(), temporary.c_str(), FALSE))
    return std::unexpected(platform::last_error());
  if (!MoveFileExW(temporary.c_str(), to_file.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    auto error = platform::last_error();
    // The temporary copy is deleted, so a failed move leaves no .new file behind.
    DeleteFileW(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

Result<void> copy_executable(const fs::path& executable, const fs::path& installed) {
  std::error_code ec;
  // When the running program is already the installed file, nothing is copied. If the installed
  // file is missing, equivalent reports an error, which reads as false, and the copy goes ahead.
  if (fs::equivalent(executable, installed, ec)) return {};
  Result<void> copied;
  // Makes 20 attempts with 250 ms between them, about 4.75 s in all, while an old copy finishes
  // exiting. After the last attempt, its error is returned with context.
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(250ms);
    copied = copy_over(executable, installed);
    if (copied) return {};
  }
  return std::unexpected(std::move(copied.error()).context(ui_text("setup.err_copy")));
}

// The page windows need the runtime's loader beside the program: it goes with the copy.
Result<void> copy_loader(const fs::path& executable, const fs::path& install_dir) {
  fs::path loader = executable.parent_path() / kWebViewLoader;
  fs::path target = install_dir / kWebViewLoader;
  std::error_code ec;
  // A missing loader beside the source is not an error: there is simply nothing to copy.
  if (!fs::exists(loader, ec) || fs::equivalent(loader, target, ec)) return {};
  Result<void> copied;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(250ms);
    copied = copy_over(loader, target);
    if (copied) return {};
  }
  return std::unexpected(
      std::move(copied.error()).context("copiando " + platform::utf8_of(kWebViewLoader)));
}

Result<void> write_uninstall_key(const fs::path& install_dir, const fs::path& installed) {
  std::error_code error;
  // If the size cannot be read, EstimatedSize is written as 0.
  auto size = fs::file_size(installed, error);
  auto key = Key::create(std::wstring(kUninstallKey));
  if (!key) return std::unexpected(key.error());
  std::string exe = platform::utf8_of(installed);
  // Stops at the first value that fails, and the values written before it stay.
  for (auto [name, value] : {std::pair<const wchar_t*, std::string>{L"DisplayName", "Tessary"},
                             {L"DisplayIcon", exe + ",0"},
                             {L"DisplayVersion", std::string(kVersion)},
                             {L"Publisher", "Kelpworth Software"},
                             {L"InstallLocation", platform::utf8_of(install_dir)},
                             {L"UninstallString", "\"" + exe + "\" --uninstall"}})
    if (auto set = key->set_string(name, value); !set) return set;
  if (auto set = key->set_dword(L"NoModify", 1); !set) return set;
  if (auto set = key->set_dword(L"NoRepair", 1); !set) return set;
  // The size is in KB and counts only the executable: 3,145,728 bytes gives 3072.
  return key->set_dword(L"EstimatedSize", error ? 0 : static_cast<std::uint32_t>(size / 1024));
}

Result<void> remove_folder(const fs::path& folder, const std::string& outer) {
  std::error_code error;
  // A folder that is already missing counts as removed.
  if (!fs::exists(folder, error)) return {};
  fs::remove_all(folder, error);
  if (error) return std::unexpected(from(error, platform::utf8_of(folder)).context(outer));
  return {};
}

}  // namespace

bool installed_copy_exists(const WindowsPlaces& places) {
  auto installed = places.installed_exe();
  if (!installed) return false;
  std::error_code ec;
  (void)fs::status(*installed, ec);
  // Any error while querying the path counts as no installed copy.
  return !ec && fs::exists(*installed, ec);
}

bool installed_copy_exists() {
  return installed_copy_exists(windows_places());
}

bool running_installed_copy(const WindowsPlaces& places,
                            const std::optional<fs::path>& executable) {
  if (!executable || !places.install_dir) return false;
  // Compares the executable's folder with the install folder, after resolving both where possible
  // and lowering ASCII letters.
  return ascii_lower(canonical_or_same(executable->parent_path()).wstring()) ==
         ascii_lower(canonical_or_same(*places.install_dir).wstring());
}

bool running_installed_copy() {
  return running_installed_copy(windows_places(), platform::executable_path());
}

std::optional<std::string> installed_version() {
  auto key = Key::open(std::wstring(kUninstallKey), registry::Access::read);
  if (!key) return std::nullopt;
  // A missing key or value gives nullopt. Callers treat that as no registered installation.
  return key->read_string(L"DisplayVersion");
}

void stop_running_instance() {
  if (!another_instance_running()) return;
  (void)forward_to_running_instance({"quit"});
  // The running copy is asked to quit first. Only if it is still there after about 6 s is it
  // killed.
  if (wait_for_no_instance(30)) return;
  // The filter spares this process's own PID, so an installer that is itself tessary.exe is not
  // killed. The results of taskkill and the final 5 s wait are ignored.
  std::wstring command =
      L"taskkill /f /im tessary.exe /fi \"PID ne " + std::to_wstring(GetCurrentProcessId()) + L"\"";
  (void)run_hidden(system_program(L"taskkill.exe"), command, std::nullopt, true);
  (void)wait_for_no_instance(25);
}

Result<void> install_or_update_at(const WindowsPlaces& places, const fs::path& executable) {
  auto installed = places.installed_exe();
  if (!installed) return fail("pasta LocalAppData");
  // Decided before anything changes: no installed executable or no DisplayVersion makes this a
  // first install, which later starts the program with --pair.
  bool fresh = !(installed_copy_exists(places) && installed_version());
  // Stops the old copy before copying, so the move over its executable can succeed.
  stop_running_instance();

  std::error_code error;
  fs::create_directories(*places.install_dir, error);
  if (error)
    return std::unexpected(from(error, "criando " + platform::utf8_of(*places.install_dir)));
  // The steps run in order: executable, loader, Start Menu shortcut, uninstall key. A failure
  // stops there and leaves the earlier steps in place.
  if (auto copied = copy_executable(executable, *installed); !copied) return copied;
  if (auto loader = copy_loader(executable, *places.install_dir); !loader) return loader;
  if (auto link = create_start_menu_shortcut_at(places, *installed, ui_language()); !link)
    return link;
  if (auto key = write_uninstall_key(*places.install_dir, *installed); !key) return key;

  std::vector<std::string> args;
  if (fresh) args.emplace_back("--pair");
  if (auto started = platform::start_detached(*installed, args); !started)
    return std::unexpected(std::move(started.error()).context(ui_text("setup.err_start")));
  return {};
}

Result<void> install_or_update() {
  auto executable = platform::executable_path();
  if (!executable) return fail("caminho do programa desconhecido");
  return install_or_update_at(windows_places(), *executable);
}

Result<void> uninstall_at(const WindowsPlaces& places, const std::optional<fs::path>& executable,
                          bool wipe) {
  // Stops the running copy first, so its files and folders are no longer in use.
  stop_running_instance();
  if (auto autostart = set_autostart_for(executable, false); !autostart) return autostart;
  remove_explorer_integration_at(places);
  (void)registry::delete_tree(std::wstring(kUninstallKey));

  auto paths = resolve_folders();
  if (!paths) return std::unexpected(paths.error());
  if (auto output = remove_folder(paths->output_dir, ui_text("setup.err_output")); !output)
    return output;
  std::error_code ignored;
  // The outbox file is removed even without wipe, and errors are ignored. The rest of the data
  // folder goes only with wipe.
  fs::remove(paths->data_dir / "outbox.json", ignored);
  if (wipe) {
    if (auto data = remove_folder(paths->data_dir, ui_text("setup.err_data")); !data) return data;
  }
  // The copy running this uninstall cannot remove its own folder: the cmd loop does, after.
  if (places.install_dir && !running_installed_copy(places, executable)) {
    std::error_code error;
    if (fs::exists(*places.install_dir, error)) {
      fs::remove_all(*places.install_dir, error);
      if (error)
        return std::unexpected(from(error, "removendo " + platform::utf8_of(*places.install_dir)));
    }
  }
  return {};
}

Result<void> uninstall(bool wipe) {
  auto places = windows_places();
  if (!places.install_dir) return fail("pasta LocalAppData");
  return uninstall_at(places, platform::executable_path(), wipe);
}

// Runs up to 40 rounds. In each, ping -n 2 to loopback waits about one second, then rmdir runs
// quietly, and the loop exits once the folder is gone, so it lasts about 40 s at most. A single %
// suits a command line, unlike a batch file.
std::wstring self_delete_command(const fs::path& folder) {
  std::wstring dir = folder.wstring();
  return L"/c for /l %i in (1,1,40) do @(ping -n 2 127.0.0.1 >nul & rmdir /s /q \"" + dir +
         L"\" 2>nul & if not exist \"" + dir + L"\" exit)";
}

void schedule_self_delete() {
  auto places = windows_places();
  std::error_code ec;
  if (!places.install_dir || !fs::exists(*places.install_dir, ec)) return;
  // Acts only when this process runs from the install folder and the uninstall key is already
  // gone, as uninstall_at leaves it. An ordinary run never schedules the removal.
  if (!running_installed_copy() || installed_version()) return;
  // cmd reads its raw command line: "cmd " and the arguments as they stand.
  std::wstring command = L"cmd " + self_delete_command(*places.install_dir);
  // cmd starts in the temp folder rather than this process's current folder, which could be the
  // install folder, since a process's current directory cannot be removed. If the temp folder is
  // unknown, the current one is inherited.
  fs::path temporary = fs::temp_directory_path(ec);
  (void)run_hidden(system_program(L"cmd.exe"), command,
                   ec ? std::nullopt : std::optional<fs::path>(temporary), false);
}

}  // namespace tessary::setup

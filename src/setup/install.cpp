// Installing, updating and uninstalling on a Linux desktop, the installed copy, and what a
// start hands over to them.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "config/config.h"
#include "i18n/i18n.h"
#include "instance/instance.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"
#include "setup/files.h"
#include "setup/setup.h"

namespace tessary::setup {

namespace {

using namespace std::chrono_literals;

Error over(Error cause, const std::string& outer) {
  return std::move(cause).context(outer);
}

Error from(const std::error_code& error, const std::string& what) {
  return Error(error.message()).context(what);
}

// Waits up to `tries` x 200 ms for the running copy to go away.
bool wait_for_no_instance(int tries) {
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_for(200ms);
    if (!another_instance_running()) return true;
  }
  return false;
}

// Copies beside the target and renames over it: a running old copy keeps its file, and the
// installed executable is never half-written.
Result<void> copy_executable(const fs::path& from_file, const fs::path& to_file) {
  fs::path temporary = to_file.parent_path() / ".tessary.tmp-copiando";
  std::error_code error;
  fs::copy_file(from_file, temporary, fs::copy_options::overwrite_existing, error);
  if (!error) fs::permissions(temporary, fs::perms(0755), error);
  if (!error) fs::rename(temporary, to_file, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(Error(error.message()));
  }
  return {};
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// ~/.local/bin/tessary, so a terminal finds the program; a file of the user's own there is
// left alone.
Result<void> link_into_bin(const Places& places) {
  std::error_code error;
  auto status = fs::symlink_status(places.bin_link, error);
  if (!error && fs::exists(status) && !fs::is_symlink(status)) return {};
  fs::create_directories(places.bin_link.parent_path(), error);
  if (error)
    return std::unexpected(from(error, "criando " + places.bin_link.parent_path().string()));
  fs::remove(places.bin_link, error);
  fs::create_symlink(places.installed_exe, places.bin_link, error);
  if (error) return std::unexpected(from(error, "criando " + places.bin_link.string()));
  return {};
}

void unlink_from_bin(const Places& places) {
  std::error_code error;
  if (fs::is_symlink(places.bin_link, error) &&
      fs::read_symlink(places.bin_link, error) == places.installed_exe)
    fs::remove(places.bin_link, error);
}

// The installation folder's parent, when the program's folder was all it held, and what
// the web views of earlier versions stored (the pages keep nothing on disk now).
void remove_leftovers(const Places& places) {
  std::error_code ignored;
  fs::path own = places.app_dir.parent_path();
  if (!fs::exists(places.app_dir, ignored)) fs::remove(own, ignored);  // only when empty
  for (const auto& folder : {places.web_data, places.web_cache}) {
    // On a file system that ignores letter case "tessary" is the program's own folder.
    if (fs::equivalent(folder, own, ignored)) continue;
    fs::remove_all(folder, ignored);
  }
}

Result<void> remove_folder(const fs::path& folder, const std::string& outer) {
  std::error_code error;
  if (!fs::exists(folder, error)) return {};
  fs::remove_all(folder, error);
  if (error) return std::unexpected(from(error, folder.string()).context(outer));
  return {};
}

}  // namespace

bool installed_copy_exists(const Places& places) {
  std::error_code ec;
  (void)fs::status(places.installed_exe, ec);
  return !ec;
}

bool installed_copy_exists() {
  auto places = user_places();
  return places && installed_copy_exists(*places);
}

bool running_installed_copy(const Places& places, const std::optional<fs::path>& executable) {
  if (!executable) return false;
  auto canonical_or_same = [](const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  // Linux file names are case-sensitive, so the folders are compared exactly.
  return canonical_or_same(executable->parent_path()) == canonical_or_same(places.app_dir);
}

bool running_installed_copy() {
  auto places = user_places();
  return places && running_installed_copy(*places, platform::executable_path());
}

std::optional<std::string> installed_version(const Places& places) {
  std::ifstream in(places.desktop_entry, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return entry_version(text);
}

std::optional<std::string> installed_version() {
  auto places = user_places();
  if (!places) return std::nullopt;
  return installed_version(*places);
}

void stop_running_instance(const Places& places) {
  if (!another_instance_running()) return;
  (void)forward_to_running_instance({"quit"});
  if (wait_for_no_instance(30)) return;
  for (int pid : platform::processes_running(places.installed_exe)) platform::kill_process(pid);
  (void)wait_for_no_instance(25);
}

Result<void> install_or_update(const Places& places, const fs::path& executable) {
  bool fresh = !(installed_copy_exists(places) && installed_version(places));
  stop_running_instance(places);

  std::error_code error;
  fs::create_directories(places.app_dir, error);
  if (error) return std::unexpected(from(error, "criando " + places.app_dir.string()));

  if (!same_file(executable, places.installed_exe)) {
    Result<void> copied;
    for (int attempt = 1; attempt <= 20; ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(250ms);
      copied = copy_executable(executable, places.installed_exe);
      if (copied) break;
    }
    if (!copied) return std::unexpected(over(copied.error(), ui_text("setup.err_copy")));
  }

  if (auto entry = create_start_menu_shortcut_at(places, places.installed_exe, ui_language());
      !entry)
    return entry;

  auto size = fs::file_size(places.installed_exe, error);
  AppEntry registration{.executable = places.installed_exe,
                        .description = ui_text("shell.description"),
                        .uninstall_name = ui_text("setup.window_uninstall"),
                        .version = std::string(kVersion),
                        .install_location = places.app_dir,
                        .size_kib = error ? 0 : size / 1024};
  if (auto written = write_entry(places.desktop_entry, app_entry_text(registration), 0644);
      !written)
    return written;
  if (auto linked = link_into_bin(places); !linked) return linked;

  std::vector<std::string> args;
  if (fresh) args.emplace_back("--pair");
  if (auto started = platform::start_detached(places.installed_exe, args); !started)
    return std::unexpected(over(started.error(), ui_text("setup.err_start")));
  return {};
}

Result<void> install_or_update() {
  auto places = user_places();
  auto executable = platform::executable_path();
  if (!places) return fail("pasta LocalAppData");
  if (!executable) return fail("caminho do programa desconhecido");
  return install_or_update(*places, *executable);
}

Result<void> uninstall(const Places& places, bool wipe) {
  stop_running_instance(places);
  if (auto autostart = set_autostart_at(places, std::nullopt, false); !autostart) return autostart;
  remove_explorer_integration_at(places);
  std::error_code ignored;
  fs::remove(places.desktop_entry, ignored);
  unlink_from_bin(places);

  auto paths = resolve_folders();
  if (!paths) return std::unexpected(paths.error());
  if (auto output = remove_folder(paths->output_dir, ui_text("setup.err_output")); !output)
    return output;
  fs::remove(paths->data_dir / "outbox.json", ignored);
  if (wipe) {
    if (auto data = remove_folder(paths->data_dir, ui_text("setup.err_data")); !data) return data;
  }
  // The copy that runs this uninstall removes its own folder when its window closes.
  if (!running_installed_copy(places, platform::executable_path())) {
    std::error_code error;
    if (fs::exists(places.app_dir, error)) {
      fs::remove_all(places.app_dir, error);
      if (error) return std::unexpected(from(error, "removendo " + places.app_dir.string()));
    }
  }
  remove_leftovers(places);
  return {};
}

Result<void> uninstall(bool wipe) {
  auto places = user_places();
  if (!places) return fail("pasta LocalAppData");
  return uninstall(*places, wipe);
}

void schedule_self_delete() {
  // Linux lets a running program remove its own folder, so no helper has to wait for the
  // process to end.
  auto places = user_places();
  if (!places) return;
  std::error_code error;
  if (!fs::exists(places->app_dir, error)) return;
  if (!running_installed_copy(*places, platform::executable_path())) return;
  if (installed_version(*places)) return;
  fs::remove_all(places->app_dir, error);
  remove_leftovers(*places);
}

bool setup_dispatch(const std::vector<std::string>& args) {
  auto places = user_places();
  auto executable = platform::executable_path();
  DispatchFacts facts{
      .args = args,
      .development_build = executable && is_development_build(*executable),
      .running_installed = places && running_installed_copy(*places, executable),
      .installed_version = places ? installed_version(*places) : std::nullopt,
      .installed_exists = places && installed_copy_exists(*places),
  };
  Dispatch decision = decide_dispatch(facts);
  switch (decision.action) {
    case Dispatch::Action::RunNormally:
      return false;
    case Dispatch::Action::HandOver:
      if (another_instance_running())
        (void)forward_to_running_instance({"show"});
      else
        (void)platform::start_detached(places->installed_exe, {});
      return true;
    case Dispatch::Action::Window:
      if (open_setup_window(decision.mode, decision.old_version)) return true;
      // Without a display there is no window to ask in: an uninstall asked for on the
      // command line runs at once and keeps the settings; an install is not offered and the
      // program runs where it is.
      if (decision.mode != SetupMode::Uninstall) return false;
      if (auto done = uninstall(false); !done) {
        std::string text = ui_text("setup.failed");
        if (auto at = text.find("{error}"); at != std::string::npos)
          text.replace(at, 7, done.error().text());
        std::cerr << text << "\n";
        return true;
      }
      schedule_self_delete();
      std::cerr << ui_text("setup.uninstalled") << "\n";
      return true;
  }
  return false;
}

}  // namespace tessary::setup

// The installer and Explorer's entries on a Wine profile: what lands in the registry, the
// files and the shortcut links, read back the way Windows' own tools and the shell read them.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "i18n/i18n.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"
#include "platform/windows/text_windows.h"
#include "setup/setup.h"
#include "setup/windows/registry.h"
#include "setup/windows/shortcut.h"
#include "setup/windows/windows_setup.h"
#include "windows_test_support.h"

namespace tessary::setup {
namespace {

using namespace std::chrono_literals;
using testing_windows::reg_query;
using testing_windows::run_capturing;

fs::path u8path(std::string_view text) {
  return platform::path_from_utf8(text);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Waits until the condition holds or about ten seconds have passed.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A folder of this test's own, emptied first.
fs::path scratch(std::string_view name) {
  fs::path folder = fs::temp_directory_path() / "tessary-tests" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// This test program under the name the program has: started that way it records its
// arguments instead of running the tests (see main below).
fs::path program_stand_in(const fs::path& folder, std::string_view name = "Tessary.exe") {
  fs::path copy = folder / u8path(name);
  fs::copy_file(*platform::executable_path(), copy, fs::copy_options::overwrite_existing);
  return copy;
}

// The starts of the stand-in, one line each, its arguments joined by "|".
fs::path record_file() {
  static const fs::path file = [] {
    fs::path f = scratch("record") / "starts.txt";
    SetEnvironmentVariableW(L"TESSARY_TEST_RECORD", f.c_str());
    return f;
  }();
  return file;
}

std::vector<std::string> tessary_links(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (auto name = platform::utf8_of(entry.path().filename()); name.find("Tessary") != name.npos)
      names.push_back(name);
  return names;
}

class WindowsSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    places_ = windows_places();
    ASSERT_TRUE(places_.install_dir && places_.roaming) << "the Wine profile has known folders";
    remove_explorer_integration_at(places_);
    (void)registry::delete_tree(std::wstring(kUninstallKey));
    fs::remove_all(*places_.install_dir);
    // A fresh profile may lack the Run key that Windows always has.
    ASSERT_TRUE(registry::Key::create(std::wstring(kRunKey)));
  }
  WindowsPlaces places_;
};

TEST_F(WindowsSetup, ExplorerEntriesFollowTheLanguageAndRunTheProgramWithTheFile) {
  fs::path program = program_stand_in(scratch("explorer program"));
  fs::path sendto = *places_.sendto_dir();
  write_file(sendto / "iPhone (Tessary).lnk", "old");

  register_explorer_integration_at(places_, program, "pt-BR");
  register_explorer_integration_at(places_, program, "es");

  // One Send To shortcut, in the last language, starting the program with --send.
  EXPECT_EQ(tessary_links(sendto), std::vector<std::string>{"Teléfono (Tessary).lnk"});
  auto link = read_shortcut(sendto / u8path("Teléfono (Tessary).lnk"));
  ASSERT_TRUE(link) << link.error().text();
  EXPECT_EQ(link->target, program);
  EXPECT_EQ(link->arguments, "--send");
  EXPECT_EQ(link->description, "Enviar al teléfono");
  EXPECT_EQ(link->icon, program);
  EXPECT_EQ(link->icon_index, 0);

  // The context-menu verb as reg prints it (its label is checked through the API, which
  // has no code page in the way).
  auto verb = reg_query(std::wstring(kVerbKey));
  ASSERT_TRUE(verb);
  EXPECT_EQ((*verb)["Icon"].data, platform::utf8_of(program) + ",0");
  EXPECT_EQ((*verb)["MultiSelectModel"].data, "Player");
  EXPECT_EQ((*verb)["MUIVerb"].type, "REG_SZ");
  auto key = registry::Key::open(std::wstring(kVerbKey), registry::Access::read);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->read_string(L""), "Enviar al teléfono");
  EXPECT_EQ(key->read_string(L"MUIVerb"), "Enviar al teléfono");
  auto command = reg_query(std::wstring(kVerbKey) + L"\\command");
  ASSERT_TRUE(command);
  std::string line = (*command)["(Default)"].data;
  EXPECT_EQ(line, "\"" + platform::utf8_of(program) + "\" --send \"%1\"");

  // Explorer puts the selected file's full path in place of %1 and starts the line.
  fs::path chosen = scratch("explorer files") / u8path("Férias 2024.jpg");
  write_file(chosen, "jpeg");
  std::string started = line.replace(line.find("%1"), 2, platform::utf8_of(chosen));
  fs::remove(record_file());
  auto run = run_capturing(platform::wide_from_utf8(started));
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(read_file(record_file()), "--send|" + platform::utf8_of(chosen) + "\n");

  remove_explorer_integration_at(places_);
  EXPECT_TRUE(tessary_links(sendto).empty());
  EXPECT_FALSE(reg_query(std::wstring(kVerbKey)));
}

TEST_F(WindowsSetup, ShortcutFailuresAreLoggedAndTheVerbIsStillWritten) {
  // A file where the Send To folder should be: the shortcut cannot be written.
  WindowsPlaces blocked = places_;
  blocked.roaming = scratch("blocked roaming");
  write_file(*blocked.roaming / "Microsoft" / "Windows" / "SendTo", "not a folder");
  fs::path program = program_stand_in(scratch("blocked program"));

  testing_windows::LogCapture written;
  register_explorer_integration_at(blocked, program, "en");
  auto lines = written.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("erro criando o atalho do Enviar para: ")) << lines.back();
  EXPECT_TRUE(reg_query(std::wstring(kVerbKey)));
}

TEST_F(WindowsSetup, RunValueStartsAtLogonAndTurningItOffTwiceSucceeds) {
  fs::path program = program_stand_in(scratch("autostart program"));
  ASSERT_TRUE(set_autostart_for(program, true));
  auto run = reg_query(std::wstring(kRunKey));
  ASSERT_TRUE(run);
  EXPECT_EQ((*run)["Tessary"].data, "\"" + platform::utf8_of(program) + "\" --login");

  EXPECT_TRUE(set_autostart_for(program, false));
  EXPECT_TRUE(set_autostart_for(program, false));
  EXPECT_FALSE(reg_query(std::wstring(kRunKey))->contains("Tessary"));
}

TEST_F(WindowsSetup, InstallUpdateAndUninstallLeaveTheRegistryFilesAndLinksRight) {
  fs::path download = scratch("download");
  fs::path downloaded = program_stand_in(download, "Tessary-0.1.10 (1).exe");
  write_file(download / "WebView2Loader.dll", "loader");
  fs::path installed = *places_.installed_exe();
  fs::remove(record_file());

  // Install: the program, its loader, the Start Menu shortcut and the uninstall key; the
  // installed copy starts with --pair.
  auto done = install_or_update_at(places_, downloaded);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(installed), read_file(downloaded));
  EXPECT_EQ(read_file(*places_.install_dir / "WebView2Loader.dll"), "loader");
  auto start_menu = read_shortcut(*places_.start_menu_shortcut());
  ASSERT_TRUE(start_menu) << start_menu.error().text();
  EXPECT_EQ(start_menu->target, installed);
  EXPECT_EQ(start_menu->arguments, "");
  EXPECT_EQ(start_menu->description, ui_text("shell.description"));

  auto key = reg_query(std::wstring(kUninstallKey));
  ASSERT_TRUE(key);
  std::string exe = platform::utf8_of(installed);
  std::ostringstream size_kib;
  size_kib << "0x" << std::hex << fs::file_size(installed) / 1024;
  const std::map<std::string, testing_windows::RegValue> expected = {
      {"DisplayName", {"REG_SZ", "Tessary"}},
      {"DisplayIcon", {"REG_SZ", exe + ",0"}},
      {"DisplayVersion", {"REG_SZ", std::string(kVersion)}},
      {"Publisher", {"REG_SZ", "Kelpworth Software"}},
      {"InstallLocation", {"REG_SZ", platform::utf8_of(*places_.install_dir)}},
      {"UninstallString", {"REG_SZ", "\"" + exe + "\" --uninstall"}},
      {"NoModify", {"REG_DWORD", "0x1"}},
      {"NoRepair", {"REG_DWORD", "0x1"}},
      {"EstimatedSize", {"REG_DWORD", size_kib.str()}},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ((*key)[name].type, value.type) << name;
    EXPECT_EQ((*key)[name].data, value.data) << name;
  }
  EXPECT_TRUE(eventually([] { return read_file(record_file()) == "--pair\n"; }))
      << read_file(record_file());

  // Update from an older version: the key records this one, and the copy starts plainly.
  ASSERT_TRUE(
      registry::Key::create(std::wstring(kUninstallKey))->set_string(L"DisplayVersion", "0.1.9"));
  done = install_or_update_at(places_, downloaded);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(installed_version(), std::string(kVersion));
  EXPECT_TRUE(eventually([] { return read_file(record_file()) == "--pair\n\n"; }))
      << read_file(record_file());

  // What a normal start of the installed copy adds, and what the program keeps.
  register_explorer_integration_at(places_, installed, "en");
  ASSERT_TRUE(set_autostart_for(installed, true));
  auto paths = resolve_folders();
  ASSERT_TRUE(paths) << paths.error().text();
  write_file(paths->data_dir / "config.toml", "pc_name = \"x\"\n");
  write_file(paths->data_dir / "outbox.json", "[]");
  write_file(paths->output_dir / "waiting.pdf", "pdf");
  write_file(paths->input_dir / "received.jpg", "jpeg");

  // Uninstall keeping the settings: everything of the program goes but them and the
  // received files.
  done = uninstall_at(places_, downloaded, false);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(fs::exists(*places_.install_dir));
  EXPECT_FALSE(reg_query(std::wstring(kUninstallKey)));
  EXPECT_FALSE(reg_query(std::wstring(kVerbKey)));
  EXPECT_FALSE(reg_query(std::wstring(kRunKey))->contains("Tessary"));
  EXPECT_TRUE(tessary_links(*places_.sendto_dir()).empty());
  EXPECT_FALSE(fs::exists(*places_.start_menu_shortcut()));
  EXPECT_FALSE(fs::exists(paths->output_dir));
  EXPECT_FALSE(fs::exists(paths->data_dir / "outbox.json"));
  EXPECT_TRUE(fs::exists(paths->data_dir / "config.toml"));
  EXPECT_EQ(read_file(paths->input_dir / "received.jpg"), "jpeg");

  // With the box checked the data folder goes too; received files still stay.
  done = uninstall_at(places_, downloaded, true);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(fs::exists(paths->data_dir));
  EXPECT_EQ(read_file(paths->input_dir / "received.jpg"), "jpeg");
}

TEST_F(WindowsSetup, InstalledCopyIsFoundIgnoringLetterCase) {
  fs::path folder = *places_.install_dir;
  std::wstring upper = folder.wstring();
  for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
  fs::create_directories(folder);
  EXPECT_TRUE(running_installed_copy(places_, fs::path(upper) / "TESSARY.EXE"));
  EXPECT_FALSE(running_installed_copy(places_, folder.parent_path() / "Tessary.exe"));
  EXPECT_FALSE(running_installed_copy(places_, std::nullopt));
}

TEST_F(WindowsSetup, UninstalledCopyRemovesItsOwnFolderAfterItExits) {
  fs::path download = scratch("self delete");
  fs::path downloaded = program_stand_in(download, "setup.exe");
  ASSERT_TRUE(install_or_update_at(places_, downloaded));
  // The installed copy has been uninstalled: no key, its folder still there.
  ASSERT_TRUE(registry::delete_tree(std::wstring(kUninstallKey)));
  fs::path installed = *places_.installed_exe();
  auto run = run_capturing(L"\"" + installed.wstring() + L"\" --schedule-self-delete");
  EXPECT_EQ(run.exit_code, 0u);
  for (int i = 0; i < 300 && fs::exists(*places_.install_dir); ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(*places_.install_dir));
}

}  // namespace
}  // namespace tessary::setup

// Started under the program's own name, this binary stands in for it: it records its
// arguments in the file TESSARY_TEST_RECORD names, or schedules the removal of its folder.
int main(int argc, char** argv) {
  using namespace tessary;
  auto self = platform::executable_path();
  if (self && self->filename() == L"Tessary.exe") {
    auto args = platform::program_arguments(argc, argv);
    if (args == std::vector<std::string>{"--schedule-self-delete"}) {
      setup::schedule_self_delete();
      return 0;
    }
    std::string line;
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "|" : "") + args[i];
    if (auto record = platform::env("TESSARY_TEST_RECORD"))
      std::ofstream(platform::path_from_utf8(*record), std::ios::app | std::ios::binary)
          << line << "\n";
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Installing and uninstalling in a temporary home, with a stand-in program that records how
// it was started.
#include <gtest/gtest.h>

#include "setup/setup.h"
#include "test_support.h"

namespace tessary::setup {
namespace {

using namespace tessary::testing;

// Fixture that points HOME and the XDG folders into a temporary home. Because members are built in
// declaration order, places is declared after the ScopedEnv members so that user_places() is
// evaluated with those variables already set.
class Install : public ::testing::Test {
 protected:
  Install()
      : env_home("HOME", home.path().string()),
        env_config("XDG_CONFIG_HOME", (home / ".config").string()),
        env_data("XDG_DATA_HOME", (home / ".local/share").string()),
        env_run("XDG_RUNTIME_DIR", (home / "run").string()),
        env_lang("TESSARY_LANG", "en"),
        places(*user_places()),
        download(home / "Downloads with space/tessary") {
    fs::create_directories(home / "run");
    write_file(download, "#!/bin/sh\necho \"$@\" > \"" + (home / "started.tmp").string() +
                             "\"\nmv \"" + (home / "started.tmp").string() + "\" \"" +
                             (home / "started").string() + "\"\n");
    // The program must be executable to start; the unstartable-copy test sets it back to 0644.
    fs::permissions(download, fs::perms(0755));
  }

  // How the installed copy was started: its arguments, or nothing.
  std::optional<std::string> started() {
    // The installed copy starts in the background, so this polls for up to ten seconds. It deletes
    // the record afterwards so that the next start is seen afresh.
    if (!eventually([&] { return fs::exists(home / "started"); }, std::chrono::seconds(10)))
      return std::nullopt;
    std::string args = read_file(home / "started");
    fs::remove(home / "started");
    return args;
  }

  TempDir home;
  ScopedEnv env_home, env_config, env_data, env_run, env_lang;
  Places places;
  fs::path download;
};

TEST_F(Install, AFreshInstallRegistersAndStartsTheCopyForPairing) {
  EXPECT_FALSE(installed_copy_exists(places));
  ASSERT_TRUE(install_or_update(places, download));

  EXPECT_EQ(read_file(places.installed_exe), read_file(download));
  // The installed copy sits under XDG_DATA_HOME, which the fixture set to home/.local/share.
  EXPECT_EQ(places.installed_exe, home / ".local/share/Tessary/app/tessary");
  EXPECT_EQ(installed_version(places), "0.1.10");
  EXPECT_EQ(fs::read_symlink(home / ".local/bin/tessary"), places.installed_exe);
  EXPECT_TRUE(fs::exists(home / ".local/share/icons/hicolor/64x64/apps/tessary.png"));
  std::string entry = read_file(home / ".local/share/applications/tessary.desktop");
  // The desktop entry's Exec line quotes the installed path and passes --uninstall.
  EXPECT_NE(entry.find("Exec=\"" + places.installed_exe.string() + "\" --uninstall"),
            std::string::npos)
      << entry;
  EXPECT_EQ(started(), "--pair\n");

  // Run again (an update over the same version): the copy starts without --pair.
  ASSERT_TRUE(install_or_update(places, download));
  EXPECT_EQ(started(), "\n");
}

TEST_F(Install, AnUnstartableCopyIsReportedWithItsCause) {
  // The download is neither a program nor executable, so starting the installed copy fails and
  // install_or_update returns that error with its cause appended.
  write_file(download, "not a program");
  fs::permissions(download, fs::perms(0644));
  auto result = install_or_update(places, download);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("could not start the installed Tessary: "))
      << result.error().text();
}

// Begins every test from a full install: it waits for the copy's start, adds the file-manager
// integration and autostart, and seeds settings, the authority key, the outbox and both download
// folders.
class Uninstall : public Install {
 protected:
  void SetUp() override {
    ASSERT_TRUE(install_or_update(places, download));
    // Consumes the start record left by the install, so it is not left over for a later start.
    ASSERT_TRUE(started());
    register_explorer_integration_at(places, places.installed_exe, "en");
    ASSERT_TRUE(set_autostart_at(places, places.installed_exe, true));
    write_file(data / "config.toml", "pc_name = \"PC\"\n");
    write_file(data / "certs/ca.key.pem", "key");
    write_file(data / "outbox.json", "[]");
    write_file(home / "Downloads/Tessary/output/waiting.jpg", "x");
    write_file(home / "Downloads/Tessary/input/received.jpg", "x");
  }

  void expect_program_gone() {
    EXPECT_FALSE(fs::exists(places.app_dir));
    EXPECT_FALSE(fs::exists(places.desktop_entry));
    EXPECT_FALSE(fs::exists(places.autostart_entry));
    EXPECT_FALSE(fs::exists(places.dolphin_menu));
    EXPECT_FALSE(fs::exists(places.nemo_action));
    // symlink_status reports even a dangling link, which fs::exists on the link's target would
    // miss.
    EXPECT_FALSE(fs::exists(fs::symlink_status(places.bin_link)));
    // The scripts folder itself stays; only its entries go.
    EXPECT_TRUE(fs::is_empty(places.scripts_dir));
    EXPECT_EQ(installed_version(places), std::nullopt);
    // Files already received stay, while the output folder and the outbox are removed.
    EXPECT_EQ(read_file(home / "Downloads/Tessary/input/received.jpg"), "x");
    EXPECT_FALSE(fs::exists(home / "Downloads/Tessary/output"));
    EXPECT_FALSE(fs::exists(data / "outbox.json"));
  }

  fs::path data = home / ".config/Tessary";
};

TEST_F(Uninstall, KeepsTheSettingsAndTheAuthorityUnlessAskedToWipe) {
  ASSERT_TRUE(uninstall(places, false));
  expect_program_gone();
  EXPECT_EQ(read_file(data / "config.toml"), "pc_name = \"PC\"\n");
  EXPECT_EQ(read_file(data / "certs/ca.key.pem"), "key");
}

TEST_F(Uninstall, WithWipeTheDataFolderGoesToo) {
  ASSERT_TRUE(uninstall(places, true));
  expect_program_gone();
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(Uninstall, ALeftoverLinkOfTheUsersOwnStays) {
  // Replaces the installed link with a regular file of the user's own, which uninstall must leave
  // untouched.
  fs::remove(places.bin_link);
  write_file(places.bin_link, "mine");
  ASSERT_TRUE(uninstall(places, false));
  EXPECT_EQ(read_file(places.bin_link), "mine");
}

}  // namespace
}  // namespace tessary::setup

// The desktop entries in a temporary home: what each file says, and that every file manager
// would start the program with the right arguments, whatever the path holds.
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "setup/setup.h"
#include "test_support.h"

namespace tessary::setup {
namespace {

using namespace tessary::testing;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename());
  return names;
}

// A key of a key file, read by GLib as every desktop reads it.
std::string keyfile_string(const fs::path& file, const char* group, const char* key) {
  GKeyFile* keys = g_key_file_new();
  std::string value;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (char* v = g_key_file_get_string(keys, group, key, nullptr)) {
      value = v;
      g_free(v);
    }
  }
  g_key_file_free(keys);
  return value;
}

class Entries : public ::testing::Test {
 protected:
  Entries()
      : places(places_under(home.path(), home / ".local/share", home / ".config")),
        // A program path with spaces, quotes and a dollar sign. (GLib refuses a program path
        // with "%" before expanding it, so that one is checked as text below.)
        program(home / "odd \"dir\" $HOME it's `x`" / "tessary") {
    // The stand-in program writes its arguments, one per line, where the test reads them.
    write_file(program, "#!/bin/sh\nfor a do printf '%s\\n' \"$a\"; done > \"" +
                            (home / "args").string() + ".tmp\"\nmv \"" + (home / "args").string() +
                            ".tmp\" \"" + (home / "args").string() + "\"\n");
    fs::permissions(program, fs::perms(0755));
  }

  // Waits for the stand-in program's argument list.
  std::vector<std::string> arguments_seen() {
    std::vector<std::string> lines;
    if (!eventually([&] { return fs::exists(home / "args"); }, std::chrono::seconds(10)))
      return lines;
    std::istringstream in(read_file(home / "args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(home / "args");
    return lines;
  }

  // Starts an Exec line the way a desktop does (GLib follows the Desktop Entry rules).
  std::vector<std::string> launch_exec(const std::string& exec,
                                       const std::vector<fs::path>& files) {
    GKeyFile* keys = g_key_file_new();
    g_key_file_set_string(keys, "Desktop Entry", "Type", "Application");
    g_key_file_set_string(keys, "Desktop Entry", "Name", "t");
    g_key_file_set_string(keys, "Desktop Entry", "Exec", exec.c_str());
    GDesktopAppInfo* app = g_desktop_app_info_new_from_keyfile(keys);
    g_key_file_free(keys);
    EXPECT_NE(app, nullptr) << exec;
    if (!app) return {};
    GList* list = nullptr;
    for (const auto& f : files) list = g_list_append(list, g_file_new_for_path(f.c_str()));
    GError* error = nullptr;
    bool launched = g_app_info_launch(G_APP_INFO(app), list, nullptr, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_list_free_full(list, g_object_unref);
    g_object_unref(app);
    return arguments_seen();
  }

  TempDir home;
  Places places;
  fs::path program;
};

TEST_F(Entries, AStartInSpanishAfterOneInPortugueseLeavesOneSendToEntry) {
  register_explorer_integration_at(places, program, "pt-BR");
  EXPECT_EQ(names_in(places.scripts_dir), std::set<std::string>{"Celular (Tessary)"});
  write_file(places.scripts_dir / "iPhone (Tessary)", "#!/bin/sh\n");

  register_explorer_integration_at(places, program, "es");
  EXPECT_EQ(names_in(places.scripts_dir), std::set<std::string>{"Teléfono (Tessary)"});
  auto script = fs::status(places.scripts_dir / "Teléfono (Tessary)").permissions();
  EXPECT_NE(script & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(keyfile_string(places.dolphin_menu, "Desktop Action send", "Name"),
            "Enviar al teléfono");
  EXPECT_EQ(keyfile_string(places.nemo_action, "Nemo Action", "Name"), "Enviar al teléfono");
}

TEST_F(Entries, TheNautilusScriptSendsTheSelectionAsAbsolutePaths) {
  register_explorer_integration_at(places, program, "en");
  fs::path folder = home / "Pictures with space";
  write_file(folder / "a b.jpg", "x");
  write_file(folder / "c'd.txt", "x");
  // Nautilus runs the script in the selection's folder with the names as arguments.
  std::string command =
      "cd " + shell_word(folder.string()) + " && NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" +
      shell_word((folder / "a b.jpg").string() + "\n" + (folder / "c'd.txt").string() + "\n") +
      " " + shell_word((places.scripts_dir / "Phone (Tessary)").string()) +
      " 'a b.jpg' \"c'd.txt\"";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(arguments_seen(), (std::vector<std::string>{"--send", (folder / "a b.jpg").string(),
                                                        (folder / "c'd.txt").string()}));

  // Without arguments the selection comes from the environment alone.
  command = "cd / && NAUTILUS_SCRIPT_SELECTED_FILE_PATHS=" +
            shell_word((folder / "a b.jpg").string() + "\n") + " " +
            shell_word((places.scripts_dir / "Phone (Tessary)").string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(arguments_seen(), (std::vector<std::string>{"--send", (folder / "a b.jpg").string()}));
}

TEST_F(Entries, TheContextMenuEntriesRunTheProgramWithSendAndTheSelectedFiles) {
  register_explorer_integration_at(places, program, "en");
  std::vector<fs::path> files = {home / "one file.jpg", home / "two\"file.mov"};
  std::vector<std::string> expected = {"--send", files[0].string(), files[1].string()};

  // Dolphin: its action's Exec follows the Desktop Entry rules.
  EXPECT_EQ(launch_exec(keyfile_string(places.dolphin_menu, "Desktop Action send", "Exec"), files),
            expected);
  EXPECT_EQ(keyfile_string(places.dolphin_menu, "Desktop Action send", "Name"), "Send to phone");

  // Nemo: splits Exec as a shell would and puts the paths in place of %F.
  std::string exec = keyfile_string(places.nemo_action, "Nemo Action", "Exec");
  gint argc = 0;
  gchar** argv = nullptr;
  ASSERT_TRUE(g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) << exec;
  std::vector<std::string> words(argv, argv + argc);
  g_strfreev(argv);
  EXPECT_EQ(words, (std::vector<std::string>{program.string(), "--send", "%F"}));
}

TEST_F(Entries, AutostartRunsTheProgramWithLoginAndTurnsOffTwice) {
  ASSERT_TRUE(set_autostart_at(places, program, true));
  EXPECT_EQ(launch_exec(keyfile_string(places.autostart_entry, "Desktop Entry", "Exec"), {}),
            std::vector<std::string>{"--login"});
  EXPECT_TRUE(set_autostart_at(places, program, false));
  EXPECT_FALSE(fs::exists(places.autostart_entry));
  EXPECT_TRUE(set_autostart_at(places, program, false));
}

TEST_F(Entries, TheApplicationEntryStartsTheProgramAndOffersTheUninstall) {
  ASSERT_TRUE(create_start_menu_shortcut_at(places, program, "en"));
  for (int size : kIconSizes) EXPECT_TRUE(fs::exists(icon_file(places, size))) << size;
  EXPECT_EQ(keyfile_string(places.desktop_entry, "Desktop Entry", "Comment"),
            "Transfer files between your phone and your computer");
  EXPECT_EQ(launch_exec(keyfile_string(places.desktop_entry, "Desktop Entry", "Exec"), {}),
            std::vector<std::string>{});
  EXPECT_EQ(
      launch_exec(keyfile_string(places.desktop_entry, "Desktop Action uninstall", "Exec"), {}),
      std::vector<std::string>{"--uninstall"});
  // Until the installer registers it, the entry names no installed version.
  EXPECT_EQ(installed_version(places), std::nullopt);
}

TEST_F(Entries, RemovingTheIntegrationLeavesNoEntryOfAnyLanguage) {
  register_explorer_integration_at(places, program, "pt-BR");
  for (const char* name : {"Phone (Tessary)", "Teléfono (Tessary)", "iPhone (Tessary)"})
    write_file(places.scripts_dir / name, "#!/bin/sh\n");
  write_file(places.scripts_dir / "someone else's script", "#!/bin/sh\n");
  ASSERT_TRUE(create_start_menu_shortcut_at(places, program, "pt-BR"));

  remove_explorer_integration_at(places);
  EXPECT_EQ(names_in(places.scripts_dir), std::set<std::string>{"someone else's script"});
  EXPECT_FALSE(fs::exists(places.desktop_entry));
  EXPECT_FALSE(fs::exists(places.dolphin_menu));
  EXPECT_FALSE(fs::exists(places.nemo_action));
  for (int size : kIconSizes) EXPECT_FALSE(fs::exists(icon_file(places, size)));
}

TEST(ExecLine, QuotesEveryArgumentAsTheDesktopEntryRulesAsk) {
  EXPECT_EQ(exec_argument("/a b/100% \"x\" $y `z` \\w"),
            "\"/a b/100%% \\\"x\\\" \\$y \\`z\\` \\\\w\"");
  EXPECT_EQ(keyfile_value(" a\\b\nc\td"), "\\sa\\\\b\\nc\\td");
  EXPECT_EQ(shell_word("it's"), "'it'\\''s'");
}

TEST_F(Entries, SendToPathsCoverEveryLanguageThenTheOldName) {
  auto paths = sendto_shortcut_paths(places);
  std::vector<std::string> names;
  for (const auto& p : paths) names.push_back(p.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"Celular (Tessary)", "Teléfono (Tessary)",
                                             "Phone (Tessary)", "iPhone (Tessary)"}));
}

}  // namespace
}  // namespace tessary::setup

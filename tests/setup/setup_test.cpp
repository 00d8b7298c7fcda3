// Versions, the start-up decision and the setup window's behaviour without a display.
#include "setup/setup.h"

#include <gtest/gtest.h>

#include <mutex>

#include "setup/session.h"
#include "test_support.h"

namespace tessary::setup {
namespace {

using namespace tessary::testing;

// The cases pin down the comparison: fields are compared as numbers, so 10 beats 9, and spaces are
// ignored. When the shared fields are equal, the version with more fields ranks higher, so "0.1.x"
// beats "0.1" even though the x field counts as 0. A field that is negative, or above 4294967295,
// counts as 0. The empty string equals "0".
TEST(Versions, CompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0.1.10", "0.1.9", std::strong_ordering::greater},
           {"0.1.9", "0.1", std::strong_ordering::greater},
           {"0.1.10", "0.1", std::strong_ordering::greater},
           {"0.1.10 ", "0.1.10", std::strong_ordering::equal},
           {" 0. 1 .10", "0.1.10", std::strong_ordering::equal},
           {"0.1.x", "0.1.0", std::strong_ordering::equal},
           {"0.1.x", "0.1", std::strong_ordering::greater},
           {"0.1.4294967296", "0.1.0", std::strong_ordering::equal},
           {"0.1.4294967295", "0.1.0", std::strong_ordering::greater},
           {"", "0", std::strong_ordering::equal},
           {"0.1.-1", "0.1.0", std::strong_ordering::equal},
           {"1.0", "0.99.99", std::strong_ordering::greater},
       })
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// Each case's facts are, in order: the arguments, whether this is a development build, whether the
// running program is the installed copy, the installed version, and whether the installed
// executable exists. The expected results require --uninstall to come first, then a development
// build, the installed copy itself and a file to send. After those, an installed version is
// compared with 0.1.10: an older one gives an Update window carrying the old version, an equal or
// newer one hands over, and a version or an executable alone gives a fresh Install window.
TEST(Dispatch, FollowsItsRulesInOrder) {
  using Action = Dispatch::Action;
  struct Case {
    const char* what;
    DispatchFacts facts;
    Action action;
    SetupMode mode;
    std::string old;
  };
  const std::optional<std::string> none;
  for (const Case& c : std::vector<Case>{
           {"nothing installed",
            {{}, false, false, none, false},
            Action::Window,
            SetupMode::Install,
            ""},
           {"--uninstall wins over a development build",
            {{"--send", "--uninstall"}, true, true, "0.1.10", true},
            Action::Window,
            SetupMode::Uninstall,
            ""},
           {"development build",
            {{}, true, false, none, false},
            Action::RunNormally,
            SetupMode::Install,
            ""},
           {"the installed copy",
            {{}, false, true, "0.1.10", true},
            Action::RunNormally,
            SetupMode::Install,
            ""},
           {"a file to send",
            {{"--send", "a.jpg"}, false, false, none, false},
            Action::RunNormally,
            SetupMode::Install,
            ""},
           {"older installed",
            {{"--login"}, false, false, "0.1.9", true},
            Action::Window,
            SetupMode::Update,
            "0.1.9"},
           {"same installed",
            {{}, false, false, "0.1.10 ", true},
            Action::HandOver,
            SetupMode::Install,
            ""},
           {"newer installed",
            {{}, false, false, "0.2", true},
            Action::HandOver,
            SetupMode::Install,
            ""},
           {"version but no executable",
            {{}, false, false, "0.1.10", false},
            Action::Window,
            SetupMode::Install,
            ""},
           {"executable but no version",
            {{}, false, false, none, true},
            Action::Window,
            SetupMode::Install,
            ""},
       }) {
    Dispatch d = decide_dispatch(c.facts);
    EXPECT_EQ(d.action, c.action) << c.what;
    // Mode and old version only mean something when a window is chosen, so other actions do not
    // check them.
    if (d.action == Action::Window) {
      EXPECT_EQ(d.mode, c.mode) << c.what;
      EXPECT_EQ(d.old_version, c.old) << c.what;
    }
  }
}

// Both paths lie under the folder that holds CMakeCache.txt, one of them a level deeper; a program
// under a folder with no cache file is not a development build.
TEST(Dispatch, ABuildTreeIsADevelopmentBuild) {
  TempDir root;
  write_file(root / "build/CMakeCache.txt", "");
  write_file(root / "build/release/tessary", "");
  write_file(root / "elsewhere/tessary", "");
  EXPECT_TRUE(is_development_build(root / "build/release/tessary"));
  EXPECT_TRUE(is_development_build(root / "build/tessary"));
  EXPECT_FALSE(is_development_build(root / "elsewhere/tessary"));
}

// A path that reaches the installed executable through a directory symlink still counts as the
// installed copy. An unknown path (nullopt) never does.
TEST(Dispatch, TheInstalledCopyIsRecognisedThroughLinks) {
  TempDir home;
  Places places = places_under(home.path(), home / "data", home / "config");
  write_file(places.installed_exe, "");
  fs::create_directories(home / "bin");
  fs::create_directory_symlink(places.app_dir, home / "bin/linked");
  EXPECT_TRUE(running_installed_copy(places, places.installed_exe));
  EXPECT_TRUE(running_installed_copy(places, home / "bin/linked/tessary"));
  EXPECT_FALSE(running_installed_copy(places, home / "tessary"));
  EXPECT_FALSE(running_installed_copy(places, std::nullopt));
}

// The version key is read only from the main group; the same key under a [Desktop Action] group
// yields nothing.
TEST(Registration, RecordsTheVersionInTheMainGroupOnly) {
  AppEntry entry{.executable = "/x/tessary",
                 .description = "d",
                 .uninstall_name = "u",
                 .version = "0.1.10",
                 .install_location = "/x",
                 .size_kib = 12};
  EXPECT_EQ(entry_version(app_entry_text(entry)), "0.1.10");
  entry.version.reset();
  EXPECT_EQ(entry_version(app_entry_text(entry)), std::nullopt);
  EXPECT_EQ(entry_version("[Desktop Action x]\nX-Tessary-Version=9\n"), std::nullopt);
}

// The window's page and loop, recorded; posted tasks run when the test says.
class RecordingScreen : public SetupScreen {
 public:
  void run_script(const std::string& script) override { scripts.push_back(script); }
  // Work from the operation's thread can post here, hence the lock.
  void post(std::function<void()> task) override {
    std::lock_guard guard(lock);
    tasks.push_back(std::move(task));
  }
  void end_loop() override { ended = true; }
  void open_folder(const fs::path& folder) override { opened.push_back(folder); }

  // Runs the tasks posted so far, waiting up to a few seconds for at least one.
  bool run_posted() {
    bool any = eventually([&] {
      std::lock_guard guard(lock);
      return !tasks.empty();
    });
    // The tasks are swapped out under the lock and run outside it, so a task that posts again does
    // not deadlock; a task posted while these run waits for the next call.
    std::vector<std::function<void()>> now;
    {
      std::lock_guard guard(lock);
      now.swap(tasks);
    }
    for (auto& t : now) t();
    return any;
  }

  std::mutex lock;
  std::vector<std::function<void()>> tasks;
  std::vector<std::string> scripts;
  std::vector<fs::path> opened;
  bool ended = false;
};

// While an operation runs, and until the page answers "done", every other message and the close
// request are ignored. Message names are case-sensitive, and only a close after "done" ends the
// loop and calls on_close.
TEST(Session, RunsOneOperationAtATimeAndReportsIt) {
  RecordingScreen screen;
  std::vector<std::string> calls;
  bool closed = false;
  SetupSession session(
      screen,
      {.install = [&]() -> Result<void> {
         calls.push_back("install");
         // The page receives this as "context: message", as the expected script below shows.
         return std::unexpected(Error("Permission denied").context("could not copy Tessary.exe"));
       },
       .uninstall = [&](bool wipe) -> Result<void> {
         calls.push_back(wipe ? "all" : "keep");
         return {};
       },
       .on_close = [&] { closed = true; },
       .received_folder = [] { return std::optional<fs::path>("/d/Tessary/input"); }});

  session.message("install");
  session.message("install");        // busy: ignored
  session.message("uninstall:all");  // busy: ignored
  session.message("close");          // busy: ignored
  session.close_requested();         // busy: ignored
  ASSERT_TRUE(screen.run_posted());
  EXPECT_EQ(calls, std::vector<std::string>{"install"});
  EXPECT_EQ(screen.scripts,
            std::vector<std::string>{
                "finished(false, \"could not copy Tessary.exe: Permission denied\")"});
  EXPECT_FALSE(screen.ended);
  // Still busy after reporting: the session waits for the page's "done".
  EXPECT_TRUE(session.busy());

  session.message("done");
  session.message("uninstall:keep");
  ASSERT_TRUE(screen.run_posted());
  EXPECT_EQ(screen.scripts.back(), "finished(true, '')");
  session.message("done");
  session.message("open-files");
  EXPECT_EQ(screen.opened, std::vector<fs::path>{"/d/Tessary/input"});
  session.message("Close");  // not a message of the page
  EXPECT_FALSE(screen.ended);
  session.close_requested();
  EXPECT_TRUE(screen.ended);
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "keep"}));
}

TEST(Session, TheUninstallPageNamesTheRealReceiveFolder) {
  struct Case {
    fs::path folder;
    std::optional<fs::path> home;
    std::string shown;
  };
  // The home prefix becomes ~ only when the folder lies under home as a whole path component, so
  // /home/anabela is not under /home/ana; a trailing slash on home makes no difference, and with
  // no home the path is shown as it is.
  for (const auto& c :
       {Case{"/home/ana/Descargas/Tessary/input", "/home/ana", "~/Descargas/Tessary/input"},
        Case{"/home/ana/Descargas/Tessary/input", "/home/ana/", "~/Descargas/Tessary/input"},
        Case{"/data/Baixados/Tessary/input", "/home/ana", "/data/Baixados/Tessary/input"},
        Case{"/home/anabela/Tessary/input", "/home/ana", "/home/anabela/Tessary/input"},
        Case{"/home/ana/Downloads/Tessary/input", std::nullopt,
             "/home/ana/Downloads/Tessary/input"}})
    EXPECT_EQ(folder_for_page(c.folder, c.home), c.shown) << c.folder;
  // The folder is percent-encoded from its UTF-8 bytes, '/' included, while an empty old version
  // still appears as "old=".
  EXPECT_EQ(setup_page_path("uninstall", "", "~/Área de trabalho/Tessary/input"),
            "/win/setup.html?mode=uninstall&v=0.1.10&old=&folder=~%2F%C3%81rea%20de%20trabalho"
            "%2FTessary%2Finput");
  // With no folder, the folder parameter is left out altogether.
  EXPECT_EQ(setup_page_path("update", "0.1.9", std::nullopt),
            "/win/setup.html?mode=update&v=0.1.10&old=0.1.9");
}

TEST(Session, ErrorTextsReachThePageAsJsonStrings) {
  // The error text is escaped as a JSON string (quote and newline); "</script>" passes through
  // unchanged.
  EXPECT_EQ(finished_script(std::unexpected(Error("a \"b\"\n</script>"))),
            "finished(false, \"a \\\"b\\\"\\n</script>\")");
}

}  // namespace
}  // namespace tessary::setup

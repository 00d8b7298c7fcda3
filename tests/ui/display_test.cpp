// The GTK shell under a virtual display: real windows, real web views, real pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "shell_test_support.h"
#include "ui/shell.h"

namespace tessary::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path web_folder() {
  const char* source = std::getenv("TESSARY_SOURCE");
  return fs::path(source ? source : ".") / "web";
}

class DisplayTest : public ::testing::Test {
 protected:
  DisplayTest() {
    config.pc_name = "PC da Sala";
    auto host = folder_host(config, web_folder());
    host.set_pairing_mode = [this](bool open) { pairing = open; };
    shell.emplace(events, std::move(host), [this](int code) { exit_code = code; });
  }

  std::optional<GtkShell::Window> first(PageKind kind) { return window_of(*shell, kind); }
  // Waits for a window of the kind to be on screen with its page loaded.
  GtkShell::Window shown(PageKind kind) {
    auto found = wait_for_window(*shell, kind, 20s);
    EXPECT_TRUE(found && found->visible) << "window did not appear";
    return found.value_or(GtkShell::Window{});
  }
  // Lets the page settle (its scripts and the answers to them).
  void settle() { run_for(*shell, 400ms); }

  Config config;
  bool pairing = false;
  std::optional<int> exit_code;
  EventQueue events;
  std::optional<GtkShell> shell;
};

TEST_F(DisplayTest, PairingWindowOpensPairingModeAndListsPhones) {
  config.devices = {Device{.id = "a1",
                           .name = "Ana",
                           .token = "",
                           .always_accept = false,
                           .paired_at = "",
                           .last_seen = 0,
                           .model = "iPhone; iOS 17"}};
  events.proxy().post(shell_event::ShowPair{});
  auto window = shown(PageKind::Pair);
  EXPECT_EQ(window.width, 460);
  EXPECT_EQ(window.height, 640);
  EXPECT_TRUE(pairing);
  settle();
  // The page asked for the list and rendered it: report the rows back through the bridge.
  shell->run_script(window.id,
                    "window.ipc.postMessage('name:rows=' + document.querySelectorAll('.dev-row')"
                    ".length + ' pc=' + document.getElementById('pc').value)");
  shell->run_until([&] { return config.pc_name.starts_with("rows="); }, 5s);
  EXPECT_EQ(config.pc_name, "rows=1 pc=PC da Sala");

  shell->run_script(window.id, "document.getElementById('done').click()");
  shell->run_until([&] { return !first(PageKind::Pair); }, 5s);
  EXPECT_FALSE(first(PageKind::Pair));
  EXPECT_FALSE(pairing);
}

TEST_F(DisplayTest, ApprovalAnswersFromItsButtonsAndRefusesWhenClosed) {
  struct Case {
    std::string action;  // script in the page, or empty to close the window
    Decision expected;
  };
  for (const auto& c : {Case{"document.getElementById('refuse').click()", Decision::refuse},
                        Case{"document.getElementById('always').checked = true;"
                             "document.getElementById('accept').click()",
                             Decision::always},
                        Case{"", Decision::refuse}}) {
    std::optional<std::optional<Decision>> answer;
    shell_event::Approve approve;
    approve.device = "iPhone de Ana";
    approve.count = 2;
    approve.bytes = 3'400'000;
    approve.kinds = {{"heic", 2}};
    approve.reply = Reply<Decision>([&](std::optional<Decision> d) { answer = d; });
    events.proxy().post(std::move(approve));
    auto window = shown(PageKind::Accept);
    EXPECT_EQ(window.width, 440);
    EXPECT_EQ(window.height, 318);
    EXPECT_TRUE(window.on_top);
    if (c.action.empty())
      shell->request_close(window.id);
    else
      shell->run_script(window.id, c.action);
    shell->run_until([&] { return answer.has_value(); }, 5s);
    ASSERT_TRUE(answer && *answer) << c.action;
    EXPECT_EQ(**answer, c.expected) << c.action;
    shell->run_until([&] { return !first(PageKind::Accept); }, 5s);
    EXPECT_FALSE(first(PageKind::Accept));
  }
}

TEST_F(DisplayTest, ProgressPanelAppearsBottomRightWithoutFocus) {
  events.proxy().post(shell_event::ShowPair{});
  auto pair = shown(PageKind::Pair);
  events.proxy().post(shell_event::Progress{"in", "Ana", 1, 3, 100, 300});
  auto panel = shown(PageKind::Progress);
  EXPECT_EQ(panel.width, 360);
  EXPECT_EQ(panel.height, 96);
  EXPECT_FALSE(panel.decorated);
  EXPECT_FALSE(panel.in_taskbar);
  EXPECT_FALSE(panel.accepts_focus);
  EXPECT_FALSE(panel.active);
  EXPECT_TRUE(panel.on_top);
  auto screen = shell->work_area();
  EXPECT_EQ(panel.x, screen.first - 374);
  EXPECT_EQ(panel.y, screen.second - 110);
  (void)pair;
}

TEST_F(DisplayTest, QuitFromTheTrayMenuEndsWithCodeZero) {
  events.proxy().post(shell_event::Menu{"quit"});
  shell->run_until([&] { return exit_code.has_value(); }, 5s);
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace tessary::ui

int main(int argc, char** argv) {
  // Keep WebKit's caches and the tray icons out of the real user's folders.
  auto home =
      std::filesystem::temp_directory_path() / ("tessary-display-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  if (!tessary::ui::open_display()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}

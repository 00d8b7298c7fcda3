// The GTK shell under a virtual display: real windows, real web views, real pages.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "shell_test_support.h"
#include "ui/lone_window.h"
#include "ui/shell.h"

extern char** environ;

namespace tessary::ui {

inline std::filesystem::path web_folder() {
  const char* source = std::getenv("TESSARY_SOURCE");
  return std::filesystem::path(source ? source : ".") / "web";
}

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// Phones as the pairing window lists them, the longest names the window stores.
std::vector<Device> phones(std::size_t count) {
  std::vector<Device> list;
  for (std::size_t i = 0; i < count; ++i)
    list.push_back(Device{.id = "p" + std::to_string(i),
                          .name = std::string(39, 'W') + std::to_string(i),
                          .token = "",
                          .always_accept = false,
                          .paired_at = "",
                          .last_seen = 0,
                          .model = "iPhone 15 Pro Max; iOS 18.1"});
  return list;
}

// The text a QR code in the picture carries, read the way a phone's camera would.
std::string decode_qr(const fs::path& picture) {
  std::string command = "zbarimg -q --raw '" + picture.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Phones pair while the window is open, at every height the window opens with: the list
// scrolls, and the QR code and the done button stay whole and the code stays readable.
TEST_F(DisplayTest, PairingQrCodeStaysWholeAndReadableAsPhonesPair) {
  auto picture = fs::temp_directory_path() / ("tessary-qr-" + std::to_string(::getpid()) + ".png");
  for (std::size_t at_open : {0, 1, 2, 3}) {
    config.devices = phones(at_open);
    events.proxy().post(shell_event::ShowPair{});
    auto window = shown(PageKind::Pair);
    ASSERT_EQ(window.height, pair_window_height(at_open));
    for (std::size_t paired = 0; paired <= 9; ++paired) {
      SCOPED_TRACE("height " + std::to_string(window.height) + ", " + std::to_string(paired) +
                   " phones");
      config.devices = phones(paired);
      shell->run_script(window.id, "window.ipc.postMessage('devices')");
      auto rows = [&] {
        return shell->evaluate(window.id, "String(document.querySelectorAll('.dev-row').length)",
                               2s);
      };
      ASSERT_TRUE(shell->run_until([&] { return rows() == std::to_string(paired); }, 5s));
      auto boxes = shell->evaluate(window.id, R"((function () {
          function box(e) { var r = e.getBoundingClientRect(); return [r.top, r.bottom, r.left, r.right]; }
          var qr = box(document.querySelector('.qr-box')), done = box(document.getElementById('done'));
          return JSON.stringify({ qr: qr, done: done, h: innerHeight, w: innerWidth });
        })())",
                                   2s);
      ASSERT_TRUE(boxes);
      auto b = nlohmann::json::parse(*boxes);
      double qr_bottom = b["qr"][1], done_top = b["done"][0], done_bottom = b["done"][1];
      EXPECT_GE(double(b["qr"][0]), 0.0);
      EXPECT_LE(qr_bottom, done_top) << *boxes;
      EXPECT_LE(done_bottom, double(b["h"])) << *boxes;
      ASSERT_TRUE(shell->save_snapshot(window.id, picture));
      EXPECT_EQ(decode_qr(picture), "http://192.168.1.20:8080/");
    }
    shell->request_close(window.id);
    ASSERT_TRUE(shell->run_until([&] { return !first(PageKind::Pair); }, 5s));
  }
  fs::remove(picture);
}

// The web processes this program has started, by process id.
std::set<int> web_processes() {
  std::set<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.insert(std::stoi(name));
  }
  return found;
}

// Opens a window with `open` and kills the web process that came with it.
bool kill_new_page_process(const std::function<void()>& open) {
  auto before = web_processes();
  open();
  std::set<int> fresh;
  for (int pid : web_processes())
    if (!before.count(pid)) fresh.insert(pid);
  if (fresh.size() != 1) return false;
  return ::kill(*fresh.begin(), SIGKILL) == 0;
}

TEST_F(DisplayTest, APanelWhosePageDiesGoesAndTheNextTransferShowsAFreshOne) {
  std::uint64_t dead = 0;
  ASSERT_TRUE(kill_new_page_process([&] {
    events.proxy().post(shell_event::Progress{"in", "Ana", 1, 3, 100, 300});
    dead = shown(PageKind::Progress).id;
  }));
  EXPECT_TRUE(shell->run_until([&] { return !first(PageKind::Progress); }, 10s))
      << "the blank panel stays on top";
  events.proxy().post(shell_event::Progress{"in", "Ana", 2, 3, 200, 300});
  auto panel = shown(PageKind::Progress);
  EXPECT_NE(panel.id, dead);
  EXPECT_EQ(shell->evaluate(panel.id, "document.getElementById('title').textContent", 5s),
            "Receiving from Ana");
}

TEST_F(DisplayTest, AWindowWhosePageDiesLoadsItAgain) {
  std::uint64_t id = 0;
  ASSERT_TRUE(kill_new_page_process([&] {
    events.proxy().post(shell_event::ShowPair{});
    id = shown(PageKind::Pair).id;
    settle();
  }));
  auto pc = [&] { return shell->evaluate(id, "document.getElementById('pc').value", 1s); };
  // The page answers again once it has been loaded anew.
  run_for(*shell, 500ms);
  EXPECT_TRUE(shell->run_until([&] { return pc() == "PC da Sala"; }, 10s));
  auto window = first(PageKind::Pair);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->id, id);
  EXPECT_TRUE(window->visible);
}

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The windows of a root window property holding a list of them ("window id # 0x1, 0x2").
std::vector<unsigned long> root_windows(const char* property) {
  std::string text = run_command(std::string("xprop -root ") + property + " 2>/dev/null");
  std::vector<unsigned long> list;
  for (auto at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
    list.push_back(std::stoul(text.substr(at), nullptr, 16));
  return list;
}

// A process of its own, ended (and waited for) with the object.
class Child {
 public:
  // `extra` is added to this process's environment.
  explicit Child(std::vector<std::string> args, std::vector<std::string> extra = {}) {
    std::vector<char*> argv, env;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) env.push_back(*e);
    for (auto& e : extra) env.push_back(e.data());
    env.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) pid_ = 0;
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = 0;
};

// Under a window manager that keeps new windows from stealing the focus, each window the
// program opens or brings to the front comes above the one the user was working in, also
// when another program (the installer's update window) opens it.
TEST_F(DisplayTest, EveryWindowComesToTheFrontUnderAWindowManager) {
  Child window_manager({"metacity", "--sm-disable", "--compositor=none"});
  ASSERT_TRUE(
      shell->run_until([] { return !root_windows("_NET_SUPPORTING_WM_CHECK").empty(); }, 10s));
  auto on_top = [&](unsigned long xid) {
    return shell->run_until(
        [&] {
          auto active = root_windows("_NET_ACTIVE_WINDOW");
          auto stack = root_windows("_NET_CLIENT_LIST_STACKING");
          return active == std::vector<unsigned long>{xid} && !stack.empty() && stack.back() == xid;
        },
        5s);
  };
  // The user works in the pairing window.
  events.proxy().post(shell_event::ShowPair{});
  auto pair = shown(PageKind::Pair);
  ASSERT_TRUE(on_top(pair.xid));
  run_command("xdotool mousemove --window " + std::to_string(pair.xid) + " 230 200 click 1");
  settle();

  // A normal window that the window manager lets the user close and move, not minimize.
  auto property = [&](unsigned long xid, const char* name) {
    return run_command("xprop -id " + std::to_string(xid) + " " + name);
  };
  EXPECT_NE(property(pair.xid, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_NORMAL"),
            std::string::npos);
  auto actions = property(pair.xid, "_NET_WM_ALLOWED_ACTIONS");
  EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
  EXPECT_EQ(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;

  events.proxy().post(shell_event::Menu{"devices"});
  auto devices = shown(PageKind::Devices);
  EXPECT_TRUE(on_top(devices.xid)) << "the devices window opened behind";
  events.proxy().post(shell_event::ShowPair{});
  EXPECT_TRUE(on_top(pair.xid)) << "the pairing window was not raised";

  // Another program's window: started from a launcher, which stamps the start with its
  // time, and the user goes on working in the pairing window while it loads.
  auto before = root_windows("_NET_CLIENT_LIST");
  Child other({"/proc/self/exe", "--lone-window"}, {"DESKTOP_STARTUP_ID=launcher-1_TIME1"});
  run_command("xdotool mousemove --window " + std::to_string(pair.xid) + " 230 200 click 1");
  std::optional<unsigned long> fresh;
  shell->run_until(
      [&] {
        for (auto xid : root_windows("_NET_CLIENT_LIST"))
          if (std::find(before.begin(), before.end(), xid) == before.end()) fresh = xid;
        return fresh.has_value();
      },
      20s);
  ASSERT_TRUE(fresh) << "the other program's window did not appear";
  EXPECT_TRUE(on_top(*fresh)) << "the other program's window opened behind";
}

TEST_F(DisplayTest, QuitFromTheTrayMenuEndsWithCodeZero) {
  events.proxy().post(shell_event::Menu{"quit"});
  shell->run_until([&] { return exit_code.has_value(); }, 5s);
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace tessary::ui

int main(int argc, char** argv) {
  // The other program of the stacking test: one page window, until it is ended.
  if (argc == 2 && std::string(argv[1]) == "--lone-window") {
    if (!tessary::ui::open_display()) return 1;
    tessary::Config config;
    tessary::ui::LoneWindow window({.title = "Tessary Setup",
                                    .path = "/win/setup.html?mode=update&v=0.1.10&old=0.1.9",
                                    .width = 440,
                                    .height = 380,
                                    .init_script = std::nullopt},
                                   tessary::ui::folder_host(config, tessary::ui::web_folder()), {});
    window.run();
    return 0;
  }
  return tessary::ui::run_display_tests(argc, argv, "tessary-display-");
}

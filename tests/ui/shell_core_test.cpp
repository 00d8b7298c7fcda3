/*
 * Drives ShellCore with events and a controlled clock against RecordingToolkit, a fake screen
 * recording every window, script, tray frame, tooltip, opened folder and exit code. The host's
 * lambdas read and change the fixture's own Config. post stores the time handle asks to be woken
 * at, and tick advances the tray animation when a test moves now forward. Windows are found by
 * kind with first_of and addressed by id. The tests show a page's scripts waiting until a
 * PageLoaded event for it arrives.
 */
#include "ui/shell_core.h"

#include <gtest/gtest.h>

#include <map>

#include "device_support.h"

namespace tessary::ui {
namespace {

using namespace std::chrono_literals;
using Clock = ShellCore::Clock;

// What the fake screen keeps of one window; open turns false when the shell destroys the window's
// view.
struct RecordedWindow {
  WindowSpec spec;
  bool panel = false;
  bool visible = false;
  bool focused = false;
  bool open = true;
  int raised = 0;
  int reloaded = 0;
  std::vector<std::string> scripts;
};

// Records what the shell asks of the screen.
class RecordingToolkit : public Toolkit {
 public:
  // Each view writes into its window's entry in the toolkit's map, and that entry stays at the
  // same address while other ids are added.
  class View : public PageView {
   public:
    explicit View(RecordedWindow& w) : w_(w) {}
    ~View() override { w_.open = false; }
    void run_script(const std::string& script) override { w_.scripts.push_back(script); }
    void show(bool focus) override {
      w_.visible = true;
      if (focus) w_.focused = true;
    }
    void bring_to_front() override { ++w_.raised; }
    void reload() override { ++w_.reloaded; }

   private:
    RecordedWindow& w_;
  };

  // fail_windows makes every open return null, for the tests where a request gets no window.
  std::unique_ptr<PageView> open_window(std::uint64_t id, const WindowSpec& spec) override {
    if (fail_windows) return nullptr;
    windows[id] = RecordedWindow{.spec = spec, .scripts = {}};
    return std::make_unique<View>(windows[id]);
  }
  // The panel gets the same fixed spec the layout test uses: the progress page, 360 by 96, on top.
  std::unique_ptr<PageView> open_panel(std::uint64_t id) override {
    windows[id] = RecordedWindow{.spec = {.kind = PageKind::Progress,
                                          .path = "/win/progress.html",
                                          .width = 360,
                                          .height = 96,
                                          .on_top = true,
                                          .init_script = std::nullopt},
                                 .panel = true,
                                 .scripts = {}};
    return std::make_unique<View>(windows[id]);
  }
  bool has_tray() const override { return tray; }
  // The busy animation has six frames; in the tests below show_frame(-1) is the resting icon.
  int busy_frames() const override { return 6; }
  void show_frame(int frame) override { frames.push_back(frame); }
  void set_tooltip(const std::string& text) override { tooltip = text; }
  // The autostart menu item's tick, which the shell reads to decide what to store.
  bool autostart_checked() const override { return check; }
  void open_folder(const std::filesystem::path& folder) override { folders.push_back(folder); }
  void exit_program(int code) override { exit_code = code; }

  std::map<std::uint64_t, RecordedWindow> windows;
  bool fail_windows = false;
  bool tray = true;
  bool check = true;
  std::vector<int> frames;
  std::string tooltip;
  std::vector<std::filesystem::path> folders;
  std::optional<int> exit_code;
};

class ShellCoreTest : public ::testing::Test {
 protected:
  // The host's lambdas capture this, so they act on the fixture's fields for the life of the test.
  ShellCoreTest() {
    config.pc_name = "PC";
    ShellHost host;
    host.text = [](std::string_view key) { return "[" + std::string(key) + "]"; };
    host.config = [this] { return config; };
    host.update_config = [this](const std::function<bool(Config&)>& change) -> Result<void> {
      // The change is applied to config every time. A save is counted only when the change reports
      // one, and fail_save then returns an error with the change already in memory.
      if (change(config)) ++saves;
      if (fail_save) return fail("disco cheio");
      return {};
    };
    host.devices = [this] {
      std::vector<DeviceStatus> list;
      for (const auto& d : config.devices)
        list.push_back({.device = d, .online = false, .last_contact = std::nullopt, .queued = 0});
      return list;
    };
    host.forget_presence = [this](const std::string& id) { forgotten.push_back(id); };
    host.set_pairing_mode = [this](bool open) { pairing.push_back(open); };
    host.set_autostart = [this](bool on) -> Result<void> {
      autostart_entry = on;
      return {};
    };
    host.input_dir = [] { return std::filesystem::path("/in"); };
    host.output_dir = [] { return std::filesystem::path("/out"); };
    host.pairing_url = [] { return std::string("http://192.168.1.20:8080/"); };
    host.now = [] { return std::uint64_t{1000}; };
    // The goodbye on the network must go out while the process still lives.
    host.before_quit = [this] {
      EXPECT_FALSE(screen.exit_code);
      ++goodbyes;
    };
    // shell is declared last, so it is destroyed first, while screen and the windows its views
    // point into still exist.
    shell = std::make_unique<ShellCore>(std::move(host), screen, t0);
  }

  // handle returns when the shell next wants a tick, or nothing when no timer is due.
  void post(ShellEvent event) { wake = shell->handle(std::move(event), now); }
  void ipc(std::uint64_t id, std::string text) { post(shell_event::Ipc{id, std::move(text)}); }
  // Fails the test when no window of that kind is open, and returns 0 then.
  std::uint64_t only(PageKind kind) {
    auto id = shell->first_of(kind);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // The outer optional stays empty until the reply fires; an inner empty value is a reply that
  // carries no decision.
  Reply<Decision> decision_into(std::optional<std::optional<Decision>>& answer) {
    return Reply<Decision>([&answer](std::optional<Decision> d) { answer = d; });
  }

  Config config;
  int saves = 0;
  int goodbyes = 0;
  bool fail_save = false;
  std::vector<std::string> forgotten;
  std::vector<bool> pairing;
  bool autostart_entry = false;
  RecordingToolkit screen;
  Clock::time_point t0 = Clock::now();
  Clock::time_point now = t0;
  std::optional<Clock::time_point> wake;
  std::unique_ptr<ShellCore> shell;
};

TEST_F(ShellCoreTest, ScriptsSentWhileThePanelLoadsCollapseToTheLast) {
  // Both updates arrive before the panel's page has loaded, so neither script runs yet and the
  // panel stays hidden.
  post(shell_event::Progress{"in", "Ana", 1, 2, 10, 20});
  post(shell_event::Progress{"in", "Ana", 2, 2, 20, 20});
  auto id = only(PageKind::Progress);
  EXPECT_TRUE(screen.windows[id].scripts.empty());
  EXPECT_FALSE(screen.windows[id].visible);
  // Loading runs only the last pending update (files_done 2) and shows the panel.
  post(shell_event::PageLoaded{id});
  ASSERT_EQ(screen.windows[id].scripts.size(), 1u);
  EXPECT_TRUE(screen.windows[id].scripts[0].starts_with("update("));
  EXPECT_NE(screen.windows[id].scripts[0].find("\"files_done\":2"), std::string::npos);
  EXPECT_TRUE(screen.windows[id].visible);
  EXPECT_FALSE(screen.windows[id].focused);  // the panel never takes the focus

  post(shell_event::DoneIn{"Ana", 0});  // now loaded: runs at once, same panel
  EXPECT_EQ(screen.windows[id].scripts.back(), R"(done({"device":"Ana","dir":"in","received":0}))");
  EXPECT_EQ(shell->window_count(), 1u);

  // "open" opens the inbox folder, here /in from the host, and closes the panel.
  ipc(id, "open");
  EXPECT_EQ(screen.folders, std::vector<std::filesystem::path>{"/in"});
  EXPECT_FALSE(screen.windows[id].open);
  // Any panel event after the close opens a new panel with a new id.
  post(shell_event::Notice{"t", "s"});  // the next event makes a new panel
  EXPECT_NE(only(PageKind::Progress), id);
}

TEST_F(ShellCoreTest, DeadPagesReloadButTheDeadPanelMakesWayForAFreshOne) {
  post(shell_event::Progress{"in", "Ana", 1, 2, 10, 20});
  auto panel = only(PageKind::Progress);
  post(shell_event::PageLoaded{panel});
  // A dead progress panel is closed, not reloaded, and the next progress opens a fresh one.
  shell->page_terminated(panel);
  EXPECT_FALSE(screen.windows[panel].open);
  EXPECT_EQ(screen.windows[panel].reloaded, 0);
  post(shell_event::Progress{"in", "Ana", 2, 2, 20, 20});
  auto fresh = only(PageKind::Progress);
  EXPECT_NE(fresh, panel);

  // The pairing window reloads and waits for its page again; one that keeps dying closes.
  post(shell_event::ShowPair{});
  auto pair = only(PageKind::Pair);
  // Three deaths are each answered with a reload; after each, the page counts as not loaded, so
  // scripts wait again.
  for (int i = 1; i <= 3; ++i) {
    post(shell_event::PageLoaded{pair});
    shell->page_terminated(pair);
    EXPECT_EQ(screen.windows[pair].reloaded, i);
    EXPECT_FALSE(shell->window(pair)->loaded);
    auto ran = screen.windows[pair].scripts.size();
    ipc(pair, "devices");
    EXPECT_EQ(screen.windows[pair].scripts.size(), ran) << "a script waits for the page";
  }
  // The fourth death closes the window, and pairing mode is turned off just as when the user
  // closes it.
  post(shell_event::PageLoaded{pair});
  shell->page_terminated(pair);
  EXPECT_FALSE(screen.windows[pair].open);
  EXPECT_EQ(pairing, (std::vector<bool>{true, false}));
}

TEST_F(ShellCoreTest, ApprovalAnswersFromThePageAndFromClosing) {
  struct Case {
    std::string message;  // empty: the user closes the window
    Decision expected;
  };
  // Each page answer maps to its decision, and closing the window counts as a refusal.
  for (const auto& c : {Case{"accept", Decision::accept}, Case{"always", Decision::always},
                        Case{"refuse", Decision::refuse}, Case{"", Decision::refuse}}) {
    std::optional<std::optional<Decision>> answer;
    shell_event::Approve approve;
    approve.device = "Ana";
    approve.reply = decision_into(answer);
    post(std::move(approve));
    auto id = only(PageKind::Accept);
    EXPECT_TRUE(screen.windows[id].spec.on_top);
    EXPECT_FALSE(answer) << "answered before the user did";
    if (c.message.empty())
      shell->close_requested(id);
    else
      ipc(id, c.message);
    // The reply fired with a decision, and the window is gone.
    ASSERT_TRUE(answer && *answer) << c.message;
    EXPECT_EQ(**answer, c.expected) << c.message;
    EXPECT_FALSE(screen.windows[id].open);
    EXPECT_EQ(shell->window_count(), 0u);
  }
}

TEST_F(ShellCoreTest, RequestsWithoutAWindowGetNoAnswer) {
  screen.fail_windows = true;
  std::optional<std::optional<Decision>> answer;
  shell_event::Approve approve;
  approve.reply = decision_into(answer);
  // No window can open, so the reply fires at once with no decision.
  post(std::move(approve));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

TEST_F(ShellCoreTest, ChoiceKeepsEmptyIdsAndClosingAnswersNothing) {
  std::optional<std::optional<std::vector<std::string>>> answer;
  auto ask = [&] {
    shell_event::Choose choose;
    choose.devices = {{"a", "A", true}, {"b", "B", false}};
    choose.reply = Reply<std::vector<std::string>>(
        [&](std::optional<std::vector<std::string>> ids) { answer = std::move(ids); });
    post(std::move(choose));
    return only(PageKind::Choose);
  };
  auto id = ask();
  // Two rows: 226 plus 62 each, as in pages_test.
  EXPECT_EQ(screen.windows[id].spec.height, 226 + 124);
  // The id list splits on commas and keeps the empty entry between them.
  ipc(id, "choose:a,,b");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, (std::vector<std::string>{"a", "", "b"}));

  answer.reset();
  id = ask();
  // An empty list still gives one empty id.
  ipc(id, "choose:");
  EXPECT_EQ(**answer, std::vector<std::string>{""});

  answer.reset();
  id = ask();
  // Closing the window answers with no list at all.
  shell->close_requested(id);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);  // dropped unanswered
}

TEST_F(ShellCoreTest, AnsweringMessagesFromOtherWindowsOnlyCloseThem) {
  shell->open_devices_window();
  auto id = only(PageKind::Devices);
  ipc(id, "Close");  // matching is case-sensitive
  EXPECT_TRUE(screen.windows[id].open);
  // An approval answer sent from a window that asked nothing only closes that window.
  ipc(id, "accept");
  EXPECT_FALSE(screen.windows[id].open);
  ipc(id, "accept");  // a window that is gone: nothing
  // Messages to a closed id run no script.
  ipc(id, "devices");
  EXPECT_TRUE(screen.windows[id].scripts.empty());
}

TEST_F(ShellCoreTest, PairingWindowIsASingletonThatOpensPairingMode) {
  post(shell_event::ShowPair{});
  auto id = only(PageKind::Pair);
  EXPECT_EQ(screen.windows[id].spec.path, "/win/pair.html?pc=PC");
  EXPECT_EQ(screen.windows[id].spec.height, 600);
  EXPECT_EQ(pairing, std::vector<bool>{true});
  // A forwarded show command and the pair menu item each raise the existing window instead of
  // opening a second one, so raised counts 2.
  post(shell_event::Command{"show\tmore"});
  post(shell_event::Menu{"pair"});
  EXPECT_EQ(shell->window_count(), 1u);
  EXPECT_EQ(screen.windows[id].raised, 2);
  // The pairing window takes the focus only once its page has loaded.
  post(shell_event::PageLoaded{id});
  EXPECT_TRUE(screen.windows[id].focused);
  ipc(id, "close");
  EXPECT_EQ(pairing, (std::vector<bool>{true, false}));
  EXPECT_EQ(shell->window_count(), 0u);
}

TEST_F(ShellCoreTest, ComputerNameFromThePairingPage) {
  post(shell_event::ShowPair{});
  auto id = only(PageKind::Pair);
  // A blank name saves nothing and keeps the old one.
  ipc(id, "name:   ");
  EXPECT_EQ(saves, 0);
  EXPECT_EQ(config.pc_name, "PC");
  ipc(id, "name:  Sala de Estar  ");
  EXPECT_EQ(config.pc_name, "Sala de Estar");
  // The tray tooltip is rebuilt from the new name.
  EXPECT_EQ(screen.tooltip, "Tessary 0.1.10 \u00b7 Sala de Estar");
  // 41 characters are cut to 40, as clean_pc_name does.
  ipc(id, "name:" + std::string(41, 'x'));
  EXPECT_EQ(config.pc_name, std::string(40, 'x'));
  fail_save = true;
  ipc(id, "name:Outro");
  EXPECT_EQ(config.pc_name, "Outro");  // kept in memory although the save failed
  EXPECT_TRUE(screen.windows[id].open);
}

TEST_F(ShellCoreTest, MenuActionsAndForwardedCommands) {
  // The folder and output items open the host's input and output folders, in that order.
  post(shell_event::Menu{"folder"});
  post(shell_event::Menu{"output"});
  EXPECT_EQ(screen.folders, (std::vector<std::filesystem::path>{"/in", "/out"}));
  screen.check = true;
  // The autostart item copies the toolkit's tick into both the system entry and the stored config,
  // on and then off.
  post(shell_event::Menu{"autostart"});
  EXPECT_TRUE(autostart_entry);
  EXPECT_TRUE(config.autostart);
  screen.check = false;
  post(shell_event::Menu{"autostart"});
  EXPECT_FALSE(autostart_entry);
  EXPECT_FALSE(config.autostart);
  post(shell_event::Menu{"devices"});
  EXPECT_TRUE(shell->first_of(PageKind::Devices));
  // An unknown item and a wrongly cased command do nothing; both quit routes exit with code 0.
  post(shell_event::Menu{"other"});
  post(shell_event::Command{"Quit"});
  EXPECT_FALSE(screen.exit_code);
  post(shell_event::Command{"quit"});
  EXPECT_EQ(screen.exit_code, 0);
  screen.exit_code.reset();
  post(shell_event::Menu{"quit"});
  EXPECT_EQ(screen.exit_code, 0);
  // before_quit ran once per quit, each time before the exit.
  EXPECT_EQ(goodbyes, 2);
}

TEST_F(ShellCoreTest, TrayMenuListsItsItemsInOrder) {
  ShellHost host;
  host.text = [](std::string_view key) { return std::string(key); };
  auto menu = tray_menu(host, true);
  std::vector<std::string> ids;
  for (const auto& item : menu) ids.push_back(item.id);
  // Empty ids are separators: between the two window items, after the two folder items, and
  // between autostart and quit.
  EXPECT_EQ(ids, (std::vector<std::string>{"pair", "devices", "", "folder", "output", "",
                                           "autostart", "", "quit"}));
  EXPECT_EQ(menu[3].label, "tray.inbox");
  EXPECT_TRUE(menu[6].check && menu[6].checked);
  // The autostart item's tick follows the argument given to tray_menu.
  EXPECT_FALSE(tray_menu(host, false)[6].checked);
}

TEST_F(ShellCoreTest, BusyAnimationRunsWhileProgressArrives) {
  // From rest the shell shows frame 1 and asks to be woken 140 ms later for the next frame.
  post(shell_event::Progress{"in", "Ana", 0, 1, 0, 1});
  EXPECT_EQ(screen.frames, std::vector<int>{1});  // the first frame after a rest is the second
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, now + 140ms);
  now += 100ms;
  wake = shell->tick(now);
  EXPECT_EQ(screen.frames.size(), 1u);  // not due yet
  now += 40ms;
  wake = shell->tick(now);
  EXPECT_EQ(screen.frames.back(), 2);
  // At t0 + 1640 ms the last progress, sent at t0, is past its 1.5 s window.
  now += 1500ms;
  wake = shell->tick(now);
  EXPECT_EQ(screen.frames.back(), -1);  // 1.5 s after the last progress: resting icon
  EXPECT_FALSE(wake);

  post(shell_event::Progress{"in", "Ana", 0, 1, 0, 1});
  post(shell_event::DoneIn{"Ana", 1});  // busy-until equals now: rests at once
  EXPECT_EQ(screen.frames.back(), -1);
  EXPECT_FALSE(wake);
}

TEST_F(ShellCoreTest, WithoutATrayTheAnimationNeverWakesTheLoop) {
  screen.tray = false;
  post(shell_event::Progress{"in", "Ana", 0, 1, 0, 1});
  EXPECT_FALSE(wake);
  EXPECT_TRUE(screen.frames.empty());
}

// Three stored devices, two of them sharing the id "dup", and a devices window that has already
// loaded, so each command's answer script runs at once.
class DeviceCommandTest : public ShellCoreTest {
 protected:
  DeviceCommandTest() {
    config.devices = {testing::device("a", "Ana"), testing::device("dup", "First"),
                      testing::device("dup", "Second")};
    shell->open_devices_window();
    id = only(PageKind::Devices);
    post(shell_event::PageLoaded{id});
  }
  // The latest script sent to the devices window, which after each command below is the
  // re-rendered list.
  std::string last_script() { return screen.windows[id].scripts.back(); }
  std::uint64_t id = 0;
};

TEST_F(DeviceCommandTest, AlwaysTurnsOnOnlyForOne) {
  ipc(id, "dev:always\ta\t1");
  EXPECT_TRUE(config.devices[0].always_accept);
  EXPECT_NE(last_script().find("\"always\":true"), std::string::npos);
  // Only "1" turns the flag on; even "true" turns it off.
  ipc(id, "dev:always\ta\ttrue");
  EXPECT_FALSE(config.devices[0].always_accept);
  ipc(id, "dev:always\tdup\t1");
  EXPECT_TRUE(config.devices[1].always_accept);
  EXPECT_FALSE(config.devices[2].always_accept);  // only the first of a duplicated id
}

TEST_F(DeviceCommandTest, RenameTrimsCutsAndIgnoresBlankNames) {
  // Fifty characters are cut to 40, and a blank name then leaves the old one.
  ipc(id, "dev:rename\ta\t" + std::string(50, 'n'));
  EXPECT_EQ(config.devices[0].name, std::string(40, 'n'));
  ipc(id, "dev:rename\ta\t    ");
  EXPECT_EQ(config.devices[0].name, std::string(40, 'n'));
  // Only outer spaces are trimmed; the inner tab, although it also separates the fields, stays
  // part of the name.
  ipc(id, "dev:rename\ta\t  Bia\tcom tab  ");
  EXPECT_EQ(config.devices[0].name, "Bia\tcom tab");
  // Again only the first entry with a duplicated id is renamed.
  ipc(id, "dev:rename\tdup\tNovo");
  EXPECT_EQ(config.devices[1].name, "Novo");
  EXPECT_EQ(config.devices[2].name, "Second");
  EXPECT_TRUE(last_script().starts_with("render(["));
}

TEST_F(DeviceCommandTest, RemoveDropsEveryDeviceWithTheIdAndItsPresence) {
  // Both "dup" entries go, presence is forgotten once for the id, and the new list leaves it out.
  ipc(id, "dev:remove\tdup");
  ASSERT_EQ(config.devices.size(), 1u);
  EXPECT_EQ(config.devices[0].id, "a");
  EXPECT_EQ(forgotten, std::vector<std::string>{"dup"});
  EXPECT_EQ(last_script().find("dup"), std::string::npos);
}

TEST_F(DeviceCommandTest, UnknownCommandsSaveNothingButStillAnswer) {
  // Unknown verbs and an empty command save nothing, yet each still sends one answer script.
  for (std::string text : {"dev:delete\ta", "dev:renam\ta\tX", "dev:"}) {
    auto before = screen.windows[id].scripts.size();
    ipc(id, text);
    EXPECT_EQ(saves, 0) << text;
    EXPECT_EQ(screen.windows[id].scripts.size(), before + 1) << text;
  }
  ipc(id, "dev:always\tnobody\t1");  // unknown id: saved anyway
  EXPECT_EQ(saves, 1);
}

TEST_F(DeviceCommandTest, CommandsFromAClosedWindowApplyWithoutAnswer) {
  // After the window closes, the removal still changes the config from three devices to two, and
  // no window reopens to answer.
  ipc(id, "close");
  ipc(id, "dev:remove\ta");
  EXPECT_EQ(config.devices.size(), 2u);
  EXPECT_EQ(shell->window_count(), 0u);
}

}  // namespace
}  // namespace tessary::ui

// The real program on a virtual display with a paired phone that is not always accepted: a
// batch from the phone opens the approval window, and the user's answer there (Enter on the
// focused accept button, Escape, the close button) decides what the phone is told.
// Runs inside display_net.sh: a display of its own and a private network namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "paired_phone.h"

// Xlib last: its macros (None, Bool, Status...) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tessary {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The test's own connection to the display, doing what the user and a window manager do:
// find the program's windows, give one the keyboard focus, type keys, and ask a window to
// close the way a title bar's close button does (WM_DELETE_WINDOW).
class Screen {
 public:
  Screen() : display_(XOpenDisplay(nullptr)) {
    // A window can go between listing it and asking about it: the call just fails.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (display_) XCloseDisplay(display_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool open() const { return display_ != nullptr; }

  // Mapped windows titled "Tessary" with this inner size: top-level ones, or the ones a
  // window manager has put into its frames.
  std::vector<::Window> windows(int width, int height) {
    std::vector<::Window> found;
    for (::Window top : children(DefaultRootWindow(display_))) {
      if (matches(top, width, height)) found.push_back(top);
      for (::Window inner : children(top))
        if (matches(inner, width, height)) found.push_back(inner);
    }
    return found;
  }

  // Waits for a window manager to announce itself on the root window.
  bool window_manager_running() {
    Atom check = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    return eventually([&] {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      bool ok = XGetWindowProperty(display_, DefaultRootWindow(display_), check, 0, 1, False,
                                   XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                count == 1;
      if (data) XFree(data);
      return ok;
    });
  }

  // Focuses the window and waits until the server reports it focused.
  bool focus(::Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
    ::Window focused;
    int revert;
    XGetInputFocus(display_, &focused, &revert);
    return focused == window;
  }

  // Presses and releases a key on whatever holds the focus.
  void key(KeySym symbol) {
    KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

  void request_close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

 private:
  std::vector<::Window> children(::Window parent) {
    std::vector<::Window> list;
    ::Window root, up;
    ::Window* kids = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, parent, &root, &up, &kids, &count) && kids)
      list.assign(kids, kids + count);
    if (kids) XFree(kids);
    return list;
  }
  bool matches(::Window window, int width, int height) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes)) return false;
    if (attributes.map_state != IsViewable || attributes.width != width ||
        attributes.height != height)
      return false;
    char* name = nullptr;
    bool titled = XFetchName(display_, window, &name) && name && std::string(name) == "Tessary";
    if (name) XFree(name);
    return titled;
  }

  Display* display_;
};

constexpr int kApprovalWidth = 440, kApprovalHeight = 318;

class ApprovalOnScreen : public PairedPhoneTest {
 protected:
  std::map<std::string, std::string> environment() const override {
    auto env = PairedPhoneTest::environment();
    env["DISPLAY"] = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    // No session bus: nothing of the real desktop (file manager, tray host) is reached.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home_ / "no-bus").string();
    return env;
  }

  std::unique_ptr<PendingRequest> ask_for_batch(const std::string& name, int bytes) {
    return std::make_unique<PendingRequest>(
        *this, "/api/batches",
        "-X POST -H 'Content-Type: application/json' --data '{\"count\":1,\"bytes\":" +
            std::to_string(bytes) +
            ",\"kinds\":[{\"ext\":\"txt\",\"count\":1}],\"first\":\"nota.txt\"}'",
        name);
  }
  std::optional<::Window> approval_window() {
    std::optional<::Window> found;
    eventually(
        [&] {
          auto list = screen_.windows(kApprovalWidth, kApprovalHeight);
          if (list.size() == 1) found = list.front();
          return found.has_value();
        },
        60s);
    return found;
  }
  bool approval_gone() {
    return eventually([&] { return screen_.windows(kApprovalWidth, kApprovalHeight).empty(); });
  }
  // The window shows before its page has loaded, and a key pressed before that goes
  // nowhere: press again until the batch is answered, as a user would.
  void press_until_answered(KeySym key, PendingRequest& batch) {
    for (int i = 0; i < 60 && !batch.done(); ++i) {
      if (screen_.windows(kApprovalWidth, kApprovalHeight).empty()) break;
      screen_.key(key);
      eventually([&] { return batch.done(); }, 1s);
    }
  }

  Screen screen_;
};

TEST_F(ApprovalOnScreen, EnterOnTheNewApprovalWindowAcceptsAndTheFileArrives) {
  ASSERT_TRUE(screen_.open()) << "no display";
  auto program = start_and_wait({"--login"});
  auto batch = ask_for_batch("batch", 4);
  auto window = approval_window();
  ASSERT_TRUE(window) << log_text();
  EXPECT_FALSE(batch->done()) << "the batch must wait for the user";

  // What a window manager does with a new window; the page has not loaded yet.
  EXPECT_TRUE(screen_.focus(*window));
  press_until_answered(XK_Return, *batch);
  auto [status, body] = batch->answer();
  ASSERT_EQ(status, 200) << body << "\n" << log_text();
  std::string id = nlohmann::json::parse(body).value("batch_id", "");
  ASSERT_EQ(id.size(), 16u) << body;
  EXPECT_TRUE(approval_gone());
  // The open batch shows the progress panel.
  EXPECT_TRUE(eventually([&] { return screen_.windows(360, 96).size() == 1; }));

  write_file(home_ / "nota.txt", "nota");
  auto upload = phone("/api/batches/" + id + "/files?name=nota.txt",
                      "-X PUT --data-binary @" + (home_ / "nota.txt").string());
  EXPECT_EQ(upload.first, 200) << upload.second;
  auto finish = phone("/api/batches/" + id + "/finish", "-X POST");
  EXPECT_EQ(finish.first, 200) << finish.second;
  EXPECT_EQ(read_file(downloads() / "input/nota.txt"), "nota");
  // Enter is the plain accept, not "always".
  auto config = parse_config(read_file(data() / "config.toml"));
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->devices.at(0).always_accept);
  EXPECT_TRUE(program->running());
}

TEST_F(ApprovalOnScreen, EscapeOrTheCloseButtonRefusesTheBatch) {
  ASSERT_TRUE(screen_.open()) << "no display";
  auto program = start_and_wait({"--login"});
  struct Case {
    const char* how;
    std::optional<KeySym> key;  // none: the window manager's close button
  };
  for (const auto& c : {Case{"Escape", XK_Escape}, Case{"close button", std::nullopt}}) {
    auto batch = ask_for_batch(c.how == std::string("Escape") ? "escape" : "close", 5'000'000);
    auto window = approval_window();
    ASSERT_TRUE(window) << c.how << "\n" << log_text();
    if (c.key) {
      EXPECT_TRUE(screen_.focus(*window));
      press_until_answered(*c.key, *batch);
    } else {
      screen_.request_close(*window);
    }
    auto [status, body] = batch->answer();
    EXPECT_EQ(status, 403) << c.how;
    EXPECT_EQ(body, "recusado") << c.how;
    EXPECT_TRUE(approval_gone()) << c.how;
  }
  EXPECT_TRUE(program->running());
}

// A real window manager gives the new window the keyboard by itself; the program presents
// it once its page has loaded, and the page's focused accept button takes the Enter.
TEST_F(ApprovalOnScreen, UnderAWindowManagerEnterOnTheNewApprovalWindowAccepts) {
  ASSERT_TRUE(screen_.open()) << "no display";
  Process window_manager({"metacity", "--sm-disable", "--compositor=none"}, environment());
  ASSERT_TRUE(screen_.window_manager_running());
  auto program = start_and_wait({"--login"});
  auto batch = ask_for_batch("batch", 4);
  ASSERT_TRUE(approval_window()) << log_text();
  press_until_answered(XK_Return, *batch);
  auto [status, body] = batch->answer();
  EXPECT_EQ(status, 200) << body << "\n" << log_text();
  EXPECT_TRUE(approval_gone());
}

}  // namespace
}  // namespace tessary

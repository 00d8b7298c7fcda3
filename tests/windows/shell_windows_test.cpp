// The Win32 shell where Wine can run it: Wine has no WebView2 runtime, so the start-up check
// must say so in the message box and end the start, no later window may ask again, and a
// page window whose view
// cannot be made must log it and ask to close rather than hang.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "i18n/i18n.h"
#include "platform/windows/text_windows.h"
#include "ui/lone_window.h"
#include "ui/shell.h"
#include "windows_test_support.h"

namespace tessary::ui {
namespace {

using namespace std::chrono_literals;

// Waits for the message box captioned "Tessary", reads its text and answers No.
std::string answer_no_to_message_box() {
  for (int i = 0; i < 200; ++i) {
    if (HWND box = FindWindowW(L"#32770", L"Tessary")) {
      wchar_t text[2048] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 2048);  // the static control holding the message
      PostMessageW(box, WM_COMMAND, IDNO, 0);
      return platform::utf8_from_wide(text);
    }
    std::this_thread::sleep_for(50ms);
  }
  return "(no message box)";
}

TEST(ShellWithoutRuntime, SaysSoAndEndsTheStart) {
  std::string shown;
  std::thread answer([&] { shown = answer_no_to_message_box(); });
  bool refused = refuse_start_without_page_runtime();
  answer.join();
  EXPECT_TRUE(refused);
  EXPECT_EQ(shown, ui_text("webview2.missing"));
  // A window asked for later (the installer's) finds no display and no second box.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(open_display());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ShellWithoutRuntime, PageWindowLogsTheFailureAndAsksToClose) {
  testing_windows::LogCapture written;
  ShellHost pages;
  pages.lookup_asset = [](std::string_view) { return std::nullopt; };
  pages.inject_i18n = [](std::string_view page) { return std::string(page); };
  std::atomic<bool> close_asked = false;
  LoneWindow window({.title = "Tessary Setup",
                     .path = "/win/setup.html?mode=install",
                     .width = 440,
                     .height = 380,
                     .init_script = std::nullopt},
                    pages, {.message = nullptr, .close_requested = [&] { close_asked = true; }});
  EXPECT_TRUE(window.run_until([&] { return close_asked.load(); }, 10s));
  EXPECT_FALSE(window.loaded());
  auto lines = written.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("erro criando WebView2: ")) << lines.back();
}

}  // namespace
}  // namespace tessary::ui

// The pieces of the Win32 shell shared by its files: the web view runtime, page windows with
// their WebView2 views, and icons from rendered pixels.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/events.h"
#include "ui/host.h"
#include "ui/shell_core.h"

namespace tessary::ui::win {

// The page host: every page a web view loads comes from here, served from the bundle.
inline constexpr std::wstring_view kPageOrigin = L"http://tessary.localhost";

// Whether the WebView2 runtime is installed (its version can be read through the loader),
// asked once: the start-up check and every window after it share the answer.
bool runtime_installed();

// An icon of the given size from render_icon's pixels; null on failure.
HICON make_icon(int size, double lift);

// What a page window reports besides the events it posts.
struct ViewHooks {
  ShellProxy proxy;  // Ipc and PageLoaded
  std::function<void(std::uint64_t)> close_requested;
  std::function<void(std::uint64_t)> terminated;
  ShellHost host;  // the page host's assets and texts
};

struct WindowLook {
  std::wstring title = L"Tessary";
  int width = 0, height = 0;  // inner size, logical pixels
  bool on_top = false;
  bool panel = false;  // the progress panel: no frame, no taskbar button, never activated
  std::optional<std::string> init_script;
};

// A native window holding a web view on `path` of the page host. Nothing on failure (logged).
std::unique_ptr<PageView> open_page_window(std::uint64_t id, const std::string& path,
                                           const WindowLook& look,
                                           std::shared_ptr<ViewHooks> hooks);

// The native window of a view made by open_page_window.
HWND native_window(const PageView& view);

// Starts explorer.exe with one argument, not waiting; failures are ignored.
void start_explorer(const std::wstring& argument);

}  // namespace tessary::ui::win

// The setup window: the page "win/setup.html" in a window of its own, over the session.
#include "assets/bundle.h"
#include "i18n/i18n.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"
#include "setup/session.h"
#include "setup/setup.h"
#include "ui/lone_window.h"
#include "ui/pages.h"
#include "ui/shell.h"

namespace tessary::setup {

namespace {

// Asset strings are copied into ui::Asset, translations are injected in the current interface
// language, and the pairing URL is always empty.
ui::ShellHost bundle_pages() {
  ui::ShellHost host;
  host.lookup_asset = [](std::string_view path) -> std::optional<ui::Asset> {
    auto asset = tessary::lookup_asset(path);
    if (!asset) return std::nullopt;
    return ui::Asset{std::string(asset->content_type), std::string(asset->content)};
  };
  host.inject_i18n = [](std::string_view page) { return inject_i18n(page, ui_language()); };
  host.pairing_url = [] { return std::string(); };
  return host;
}

// Where received files stay after an uninstall: the input folder under the downloads folder.
std::optional<fs::path> received_folder() {
  auto downloads = platform::download_dir();
  if (!downloads) return std::nullopt;
  // With downloads at "/home/ana/Downloads" this gives "/home/ana/Downloads/Tessary/input".
  return *downloads / "Tessary" / "input";
}

// Forwards each SetupScreen call to the window, which keeps SetupSession free of toolkit types.
class WindowScreen : public SetupScreen {
 public:
  explicit WindowScreen(ui::LoneWindow& window) : window_(window) {}
  void run_script(const std::string& script) override { window_.run_script(script); }
  void post(std::function<void()> task) override { window_.post(std::move(task)); }
  void end_loop() override { window_.quit(); }
  void open_folder(const std::filesystem::path& folder) override { window_.open_folder(folder); }

 private:
  ui::LoneWindow& window_;
};

}  // namespace

bool open_setup_window(SetupMode mode, const std::string& old_version) {
  // Returns false before any window exists, so the caller can choose another path.
  if (!ui::open_display()) return false;
  bool uninstalling = mode == SetupMode::Uninstall;
  std::optional<std::string> shown_folder;
#ifdef _WIN32
  // Windows users know the folder by its place under Downloads.
  if (uninstalling) shown_folder = "\\Downloads\\Tessary\\input";
#else
  // A folder is shown only when uninstalling, written from "~" when it lies under HOME.
  if (auto folder = received_folder(); folder && uninstalling) {
    auto home = platform::env("HOME");
    shown_folder = folder_for_page(*folder, home ? std::optional<fs::path>(*home) : std::nullopt);
  }
#endif
  // The old version is passed only in update mode, and the uninstall window is 430 high against
  // 380.
  ui::LoneWindow::Spec spec{
      .title = ui_text(uninstalling ? "setup.window_uninstall" : "setup.window_install"),
      .path = setup_page_path(mode_name(mode), mode == SetupMode::Update ? old_version : "",
                              shown_folder),
      .width = 440,
      .height = uninstalling ? 430 : 380,
      .init_script = std::nullopt,
  };
  // The window's callbacks need the session, but the session needs the screen, which needs the
  // window. The callbacks therefore go through this pointer, which is set before run starts
  // delivering messages.
  SetupSession* session = nullptr;
  ui::LoneWindow window(spec, bundle_pages(),
                        {.message = [&](const std::string& m) { session->message(m); },
                         .close_requested = [&] { session->close_requested(); }});
  WindowScreen screen(window);
  SetupSession running(screen, {.install = [] { return install_or_update(); },
                                .uninstall = [](bool wipe) { return uninstall(wipe); },
                                .on_close = [] { schedule_self_delete(); },
                                .received_folder = received_folder});
  session = &running;
  // Returns once the session's close calls quit. running is destroyed first, so its destructor
  // joins any worker while the window still exists.
  window.run();
  return true;
}

}  // namespace tessary::setup

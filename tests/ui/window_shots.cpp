// Opens every window of the desktop shell in turn with realistic content and saves each one,
// with the window manager's frame, as docs/screenshots/<name>-<scheme>.png. Run by
// docs/screenshots/capture.sh, which provides the display, the window manager and the theme.
//   ui_window_shots <web folder> <output folder> <light|dark>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "shell_test_support.h"
#include "ui/folder_assets.h"
#include "ui/lone_window.h"
#include "ui/shell.h"

namespace tessary::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shell's clock reads this value, and each phone's last_seen is set back from it, so the shown
// ages stay the same from one run to the next.
constexpr std::uint64_t kNow = 1'765'620'000;  // a Saturday afternoon

// Builds a paired phone whose `seen` becomes last_seen; `always` becomes always_accept. For
// example, kNow - 3 * 3600 makes the phone last seen three hours before the fixed clock.
Device phone(std::string id, std::string name, std::string model, bool always, std::uint64_t seen) {
  return Device{.id = std::move(id),
                .name = std::move(name),
                .token = "",
                .always_accept = always,
                .paired_at = "2025-11-02 18:20:41.5 +00:00:00",
                .last_seen = seen,
                .model = std::move(model)};
}

// A small JPEG as the phone sends it: a diagonal blend between two colours.
std::string thumbnail(std::uint32_t from, std::uint32_t to) {
  // Each pixel mixes `from` and `to` by t = (x + y) / (w + h). That runs from 0 at the top-left to
  // (119 + 139) / 260, about 0.99, at the bottom-right. The shifts 16, 8 and 0 take the red, green
  // and blue bytes of 0xRRGGBB. For example, 0xf59e0b gives red 0xf5. The pixbuf has no alpha, so
  // a pixel is 3 bytes, and each row starts at y * stride.
  constexpr int w = 120, h = 140;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double t = (x + y) / double(w + h);
      for (int c = 0; c < 3; ++c) {
        int shift = 16 - 8 * c;
        double a = (from >> shift) & 0xff, b = (to >> shift) & 0xff;
        pixels[y * stride + x * 3 + c] = static_cast<guchar>(a + (b - a) * t);
      }
    }
  }
  // The pixbuf is encoded as JPEG at quality 85 into a buffer. The buffer is base64-encoded into a
  // data URL, and the pixbuf, the buffer and the text are released.
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", nullptr, "quality", "85", nullptr);
  g_object_unref(pixbuf);
  gchar* base64 = g_base64_encode(reinterpret_cast<const guchar*>(buffer), size);
  std::string src = std::string("data:image/jpeg;base64,") + base64;
  g_free(base64);
  g_free(buffer);
  return src;
}

// Holds the configuration, the event queue and the shell together. all() posts one event per
// window, and take() waits for that window, saves it and closes it. A failed shot clears ok_ but
// the later shots still run.
class Shots {
 public:
  Shots(fs::path web, fs::path out, std::string scheme)
      : web_(std::move(web)), out_(std::move(out)), scheme_(std::move(scheme)) {
    config_.pc_name = "Ana's Desktop";
    config_.devices = {
        phone("a1", "iPhone de Ana", "iPhone 15 Pro; iOS 18.1", false, kNow - 20),
        phone("b2", "Bruno's iPhone", "iPhone 13; iOS 17.6", true, kNow - 3 * 3600),
        phone("c3", "iPad da Sala", "iPad Air; iPadOS 18.0", false, kNow - 3 * 86400)};
    // The shell is built in the body, after config_ is filled. host()'s lambdas capture `this` and
    // read config_ and web_ from then on.
    shell_.emplace(events_, host(), [](int) {});
  }

  void all() {
    // Each post is followed by take() for the same kind. The window is closed before the next
    // event, so only one window is on screen at a time.
    events_.proxy().post(shell_event::ShowPair{});
    take(PageKind::Pair, "pair");

    events_.proxy().post(shell_event::Menu{"devices"});
    take(PageKind::Devices, "devices");

    shell_event::Approve approve;
    approve.device = "iPhone de Ana";
    approve.count = 12;
    approve.bytes = 48'300'000;
    approve.kinds = {{"heic", 9}, {"mov", 2}, {"pdf", 1}};
    approve.thumbs = {{thumbnail(0xf59e0b, 0xef4444), false},
                      {thumbnail(0x10b981, 0x0ea5e9), true},
                      {thumbnail(0x8b5cf6, 0xec4899), false}};
    // The reply is discarded; take() closes the window itself.
    approve.reply = Reply<Decision>([](std::optional<Decision>) {});
    events_.proxy().post(std::move(approve));
    take(PageKind::Accept, "accept");

    shell_event::Choose choose;
    choose.count = 3;
    choose.bytes = 7'400'000;
    choose.first = "Quarterly report.pdf";
    choose.devices = {{"a1", "iPhone de Ana", true},
                      {"b2", "Bruno's iPhone", false},
                      {"c3", "iPad da Sala", false}};
    choose.reply = Reply<std::vector<std::string>>([](std::optional<std::vector<std::string>>) {});
    events_.proxy().post(std::move(choose));
    take(PageKind::Choose, "choose");

    // close is false for the first two progress shots. DoneIn and Waiting then reach the same open
    // window, and each state is saved under its own name. Only the last shot closes it.
    events_.proxy().post(
        shell_event::Progress{"in", "iPhone de Ana", 5, 12, 21'700'000, 48'300'000});
    take(PageKind::Progress, "progress", false);
    events_.proxy().post(shell_event::DoneIn{"iPhone de Ana", 12});
    take(PageKind::Progress, "progress-done", false);
    events_.proxy().post(shell_event::Waiting{"Bruno's iPhone", 3});
    take(PageKind::Progress, "progress-waiting");

    // Runs last, when the shell's windows have all been closed.
    setup();
  }

  bool ok() const { return ok_; }

 private:
  // Starts from folder_host and then replaces three things. Texts come from the web folder in
  // English. Devices report last_contact from last_seen, and "b2" has 3 queued. The clock stands
  // at kNow.
  ShellHost host() {
    auto host = folder_host(config_, web_);
    host.text = [this](std::string_view key) { return text_from_folder(web_, "en", key); };
    host.devices = [this] {
      std::vector<DeviceStatus> list;
      for (const auto& d : config_.devices)
        list.push_back({.device = d,
                        .online = d.id == "a1",
                        .last_contact = d.last_seen,
                        .queued = d.id == "b2" ? 3u : 0u});
      return list;
    };
    host.now = [] { return kNow; };
    return host;
  }

  std::optional<GtkShell::Window> find(PageKind kind) { return window_of(*shell_, kind); }

  // Waits for the window's page, lets its entry animations finish, and saves it.
  void take(PageKind kind, const std::string& name, bool close = true) {
    // After 30 s the last window seen may still be hidden, so visibility is checked again here.
    auto window = wait_for_window(*shell_, kind, 30s);
    if (!window || !window->visible) {
      std::fprintf(stderr, "%s: the window did not appear\n", name.c_str());
      ok_ = false;
      return;
    }
    // Gives the entry animations time to finish before the grab.
    run_for(*shell_, 1500ms);
    save(window->xid, name);
    if (close) {
      shell_->request_close(window->id);
      // Waits until no window of the kind is left, then 300 ms more.
      shell_->run_until([&] { return !find(kind); }, 5s);
      run_for(*shell_, 300ms);
    }
  }

  // Grabs the window with the title bar the window manager drew around it: the client's
  // place on the screen widened by _NET_FRAME_EXTENTS (the frame window itself also holds
  // invisible resize borders).
  void save(unsigned long xid, const std::string& name) {
    // The `field` lambda returns 0 when xwininfo lacks the label, and otherwise the number that
    // follows it. A width of 0 is therefore treated as a failed lookup below.
    std::string id = std::to_string(xid);
    std::string info = run("xwininfo -id " + id);
    auto field = [&](const std::string& label) {
      auto at = info.find(label);
      return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + label.size());
    };
    int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
    int width = field("Width:"), height = field("Height:");
    int left = 0, right = 0, top = 0, bottom = 0;
    // _NET_FRAME_EXTENTS lists left, right, top, bottom. For example, a 440x380 client at 100,80
    // with extents 0, 0, 37, 0 gives the crop 440x417+100+43. If the property is missing, all four
    // extents stay 0.
    std::string extents = run("xprop -id " + id + " _NET_FRAME_EXTENTS");
    if (auto at = extents.find(" = "); at != std::string::npos)
      std::sscanf(extents.c_str() + at + 3, "%d, %d, %d, %d", &left, &right, &top, &bottom);
    fs::path file = out_ / (name + "-" + scheme_ + ".png");
    std::string crop = std::to_string(width + left + right) + "x" +
                       std::to_string(height + top + bottom) + "+" + std::to_string(x - left) +
                       "+" + std::to_string(y - top);
    // ImageMagick's import grabs the region from the root window, and +repage drops the crop's
    // offset from the saved PNG.
    std::string command = "import -window root -crop " + crop + " +repage " + file.string();
    if (width == 0 || std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "%s: import failed\n", name.c_str());
      ok_ = false;
      return;
    }
    std::printf("%s\n", file.c_str());
  }

  // The installer's window: its own loop, so the shell's windows are all closed by now.
  void setup() {
    ShellHost pages = host();
    std::string title = pages.text("setup.window_install");
    LoneWindow window({.title = title,
                       .path = "/win/setup.html?mode=install&v=0.1.10&old=",
                       .width = 440,
                       .height = 380,
                       .init_script = std::nullopt},
                      pages, {});
    // Waits for the page to load and the window to show. The second loop then just lets 1.5 s
    // pass, capped at 3 s.
    window.run_until([&] { return window.loaded() && window.visible(); }, 30s);
    auto end = std::chrono::steady_clock::now() + 1500ms;
    window.run_until([&] { return std::chrono::steady_clock::now() >= end; }, 3s);
    // xdotool finds the window by its exact title, and the first match is used. Empty output means
    // nothing matched.
    std::string id = run("xdotool search --onlyvisible --name '^" + title + "$' | head -n 1");
    if (id.empty()) {
      std::fprintf(stderr, "setup: the window did not appear\n");
      ok_ = false;
      return;
    }
    save(std::stoul(id), "setup");
  }

  // Returns the command's whole standard output with trailing newlines and spaces removed. If
  // popen fails, it returns an empty string.
  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[256];
      while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
      ::pclose(pipe);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  fs::path web_, out_;
  std::string scheme_;
  Config config_;
  EventQueue events_;
  std::optional<GtkShell> shell_;
  // Starts true and is cleared by any failed shot.
  bool ok_ = true;
};

}  // namespace
}  // namespace tessary::ui

// Exits with 2 on bad usage, and with 1 when there is no display or any shot failed. The scheme
// argument is only used in the file names.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <web folder> <output folder> <light|dark>\n", argv[0]);
    return 2;
  }
  if (!tessary::ui::open_display()) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  tessary::ui::Shots shots(argv[1], argv[2], argv[3]);
  shots.all();
  return shots.ok() ? 0 : 1;
}

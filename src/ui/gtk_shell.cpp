// The toolkit layer: GTK windows holding WebKitGTK web views, the page host as the custom
// URI scheme "tessary", and the tray icon as a StatusNotifierItem.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "log/log.h"
#include "ui/icon.h"
#include "ui/lone_window.h"
#include "ui/shell.h"
#include "ui/shell_core.h"

// Last: the X11 headers under it define macros (None, Status...) that other headers use.
#include <gdk/gdkx.h>

namespace tessary::ui {

namespace {

using Clock = ShellCore::Clock;

// Pages load from kOrigin plus their path, and serve answers every request on this scheme.
constexpr const char* kScheme = "tessary";
constexpr const char* kOrigin = "tessary://app";

// Gives every page window.ipc.postMessage on top of WebKit's message handler.
constexpr const char* kIpcShim =
    "window.ipc = { postMessage: function (m) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(m)); } };";

// Lets unique_ptr drop one GObject reference; the pointer must own a reference of its own, such as
// the one a _new call returns.
template <class T>
struct GObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The pixel vector is heap-allocated and handed to the pixbuf, whose destroy callback deletes it,
// so the pixels live exactly as long as the pixbuf. Rows are size*4 bytes of 8-bit RGBA.
GObjectPtr<GdkPixbuf> icon_pixbuf(int size, double lift) {
  auto* pixels = new std::vector<std::uint8_t>(render_icon(size, lift));
  return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
      pixels));
}

// What a web view's handlers need: the window id and the way back to the loop.
struct ViewLink {
  // Each signal connection gets a copy of its own, deleted by that connection's destroy notify, so
  // no two connections share one.
  std::uint64_t id;
  ShellProxy proxy;
  std::function<void(std::uint64_t)> close_requested;
  std::function<void(std::uint64_t)> terminated;
};

void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only string messages are forwarded; anything else the page posts is dropped.
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  // The event is posted before g_free releases the text it was built from.
  link->proxy.post(shell_event::Ipc{link->id, text});
  g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  // Only the finished stage of a load is reported; the earlier stages are ignored.
  if (event == WEBKIT_LOAD_FINISHED) link->proxy.post(shell_event::PageLoaded{link->id});
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  // Any other termination, such as a crash, goes to the terminated handler, which runs inside the
  // web view's signal and so must defer any work that destroys the window.
  auto* link = static_cast<ViewLink*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // we never ask for it
  link->terminated(link->id);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* link = static_cast<ViewLink*>(data);
  // The window is destroyed by the shell once its record leaves the table.
  link->close_requested(link->id);
  // Returning TRUE stops GTK's default destruction, so the window stays until the shell removes
  // it.
  return TRUE;
}

// A menu click becomes a Menu event on the loop.
struct MenuLink {
  ShellProxy proxy;
  std::string id;
};

void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* link = static_cast<MenuLink*>(data);
  // The link is freed together with the item's activate connection.
  link->proxy.post(shell_event::Menu{link->id});
}

// Owns the GTK window: destroying the view destroys the window and the web view it contains.
class GtkView : public PageView {
 public:
  GtkView(GtkWidget* window, WebKitWebView* view, bool on_top)
      : window_(window), view_(view), on_top_(on_top) {}
  ~GtkView() override { gtk_widget_destroy(window_); }

  void run_script(const std::string& script) override {
    // Fire-and-forget: with no callback, the script's result and any error are discarded.
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
  void show(bool focus) override {
    gtk_widget_show_all(window_);
    if (focus) bring_to_front();
  }
  void bring_to_front() override {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // Does nothing for a hidden, unrealised or minimised window, so a minimised window is not
    // brought back.
    if (!gtk_widget_get_visible(window_) || !gdk) return;
    if (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) return;
    // A window manager that prevents focus stealing compares the request's time with the
    // user's last action elsewhere; without a real time (nothing was clicked in this
    // process) a new window would stay behind the one the user works in.
    guint32 time = GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
    gtk_window_present_with_time(GTK_WINDOW(window_), time);
  }
  void reload() override { webkit_web_view_reload(view_); }
  GtkWidget* native() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  bool on_top() const { return on_top_; }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
  bool on_top_;
};

// One toolkit shares a single ephemeral web context among every window it opens. The close and
// terminated handlers must be set before the first window opens, because attach_view copies the
// current handlers into each window's links.
class GtkToolkit : public Toolkit {
 public:
  GtkToolkit(ShellProxy proxy, ShellHost host) : proxy_(std::move(proxy)), host_(std::move(host)) {
    // The pages keep nothing between runs, so their web context keeps nothing on disk either
    // (no cache or storage folders left behind under the user's data and cache folders).
    context_.reset(webkit_web_context_new_ephemeral());
    // Passes this as the user data, so the toolkit must outlive every request the context serves.
    webkit_web_context_register_uri_scheme(context_.get(), kScheme, &GtkToolkit::serve, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), kScheme);
  }

  void set_close_handler(std::function<void(std::uint64_t)> handler) {
    close_requested_ = std::move(handler);
  }
  // Called from the web view's own signal: the handler must not destroy the window there.
  void set_terminated_handler(std::function<void(std::uint64_t)> handler) {
    terminated_ = std::move(handler);
  }

  std::unique_ptr<PageView> open_window(std::uint64_t id, const WindowSpec& spec) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
      log("erro criando janela: gtk_window_new falhou");
      return nullptr;
    }
    gtk_window_set_title(GTK_WINDOW(window), "Tessary");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    // A normal window, so the window manager stacks and raises it like any other (a dialog
    // without a parent can be kept behind another window); only its buttons are trimmed.
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NORMAL);
    // Realize is the first moment the GDK window exists. Leaving only move and close to the window
    // manager removes the minimise, maximise and resize controls. The unary plus turns the
    // captureless lambda into a plain function pointer that G_CALLBACK can cast.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       gdk_window_set_functions(gtk_widget_get_window(widget),
                                                GdkWMFunction(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                     }),
                     nullptr);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.on_top);
    // Every window shares the same 64-pixel icon.
    gtk_window_set_icon(GTK_WINDOW(window), window_icon_.get());
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    auto view =
        attach_view(window, id, spec.width, spec.height, spec.path, spec.init_script, spec.on_top);
    // Shown only when the view was created; on failure attach_view has already destroyed the
    // window.
    if (view) gtk_widget_show_all(window);
    return view;
  }

  // A borderless, always-on-top notification window that never takes focus and stays out of the
  // taskbar and pager. It is placed from the work area's right and bottom edges as panel_position
  // computes.
  std::unique_ptr<PageView> open_panel(std::uint64_t id) override {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!window) {
      log("erro criando o painel: gtk_window_new falhou");
      return nullptr;
    }
    gtk_window_set_title(GTK_WINDOW(window), "Tessary");
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    // Falls back to the first monitor when there is no primary one; with no monitor at all, the
    // panel keeps GTK's default position.
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      // GTK positions in logical pixels, so the scale is already applied.
      Point at = panel_position(area.x + area.width, area.y + area.height, 1.0);
      gtk_window_move(GTK_WINDOW(window), at.x, at.y);
    }
    // On a composited desktop the page's rounded corners show what lies behind the panel;
    // without a compositor there is no see-through window and the corners stay filled.
    GdkScreen* screen = gtk_widget_get_screen(window);
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    bool see_through = rgba && gdk_screen_is_composited(screen);
    if (see_through) {
      gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
    }
    // 360 by 96 logical pixels, always on top, with no init script.
    auto view = attach_view(window, id, 360, 96, "/win/progress.html", std::nullopt, true);
    if (view && see_through) {
      GdkRGBA clear{0, 0, 0, 0};
      // A transparent page background is set only when the window can be see-through; otherwise
      // the web view keeps its default background.
      webkit_web_view_set_background_color(static_cast<GtkView*>(view.get())->web_view(), &clear);
    }
    return view;
  }

  bool has_tray() const override { return tray_ != nullptr; }
  // Zero when no busy frame icon could be saved, and show_frame then always shows the rest icon.
  int busy_frames() const override { return static_cast<int>(frames_.size()); }
  void show_frame(int frame) override {
    if (!tray_) return;
    // Any frame out of range, negatives included, falls back to the rest icon.
    const std::string& name = frame < 0 || frame >= busy_frames() ? rest_ : frames_[frame];
    app_indicator_set_icon_full(tray_.get(), name.c_str(), "Tessary");
  }
  void set_tooltip(const std::string& text) override {
    if (tray_) app_indicator_set_title(tray_.get(), text.c_str());
  }
  bool autostart_checked() const override {
    // Tracks only the last check item added to the menu; false when there is no tray menu.
    return autostart_item_ && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(autostart_item_));
  }
  void open_folder(const std::filesystem::path& folder) override {
    GObjectPtr<GFile> file(g_file_new_for_path(folder.c_str()));
    char* uri = g_file_get_uri(file.get());
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);  // a failure is ignored
    g_free(uri);
  }
  // Goes through exit_, which is std::_Exit unless set_exit replaced it.
  void exit_program(int code) override { exit_(code); }
  void set_exit(std::function<void(int)> exit) { exit_ = std::move(exit); }

  // Writes the icons where the tray host can read them and builds the menu.
  void build_tray(const std::vector<MenuItem>& menu, const std::string& tooltip) {
    // Each failure before the indicator exists logs and returns with tray_ empty, so has_tray
    // stays false and the other tray calls do nothing.
    auto folder = icon_folder();
    if (!folder) {
      log("erro criando o ícone da bandeja: " + folder.error().text());
      return;
    }
    rest_ = "tessary-rest";
    if (!save_icon(*folder, rest_, 0)) {
      log("erro criando o ícone da bandeja: não foi possível gravar o ícone");
      return;
    }
    // A busy frame that fails to save is skipped, so frames_ can be shorter than kBusyLifts, and
    // busy_frames reports only the frames that exist.
    for (std::size_t i = 0; i < std::size(kBusyLifts); ++i) {
      std::string name = "tessary-busy-" + std::to_string(i);
      if (save_icon(*folder, name, kBusyLifts[i])) frames_.push_back(name);
    }
    GtkWidget* gtk_menu = gtk_menu_new();
    for (const auto& item : menu) {
      GtkWidget* widget;
      // An item without an id becomes a separator and gets no activate handler.
      if (item.id.empty()) {
        widget = gtk_separator_menu_item_new();
      } else if (item.check) {
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        autostart_item_ = widget;
      } else {
        widget = gtk_menu_item_new_with_label(item.label.c_str());
      }
      if (!item.id.empty()) {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_menu_item), new MenuLink{proxy_, item.id},
            [](gpointer data, GClosure*) { delete static_cast<MenuLink*>(data); }, GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
    }
    gtk_widget_show_all(gtk_menu);
    AppIndicator* tray =
        app_indicator_new("tessary", rest_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!tray) {
      log("erro criando o ícone da bandeja: app_indicator_new falhou");
      return;
    }
    tray_.reset(tray);
    // The indicator refers to its icons by name; the theme path points it at the folder where they
    // were written.
    app_indicator_set_icon_theme_path(tray, folder->c_str());
    app_indicator_set_icon_full(tray, rest_.c_str(), "Tessary");
    app_indicator_set_title(tray, tooltip.c_str());
    app_indicator_set_menu(tray, GTK_MENU(gtk_menu));
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
  }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkToolkit*>(data);
    PageResponse page = serve_page(webkit_uri_scheme_request_get_path(request), self->host_);
    auto* body = new std::string(std::move(page.body));
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
        body->data(), static_cast<gssize>(body->size()), [](gpointer) {}));
    // The string lives as long as the stream that reads it.
    g_object_set_data_full(G_OBJECT(stream.get()), "body", body,
                           [](gpointer b) { delete static_cast<std::string*>(b); });
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body->size())));
    webkit_uri_scheme_response_set_status(response.get(), page.status, nullptr);
    // An empty content type leaves WebKit to choose one.
    if (!page.content_type.empty())
      webkit_uri_scheme_response_set_content_type(response.get(), page.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  }

  // On failure it destroys the window itself and returns nullptr, so callers only check the
  // result. Scripts are injected into the top frame at document start, so window.ipc exists before
  // any page script runs, and the init script runs after the shim.
  std::unique_ptr<PageView> attach_view(GtkWidget* window, std::uint64_t id, int width, int height,
                                        const std::string& path,
                                        const std::optional<std::string>& init_script,
                                        bool on_top) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [&](const std::string& source) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add_script(kIpcShim);
    if (init_script) add_script(*init_script);
    // Registers the "ipc" name that the shim posts to; messages arrive as
    // script-message-received::ipc on the content manager.
    webkit_user_content_manager_register_script_message_handler(content, "ipc");

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);  // the view holds it
    if (!view) {
      log("erro criando WebView2: webkit_web_view_new falhou");
      gtk_widget_destroy(window);
      return nullptr;
    }
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    auto destroy_link = [](gpointer data, GClosure*) { delete static_cast<ViewLink*>(data); };
    // Each call makes a fresh ViewLink holding copies of the current handlers, one per connection,
    // and destroy_link deletes it when that connection goes.
    auto link = [&] { return new ViewLink{id, proxy_, close_requested_, terminated_}; };
    g_signal_connect_data(content, "script-message-received::ipc", G_CALLBACK(on_ipc_message),
                          link(), destroy_link, GConnectFlags{});
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), link(), destroy_link,
                          GConnectFlags{});
    g_signal_connect_data(window, "delete-event", G_CALLBACK(on_delete), link(), destroy_link,
                          GConnectFlags{});
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                          link(), destroy_link, GConnectFlags{});
    std::string url = std::string(kOrigin) + path;
    webkit_web_view_load_uri(view, url.c_str());
    return std::make_unique<GtkView>(window, view, on_top);
  }

  // Uses the user's runtime folder; create_directories also succeeds when the folder already
  // exists.
  static Result<std::filesystem::path> icon_folder() {
    std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / "tessary-icons";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(Error(error.message()).context("criando " + folder.string()));
    return folder;
  }

  // Every tray icon is rendered at 32 pixels, overwriting any file with the same name.
  static bool save_icon(const std::filesystem::path& folder, const std::string& name, double lift) {
    auto pixbuf = icon_pixbuf(32, lift);
    auto file = folder / (name + ".png");
    return gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr);
  }

  ShellProxy proxy_;
  ShellHost host_;
  GObjectPtr<WebKitWebContext> context_;
  // Rendered once, at construction, with lift 0.
  GObjectPtr<GdkPixbuf> window_icon_ = icon_pixbuf(64, 0);
  GObjectPtr<AppIndicator> tray_;
  GtkWidget* autostart_item_ = nullptr;
  std::string rest_;
  std::vector<std::string> frames_;
  std::function<void(std::uint64_t)> close_requested_;
  // Starts as a no-op, so a link created before set_terminated_handler still has something to
  // call.
  std::function<void(std::uint64_t)> terminated_ = [](std::uint64_t) {};
  std::function<void(int)> exit_ = [](int code) { std::_Exit(code); };
};

// The loop's glue: drains the queue on the GTK thread and keeps the animation timer.
struct Loop {
  EventQueue* events = nullptr;
  ShellCore* core = nullptr;
  guint timer = 0;

  // Keeps at most one timer: any earlier one is removed first, and an empty wake leaves none. The
  // delay is rounded up to whole milliseconds, so a wake 12.3 ms ahead waits 13 ms, and a wake
  // already past gives 0.
  void schedule(std::optional<Clock::time_point> wake) {
    if (timer) g_source_remove(timer);
    timer = 0;
    if (!wake) return;
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now()).count();
    timer = g_timeout_add(static_cast<guint>(std::max<long>(delay, 0)), &Loop::on_timer, this);
  }
  static gboolean on_timer(gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    // Cleared before tick, because this source removes itself by returning G_SOURCE_REMOVE and
    // schedule must not remove it a second time.
    loop->timer = 0;
    loop->schedule(loop->core->tick(Clock::now()));
    return G_SOURCE_REMOVE;
  }
  static gboolean drain(gpointer data) {
    auto* loop = static_cast<Loop*>(data);
    // Handles every event queued so far and reschedules after each one, since any event may change
    // the next wake.
    while (auto event = loop->events->try_take())
      loop->schedule(loop->core->handle(std::move(*event), Clock::now()));
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

bool refuse_start_without_page_runtime() {
  // WebKitGTK is linked into the program: there is nothing to be missing.
  return false;
}

bool open_display() {
  // gtk_init_check returns false when no display can be opened, where gtk_init would end the
  // program.
  return gtk_init_check(nullptr, nullptr);
}

// Order matters here. The tray is built before ShellCore takes the toolkit, the handlers are set
// before any window can open, and the wake hook is installed before the first drain, which handles
// events queued before the shell existed.
struct GtkShell::Impl {
  Impl(EventQueue& queue, ShellHost host, std::function<void(int)> exit)
      : events(queue), toolkit(queue.proxy(), host) {
    toolkit.set_exit(std::move(exit));
    Config config = host.config();
    toolkit.build_tray(tray_menu(host, config.autostart),
                       std::string(kTooltipPrefix) + config.pc_name);
    core = std::make_unique<ShellCore>(std::move(host), toolkit, Clock::now());
    loop.events = &events;
    loop.core = core.get();
    // Deferred callbacks hold a weak copy of alive and do nothing once Impl has reset it.
    std::weak_ptr<bool> weak = alive;
    ShellCore* shell = core.get();
    toolkit.set_close_handler([weak, shell](std::uint64_t id) {
      // Outside the window's own signal: removing the record destroys the window.
      auto* request = new CloseRequest{weak, shell, id};
      g_idle_add(
          [](gpointer data) {
            std::unique_ptr<CloseRequest> r(static_cast<CloseRequest*>(data));
            if (r->alive.lock()) r->core->close_requested(r->id);
            return G_SOURCE_REMOVE;
          },
          request);
    });
    // Deferred in the same way, so page_terminated never runs inside the web view's own signal.
    toolkit.set_terminated_handler([weak, shell](std::uint64_t id) {
      auto* request = new CloseRequest{weak, shell, id};
      g_idle_add(
          [](gpointer data) {
            std::unique_ptr<CloseRequest> r(static_cast<CloseRequest*>(data));
            if (r->alive.lock()) r->core->page_terminated(r->id);
            return G_SOURCE_REMOVE;
          },
          request);
    });
    events.set_wake([weak, this] {
      // Any thread: g_idle_add is the one GLib call made for waking the loop.
      if (weak.lock()) g_idle_add(&Loop::drain, &loop);
    });
    Loop::drain(&loop);
  }
  // Unhooks the wake first so that no new drain is queued, then resets alive so pending close
  // requests do nothing, and finally removes the timer and every queued drain for this loop.
  ~Impl() {
    events.set_wake(nullptr);
    alive.reset();
    if (loop.timer) g_source_remove(loop.timer);
    // g_idle_remove_by_data removes one source per call, so it is repeated until none is left.
    while (g_idle_remove_by_data(&loop)) {
    }
  }

  struct CloseRequest {
    std::weak_ptr<bool> alive;
    ShellCore* core;
    std::uint64_t id;
  };

  EventQueue& events;
  GtkToolkit toolkit;
  std::unique_ptr<ShellCore> core;
  Loop loop;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

GtkShell::GtkShell(EventQueue& events, ShellHost host, std::function<void(int)> exit)
    : impl_(std::make_unique<Impl>(events, std::move(host), std::move(exit))) {}

GtkShell::~GtkShell() = default;

void GtkShell::run() {
  // gtk_main returns only when something quits the loop; the process then ends at once with status
  // 0, without running destructors.
  gtk_main();
  std::_Exit(0);
}

// Runs the default main context without blocking, then sleeps 5 ms, until done holds or the
// timeout passes. It returns done's final value, so a timeout gives false unless done turned true
// at the very end.
bool GtkShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  while (!done() && Clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) break;
    g_usleep(5000);
  }
  return done();
}

std::vector<GtkShell::Window> GtkShell::windows() const {
  std::vector<Window> list;
  for (std::uint64_t id = 1;; ++id) {
    // Ids are handed out in order; scan up to the newest one seen.
    if (id > impl_->core->last_id()) break;
    const PageWindow* w = impl_->core->window(id);
    if (!w) continue;
    // The cast relies on every view in the table having been created by GtkToolkit.
    auto* view = static_cast<GtkView*>(w->view.get());
    GtkWindow* native = GTK_WINDOW(view->native());
    Window info;
    info.id = id;
    info.kind = w->kind;
    gtk_window_get_position(native, &info.x, &info.y);
    gtk_window_get_size(native, &info.width, &info.height);
    info.visible = gtk_widget_get_visible(view->native());
    info.active = gtk_window_is_active(native);
    info.accepts_focus = gtk_window_get_accept_focus(native);
    info.decorated = gtk_window_get_decorated(native);
    info.in_taskbar = !gtk_window_get_skip_taskbar_hint(native);
    info.on_top = view->on_top();
    info.loaded = w->loaded;
    GdkWindow* gdk = gtk_widget_get_window(view->native());
    // xid keeps its default value on a window that is not an X11 window.
    if (gdk && GDK_IS_X11_WINDOW(gdk)) info.xid = gdk_x11_window_get_xid(gdk);
    list.push_back(info);
  }
  return list;
}

// Gives the right and bottom edges of the primary (or first) monitor's work area; with no monitor,
// both are 0.
std::pair<int, int> GtkShell::work_area() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return {area.x + area.width, area.y + area.height};
}

void GtkShell::request_close(std::uint64_t id) {
  const PageWindow* w = impl_->core->window(id);
  if (!w) return;
  // Closes the window as the user would: delete-event runs and the close request goes through the
  // shell.
  gtk_window_close(GTK_WINDOW(static_cast<GtkView*>(w->view.get())->native()));
}

void GtkShell::run_script(std::uint64_t id, const std::string& script) {
  if (const PageWindow* w = impl_->core->window(id)) w->view->run_script(script);
}

// Pumps the loop for up to 10 seconds while WebKit takes the snapshot. It returns false for an
// unknown window, a failed snapshot or a failed PNG write.
bool GtkShell::save_snapshot(std::uint64_t id, const std::filesystem::path& file) {
  const PageWindow* w = impl_->core->window(id);
  if (!w) return false;
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      static_cast<GtkView*>(w->view.get())->web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  run_until([&] { return shot.done; }, std::chrono::seconds(10));
  if (!shot.surface) return false;
  bool ok = cairo_surface_write_to_png(shot.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(shot.surface);
  return ok;
}

std::optional<std::string> GtkShell::evaluate(std::uint64_t id, const std::string& script,
                                              std::chrono::milliseconds timeout) {
  const PageWindow* w = impl_->core->window(id);
  if (!w) return std::nullopt;
  // Shared with the callback, which may come after this call has given up waiting.
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  };
  // The callback gets a heap copy of the shared pointer of its own and deletes it, so the Answer
  // lives until both this call and the callback are done.
  auto answer = std::make_shared<Answer>();
  webkit_web_view_evaluate_javascript(
      static_cast<GtkView*>(w->view.get())->web_view(), script.c_str(), -1, nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(data));
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          // Stores JSC's string form of the value; a failed evaluation leaves text empty.
          char* text = jsc_value_to_string(value);
          (*a)->text = text;
          g_free(text);
          g_object_unref(value);
        }
        (*a)->done = true;
      },
      new std::shared_ptr<Answer>(answer));
  run_until([&] { return answer->done; }, timeout);
  // nullopt on a timeout or a failed evaluation.
  return answer->text;
}

// A single page window with its own event queue and toolkit, apart from ShellCore. The toolkit
// posts page events to the queue, drain hands them to handle, and post defers work through the
// same alive token.
struct LoneWindow::Impl {
  Impl(Spec spec, ShellHost pages, LoneWindow::Handlers h)
      : toolkit(events.proxy(), std::move(pages)), handlers(std::move(h)) {
    // Shown at once like the shell's windows: a non-resizable window first shown after its
    // page has loaded takes the page's height instead of its own.
    std::weak_ptr<bool> weak = alive;
    // Captures this; the task that post queues is dropped once alive has been reset.
    toolkit.set_close_handler([this](std::uint64_t) {
      // Outside the window's own signal, like the shell's windows.
      post([this] {
        if (handlers.close_requested) handlers.close_requested();
      });
    });
    // A page whose process ended is reloaded in place. Clearing loaded makes run_script hold
    // scripts until the next PageLoaded.
    toolkit.set_terminated_handler([this](std::uint64_t) {
      post([this] {
        if (!view) return;
        log("janela recarregada: o processo da página terminou");
        loaded = false;
        view->reload();
      });
    });
    events.set_wake([weak, this] {
      if (weak.lock()) g_idle_add(&Impl::drain, this);
    });
    // Always id 1, the only window this toolkit opens.
    view = toolkit.open_window(1, WindowSpec{.kind = PageKind::Pair,
                                             .path = spec.path,
                                             .width = spec.width,
                                             .height = spec.height,
                                             .on_top = false,
                                             .init_script = spec.init_script});
    // Replaces the "Tessary" title that open_window set.
    if (view) gtk_window_set_title(GTK_WINDOW(native()), spec.title.c_str());
  }
  ~Impl() {
    events.set_wake(nullptr);
    alive.reset();
    while (g_idle_remove_by_data(this)) {
    }
    // The view is reset last, so the window is destroyed only after every deferred callback has
    // been cut off.
    view.reset();
  }

  GtkWidget* native() const { return static_cast<GtkView*>(view.get())->native(); }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    while (auto event = self->events.try_take()) self->handle(*event);
    return G_SOURCE_REMOVE;
  }

  // On PageLoaded the held script runs before the window is shown and focused; events other than
  // Ipc and PageLoaded are ignored.
  void handle(ShellEvent& event) {
    if (auto* ipc = std::get_if<shell_event::Ipc>(&event)) {
      if (handlers.message) handlers.message(ipc->message);
    } else if (std::holds_alternative<shell_event::PageLoaded>(event) && view) {
      loaded = true;
      if (pending) {
        view->run_script(*pending);
        pending.reset();
      }
      view->show(true);
    }
  }

  struct Task {
    std::weak_ptr<bool> alive;
    std::function<void()> run;
  };
  void post(std::function<void()> task) {
    // g_idle_add is safe from any thread; the task is dropped once the window is gone.
    g_idle_add(
        [](gpointer data) {
          std::unique_ptr<Task> t(static_cast<Task*>(data));
          if (t->alive.lock()) t->run();
          return G_SOURCE_REMOVE;
        },
        new Task{alive, std::move(task)});
  }

  EventQueue events;
  GtkToolkit toolkit;
  LoneWindow::Handlers handlers;
  std::unique_ptr<PageView> view;
  std::optional<std::string> pending;
  bool loaded = false;
  bool quitting = false;
  bool in_main = false;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

LoneWindow::LoneWindow(Spec spec, ShellHost pages, Handlers handlers)
    : impl_(std::make_unique<Impl>(std::move(spec), std::move(pages), std::move(handlers))) {}

LoneWindow::~LoneWindow() = default;

void LoneWindow::run_script(const std::string& script) {
  if (!impl_->view) return;
  // Before the page has loaded, only the last script given is kept, replacing any earlier one.
  if (impl_->loaded)
    impl_->view->run_script(script);
  else
    impl_->pending = script;
}

void LoneWindow::post(std::function<void()> task) {
  impl_->post(std::move(task));
}

void LoneWindow::open_folder(const std::filesystem::path& folder) {
  impl_->toolkit.open_folder(folder);
}

// Calling quit before run makes run return at once; calling it during run leaves gtk_main.
void LoneWindow::quit() {
  impl_->quitting = true;
  if (impl_->in_main) gtk_main_quit();
}

void LoneWindow::run() {
  // Returns at once when there is no window or quit has already been called.
  if (!impl_->view || impl_->quitting) return;
  impl_->in_main = true;
  gtk_main();
  impl_->in_main = false;
}

bool LoneWindow::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout;
  // Also stops when a handler calls quit during the wait.
  while (!done() && !impl_->quitting && Clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    if (done()) break;
    g_usleep(5000);
  }
  return done();
}

bool LoneWindow::loaded() const {
  return impl_->loaded;
}

bool LoneWindow::visible() const {
  return impl_->view && gtk_widget_get_visible(impl_->native());
}

bool LoneWindow::quitting() const {
  return impl_->quitting;
}

// Blocks for the rest of the program: run ends the process when the loop quits.
void run_shell(EventQueue& events, ShellHost host) {
  GtkShell shell(events, std::move(host), [](int code) { std::_Exit(code); });
  shell.run();
}

}  // namespace tessary::ui

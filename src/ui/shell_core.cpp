/*
 * Implements the shell's logic. Each event first updates the busy animation and is then dispatched
 * by type: it opens a window, feeds a script to the progress panel, or handles a menu, command or
 * page message. Windows live in a map keyed by ids that only increase, and the toolkit's views
 * post Ipc and PageLoaded under those ids. These paths open at most one pair, devices or progress
 * window, but one accept or choose window per request. Scripts wait until PageLoaded, and each
 * request's reply stays in its window until the page answers or the window closes.
 */
#include "ui/shell_core.h"

#include <type_traits>

#include "log/log.h"
#include "shell/headless.h"
#include "ui/devices.h"

namespace tessary::ui {

using namespace std::chrono_literals;

// Items with an empty id are separators; only autostart is a check item, and its state comes from
// the autostart argument.
std::vector<MenuItem> tray_menu(const ShellHost& host, bool autostart) {
  auto item = [&](const char* id, const char* key) {
    return MenuItem{.id = id, .label = host.text(key), .check = false, .checked = false};
  };
  MenuItem check = item("autostart", "tray.autostart");
  check.check = true;
  check.checked = autostart;
  return {item("pair", "tray.pair"),
          item("devices", "tray.devices"),
          MenuItem{},
          item("folder", "tray.inbox"),
          item("output", "tray.outbox"),
          MenuItem{},
          check,
          MenuItem{},
          item("quit", "tray.quit")};
}

namespace {

PageWindow page_window(PageKind kind, std::unique_ptr<PageView> view) {
  PageWindow window;
  window.kind = kind;
  window.view = std::move(view);
  return window;
}

}  // namespace

ShellCore::ShellCore(ShellHost host, Toolkit& toolkit, Clock::time_point start)
    : host_(std::move(host)), toolkit_(toolkit), next_frame_(start) {}

ShellCore::~ShellCore() = default;

std::optional<ShellCore::Clock::time_point> ShellCore::handle(ShellEvent event,
                                                              Clock::time_point now) {
  // The animation is updated before dispatch, and the returned time tells the loop when the next
  // frame is due.
  animate(&event, now);
  dispatch(event);
  return next_wake();
}

std::optional<ShellCore::Clock::time_point> ShellCore::tick(Clock::time_point now) {
  animate(nullptr, now);
  return next_wake();
}

void ShellCore::animate(const ShellEvent* event, Clock::time_point now) {
  if (event) {
    // Done and waiting events end the busy period at once, so the resting icon returns in this
    // same call. Each progress event extends the period to 1.5 s from now, so the icon keeps
    // moving while progress keeps arriving.
    if (std::holds_alternative<shell_event::DoneIn>(*event) ||
        std::holds_alternative<shell_event::DoneOut>(*event) ||
        std::holds_alternative<shell_event::Waiting>(*event))
      busy_until_ = now;
    else if (std::holds_alternative<shell_event::Progress>(*event))
      busy_until_ = now + 1500ms;
  }
  // When idle or without a tray nothing changes, and next_wake returns nothing so the loop can
  // sleep.
  if (!busy_until_ || !toolkit_.has_tray()) return;
  if (now < *busy_until_) {
    int frames = toolkit_.busy_frames();
    // Frames advance at most every 140 ms and cycle 1, 2, ..., frames-1, 0. With six frames and
    // frame_ at 0, the first frame shown is 1.
    if (now >= next_frame_ && frames > 0) {
      frame_ = (frame_ + 1) % frames;
      toolkit_.show_frame(frame_);
      next_frame_ = now + 140ms;
    }
  } else {
    busy_until_.reset();
    frame_ = 0;
    // -1 shows the resting icon, and frame_ resets so the next busy period starts again at frame
    // 1.
    toolkit_.show_frame(-1);
  }
}

std::optional<ShellCore::Clock::time_point> ShellCore::next_wake() const {
  if (busy_until_ && toolkit_.has_tray()) return next_frame_;
  return std::nullopt;
}

void ShellCore::dispatch(ShellEvent& event) {
  // An event type without a branch here is dropped.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        namespace ev = shell_event;
        if constexpr (std::is_same_v<E, ev::Approve>) {
          open_accept_window(e);
        } else if constexpr (std::is_same_v<E, ev::ShowPair>) {
          open_pair_window();
        } else if constexpr (std::is_same_v<E, ev::Progress>) {
          to_panel(progress_script(e));
        } else if constexpr (std::is_same_v<E, ev::DoneIn>) {
          to_panel(done_script("in", e.device, e.count));
        } else if constexpr (std::is_same_v<E, ev::DoneOut>) {
          to_panel(done_script("out", e.device, e.count));
        } else if constexpr (std::is_same_v<E, ev::Waiting>) {
          to_panel(waiting_script(e));
        } else if constexpr (std::is_same_v<E, ev::Notice>) {
          to_panel(notice_script(e));
        } else if constexpr (std::is_same_v<E, ev::Choose>) {
          open_choose_window(e);
        } else if constexpr (std::is_same_v<E, ev::Menu>) {
          on_menu(e.id);
        } else if constexpr (std::is_same_v<E, ev::Command>) {
          on_command(e.text);
        } else if constexpr (std::is_same_v<E, ev::Ipc>) {
          on_ipc(e.window, e.message);
        } else if constexpr (std::is_same_v<E, ev::PageLoaded>) {
          on_loaded(e.window);
        }
      },
      event);
}

void ShellCore::on_menu(const std::string& id) {
  if (id == "pair") {
    open_pair_window();
  } else if (id == "devices") {
    open_devices_window();
  } else if (id == "folder") {
    toolkit_.open_folder(host_.input_dir());
  } else if (id == "output") {
    toolkit_.open_folder(host_.output_dir());
  } else if (id == "autostart") {
    // The item's current state is read rather than toggled, because the menu has already flipped
    // it.
    set_autostart(toolkit_.autostart_checked());
  } else if (id == "quit") {
    quit("Saindo (menu da bandeja)");
  }
}

void ShellCore::on_command(const std::string& text) {
  // Only the first word counts; any other word is ignored.
  std::string word = command_word(text);
  if (word == "show") open_pair_window();
  if (word == "quit") quit("Saindo (pedido do instalador)");
}

// before_quit runs before exit_program; in tests exit_program only records the code, so control
// returns here.
void ShellCore::quit(const char* line) {
  log(line);
  if (host_.before_quit) host_.before_quit();
  toolkit_.exit_program(0);
}

void ShellCore::set_autostart(bool on) {
  // The registry result only chooses the log line; the config is updated either way.
  if (auto set = host_.set_autostart(on); !set)
    log("erro no registro (iniciar com o Windows): " + set.error().text());
  else
    log(std::string("Iniciar com o Windows: ") + (on ? "ligado" : "desligado"));
  // A failed save keeps the change in memory; the next save writes it.
  (void)host_.update_config([&](Config& config) {
    config.autostart = on;
    return true;
  });
}

void ShellCore::set_pc_name(std::string_view text) {
  std::string name = clean_pc_name(text);
  // A name that is empty after trimming changes nothing, neither the tooltip nor the config.
  if (name.empty()) return;
  if (toolkit_.has_tray()) toolkit_.set_tooltip(std::string(kTooltipPrefix) + name);
  auto saved = host_.update_config([&](Config& config) {
    config.pc_name = name;
    return true;
  });
  if (!saved) log("erro salvando o nome do PC: " + saved.error().text());
}

void ShellCore::open_pair_window() {
  // A second request only raises the pair window that is already open.
  if (auto open = first_of(PageKind::Pair)) {
    windows_[*open].view->bring_to_front();
    return;
  }
  Config config = host_.config();
  std::uint64_t id = next_id_++;
  // The height grows with the number of stored devices. On failure nothing is recorded and pairing
  // mode stays off.
  auto view = toolkit_.open_window(id, pair_window(config.pc_name, config.devices.size()));
  if (!view) return;
  windows_.emplace(id, page_window(PageKind::Pair, std::move(view)));
  // Pairing mode stays on while this window is in the table; close_window turns it off.
  host_.set_pairing_mode(true);
}

void ShellCore::open_devices_window() {
  if (auto open = first_of(PageKind::Devices)) {
    windows_[*open].view->bring_to_front();
    return;
  }
  std::uint64_t id = next_id_++;
  auto view = toolkit_.open_window(id, devices_window());
  if (view) windows_.emplace(id, page_window(PageKind::Devices, std::move(view)));
}

void ShellCore::open_accept_window(shell_event::Approve& request) {
  std::uint64_t id = next_id_++;
  auto view = toolkit_.open_window(id, accept_window(request));
  // Without a window the channel closes with the event: no answer, so the batch is refused.
  if (!view) return;
  PageWindow window = page_window(PageKind::Accept, std::move(view));
  // The reply moves into the window. The page's answer sends it, and close_requested refuses when
  // it is still unsent.
  window.decision = std::move(request.reply);
  windows_.emplace(id, std::move(window));
}

void ShellCore::open_choose_window(shell_event::Choose& request) {
  std::uint64_t id = next_id_++;
  auto view = toolkit_.open_window(id, choose_window(request));
  if (!view) return;
  PageWindow window = page_window(PageKind::Choose, std::move(view));
  // The reply is held until a choose: message; close_requested sends nothing for choose windows.
  window.choice = std::move(request.reply);
  windows_.emplace(id, std::move(window));
}

void ShellCore::to_panel(const std::string& script) {
  // The panel opens on the first panel script and is reused after that.
  auto id = first_of(PageKind::Progress);
  if (!id) {
    std::uint64_t fresh = next_id_++;
    auto view = toolkit_.open_panel(fresh);
    if (!view) return;  // logged by the toolkit; this event's script is lost
    windows_.emplace(fresh, page_window(PageKind::Progress, std::move(view)));
    id = fresh;
  }
  run_script(windows_[*id], script);
}

void ShellCore::run_script(PageWindow& window, const std::string& script) {
  if (window.loaded)
    window.view->run_script(script);
  else
    window.pending_script = script;  // only the last one asked for while loading survives
}

void ShellCore::on_loaded(std::uint64_t id) {
  PageWindow* window = find(id);
  if (!window) return;
  window->loaded = true;
  // The pending script runs before the window is shown, so it appears already updated. The
  // progress panel is shown without focus and every other kind with focus.
  if (auto script = std::exchange(window->pending_script, std::nullopt))
    window->view->run_script(*script);
  window->view->show(window->kind != PageKind::Progress);
}

void ShellCore::send_device_list(std::uint64_t id) {
  PageWindow* window = find(id);
  if (!window) return;
  // The list is sent through run_script, so before PageLoaded it waits as the pending script.
  run_script(*window, "render(" + device_list_json(host_.devices(), host_.now()) + ")");
}

void ShellCore::on_ipc(std::uint64_t id, const std::string& message) {
  PageWindow* sender = find(id);
  // Only an Accept window whose reply is still unused gets the decision. The sender closes either
  // way, and an unknown id does nothing.
  auto answer_decision = [&](Decision decision) {
    if (!sender) return;
    if (sender->kind == PageKind::Accept && sender->decision && sender->decision->unused())
      sender->decision->send(decision);
    close_window(id);
  };
  if (message == "accept") {
    answer_decision(Decision::accept);
  } else if (message == "always") {
    answer_decision(Decision::always);
  } else if (message == "refuse") {
    answer_decision(Decision::refuse);
  } else if (message.starts_with("choose:")) {
    if (!sender) return;
    if (sender->kind == PageKind::Choose && sender->choice && sender->choice->unused()) {
      std::vector<std::string> ids;
      // Splits the text after "choose:" on commas and keeps empty pieces: "choose:a,b" gives {a,
      // b}, and "choose:" gives one empty id.
      std::string_view rest = std::string_view(message).substr(7);
      for (;;) {
        auto comma = rest.find(',');
        ids.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      sender->choice->send(std::move(ids));
    }
    // The window closes even when nothing was sent, for example when a choose: message comes from
    // a window of another kind.
    close_window(id);
  } else if (message == "close") {
    if (sender) close_window(id);
  } else if (message == "open") {
    if (!sender) return;
    toolkit_.open_folder(host_.input_dir());
    close_window(id);
  } else if (message == "pair") {
    // pair, devices, dev: and name: are acted on without a known sender; send_device_list then
    // just finds no window.
    open_pair_window();
  } else if (message == "devices") {
    send_device_list(id);
  } else if (message.starts_with("dev:")) {
    // The command is applied first, so the list sent back already shows its effect.
    apply_device_command(std::string_view(message).substr(4), host_);
    send_device_list(id);
  } else if (message.starts_with("name:")) {
    set_pc_name(std::string_view(message).substr(5));
  }
}

void ShellCore::close_requested(std::uint64_t id) {
  PageWindow* window = find(id);
  if (!window) return;
  // Closing an accept window that has not answered counts as a refusal.
  if (window->kind == PageKind::Accept && window->decision && window->decision->unused())
    window->decision->send(Decision::refuse);
  close_window(id);
}

void ShellCore::page_terminated(std::uint64_t id) {
  PageWindow* window = find(id);
  if (!window) return;
  // The panel's page holds the transfer it shows and its own hide timers: reloaded, it would
  // stay on top empty. It goes, and the next progress event opens a fresh one. A page that
  // keeps dying is not reloaded for ever.
  constexpr int kMaxReloads = 3;
  if (window->kind == PageKind::Progress || window->reloads >= kMaxReloads) {
    log("janela fechada: o processo da página terminou");
    close_window(id);
    return;
  }
  log("janela recarregada: o processo da página terminou");
  ++window->reloads;
  // loaded goes false, so scripts wait again until the reloaded page posts PageLoaded, which also
  // shows the window again.
  window->loaded = false;
  window->view->reload();
}

void ShellCore::close_window(std::uint64_t id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  PageKind kind = it->second.kind;
  // Moved out first: destroying the view may run toolkit callbacks.
  PageWindow closing = std::move(it->second);
  // The entry is erased while the moved-out window is still alive. It is destroyed only at the end
  // of the function, after pairing mode is turned off.
  windows_.erase(it);
  if (kind == PageKind::Pair) host_.set_pairing_mode(false);
}

PageWindow* ShellCore::find(std::uint64_t id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

const PageWindow* ShellCore::window(std::uint64_t id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> ShellCore::first_of(PageKind kind) const {
  // Map order makes this the lowest id of that kind.
  for (const auto& [id, w] : windows_)
    if (w.kind == kind) return id;
  return std::nullopt;
}

}  // namespace tessary::ui

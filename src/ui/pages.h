// The page windows' addresses, sizes and scripts, and the page host: everything about the
// windows that does not need a toolkit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/events.h"
#include "ui/host.h"

namespace tessary::ui {

enum class PageKind { Accept, Pair, Progress, Devices, Choose };

// What a page window is opened with.
struct WindowSpec {
  PageKind kind = PageKind::Pair;
  std::string path;  // page path and query on the page host
  int width = 0, height = 0;
  bool on_top = false;
  std::optional<std::string> init_script;
};

// Every UTF-8 byte but ASCII letters, digits and "-", ".", "_", "~" as "%XX".
std::string percent_encode(std::string_view text);

// 600 without phones, then 640, 690 or 740.
int pair_window_height(std::size_t paired);
WindowSpec pair_window(const std::string& pc_name, std::size_t paired);
WindowSpec devices_window();
WindowSpec accept_window(const shell_event::Approve& request);
WindowSpec choose_window(const shell_event::Choose& request);

// The scripts the progress panel runs for the progress-type events.
std::string progress_script(const shell_event::Progress& e);
std::string done_script(const std::string& dir, const std::string& device, std::uint64_t count);
std::string waiting_script(const shell_event::Waiting& e);
std::string notice_script(const shell_event::Notice& e);

// The device list the pairing and devices pages render.
std::string device_list_json(const std::vector<DeviceStatus>& devices, std::uint64_t now);

struct Point {
  int x = 0, y = 0;
};
// Top-left corner of the progress panel in the work area ending at (right, bottom).
Point panel_position(int right, int bottom, double scale);

// The page host: request path (query allowed) to status, content type and body.
struct PageResponse {
  int status = 404;
  std::string content_type;
  std::string body;
};
PageResponse serve_page(std::string_view path, const ShellHost& host);

// The computer name as the pairing window stores it: trimmed, at most 40 characters.
std::string clean_pc_name(std::string_view text);
// The first `count` Unicode characters of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace tessary::ui

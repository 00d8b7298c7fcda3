/*
 * Builds each page window's address, size and start script, the JavaScript calls the progress
 * panel runs, and the page host's answers. Short values travel in a percent-encoded query, while
 * structured data goes into an init script that sets a window global to compact JSON. Panel
 * scripts are calls of one page function with one JSON object. serve_page draws the QR image
 * itself and otherwise asks the host for an asset, adding the dictionary to HTML.
 */
#include "ui/pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "ui/qr.h"

namespace tessary::ui {

namespace {

using nlohmann::json;

// Compact JSON; text that is not UTF-8 is replaced rather than thrown on.
std::string compact(const json& value) {
  // dump(-1) adds no indentation or newlines, ensure_ascii false keeps UTF-8 as it is, and replace
  // turns invalid bytes into U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The argument goes in as a JSON literal, giving text such as done({...}) for the page to
// evaluate.
std::string call(std::string_view function, const json& argument) {
  return std::string(function) + "(" + compact(argument) + ")";
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  // Works byte by byte, so each byte of a multi-byte character is encoded on its own: "é" (C3 A9)
  // becomes "%C3%A9"; unsigned char keeps high bytes from printing as negative values.
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain)
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

int pair_window_height(std::size_t paired) {
  if (paired == 0) return 600;
  // Growth stops at three devices: 1 device gives 640, 2 give 690, and 3 or more give 740.
  return 640 + 50 * static_cast<int>(std::min<std::size_t>(paired, 3) - 1);
}

WindowSpec pair_window(const std::string& pc_name, std::size_t paired) {
  return {.kind = PageKind::Pair,
          .path = "/win/pair.html?pc=" + percent_encode(pc_name),
          .width = 460,
          .height = pair_window_height(paired),
          .on_top = false,
          .init_script = std::nullopt};
}

WindowSpec devices_window() {
  return {.kind = PageKind::Devices,
          .path = "/win/devices.html",
          .width = 460,
          .height = 560,
          .on_top = false,
          .init_script = std::nullopt};
}

WindowSpec accept_window(const shell_event::Approve& request) {
  // kinds becomes a comma list of ext:count pairs, such as jpg:3,mp4:1, which is then encoded as
  // one query value.
  std::string kinds;
  for (const auto& k : request.kinds) {
    if (!kinds.empty()) kinds += ',';
    kinds += k.ext + ":" + std::to_string(k.count);
  }
  // Thumbnails go through the init script rather than the query, as an array of {src, video}
  // objects.
  json thumbs = json::array();
  for (const auto& t : request.thumbs) thumbs.push_back({{"src", t.src}, {"video", t.video}});
  // A missing first name is sent as an empty value.
  return {.kind = PageKind::Accept,
          .path = "/win/accept.html?device=" + percent_encode(request.device) +
                  "&count=" + std::to_string(request.count) +
                  "&bytes=" + std::to_string(request.bytes) + "&kinds=" + percent_encode(kinds) +
                  "&first=" + percent_encode(request.first.value_or("")),
          .width = 440,
          .height = 318,
          .on_top = true,
          .init_script = "window.__THUMBS = " + compact(thumbs) + ";"};
}

WindowSpec choose_window(const shell_event::Choose& request) {
  json devices = json::array();
  for (const auto& d : request.devices)
    devices.push_back({{"id", d.id}, {"name", d.name}, {"online", d.online}});
  json choose = {{"count", request.count},
                 {"bytes", request.bytes},
                 {"first", request.first},
                 {"devices", devices}};
  // At most five device rows count toward the height: 3 devices give 226 + 186 = 412, and 8
  // devices give 536.
  int rows = static_cast<int>(std::min<std::size_t>(request.devices.size(), 5));
  return {.kind = PageKind::Choose,
          .path = "/win/choose.html",
          .width = 420,
          .height = 226 + 62 * rows,
          .on_top = true,
          .init_script = "window.__CHOOSE = " + compact(choose) + ";"};
}

std::string progress_script(const shell_event::Progress& e) {
  return call("update", {{"dir", e.direction},
                         {"device", e.device},
                         {"files_done", e.files_done},
                         {"files_total", e.files_total},
                         {"bytes_done", e.bytes_done},
                         {"bytes_total", e.bytes_total}});
}

std::string done_script(const std::string& dir, const std::string& device, std::uint64_t count) {
  return call("done", {{"dir", dir}, {"device", device}, {"received", count}});
}

std::string waiting_script(const shell_event::Waiting& e) {
  return call("waiting", {{"device", e.device}, {"count", e.count}});
}

std::string notice_script(const shell_event::Notice& e) {
  return call("notice", {{"title", e.title}, {"sub", e.subtitle}});
}

// seen prefers the live last contact and falls back to the stored last_seen; the same now value is
// repeated in every entry.
std::string device_list_json(const std::vector<DeviceStatus>& devices, std::uint64_t now) {
  json list = json::array();
  for (const auto& d : devices) {
    list.push_back({{"id", d.device.id},
                    {"name", d.device.name},
                    {"model", d.device.model},
                    {"always", d.device.always_accept},
                    {"online", d.online},
                    {"seen", d.last_contact.value_or(d.device.last_seen)},
                    {"paired", d.device.paired_at},
                    {"now", now},
                    {"queued", d.queued}});
  }
  return compact(list);
}

Point panel_position(int right, int bottom, double scale) {
  // to_int truncates toward zero and clamps to the int range before casting, because converting an
  // out-of-range double to int is undefined.
  auto to_int = [](double v) {
    v = std::trunc(v);
    v = std::clamp(v, static_cast<double>(std::numeric_limits<int>::min()),
                   static_cast<double>(std::numeric_limits<int>::max()));
    return static_cast<int>(v);
  };
  // The corner sits 360 + 14 and 96 + 14 scaled pixels in from the edges: right 1920, bottom 1040
  // and scale 1 give (1546, 930).
  return {to_int(right - 360 * scale - 14 * scale), to_int(bottom - 96 * scale - 14 * scale)};
}

PageResponse serve_page(std::string_view path, const ShellHost& host) {
  // The query is dropped before lookup, so a path that starts with "?" becomes "/".
  path = path.substr(0, path.find('?'));
  std::string clean = path.empty() ? "/" : std::string(path);
  if (clean == "/qr.svg") {
    // The code encodes the host's pairing URL and is made anew on each request; an encoder error
    // becomes a 500 with the error text.
    auto qr = qr_svg(host.pairing_url());
    if (!qr)
      return {
          .status = 500, .content_type = "text/plain; charset=utf-8", .body = qr.error().text()};
    return {.status = 200, .content_type = "image/svg+xml", .body = std::move(qr->svg)};
  }
  auto asset = host.lookup_asset(clean);
  // An unknown asset gets the default response: 404 with an empty type and body.
  if (!asset) return {};
  PageResponse response{
      .status = 200, .content_type = asset->content_type, .body = std::move(asset->body)};
  // Only bodies whose content type starts with text/html get the dictionary injected.
  if (response.content_type.starts_with("text/html"))
    response.body = host.inject_i18n(response.body);
  return response;
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // Lead bytes are those not of the form 10xxxxxx. The loop stops at the lead byte of character
    // count + 1, so "aéb" with count 2 gives "aé", count 0 gives "", and shorter text comes back
    // whole.
    bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (lead && chars++ == count) break;
  }
  return std::string(text.substr(0, i));
}

std::string clean_pc_name(std::string_view text) {
  // Trimming happens first, so leading spaces do not use up the 40 characters.
  return first_chars(trim(text), 40);
}

}  // namespace tessary::ui

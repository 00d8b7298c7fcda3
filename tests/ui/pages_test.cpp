/*
 * Checks the pure helpers behind the shell's windows: the size of each window spec,
 * percent-encoded query strings, and the JSON and script strings sent to pages. It also covers the
 * panel's position, the page server and the cleaning of the computer name.
 */
#include "ui/pages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessary::ui {
namespace {

TEST(Pages, WindowHeightsFollowThePairedPhonesAndTheChoices) {
  struct Case {
    std::size_t phones;
    int height;
  };
  // Heights grow with the phones up to three and stay at 740 beyond: 0, 1, 2 and 3 give 600, 640,
  // 690 and 740.
  for (auto [phones, height] :
       {Case{0, 600}, Case{1, 640}, Case{2, 690}, Case{3, 740}, Case{5, 740}}) {
    EXPECT_EQ(pair_window(std::string("PC"), phones).height, height) << phones;
    EXPECT_EQ(pair_window(std::string("PC"), phones).width, 460);
  }
  shell_event::Choose three;
  three.devices = {{"a", "A", false}, {"b", "B", true}, {"c", "C", false}};
  // The choose heights fit 226 plus 62 per row with at most five rows counted: two rows give 350,
  // three 412 and eight 536.
  EXPECT_EQ(choose_window(three).height, 412);
  shell_event::Choose eight;
  eight.devices.resize(8);
  EXPECT_EQ(choose_window(eight).height, 536);
  EXPECT_EQ(choose_window(eight).width, 420);
  EXPECT_TRUE(choose_window(eight).on_top);
  EXPECT_EQ(devices_window().height, 560);
}

TEST(Pages, QueryValuesArePercentEncodedByteByByte) {
  // Letters, digits, "-", "_", "." and "~" stay. A space becomes %20, and ã, two UTF-8 bytes,
  // becomes %C3%A3.
  EXPECT_EQ(percent_encode("Sala do João ~a-b_c.d"), "Sala%20do%20Jo%C3%A3o%20~a-b_c.d");
  EXPECT_EQ(pair_window("PC Sala", 0).path, "/win/pair.html?pc=PC%20Sala");

  shell_event::Approve approve;
  approve.device = "iPhone & co";
  approve.count = 3;
  approve.bytes = 4500000;
  approve.kinds = {{"heic", 2}, {"mov", 1}};
  approve.first = "IMG 1.HEIC";
  approve.thumbs = {{"data:image/jpeg;base64,AA", false}, {"x</script>", true}};
  auto spec = accept_window(approve);
  // Kinds are joined as extension:count pairs separated by commas, and the colon, comma and
  // ampersand are encoded, so they cannot split the query.
  EXPECT_EQ(spec.path,
            "/win/accept.html?device=iPhone%20%26%20co&count=3&bytes=4500000"
            "&kinds=heic%3A2%2Cmov%3A1&first=IMG%201.HEIC");
  EXPECT_EQ(spec.width, 440);
  EXPECT_EQ(spec.height, 318);
  ASSERT_TRUE(spec.init_script);
  // Thumbnails travel as a JSON array in the init script, not in the query.
  EXPECT_EQ(*spec.init_script,
            "window.__THUMBS = [{\"src\":\"data:image/jpeg;base64,AA\",\"video\":false},"
            "{\"src\":\"x</script>\",\"video\":true}];");
  approve.first.reset();
  approve.thumbs.clear();
  // A missing first name keeps an empty first= rather than dropping the parameter.
  EXPECT_TRUE(accept_window(approve).path.ends_with("&first="));
  EXPECT_EQ(*accept_window(approve).init_script, "window.__THUMBS = [];");
}

TEST(Pages, DeviceListCarriesPresenceAndStoredTimes) {
  Device a{.id = "a1",
           .name = "Ana \"X\"",
           .token = "t",
           .always_accept = true,
           .paired_at = "2024-05-01T10:00:00Z",
           .last_seen = 100,
           .model = "iPhone; iOS 17"};
  Device b{.id = "b2",
           .name = "Bia",
           .token = "t",
           .always_accept = false,
           .paired_at = "p",
           .last_seen = 0,
           .model = ""};
  std::vector<DeviceStatus> devices = {
      {.device = a, .online = true, .last_contact = 990, .queued = 2},
      {.device = b, .online = false, .last_contact = std::nullopt, .queued = 0}};
  // now is 1000 for every entry, and a present last_contact is what seen carries (990, not the
  // stored 100).
  auto list = nlohmann::json::parse(device_list_json(devices, 1000));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0],
            nlohmann::json::parse(R"({"id":"a1","name":"Ana \"X\"","model":"iPhone; iOS 17",
      "always":true,"online":true,"seen":990,"paired":"2024-05-01T10:00:00Z","now":1000,"queued":2})"));
  EXPECT_EQ(list[1]["seen"], 0);
  EXPECT_EQ(list[1]["now"], 1000);
  EXPECT_EQ(list[1]["online"], false);
  EXPECT_EQ(device_list_json({}, 5), "[]");
}

TEST(Pages, ProgressScriptsAreCompactJsonCalls) {
  // Payload keys come out sorted and without spaces, the compact dump of a JSON object.
  EXPECT_EQ(
      progress_script({"in", "Ana", 1, 3, 10, 30}),
      R"(update({"bytes_done":10,"bytes_total":30,"device":"Ana","dir":"in","files_done":1,"files_total":3}))");
  EXPECT_EQ(done_script("out", "Ana", 2), R"(done({"device":"Ana","dir":"out","received":2}))");
  EXPECT_EQ(waiting_script({"Ana", 4}), R"(waiting({"count":4,"device":"Ana"}))");
  EXPECT_EQ(notice_script({"T\n", "S"}), R"(notice({"sub":"S","title":"T\n"}))");
}

TEST(Pages, PanelSitsAtTheBottomRightOfTheWorkArea) {
  // The expected values fit width − (360 + 14) × scale and height − (96 + 14) × scale, the panel's
  // 360 × 96 plus a margin of 14: 1920 − 561 = 1359 and 1040 − 165 = 875.
  EXPECT_EQ(panel_position(1920, 1040, 1.5).x, 1359);
  EXPECT_EQ(panel_position(1920, 1040, 1.5).y, 875);
  EXPECT_EQ(panel_position(1024, 768, 1.0).x, 650);
  EXPECT_EQ(panel_position(1024, 768, 1.0).y, 658);
}

TEST(Pages, PageHostServesBundlePagesWithTheirDictionaryAndTheQrCode) {
  ShellHost host;
  std::vector<std::string> asked;
  host.lookup_asset = [&](std::string_view path) -> std::optional<Asset> {
    asked.emplace_back(path);
    if (path == "/win/pair.html") return Asset{"text/html; charset=utf-8", "<head></head>"};
    if (path == "/win/win.css") return Asset{"text/css", "body{}"};
    return std::nullopt;
  };
  host.inject_i18n = [](std::string_view page) { return "[i18n]" + std::string(page); };
  host.pairing_url = [] { return std::string("http://192.168.1.20:8080/"); };

  // The query is cut before the asset lookup, and only the HTML passes through inject_i18n; the
  // stylesheet comes back as stored.
  auto page = serve_page("/win/pair.html?pc=PC%20Sala", host);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "[i18n]<head></head>");
  EXPECT_EQ(asked.back(), "/win/pair.html");
  EXPECT_EQ(serve_page("/win/win.css", host).body, "body{}");

  auto missing = serve_page("/win/nothing.html", host);
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  // An empty path is looked up as the root.
  serve_page("", host);
  EXPECT_EQ(asked.back(), "/");

  // The QR code comes back as SVG even with a query attached.
  auto qr = serve_page("/qr.svg?x=1", host);
  EXPECT_EQ(qr.status, 200);
  EXPECT_EQ(qr.content_type, "image/svg+xml");
  EXPECT_NE(qr.body.find("width=\"200\""), std::string::npos);
}

TEST(Pages, ComputerNameIsTrimmedAndCutToFortyCharacters) {
  EXPECT_EQ(clean_pc_name("  Sala  "), "Sala");
  EXPECT_EQ(clean_pc_name("   "), "");
  EXPECT_EQ(clean_pc_name(std::string(41, 'a')), std::string(40, 'a'));
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "é";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "é";
  // Forty-five two-byte letters are cut to forty letters, so the limit counts characters, not
  // bytes.
  EXPECT_EQ(clean_pc_name(accents), forty);
}

}  // namespace
}  // namespace tessary::ui

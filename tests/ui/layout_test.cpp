// Every PC window page in the real web view at its window's size, in each language, with the
// longest texts and names the program lets in: nothing is cut off, wraps where it must not,
// sticks out of the window or lies over something else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell_test_support.h"
#include "ui/folder_assets.h"
#include "ui/lone_window.h"
#include "ui/pages.h"

namespace tessary::ui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// The web folder sits under the source tree named by TESSARY_SOURCE, or under the working
// directory when that variable is unset.
fs::path web_folder() {
  const char* source = std::getenv("TESSARY_SOURCE");
  return fs::path(source ? source : ".") / "web";
}

// The problems the page's layout has, as a JSON list of texts. Blocks are the window's rows
// of content; they must lie inside the window and apart. Buttons, list names and titles keep
// to one line; texts that say something whole (buttons, headings, notes, the setup status)
// show all of it, or scroll, or carry it whole in their tooltip; rows of one list are all the same
// height.
constexpr const char* kLayoutCheck = R"((function () {
  var problems = [];
  function box(e) { return e.getBoundingClientRect(); }
  function shown(e) { var b = box(e); return b.width > 0 && b.height > 0; }
  function name(e) {
    return e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
      (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\s+/).join('.') : '');
  }
  function all(selector) {
    return Array.prototype.filter.call(document.querySelectorAll(selector), shown);
  }
  function lines(e) {
    var range = document.createRange();
    range.selectNodeContents(e);
    var tops = [];
    Array.prototype.forEach.call(range.getClientRects(), function (r) {
      if (r.width > 0 && tops.every(function (t) { return Math.abs(t - r.top) > 2; })) tops.push(r.top);
    });
    return tops.length;
  }
  var blocks = all('.win-main > *, .win-foot > *, .setup-top, .setup-status > *, .toast-top, .toast > .bar');
  blocks.forEach(function (e, i) {
    var a = box(e);
    if (a.top < -0.5 || a.left < -0.5 || a.bottom > innerHeight + 0.5 || a.right > innerWidth + 0.5)
      problems.push(name(e) + ' leaves the window');
    blocks.slice(i + 1).forEach(function (f) {
      var b = box(f);
      if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5)
        problems.push(name(e) + ' overlaps ' + name(f));
    });
  });
  all('.btn, .row .name, .dev-name, .toast-title').forEach(function (e) {
    if (e.textContent.trim() && lines(e) > 1) problems.push(name(e) + ' wraps: ' + e.textContent);
  });
  all('.btn, h1, .setup-line, .setup-card, .switch .label' + (window.__whole || '')).forEach(function (e) {
    if (e.title === e.textContent) return;  // cut on purpose, and whole in its tooltip
    var scrolls = /auto|scroll/.test(getComputedStyle(e).overflowY);
    if (e.scrollWidth > e.clientWidth + 1 || (!scrolls && e.scrollHeight > e.clientHeight + 1))
      problems.push(name(e) + ' is cut off: ' + e.textContent);
  });
  ['.row', '.dev-row', '.dev-card'].forEach(function (selector) {
    var heights = all(selector).map(function (e) { return e.clientHeight; });
    if (heights.some(function (h) { return h !== heights[0]; }))
      problems.push(selector + ' rows differ: ' + heights.join(','));
  });
  return JSON.stringify(problems);
})())";

// Forty of a wide letter with no space, the longest computer name clean_pc_name keeps, which no
// line break can shorten.
const std::string kName40 = "WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW";

// A phone name of 40 characters that can wrap, as most names can.
std::string long_name(int i) {
  // The stem is 39 characters, so the appended digit makes 40 for i from 0 to 9, the range the
  // cases use, and keeps the names distinct.
  return std::string("WWWWWWWW WWWWWWWW WWWWWWWW WWWWWWWW WWW").substr(0, 39) + std::to_string(i);
}

// Builds the list the pairing and devices pages render, with the keys device_list_json gives. The
// first phone is online and always accepted, and the second has 12 files queued. All were last
// seen 3 × 86 400 s before their "now".
json phone_list(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i)
    list.push_back({{"id", "p" + std::to_string(i)},
                    {"name", long_name(i)},
                    {"model", "iPhone 15 Pro Max; iOS 18.1"},
                    {"always", i == 0},
                    {"online", i == 0},
                    {"seen", 1'700'000'000 - 86'400 * 3},
                    {"paired", ""},
                    {"now", 1'700'000'000},
                    {"queued", i == 1 ? 12 : 0}});
  return list;
}

// One page to measure: a label for the trace, the window spec whose path and size the frame takes,
// and a script that puts the page into the state under test.
struct Case {
  std::string what;
  WindowSpec window;
  std::string prepare;  // script run once the page has loaded
};

// Each case pushes the longest names, largest counts and longest texts at a page; the list is
// built anew for every language.
std::vector<Case> cases() {
  std::vector<Case> list;
  shell_event::Approve approve;
  approve.device = kName40;
  approve.count = 12;
  approve.bytes = 48'300'000;
  approve.kinds = {{"heic", 9}, {"mov", 2}, {"pdf", 1}, {"docx", 1}, {"zip", 1}};
  approve.first = std::nullopt;
  list.push_back({"approval", accept_window(approve), ""});

  shell_event::Choose choose;
  choose.count = 3;
  choose.bytes = 7'400'000;
  choose.first = kName40 + ".pdf";
  // Nine phones with the first two already picked; the prepare script clicks every row not yet
  // marked .sel, so the layout is measured with all nine selected.
  for (int i = 0; i < 9; ++i)
    choose.devices.push_back({"p" + std::to_string(i), long_name(i), i < 2});
  list.push_back(
      {"choice of nine, all picked", choose_window(choose),
       "document.querySelectorAll('.row:not(.sel)').forEach(function (r) { r.click(); })"});
  // Keeps the first two, both already picked, so the same script finds nothing to click.
  choose.devices.resize(2);
  list.push_back(
      {"choice of two, both picked", choose_window(choose),
       "document.querySelectorAll('.row:not(.sel)').forEach(function (r) { r.click(); })"});

  // pair_window sizes for at most three phones (pages_test expects 740 for both three and five),
  // so nine phones must fit by scrolling inside a window made for three.
  for (int paired : {0, 3, 9}) {
    auto pair = pair_window(kName40, std::min(paired, 3));
    list.push_back({"pairing with " + std::to_string(paired) + " phones", pair,
                    "render(" + phone_list(paired).dump() + ")"});
  }
  // A window sized for no phones that then renders nine.
  auto small_pair = pair_window(kName40, 0);
  list.push_back(
      {"pairing opened empty, then 9 phones", small_pair, "render(" + phone_list(9).dump() + ")"});

  list.push_back({"devices", devices_window(), "render(" + phone_list(3).dump() + ")"});
  list.push_back({"devices, none", devices_window(), "render([])"});

  // The same spec the progress panel opens with: 360 by 96 and kept on top.
  WindowSpec panel{.kind = PageKind::Progress,
                   .path = "/win/progress.html",
                   .width = 360,
                   .height = 96,
                   .on_top = true,
                   .init_script = std::nullopt};
  // The arguments are direction, device, files done, files total, bytes done and bytes total, as
  // the keys in pages_test show.
  list.push_back({"panel, receiving", panel,
                  progress_script({"in", kName40, 5, 12, 21'700'000, 148'300'000})});
  list.push_back(
      {"panel, sending", panel, progress_script({"out", kName40, 5, 12, 21'700'000, 148'300'000})});
  list.push_back({"panel, received", panel, done_script("in", kName40, 12)});
  list.push_back({"panel, sent", panel, done_script("out", kName40, 12)});
  list.push_back({"panel, waiting", panel, waiting_script({kName40, 12})});
  // window.__whole adds the toast title and subtitle to the elements kLayoutCheck requires to show
  // their whole text.
  list.push_back({"panel, note", panel,
                  "window.__whole = ', .toast-title, .toast-sub';"
                  "notice({title: t('notice.no_device'), sub: t('notice.no_device_sub')})"});

  // Setup pages share one 440-pixel width, and each case passes its own height.
  auto setup = [](std::string query, int height) {
    return WindowSpec{.kind = PageKind::Pair,
                      .path = "/win/setup.html?" + std::move(query),
                      .width = 440,
                      .height = height,
                      .on_top = false,
                      .init_script = std::nullopt};
  };
  // A long folder path with non-ASCII letters, percent-encoded byte by byte as a query value, for
  // the uninstall page.
  const std::string folder =
      "&folder=" + percent_encode("~/Área de trabalho/Transferências do navegador/Tessary/input");
  list.push_back({"install", setup("mode=install&v=0.1.10&old=", 380), ""});
  list.push_back({"update", setup("mode=update&v=0.1.10&old=0.1.9", 380), ""});
  list.push_back({"uninstall", setup("mode=uninstall&v=0.1.10&old=" + folder, 430), ""});
  // Ticks the wipe box, presses the main button, then reports failure with a long error that
  // carries a deep path.
  list.push_back(
      {"uninstall failed", setup("mode=uninstall&v=0.1.10&old=" + folder, 430),
       "document.getElementById('wipe').checked = true; document.getElementById('main').click();"
       "finished(false, t('setup.err_output') + ': /home/maria.eduarda/Transferências do "
       "navegador/Tessary/output/sent/Relatório anual de atividades 2024.pdf: Permission "
       "denied')"});
  // Presses the main button and reports success with no message.
  list.push_back({"uninstalled", setup("mode=uninstall&v=0.1.10&old=" + folder, 430),
                  "document.getElementById('main').click(); finished(true, '')"});
  return list;
}

// One window holds each page in turn in a frame of the page's window size, so the web view
// starts once. The page host serves the frame its dictionary and its initialisation script.
struct Pages {
  // Read by the inject_i18n lambda each time a page is served, so changing it between cases
  // changes the dictionary of the next frame.
  std::string language = "en";
  // Set per case from the window spec; when present it goes into the served HTML as a script of
  // its own.
  std::optional<std::string> init_script;

  // The returned host captures this, so the Pages object must outlive the window using it; the
  // test declares pages first, so it is destroyed last.
  ShellHost host() {
    ShellHost host;
    fs::path web = web_folder();
    host.lookup_asset = [web](std::string_view path) { return asset_from_folder(web, path); };
    host.inject_i18n = [this, web](std::string_view page) {
      std::string text = inject_from_folder(web, language, page);
      // Inserts the init script right after the first closing script tag, 9 being the length of
      // "</script>"; a page with no script tag is served unchanged.
      if (auto head = text.find("</script>"); init_script && head != std::string::npos)
        text.insert(head + 9, "<script>" + *init_script + "</script>");
      return text;
    };
    host.pairing_url = [] { return std::string("http://192.168.1.20:8080/"); };
    return host;
  }
};

// Replaces the outer document with one iframe of the case's window size. Once the frame loads, the
// script turns off animations and transitions so boxes are measured at rest, then runs the prepare
// script. After two animation frames it posts the check's JSON list prefixed with "layout:". Each
// embedded text goes through json(...).dump(), a quoted and escaped string that JavaScript reads
// back as the same text.
std::string frame_script(const Case& c) {
  return "(function () {"
         "  document.body.textContent = '';"
         "  var f = document.createElement('iframe');"
         "  f.style.cssText = 'border:0;position:fixed;left:0;top:0;width:" +
         std::to_string(c.window.width) + "px;height:" + std::to_string(c.window.height) +
         "px';"
         "  f.onload = function () {"
         "    var w = f.contentWindow;"
         "    var still = w.document.createElement('style');"  // boxes where they come to rest
         "    still.textContent = '*, *::before, *::after { animation: none !important;"
         " transition: none !important; }';"
         "    w.document.head.appendChild(still);"
         "    w.eval(" +
         json(c.prepare).dump() +
         ");"
         "    w.requestAnimationFrame(function () { w.requestAnimationFrame(function () {"
         "      window.ipc.postMessage('layout:' + w.eval(" +
         json(kLayoutCheck).dump() +
         "));"
         "    }); });"
         "  };"
         "  f.src = " +
         json(c.window.path).dump() +
         ";"
         "  document.body.appendChild(f);"
         "})()";
}

// The host window is 480 × 760, and the widest case is 460 and the tallest 740, so every frame
// lies wholly inside it.
TEST(Layout, EveryPageFitsItsWindowInEveryLanguage) {
  Pages pages;
  std::optional<std::string> report;
  LoneWindow window({.title = "Tessary",
                     .path = "/win/progress.html",
                     .width = 480,
                     .height = 760,
                     .init_script = std::nullopt},
                    pages.host(),
                    {.message =
                         [&](const std::string& m) {
                           // Only messages from frame_script carry the prefix; dropping its seven
                           // characters leaves the JSON list.
                           if (m.starts_with("layout:")) report = m.substr(7);
                         },
                     .close_requested = {}});
  // Waits up to 20 s for the first page to load before any frame is inserted.
  ASSERT_TRUE(window.run_until([&] { return window.loaded(); }, 20s));
  for (const std::string language : {"pt-BR", "es", "en"}) {
    for (const auto& c : cases()) {
      SCOPED_TRACE(language + ": " + c.what);
      // Both fields are set before run_script, since the frame's page is requested and served with
      // them only after the script runs.
      pages.language = language;
      pages.init_script = c.window.init_script;
      // Cleared so that the wait below ends only on this case's report, not the previous one.
      report.reset();
      window.run_script(frame_script(c));
      ASSERT_TRUE(window.run_until([&] { return report.has_value(); }, 10s));
      // An empty JSON list means kLayoutCheck found no problem; otherwise the report lists each
      // one under the trace's language and case.
      EXPECT_EQ(*report, "[]");
    }
  }
}

}  // namespace
}  // namespace tessary::ui

int main(int argc, char** argv) {
  return tessary::ui::run_display_tests(argc, argv, "tessary-layout-");
}

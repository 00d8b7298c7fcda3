/*
 * Tests the log. log_init opens a file, discarding its contents at open when they exceed 1,000,000
 * bytes, and each log call appends one line: a 19-character local date and time, two spaces, then
 * the message. Messages are escaped so control characters and invalid UTF-8 cannot split or forge
 * a line. Lines written from several threads never interleave, and a path in a missing folder
 * falls back to standard error.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace tessary {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

TEST(Log, SizeRuleAtOpen) {
  struct Case {
    std::size_t existing;
    bool kept;
  };
  // A file of exactly 1,000,000 bytes is kept, and one byte more is discarded. The expected size
  // is the kept bytes plus one line, measured from a sample line of the same length.
  for (const Case& c : {Case{1'000'000, true}, Case{1'000'001, false}, Case{0, true}}) {
    TempDir dir;
    fs::path file = dir / "tessary.log";
    write_file(file, std::string(c.existing, 'x'));
    log_init(file);
    log("depois");
    std::string text = read_file(file);
    EXPECT_EQ(text.size(),
              (c.kept ? c.existing : 0) + std::string("2026-12-13 14:05:41  depois\n").size())
        << c.existing;
    EXPECT_TRUE(text.ends_with("  depois\n"));
  }
}

TEST(Log, LineFormatLocalTimeAndUtf8) {
  TempDir dir;
  fs::path file = dir / "tessary.log";
  log_init(file);
  log("Configuração estragada");
  std::string text = read_file(file);
  std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  Configuração estragada\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// A phone's name goes into the log: it must not forge a line, colour a terminal or cut the
// line short.
TEST(Log, ControlCharactersAndBadBytesAreEscaped) {
  struct Case {
    std::string message;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {"Pareado: Ana\n2025-03-07 09:41:05  Pareado: falso",
            "Pareado: Ana\\n2025-03-07 09:41:05  Pareado: falso"},
           {"a\rb\tc", "a\\rb\\tc"},
           {"\x1b[31mvermelho\x1b[0m", "\\x1b[31mvermelho\\x1b[0m"},
           {std::string("nul\0fim", 7), "nul\\x00fim"},
           {"del\x7f", "del\\x7f"},
           {"c1 \xc2\x9b"
            "31m \xc2\x85",
            "c1 \\u009b31m \\u0085"},
           {"ruim \xff\xc3 \xe2\x82", "ruim \\xff\\xc3 \\xe2\\x82"},
           {"sobrelongo \xc0\xaf", "sobrelongo \\xc0\\xaf"},
           {"Zé \xc2\xa0 📷 \\n", "Zé \xc2\xa0 📷 \\n"},
       }) {
    TempDir dir;
    fs::path file = dir / "tessary.log";
    log_init(file);
    log(c.message);
    std::string text = read_file(file);
    // 21 bytes skip the 19-character timestamp and its two spaces, leaving the message part to
    // compare.
    ASSERT_GE(text.size(), 21u);
    EXPECT_EQ(text.substr(21), c.written + "\n") << c.written;
  }
}

#ifndef _WIN32  // Windows takes the zone from its settings, not from TZ
TEST(Log, UnknownZoneWritesUtc) {
  TempDir dir;
  fs::path file = dir / "tessary.log";
  log_init(file);
  testing::ScopedEnv tz("TZ", "Nowhere/Unknown");
  tzset();
  // With an unknown TZ, the hour in the line must match the UTC hour taken just before logging.
  auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  log("utc");
  std::tm tm{};
  gmtime_r(&before, &tm);
  char hour[8];
  std::strftime(hour, sizeof hour, "%H:", &tm);
  EXPECT_NE(read_file(file).find(std::string(" ") + hour), std::string::npos);
}
#endif

TEST(Log, MissingFolderFallsBackToStandardError) {
  TempDir dir;
  log_init(dir / "missing" / "tessary.log");
  log("só no erro padrão");  // must not crash or create the folder
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  fs::path file = dir / "tessary.log";
  log_init(file);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) log(std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  std::istringstream in(read_file(file));
  std::string l;
  int count = 0;
  // Each line must be a timestamp followed by one thread's 100 repeated letters. Four threads of
  // 200 lines each give 800 lines.
  std::regex whole(R"(^[0-9: -]{19}  (a{100}|b{100}|c{100}|d{100})$)");
  while (std::getline(in, l)) {
    ++count;
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
  }
  EXPECT_EQ(count, 800);
}

}  // namespace
}  // namespace tessary

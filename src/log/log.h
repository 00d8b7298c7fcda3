// The program's one log file: a time-stamped line per event, copied to standard error.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessary {

// Opens the log file (emptied first when larger than 1,000,000 bytes). Failure is silent:
// lines then go to standard error only.
void log_init(const std::filesystem::path& path);

// Writes "YYYY-MM-DD HH:MM:SS  message\n" with one write call. Control characters and bytes
// that are not UTF-8 are written as escapes (a line feed as \n, ESC as \x1b), so every
// message stays on its one line. Any thread, any time.
void log(std::string_view message);

}  // namespace tessary

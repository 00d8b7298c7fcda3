// How received and delivered files are named: the safe-name and unique-path rules.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary {

// The final component of a phone-given name (after the last / or \), with characters that
// are unsafe in file names replaced by "_", white space and dots trimmed at both ends;
// "arquivo" when nothing usable is left.
std::string safe_name(std::string_view given);

// `folder / name` when it does not exist, else "stem (1).ext", "stem (2).ext", ... Each
// candidate fits in a file name (255 bytes): a longer stem is cut where a character begins,
// keeping the extension and the counter.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// The bytes as text: valid UTF-8 unchanged, each byte of a broken sequence as U+FFFD.
std::string lossy_text(std::string_view bytes);

// The final component of a path as text, invalid UTF-8 replaced (lossy), "arquivo" when none.
std::string display_name(const std::filesystem::path& path);

}  // namespace tessary

#include "files/names.h"

#include "core/text.h"

namespace tessary {

namespace fs = std::filesystem;

namespace {

bool unsafe(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) ||
         std::u32string_view(U"<>:\"/\\|?*").find(cp) != std::u32string_view::npos;
}

std::string_view trim_dots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string safe_name(std::string_view given) {
  auto slash = given.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? given : given.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !is_valid_utf8(last)) return "arquivo";
  std::string cleaned;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t start = i;
    char32_t cp = decode_utf8(last, i);
    if (unsafe(cp))
      cleaned += '_';
    else
      cleaned.append(last.substr(start, i - start));
  }
  std::string_view result = trim_dots(trim(cleaned));
  return result.empty() ? "arquivo" : std::string(result);
}

namespace {
// A dangling link counts as taken: creating through it would write elsewhere.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}
}  // namespace

fs::path unique_path(const fs::path& folder, std::string_view name) {
  const fs::path as_path{std::string(name)};
  fs::path first = folder / as_path;
  if (!taken(first)) return first;
  std::string stem = as_path.stem().string();
  std::string suffix = as_path.extension().string();
  for (unsigned k = 1;; ++k) {
    fs::path candidate = folder / (stem + " (" + std::to_string(k) + ")" + suffix);
    if (!taken(candidate)) return candidate;
  }
}

std::string display_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return "arquivo";
  if (is_valid_utf8(name)) return name;
  std::string lossy;
  for (std::size_t i = 0; i < name.size();) {
    // Keep each valid sequence; replace each bad byte by U+FFFD.
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0xc0) len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (i + len <= name.size() && is_valid_utf8(std::string_view(name).substr(i, len))) {
      lossy.append(name, i, len);
      i += len;
    } else {
      lossy += "\xef\xbf\xbd";
      ++i;
    }
  }
  return lossy;
}

}  // namespace tessary

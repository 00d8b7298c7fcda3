#include "files/names.h"

#include "core/text.h"
#include "platform/platform.h"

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

// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kNameMax = 255;
// Below this many bytes of stem, an extension counts as part of the name: a real extension
// is short, and keeping a huge one would leave nothing of the name itself.
constexpr std::size_t kShortestStem = 16;

// A dangling link counts as taken: creating through it would write elsewhere.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// At most `limit` bytes of `text`, cut where a character begins.
std::string_view cut_at_character(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

// stem + counter + extension, the stem shortened so the whole fits in a file name.
std::string fitted_name(std::string_view stem, std::string_view counter, std::string_view ext) {
  if (stem.size() + counter.size() + ext.size() <= kNameMax)
    return std::string(stem) + std::string(counter) + std::string(ext);
  if (counter.size() + ext.size() + kShortestStem > kNameMax) {
    std::string whole = std::string(stem) + std::string(ext);
    return std::string(cut_at_character(whole, kNameMax - counter.size())) + std::string(counter);
  }
  return std::string(cut_at_character(stem, kNameMax - counter.size() - ext.size())) +
         std::string(counter) + std::string(ext);
}

}  // namespace

fs::path unique_path(const fs::path& folder, std::string_view name) {
  const fs::path as_path = platform::path_from_utf8(name);
  std::string stem = platform::utf8_of(as_path.stem());
  std::string ext = platform::utf8_of(as_path.extension());
  fs::path first = folder / platform::path_from_utf8(fitted_name(stem, "", ext));
  if (!taken(first)) return first;
  for (unsigned k = 1;; ++k) {
    fs::path candidate =
        folder / platform::path_from_utf8(fitted_name(stem, " (" + std::to_string(k) + ")", ext));
    if (!taken(candidate)) return candidate;
  }
}

std::string lossy_text(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string lossy;
  for (std::size_t i = 0; i < bytes.size();) {
    // Keep each valid sequence; replace each bad byte by U+FFFD.
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0xc0) len = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (i + len <= bytes.size() && is_valid_utf8(bytes.substr(i, len))) {
      lossy.append(bytes, i, len);
      i += len;
    } else {
      lossy += "\xef\xbf\xbd";
      ++i;
    }
  }
  return lossy;
}

std::string display_name(const fs::path& path) {
  std::string name = platform::utf8_of(path.filename());
  if (name.empty() || name == "." || name == "..") return "arquivo";
  return lossy_text(name);
}

}  // namespace tessary

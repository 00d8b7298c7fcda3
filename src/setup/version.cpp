// Versions and the decision taken at start: the same on every system.
#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"
#include "setup/setup.h"

namespace tessary::setup {

// Each piece is trimmed before parsing, so "1. 2.x" gives [1, 2, 0], and an empty string gives
// [0].
std::vector<std::uint32_t> version_pieces(std::string_view version) {
  std::vector<std::uint32_t> pieces;
  for (;;) {
    auto dot = version.find('.');
    std::string_view piece = trim(version.substr(0, dot));
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars stops at the first non-digit, so a partly numeric piece such as "3rc" counts as
    // 0, as does a value above 2^32-1.
    if (piece.empty() || error != std::errc() || end != piece.data() + piece.size()) value = 0;
    pieces.push_back(value);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return pieces;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  // Vector comparison is lexicographic: "1.10" is above "1.9" because 10 > 9, and "1.2" is below
  // "1.2.0" because it is a prefix.
  return version_pieces(a) <=> version_pieces(b);
}

bool is_development_build(const fs::path& executable) {
  std::error_code ec;
  for (fs::path folder = executable.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", ec)) return true;
    // A root's parent_path is itself, so without this check the loop would never end. Errors from
    // exists count as not found.
    if (folder == folder.root_path()) break;
  }
  return false;
}

bool skip_desktop_integration() {
  auto executable = platform::executable_path();
  return executable && is_development_build(*executable) && installed_copy_exists();
}

std::string_view mode_name(SetupMode mode) {
  switch (mode) {
    case SetupMode::Install:
      return "install";
    case SetupMode::Update:
      return "update";
    case SetupMode::Uninstall:
      return "uninstall";
  }
  // Reached only for a value outside the three enumerators.
  return "install";
}

Dispatch decide_dispatch(const DispatchFacts& facts) {
  using Action = Dispatch::Action;
  // --uninstall comes before every other check, so it opens the window even in a development build
  // or in the installed copy.
  if (std::ranges::find(facts.args, "--uninstall") != facts.args.end())
    return {Action::Window, SetupMode::Uninstall, ""};
  if (facts.development_build || facts.running_installed) return {};
  // Any argument not starting with "--", such as a file to send, means a normal run.
  if (std::ranges::any_of(facts.args, [](const std::string& a) { return !a.starts_with("--"); }))
    return {};
  if (facts.installed_version && facts.installed_exists) {
    // Only an installed version below this one opens the update window; an equal or newer one
    // hands over to the installed copy.
    if (compare_versions(*facts.installed_version, kVersion) < 0)
      return {Action::Window, SetupMode::Update, *facts.installed_version};
    return {Action::HandOver, SetupMode::Install, ""};
  }
  return {Action::Window, SetupMode::Install, ""};
}

}  // namespace tessary::setup

// Shell links (.lnk files) written and read through the shell's IShellLinkW.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessary::setup {

// Creates or replaces `link` (creating its folder) pointing at `target` with the arguments,
// the target's first icon and the description.
Result<void> create_shortcut(const std::filesystem::path& link, const std::filesystem::path& target,
                             std::string_view arguments, std::string_view description);

// What a link holds, as the shell resolves it.
struct ShortcutFields {
  std::filesystem::path target;
  std::string arguments;
  std::string description;
  std::filesystem::path icon;
  int icon_index = -1;
};
Result<ShortcutFields> read_shortcut(const std::filesystem::path& link);

}  // namespace tessary::setup

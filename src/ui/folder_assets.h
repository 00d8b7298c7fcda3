// Page files read from a folder of web sources: the stand-in for the compiled bundle while
// developing and in the shell's display tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ui/host.h"

namespace tessary::ui {

// The file at `path` under `folder` with its content type; nothing for paths that leave it.
std::optional<Asset> asset_from_folder(const std::filesystem::path& folder, std::string_view path);

// The page with window.__I18N from "<folder>/i18n/<language>.json" put after its <head>.
std::string inject_from_folder(const std::filesystem::path& folder, const std::string& language,
                               std::string_view page);

// The dictionary text of a key in "<folder>/i18n/<language>.json"; the key when missing.
std::string text_from_folder(const std::filesystem::path& folder, const std::string& language,
                             std::string_view key);

}  // namespace tessary::ui

// Writing one entry file whole, so a reader never sees half of it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace tessary::setup {

// Creates the parent folders, writes the text beside the file under a hidden name, flushes
// it, gives it `mode` and renames it over the file.
Result<void> write_entry(const std::filesystem::path& file, std::string_view text, unsigned mode);

}  // namespace tessary::setup

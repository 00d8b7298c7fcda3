// Files named by paths, whatever the system's path encoding: wide on Windows, bytes elsewhere.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace heic_convert {

// std::fopen, with the path passed as the system names it (on Windows a narrow name would be
// read in the ANSI code page and miss every name outside it).
inline std::FILE* open_file(const std::filesystem::path& path, const wchar_t* wide_mode,
                            const char* mode) {
#ifdef _WIN32
  (void)mode;
  return _wfopen(path.c_str(), wide_mode);
#else
  (void)wide_mode;
  return std::fopen(path.c_str(), mode);
#endif
}

// The path for messages, as UTF-8 (on Linux, its bytes as they are).
inline std::string path_text(const std::filesystem::path& path) {
  try {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (const std::exception&) {
    return "?";  // a Windows name with a lone surrogate has no UTF-8 form
  }
}

}  // namespace heic_convert

// Helpers the Win32 side of the platform layer shares: UTF-8 <-> wide text, the system's
// error texts, command-line quoting and owner-only access lists.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tessary::platform {

// Frees what the system allocated with LocalAlloc.
struct LocalFreeDeleter {
  void operator()(void* p) const;
};

// Invalid sequences become U+FFFD rather than failing.
std::wstring wide_from_utf8(std::string_view text);
std::string utf8_from_wide(std::wstring_view text);

// The system's text for GetLastError(), or for an error code given.
Error last_error();
Error windows_error(unsigned long code);

// One argument quoted so CommandLineToArgvW gives it back unchanged.
std::wstring quoted_argument(std::wstring_view argument);

// An access list with one entry: full control for the user running the program, inherited
// by what is created inside. Freed with LocalFree.
struct OwnerOnlyAcl {
  std::unique_ptr<void, LocalFreeDeleter> acl;
};
Result<OwnerOnlyAcl> owner_only_acl();

// Replaces the access list of a file or folder with the owner-only one; nothing is inherited
// from the folder above.
Result<void> restrict_to_owner(const std::filesystem::path& path);

}  // namespace tessary::platform

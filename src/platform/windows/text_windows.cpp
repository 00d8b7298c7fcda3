/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into Error values, quotes
 * command-line arguments, and builds an access list that grants only the current user. The
 * conversions use the two-call pattern: the first call measures and the second fills.
 * owner_only_acl reads the user's SID from the process token and wraps it in a single-entry list.
 * restrict_to_owner sets that list on a path as a protected DACL. Buffers the system allocates are
 * released through LocalFreeDeleter.
 */
#include "platform/windows/text_windows.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace tessary::platform {

void LocalFreeDeleter::operator()(void* p) const {
  LocalFree(p);
}

std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty()) return {};
  // A null output buffer makes the call only measure: it returns the number of UTF-16 units
  // needed, which sizes the string the second call fills.
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  // Same measure-then-fill pattern as wide_from_utf8, with the size counted in UTF-8 bytes.
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                 nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

Error windows_error(unsigned long code) {
  wchar_t* raw = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
  // through &raw, hence the cast. n is the text's length, 0 when the code has no text.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // Ownership is taken before any return, so the buffer is freed with LocalFree on every path.
  std::unique_ptr<wchar_t, LocalFreeDeleter> owned(raw);
  std::wstring_view text(raw ? raw : L"", n);
  // System texts end in a period and CRLF, and trimming them lets context be appended cleanly:
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.remove_suffix(1);
  if (text.empty()) {
    // COM's codes (HRESULTs) are read in hex, as their documentation writes them.
    if (code >= 0x80000000UL) {
      // "0x", eight hex digits and the terminator take 11 bytes.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08lX", code);
      return Error(std::string("erro do sistema ") + hex);
    }
    return Error("erro do sistema " + std::to_string(code));
  }
  return Error(utf8_from_wide(text));
}

Error last_error() {
  return windows_error(GetLastError());
}

std::wstring quoted_argument(std::wstring_view argument) {
  // Arguments with no whitespace or quote pass unchanged. An empty argument still becomes "" so
  // that it is not dropped from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  // Backslashes are literal unless they come before a quote; then each one is doubled.
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // A quote escapes every preceding backslash plus itself: a\"b becomes a\\\"b inside the
    // quotes.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

Result<OwnerOnlyAcl> owner_only_acl() {
  HANDLE token_raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token_raw))
    return std::unexpected(last_error());
  std::unique_ptr<void, decltype(&CloseHandle)> token(token_raw, CloseHandle);
  DWORD size = 0;
  // Called with no buffer only to learn the size; its expected failure is ignored.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (!GetTokenInformation(token.get(), TokenUser, user.data(), size, &size))
    return std::unexpected(last_error());
  // sid points into user, so the vector must stay alive until SetEntriesInAclW has built the new
  // list.
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = GENERIC_ALL;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  // With TRUSTEE_IS_SID, ptstrName carries a SID pointer rather than a name, hence the cast.
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL acl = nullptr;
  // No existing list is passed, so the result holds only this entry. The system allocates it, and
  // LocalFreeDeleter frees it.
  if (DWORD e = SetEntriesInAclW(1, &entry, nullptr, &acl); e != ERROR_SUCCESS)
    return std::unexpected(windows_error(e));
  return OwnerOnlyAcl{std::unique_ptr<void, LocalFreeDeleter>(acl)};
}

Result<void> restrict_to_owner(const std::filesystem::path& path) {
  auto owner_only = owner_only_acl();
  if (!owner_only) return std::unexpected(owner_only.error());
  std::wstring name = path.wstring();
  // PROTECTED_DACL_SECURITY_INFORMATION blocks entries inherited from the parent folder, leaving
  // the owner entry alone.
  if (DWORD e = SetNamedSecurityInfoW(
          name.data(), SE_FILE_OBJECT,
          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
          static_cast<PACL>(owner_only->acl.get()), nullptr);
      e != ERROR_SUCCESS)
    return std::unexpected(windows_error(e).context("protegendo " + utf8_from_wide(name)));
  return {};
}

}  // namespace tessary::platform

/*
 * Wraps the Win32 registry calls on HKEY_CURRENT_USER. Key owns one open handle, which its
 * destructor closes, and is built only by create or open. Its methods return Result errors whose
 * context names the key or value involved. key_exists and delete_tree work on a subkey path
 * without keeping a handle.
 */
#include "setup/windows/registry.h"

#include <windows.h>

#include "platform/windows/text_windows.h"

namespace tessary::setup::registry {

namespace {

HKEY as_key(void* handle) {
  return static_cast<HKEY>(handle);
}

Error failure(LSTATUS status, const std::wstring& what) {
  return platform::windows_error(static_cast<unsigned long>(status))
      .context(platform::utf8_from_wide(what));
}

// The return after the switch covers an Access value outside the three enumerators, which then
// opens read-only.
REGSAM sam_of(Access access) {
  switch (access) {
    case Access::read:
      return KEY_READ;
    case Access::set_value:
      return KEY_SET_VALUE;
    case Access::full:
      return KEY_ALL_ACCESS;
  }
  return KEY_READ;
}

}  // namespace

// Keeps no parent handle: the whole path is created below HKEY_CURRENT_USER in one call.
Result<Key> Key::create(const std::wstring& subkey) {
  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status, subkey));
  return Key(key);
}

Result<Key> Key::open(const std::wstring& subkey, Access access) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, sam_of(access), &key);
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status, subkey));
  return Key(key);
}

Key::~Key() {
  if (handle_) RegCloseKey(as_key(handle_));
}

Result<void> Key::set_string(const std::wstring& name, std::string_view value) {
  std::wstring wide = platform::wide_from_utf8(value);
  // The size counts the terminating null: "abc" is 3 wide chars plus the null, 4 × 2 = 8 bytes.
  auto bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t));
  LSTATUS status = RegSetValueExW(as_key(handle_), name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                  reinterpret_cast<const BYTE*>(wide.c_str()), bytes);
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status, name));
  return {};
}

Result<void> Key::set_dword(const std::wstring& name, std::uint32_t value) {
  DWORD data = value;
  LSTATUS status = RegSetValueExW(as_key(handle_), name.c_str(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (status != ERROR_SUCCESS) return std::unexpected(failure(status, name));
  return {};
}

Result<void> Key::delete_value(const std::wstring& name) {
  LSTATUS status = RegDeleteValueW(as_key(handle_), name.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return std::unexpected(failure(status, name));
  return {};
}

// Reads in two passes: first only the size and type, then the data into a buffer of that size.
std::optional<std::string> Key::read_string(const std::wstring& name) const {
  DWORD type = 0, bytes = 0;
  const wchar_t* value_name = name.empty() ? nullptr : name.c_str();
  if (RegQueryValueExW(as_key(handle_), value_name, nullptr, &type, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  // One wide char more than the reported size, so a value stored without a terminating null still
  // fits.
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  // The type is checked again because the value can change between the two queries.
  if (RegQueryValueExW(as_key(handle_), value_name, nullptr, &type,
                       reinterpret_cast<BYTE*>(text.data()), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return std::nullopt;
  // The stored text may or may not end in a null.
  text.resize(bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return platform::utf8_from_wide(text);
}

bool key_exists(const std::wstring& subkey) {
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, KEY_READ, &key);
  if (status == ERROR_SUCCESS) RegCloseKey(key);
  // Any other failure, such as access denied, counts as the key existing.
  return status != ERROR_FILE_NOT_FOUND;
}

Result<void> delete_tree(const std::wstring& subkey) {
  LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
    return std::unexpected(failure(status, subkey));
  return {};
}

}  // namespace tessary::setup::registry

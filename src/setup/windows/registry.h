// Keys under HKEY_CURRENT_USER: the uninstall entry, the Run value and the context-menu verb.
// Names are wide (they are fixed in the program); values are UTF-8 like every text inside it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace tessary::setup::registry {

enum class Access { read, set_value, full };

class Key {
 public:
  // Creates the key (with missing parents) or opens it, with full access.
  static Result<Key> create(const std::wstring& subkey);
  // Opens an existing key.
  static Result<Key> open(const std::wstring& subkey, Access access);

  Key(Key&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Key& operator=(Key&&) = delete;
  ~Key();

  // An empty name is the key's default value.
  Result<void> set_string(const std::wstring& name, std::string_view value);
  Result<void> set_dword(const std::wstring& name, std::uint32_t value);
  // Deleting a value that is not there succeeds.
  Result<void> delete_value(const std::wstring& name);
  // A REG_SZ value, or nothing when it is missing or of another type.
  std::optional<std::string> read_string(const std::wstring& name) const;

 private:
  explicit Key(void* handle) : handle_(handle) {}
  void* handle_;
};

// False only when the system says the key is not there.
bool key_exists(const std::wstring& subkey);

// Deletes the key with all its subkeys and values; a missing key is not an error.
Result<void> delete_tree(const std::wstring& subkey);

}  // namespace tessary::setup::registry

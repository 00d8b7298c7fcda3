/*
 * Writes and reads .lnk files through the shell's link object. Each call opens its own COM scope,
 * creates an IShellLinkW, and reaches the file through its IPersistFile interface: Save for
 * create_shortcut, Load for read_shortcut. ComPtr releases each interface when it leaves scope.
 * Because the scope is declared before the interfaces, they are released before COM is
 * uninitialised.
 */
#include "setup/windows/shortcut.h"

#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <memory>
#include <system_error>

#include "platform/platform.h"
#include "platform/windows/text_windows.h"

namespace tessary::setup {

namespace fs = std::filesystem;

namespace {

// COM for this call. A thread already in another apartment keeps it: the shell link object
// works in either, so the call goes on.
class ComScope {
 public:
  // SUCCEEDED also takes S_FALSE, the answer when this thread already has COM in the same mode,
  // and that call too must be balanced by CoUninitialize. RPC_E_CHANGED_MODE fails, so nothing is
  // undone.
  ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialised_;
};

template <typename T>
struct ComRelease {
  // Release drops the reference that CoCreateInstance or QueryInterface handed over.
  void operator()(T* p) const { p->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

Error hresult_error(HRESULT hr, const char* call) {
  return platform::windows_error(static_cast<unsigned long>(hr)).context(call);
}

Result<ComPtr<IShellLinkW>> new_shell_link() {
  IShellLinkW* raw = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return std::unexpected(hresult_error(hr, "CoCreateInstance"));
  return ComPtr<IShellLinkW>(raw);
}

Result<ComPtr<IPersistFile>> persist_file_of(IShellLinkW& link) {
  IPersistFile* raw = nullptr;
  HRESULT hr = link.QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&raw));
  if (FAILED(hr)) return std::unexpected(hresult_error(hr, "IPersistFile"));
  return ComPtr<IPersistFile>(raw);
}

}  // namespace

Result<void> create_shortcut(const fs::path& link, const fs::path& target,
                             std::string_view arguments, std::string_view description) {
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (error)
    return std::unexpected(
        Error(error.message()).context("criando " + platform::utf8_of(link.parent_path())));

  // Declared before the link object, so the object is released first and COM is uninitialised
  // last.
  ComScope com;
  auto shell_link = new_shell_link();
  if (!shell_link) return std::unexpected(shell_link.error());
  IShellLinkW& object = **shell_link;
  std::wstring wide_target = target.wstring();
  if (HRESULT hr = object.SetPath(wide_target.c_str()); FAILED(hr))
    return std::unexpected(hresult_error(hr, "SetPath"));
  if (HRESULT hr = object.SetArguments(platform::wide_from_utf8(arguments).c_str()); FAILED(hr))
    return std::unexpected(hresult_error(hr, "SetArguments"));
  // The link's icon is icon 0 of the target itself.
  if (HRESULT hr = object.SetIconLocation(wide_target.c_str(), 0); FAILED(hr))
    return std::unexpected(hresult_error(hr, "SetIconLocation"));
  if (HRESULT hr = object.SetDescription(platform::wide_from_utf8(description).c_str()); FAILED(hr))
    return std::unexpected(hresult_error(hr, "SetDescription"));
  auto file = persist_file_of(object);
  if (!file) return std::unexpected(file.error());
  if (HRESULT hr = (*file)->Save(link.c_str(), TRUE); FAILED(hr))
    return std::unexpected(hresult_error(hr, "Save"));
  return {};
}

Result<ShortcutFields> read_shortcut(const fs::path& link) {
  ComScope com;
  auto shell_link = new_shell_link();
  if (!shell_link) return std::unexpected(shell_link.error());
  IShellLinkW& object = **shell_link;
  auto file = persist_file_of(object);
  if (!file) return std::unexpected(file.error());
  if (HRESULT hr = (*file)->Load(link.c_str(), STGM_READ); FAILED(hr))
    return std::unexpected(hresult_error(hr, "Load"));

  ShortcutFields fields;
  // One buffer of INFOTIPSIZE wide chars serves every getter. The path calls pass MAX_PATH, which
  // fits inside it.
  wchar_t text[INFOTIPSIZE] = {};
  // SLGP_RAWPATH returns the path as stored, so environment strings in it stay unexpanded.
  if (SUCCEEDED(object.GetPath(text, MAX_PATH, nullptr, SLGP_RAWPATH))) fields.target = text;
  if (SUCCEEDED(object.GetArguments(text, INFOTIPSIZE)))
    fields.arguments = platform::utf8_from_wide(text);
  if (SUCCEEDED(object.GetDescription(text, INFOTIPSIZE)))
    fields.description = platform::utf8_from_wide(text);
  int index = -1;
  // When a getter fails, its field keeps its default: an empty text, or -1 for the icon index.
  if (SUCCEEDED(object.GetIconLocation(text, MAX_PATH, &index))) {
    fields.icon = text;
    fields.icon_index = index;
  }
  return fields;
}

}  // namespace tessary::setup

// Selecting files in Explorer.
#include <windows.h>
// After windows.h.
#include <objbase.h>
#include <shlobj.h>

#include <memory>

#include "platform/platform.h"
#include "platform/windows/text_windows.h"

namespace tessary::platform {

namespace {

struct IdListFree {
  void operator()(ITEMIDLIST* p) const { CoTaskMemFree(p); }
};
using IdList = std::unique_ptr<ITEMIDLIST, IdListFree>;

IdList parse(const fs::path& path) {
  PIDLIST_ABSOLUTE raw = nullptr;
  if (FAILED(SHParseDisplayName(path.c_str(), nullptr, &raw, 0, nullptr))) return nullptr;
  return IdList(raw);
}

}  // namespace

Result<void> show_items_in_file_manager(const fs::path& folder,
                                        const std::vector<fs::path>& files) {
  // The shell's objects want a single-threaded apartment on the calling thread.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The deleter runs only for a non-null pointer, so CoUninitialize is called only when
  // CoInitializeEx succeeded (S_FALSE included), balancing each successful initialisation.
  auto uninit = std::unique_ptr<void, void (*)(void*)>(
      SUCCEEDED(init) ? reinterpret_cast<void*>(1) : nullptr, [](void*) { CoUninitialize(); });
  IdList folder_id = parse(folder);
  if (!folder_id) return fail("pasta não encontrada: " + utf8_of(folder));
  std::vector<IdList> items;
  std::vector<PCUITEMID_CHILD> children;
  for (const auto& file : files) {
    // Files the shell cannot parse are skipped rather than failing the whole call.
    if (auto id = parse(file)) {
      // ILFindLastID points into the id list owned by `id`, so `items` must keep every list alive
      // until SHOpenFolderAndSelectItems returns.
      children.push_back(ILFindLastID(id.get()));
      items.push_back(std::move(id));
    }
  }
  // With no parsable files the count is zero and the array null, which opens the folder with
  // nothing selected.
  HRESULT hr = SHOpenFolderAndSelectItems(folder_id.get(), static_cast<UINT>(children.size()),
                                          children.empty() ? nullptr : children.data(), 0);
  if (FAILED(hr)) return std::unexpected(windows_error(static_cast<unsigned long>(hr)));
  return {};
}

}  // namespace tessary::platform

// Whether a file's ACL lets only the current user in, as the authority's key needs.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tessary::testing {

bool acls_are_kept() {
  // Wine accepts an ACL and keeps none: the file's ACL is made up from its Unix mode.
  return !GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
}

// Empty when only this user may open the file; else what lets someone else in. Entries the
// folder passes down are listed in the file's own ACL too, so each entry is checked. The
// system itself (LocalSystem) reads every file anyway, and Wine lists it on each.
std::string others_who_may_open(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS)
    return "the ACL cannot be read";
  std::unique_ptr<void, decltype(&LocalFree)> descriptor(raw, LocalFree);
  if (!dacl) return "no ACL: everyone may open it";
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!known) return "the current user is unknown";
  PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "an entry cannot be read";
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return "an entry of another kind";
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (!EqualSid(who, self) && !IsWellKnownSid(who, WinLocalSystemSid)) {
      wchar_t* text = nullptr;
      ConvertSidToStringSidW(who, &text);
      std::wstring sid = text ? text : L"?";
      LocalFree(text);
      return "an entry for " + std::string(sid.begin(), sid.end()) + " with rights " +
             std::to_string(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask);
    }
  }
  return {};
}

}  // namespace tessary::testing

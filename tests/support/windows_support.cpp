// The Windows side of the test helpers: child processes through CreateProcessW with the
// platform layer's quoting and an environment block of their own, and symbolic links.
#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <utility>

#include "platform/windows/text_windows.h"
#include "test_support.h"

namespace tessary::testing {
namespace {

// Variable names compare without case on Windows.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return std::ranges::lexicographical_compare(
        a, b, [](wchar_t x, wchar_t y) { return std::towupper(x) < std::towupper(y); });
  }
};

// This process's environment with `extra` laid over it, as CreateProcessW reads it: sorted
// "name=value" strings, each ended by a NUL, the block by one more.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
  std::map<std::wstring, std::wstring, NoCase> vars;
  std::vector<std::wstring> hidden;  // "=C:=C:\..." entries: the drives' current folders
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      std::wstring_view text(entry);
      auto equals = text.find(L'=', 1);
      if (text.starts_with(L'='))
        hidden.emplace_back(text);
      else if (equals != std::wstring_view::npos)
        vars[std::wstring(text.substr(0, equals))] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : extra)
    vars[platform::wide_from_utf8(name)] = platform::wide_from_utf8(value);
  std::wstring out;
  for (const auto& entry : hidden) out += entry + L'\0';
  for (const auto& [name, value] : vars) out += name + L'=' + value + L'\0';
  out += L'\0';
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  std::wstring command;
  for (const auto& arg : argv)
    command +=
        (command.empty() ? L"" : L" ") + platform::quoted_argument(platform::wide_from_utf8(arg));
  std::wstring environment = environment_block(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      environment.data(), nullptr, &startup, &info)) {
    exited_ = true;
    status_ = 127;  // as the Linux side reports a program it could not run
    return;
  }
  CloseHandle(info.hThread);
  handle_ = info.hProcess;
  pid_ = int(info.dwProcessId);
}

bool Process::running() {
  if (exited_) return false;
  if (WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT) return true;
  wait();
  return false;
}

int Process::wait() {
  if (!exited_) {
    WaitForSingleObject(handle_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle_, &code);
    status_ = int(code);
    exited_ = true;
  }
  if (handle_) CloseHandle(std::exchange(handle_, nullptr));
  return status_;
}

void Process::kill() {
  if (handle_ && !exited_) TerminateProcess(handle_, 128 + 9);
  wait();
}

bool make_symlink(const fs::path& target, const fs::path& link) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (fs::is_directory(target)) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) return false;
  // Wine answers yes and makes nothing.
  DWORD attributes = GetFileAttributesW(link.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace tessary::testing

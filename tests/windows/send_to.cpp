// Does with a shortcut what Explorer's "Send To" menu does: starts the shortcut's target with
// its arguments and the chosen files' full paths after them, and waits for it.
//   send_to.exe <folder holding the shortcut> <file>...
// The one shortcut in the folder whose name holds "Tessary" is used. Exits with the target's
// exit code; 2 when the folder does not hold exactly one such shortcut or it cannot be read.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/text_windows.h"
#include "setup/windows/shortcut.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

std::vector<fs::path> tessary_shortcuts(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().wstring().find(L"Tessary") != std::wstring::npos)
      found.push_back(entry.path());
  return found;
}

int start_and_wait(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return 2;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 2;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = platform::program_arguments(argc, argv);
  if (args.empty()) return 2;
  auto links = tessary_shortcuts(platform::path_from_utf8(args[0]));
  if (links.size() != 1) {
    std::fprintf(stderr, "%zu shortcuts named Tessary\n", links.size());
    return 2;
  }
  auto link = setup::read_shortcut(links[0]);
  if (!link) {
    std::fprintf(stderr, "%s\n", link.error().text().c_str());
    return 2;
  }
  std::wstring command_line = platform::quoted_argument(link->target.wstring());
  if (!link->arguments.empty()) command_line += L" " + platform::wide_from_utf8(link->arguments);
  for (std::size_t i = 1; i < args.size(); ++i)
    command_line +=
        L" " + platform::quoted_argument(fs::absolute(platform::path_from_utf8(args[i])).wstring());
  std::fprintf(stderr, "%s\n", platform::utf8_from_wide(command_line).c_str());
  return start_and_wait(command_line);
}

/*
 * Points the program's log at a per-process temporary file and reads it back with the time stamps
 * cut off. run_capturing starts a tool with one pipe as both its standard output and standard
 * error, drains the pipe, then waits for the exit code. reg_query runs `reg query` through it and
 * splits each value line at the first two four-space gaps.
 */
#include "windows_test_support.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/windows/text_windows.h"

namespace tessary::testing_windows {

LogCapture::LogCapture()
    : file_(std::filesystem::temp_directory_path() /
            ("tessary-test-" + std::to_string(GetCurrentProcessId()) + ".log")) {
  // Removing the file first means lines() sees only what is written from here on, not a file left
  // under the same process id.
  std::filesystem::remove(file_);
  log_init(file_);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  std::ifstream in(file_, std::ios::binary);
  // "YYYY-MM-DD HH:MM:SS  " comes before each message.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.size() > 21 ? line.substr(21) : "");
  return lines;
}

Output run_capturing(const std::wstring& command_line) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  Output out;
  // ~0ul as the exit code reports a failed start, and reg_query treats it as a missing key.
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {~0ul, ""};
  // The child doesn't inherit the read end, so the pipe closes once the child's copy of the write
  // end closes.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION info{};
  std::wstring line = command_line;
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                nullptr, nullptr, &startup, &info);
  // Our write end must close before reading, or ReadFile never reaches the end of the pipe.
  CloseHandle(write_end);
  if (!started) {
    CloseHandle(read_end);
    return {~0ul, ""};
  }
  char buffer[4096];
  DWORD n = 0;
  // Draining before waiting keeps a child that is blocked on a full pipe from stalling the wait.
  while (ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
    out.text.append(buffer, n);
  CloseHandle(read_end);
  WaitForSingleObject(info.hProcess, INFINITE);
  GetExitCodeProcess(info.hProcess, &out.exit_code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return out;
}

std::optional<std::map<std::string, RegValue>> reg_query(const std::wstring& subkey) {
  auto output = run_capturing(L"reg query \"HKCU\\" + subkey + L"\"");
  if (output.exit_code != 0) return std::nullopt;
  // Lines of a value: four spaces, name, four spaces, type, four spaces, data.
  std::map<std::string, RegValue> values;
  std::istringstream lines(output.text);
  for (std::string line; std::getline(lines, line);) {
    // reg ends its lines with CRLF, and getline leaves the '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with("    ")) continue;
    line.erase(0, 4);
    auto first = line.find("    ");
    if (first == std::string::npos) continue;
    // For "Path    REG_SZ    C:\x", first is 4 and second is 14, giving the type REG_SZ and the
    // data C:\x. A line with no second gap has empty data, and four spaces inside the data stay in
    // it.
    auto second = line.find("    ", first + 4);
    std::string name = line.substr(0, first);
    std::string type = line.substr(
        first + 4, second == std::string::npos ? std::string::npos : second - first - 4);
    std::string data = second == std::string::npos ? "" : line.substr(second + 4);
    values[name] = {type, data};
  }
  return values;
}

}  // namespace tessary::testing_windows

// Helpers for tests that run under Wine: the log lines the code wrote, running a system tool
// and reading what it printed, and the registry as `reg query` shows it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::testing_windows {

// The program's log goes to a file of the test's own from here on; lines() gives what was
// written since, one message a line, without the time stamps.
class LogCapture {
 public:
  LogCapture();
  std::vector<std::string> lines() const;

 private:
  std::filesystem::path file_;
};

struct Output {
  unsigned long exit_code = 0;
  std::string text;  // standard output, as the tool wrote it
};
// Runs a command line (no shell) and waits for it.
Output run_capturing(const std::wstring& command_line);

struct RegValue {
  std::string type;  // REG_SZ, REG_DWORD…
  std::string data;  // as reg prints it: "0x1" for a DWORD
};
// The values of one key under HKEY_CURRENT_USER by `reg query`; nothing when the tool says
// the key is not there. The default value is named "(Default)".
std::optional<std::map<std::string, RegValue>> reg_query(const std::wstring& subkey);

}  // namespace tessary::testing_windows

// Running a command line and reading what curl wrote, shared by the tests that drive the
// service with curl.
#pragma once

#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tessary::testing {

// What the command printed on its standard output.
inline std::string run_command(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// The headers of a `curl -D` dump, by lower-case name.
inline std::map<std::string, std::string> read_header_dump(const std::filesystem::path& dump) {
  std::map<std::string, std::string> headers;
  std::ifstream in(dump, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    headers[name] = value;
  }
  return headers;
}

}  // namespace tessary::testing

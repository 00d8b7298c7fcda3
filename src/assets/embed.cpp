// Build-time tool: writes a C++ source holding every web file as a sorted, read-only table,
// so the program carries its pages and never reads them from disk.
//
//   tessary_embed <web folder> <output .cpp> <relative path>...

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "assets/content_type.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A C++ string literal split over lines. Octal escapes are always three digits, so a digit
// that follows one can never be taken as part of it.
void write_literal(std::ostream& out, const std::string& bytes) {
  constexpr std::size_t line_width = 120;
  std::string line;
  auto flush = [&] {
    out << "    \"" << line << "\"\n";
    line.clear();
  };
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"') {
      line += '\\';
      line += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      line += static_cast<char>(c);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", c);
      line += escape;
    }
    if (line.size() >= line_width) flush();
  }
  if (!line.empty() || bytes.empty()) flush();
}

std::string quoted(std::string_view text) {
  std::ostringstream out;
  write_literal(out, std::string(text));
  std::string s = out.str();
  return s.substr(4, s.size() - 5);  // one short line: drop the indent and the newline
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: tessary_embed <web folder> <output.cpp> <relative path>...\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::filesystem::path output = argv[2];
  std::vector<std::string> paths(argv + 3, argv + argc);
  // Byte order, so the program can search the table by bisection.
  std::ranges::sort(paths);
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  std::ostringstream out;
  out << "// Generated from the web folder at build time. Do not edit.\n"
         "#include \"assets/bundle.h\"\n\n"
         "namespace tessary {\nnamespace {\n\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "// " << paths[i] << "\nconstexpr char file_" << i << "[] =\n";
    write_literal(out, read_file(root / paths[i]));
    out << "    ;\n\n";
  }
  out << "constexpr BundleEntry entries[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out << "    {" << quoted(paths[i]) << ", {file_" << i << ", sizeof file_" << i << " - 1}, "
        << quoted(tessary::content_type_for(paths[i])) << "},\n";
  }
  if (paths.empty()) out << "    {},\n";
  out << "};\n\n}  // namespace\n\n"
         "std::span<const BundleEntry> bundle_entries() {\n"
      << "  return std::span(entries, " << paths.size() << ");\n"
      << "}\n\n}  // namespace tessary\n";

  // Written through a temporary file so an interrupted build never leaves half a table.
  auto temporary = output;
  temporary += ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) throw std::runtime_error("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, output);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "tessary_embed: " << e.what() << '\n';
  return 1;
}

// The process entry: run modes and the normal start-up.
#pragma once

#include <string>
#include <vector>

namespace tessary {

// Runs the program with the arguments after the program path; returns the exit code.
int run_program(const std::vector<std::string>& args);

// The "Iniciando" argument list: ["a", "b\"c"] with backslashes and quotes escaped.
std::string quoted_argument_list(const std::vector<std::string>& args);

// The lines a second copy hands to the running one: "send\t<path>" for every file argument,
// or "show" when there is none. A path that no line can carry is logged and left out.
std::vector<std::string> forward_lines(const std::vector<std::string>& args);

// The six banner lines, colons aligned.
std::vector<std::string> banner_lines(const std::string& language, const std::string& pc_name,
                                      const std::string& input_dir, const std::string& pairing_url,
                                      const std::string& app_url);

}  // namespace tessary

// Writes its arguments, one line each, to the running copy's channel: what a shell entry
// or a script on Windows would send ("quit", "show").
#include <string>

#include "platform/channel.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  auto dir = tessary::platform::runtime_dir();
  if (!dir) return 2;
  std::string message;
  for (const auto& line : tessary::platform::program_arguments(argc, argv)) message += line + "\n";
  return tessary::platform::write_to_channel(*dir / "tessary.sock", message, 50) ? 0 : 1;
}

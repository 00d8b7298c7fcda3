// Saves the small and the large configuration in turn until it is killed: the process the
// crash-safety test kills at random moments. It makes the marker file once it is about to
// start, so the test times its kill from there and not from the process start.
//   save_forever <settings home> <downloads> <marker>
#include <fstream>

#include "config/config.h"
#include "crash_configs.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  using namespace tessary;
  auto args = platform::program_arguments(argc, argv);
  if (args.size() != 3) return 2;
  Paths paths = paths_under(platform::path_from_utf8(args[0]), platform::path_from_utf8(args[1]));
  const Config small = testing::small_config(), large = testing::large_config();
  std::ofstream(platform::path_from_utf8(args[2])).close();
  for (bool flip = false;; flip = !flip) (void)save_config(flip ? large : small, paths);
}

/*
 * Starts the program: run_program gets the arguments as platform::program_arguments returns them,
 * and its result becomes the exit status.
 */
#include <string>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  return tessary::run_program(tessary::platform::program_arguments(argc, argv));
}

// The desktop shell on the GTK main loop: tray icon, page windows and the host bridge.
#pragma once

#include "shell/headless.h"
#include "ui/host.h"

namespace tessary::ui {

// Opens the display for the shell (once, on the main thread). False when there is none:
// the program then runs the display-less loop instead.
bool open_display();

// Builds the tray and the busy frames and runs the GTK loop on this thread, handling the
// queue's events. Never returns; the process ends from the "quit" paths with code 0.
[[noreturn]] void run_shell(EventQueue& events, ShellHost host);

}  // namespace tessary::ui

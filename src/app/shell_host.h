// The desktop shell's view of the shared application state.
#pragma once

#include <memory>

#include "state/app_state.h"
#include "ui/host.h"

namespace tessary {

// Fills the shell's host functions over the shared state. `texts_and_pages` supplies the
// ones that belong to other modules (interface texts, the bundle, the dictionary injection,
// the start-at-login entry); its state-related members are replaced.
ui::ShellHost shell_host_over(std::shared_ptr<AppState> state, ui::ShellHost texts_and_pages);

}  // namespace tessary

// The devices window's commands: rename, always-accept and disconnect a paired phone.
#pragma once

#include <string_view>

#include "ui/host.h"

namespace tessary::ui {

// Applies "rename\tid\tname", "always\tid\t1|0" or "remove\tid" to the configuration and
// saves it. The caller answers with a fresh device list.
void apply_device_command(std::string_view text, const ShellHost& host);

}  // namespace tessary::ui

// One running copy per user: the lock that marks it, and the socket that carries a second
// copy's request ("show", "quit", "send\t<path>" lines) to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tessary {

namespace fs = std::filesystem;

struct InstancePlaces {
  fs::path lock;    // tessary.lock
  fs::path socket;  // tessary.sock
};
// The per-user places in the runtime folder; nothing when there is no usable runtime folder.
std::optional<InstancePlaces> instance_places();

// Held by the first copy for its whole life.
std::optional<platform::InstanceLock> take_instance_lock(const InstancePlaces& places);

// Whether another copy holds the lock (setup asks before installing).
bool another_instance_running();

// Delivers the lines as one message: up to 20 connection attempts 100 ms apart, then one
// write. True when the message was written.
bool forward_to_running_instance(const std::vector<std::string>& lines);
bool forward_to(const fs::path& socket, const std::vector<std::string>& lines, int attempts = 20);

// The "send\t<path>" line that carries a path, any bytes but a line feed; nothing for a
// path with a line feed in it, which no line can carry.
std::optional<std::string> send_line(const fs::path& path);

struct InstanceHandlers {
  std::function<void(fs::path)> send;        // a "send\t<path>" line
  std::function<void(std::string)> command;  // any other non-blank line
};

// Serves the socket forever: each connection is read line by line on its own task. A socket
// that cannot be created is logged as "pipe: {}" and tried again 2 seconds later.
boost::asio::awaitable<void> run_pipe_server(fs::path socket, InstanceHandlers handlers);

// What one received line asks for; exposed for tests.
enum class LineKind { blank, send, command };
LineKind classify_line(std::string_view line);

}  // namespace tessary

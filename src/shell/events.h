// What other threads ask of the desktop shell. Posting never blocks; requests that need the
// user's answer carry a single-use reply channel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shell/reply.h"

namespace tessary {

enum class Decision : std::uint8_t { accept = 0, always = 1, refuse = 2 };

struct KindCount {
  std::string ext;
  std::uint64_t count = 0;
};
struct Thumb {
  std::string src;
  bool video = false;
};
struct ChoiceDevice {
  std::string id;
  std::string name;
  bool online = false;
};

namespace shell_event {
struct Approve {
  std::string device;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<KindCount> kinds;
  std::optional<std::string> first;
  std::vector<Thumb> thumbs;
  Reply<Decision> reply;
};
struct ShowPair {};
struct Progress {
  std::string direction;  // "in" or "out"
  std::string device;
  std::uint64_t files_done = 0, files_total = 0, bytes_done = 0, bytes_total = 0;
};
struct DoneIn {
  std::string device;
  std::uint64_t count = 0;
};
struct DoneOut {
  std::string device;
  std::uint64_t count = 0;
};
struct Waiting {
  std::string device;
  std::uint64_t count = 0;
};
struct Notice {
  std::string title;
  std::string subtitle;
};
struct Choose {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::string first;
  std::vector<ChoiceDevice> devices;
  Reply<std::vector<std::string>> reply;
};
struct Menu {
  std::string id;
};
struct Command {
  std::string text;
};
struct Ipc {
  std::uint64_t window = 0;
  std::string message;
};
struct PageLoaded {
  std::uint64_t window = 0;
};
}  // namespace shell_event

using ShellEvent = std::variant<shell_event::Approve, shell_event::ShowPair, shell_event::Progress,
                                shell_event::DoneIn, shell_event::DoneOut, shell_event::Waiting,
                                shell_event::Notice, shell_event::Choose, shell_event::Menu,
                                shell_event::Command, shell_event::Ipc, shell_event::PageLoaded>;

// The thread-safe handle to the shell's queue. Copies share the queue. Posting to a shell
// that is gone drops the event (and so closes any reply channel inside it).
class ShellProxy {
 public:
  using Sink = std::function<void(ShellEvent&&)>;
  ShellProxy() = default;
  explicit ShellProxy(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  void post(ShellEvent event) const {
    if (auto sink = sink_.lock()) (*sink)(std::move(event));
  }

 private:
  std::weak_ptr<Sink> sink_;
};

}  // namespace tessary

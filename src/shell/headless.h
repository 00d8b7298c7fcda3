// The event queue behind ShellProxy, and the loop that runs on the main thread when no
// display can be opened: it answers as an unreachable shell does (approvals refused by
// silence, choices unanswered, progress dropped) but still honours "show" and "quit".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "shell/events.h"

namespace tessary {

class EventQueue {
 public:
  EventQueue();
  ShellProxy proxy() const { return ShellProxy(sink_); }
  // Waits for the next event.
  ShellEvent take();
  // The next event if one is queued.
  std::optional<ShellEvent> try_take();
  // Called after an event is queued (the GTK shell wakes its loop here). Any thread.
  void set_wake(std::function<void()> wake);

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<ShellEvent> events;
    std::function<void()> wake;
  };
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ShellProxy::Sink> sink_;
};

struct HeadlessHooks {
  // "show" and ShowPair: with no window to open, the pairing mode opens instead.
  std::function<void()> show_pairing;
  // Just before the process ends: withdraws what the program announced on the network.
  std::function<void()> before_quit;
};

// Handles one event the way the display-less shell does. Returns false when the event asks
// the program to end.
bool handle_headless(ShellEvent& event, const HeadlessHooks& hooks);

// Runs the display-less loop until "quit"; then logs and ends the process with exit code 0.
[[noreturn]] void run_headless(EventQueue& queue, const HeadlessHooks& hooks);

// Logs "Pedido de outra execução: ..." and returns the command word (text before a tab).
std::string command_word(const std::string& text);

}  // namespace tessary

/*
 * Queues shell events from any thread for one consumer. EventQueue keeps a deque under a mutex and
 * condition variable in a shared block. Proxies reach it only through weak pointers, so an event
 * posted after the queue is gone is dropped. take blocks until an event arrives, and try_take only
 * polls. handle_headless and run_headless consume events the way a shell without a display does.
 */
#include "shell/headless.h"

#include <cstdlib>
#include <type_traits>

#include "log/log.h"

namespace tessary {

EventQueue::EventQueue() : shared_(std::make_shared<Shared>()) {
  // Weak, so a sink still held during a post does not keep the queue's state alive. If the state
  // is gone, the event is dropped.
  std::weak_ptr<Shared> weak = shared_;
  sink_ = std::make_shared<ShellProxy::Sink>([weak](ShellEvent&& event) {
    auto shared = weak.lock();
    if (!shared) return;
    std::function<void()> wake;
    {
      std::lock_guard guard(shared->lock);
      shared->events.push_back(std::move(event));
      // The wake callback is copied under the lock and called after it is released, so the
      // callback may itself post or take without deadlock.
      wake = shared->wake;
    }
    shared->ready.notify_one();
    if (wake) wake();
  });
}

ShellEvent EventQueue::take() {
  std::unique_lock guard(shared_->lock);
  // The predicate guards against spurious wake-ups.
  shared_->ready.wait(guard, [&] { return !shared_->events.empty(); });
  ShellEvent event = std::move(shared_->events.front());
  shared_->events.pop_front();
  return event;
}

std::optional<ShellEvent> EventQueue::try_take() {
  std::lock_guard guard(shared_->lock);
  if (shared_->events.empty()) return std::nullopt;
  ShellEvent event = std::move(shared_->events.front());
  shared_->events.pop_front();
  return event;
}

void EventQueue::set_wake(std::function<void()> wake) {
  std::lock_guard guard(shared_->lock);
  shared_->wake = std::move(wake);
}

std::string command_word(const std::string& text) {
  log("Pedido de outra execução: " + text);
  // Without a tab, find returns npos and the whole text is the word: "show\tx" gives "show", and
  // "quit" gives "quit".
  return text.substr(0, text.find('\t'));
}

// Only "quit" returns false. Every other event returns true, and the caller then destroys it,
// which closes any reply channel inside.
bool handle_headless(ShellEvent& event, const HeadlessHooks& hooks) {
  return std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, shell_event::ShowPair>) {
          if (hooks.show_pairing) hooks.show_pairing();
        } else if constexpr (std::is_same_v<E, shell_event::Command>) {
          std::string word = command_word(e.text);
          if (word == "show" && hooks.show_pairing) hooks.show_pairing();
          if (word == "quit") {
            log("Saindo (pedido do instalador)");
            return false;
          }
        }
        // Approve and Choose go unanswered: their reply channels close with the event.
        return true;
      },
      event);
}

void run_headless(EventQueue& queue, const HeadlessHooks& hooks) {
  for (;;) {
    ShellEvent event = queue.take();
    if (handle_headless(event, hooks)) continue;
    if (hooks.before_quit) hooks.before_quit();
    // _Exit skips static destructors and atexit handlers, so before_quit is the last work done.
    std::_Exit(0);
  }
}

}  // namespace tessary

// Single-use reply channels carried inside shell events. The asking side gives a callback;
// the answering side sends at most once. A channel dropped without an answer calls back with
// nothing, so a waiting request learns at once that no answer will come.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tessary {

template <class T>
class Reply {
 public:
  using Callback = std::function<void(std::optional<T>)>;

  Reply() = default;
  explicit Reply(Callback on_answer) : state_(std::make_shared<State>(std::move(on_answer))) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept {
    if (this != &other) {
      deliver(std::nullopt);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Reply() { deliver(std::nullopt); }

  // Answers; later calls and the destructor do nothing. Returns false when already used.
  bool send(T value) { return deliver(std::optional<T>(std::move(value))); }
  // True while no answer has been given.
  bool unused() const { return state_ && !state_->used.load(); }

 private:
  struct State {
    explicit State(Callback c) : on_answer(std::move(c)) {}
    std::atomic<bool> used{false};
    Callback on_answer;
  };

  bool deliver(std::optional<T> value) {
    if (!state_ || state_->used.exchange(true)) return false;
    auto callback = std::move(state_->on_answer);
    state_.reset();
    if (callback) callback(std::move(value));
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessary

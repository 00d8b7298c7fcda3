#include "state/config_saver.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <future>
#include <utility>

namespace tessary {

namespace asio = boost::asio;

// Meeting point of the writer and the waiting coroutine, whichever comes first. `resume`
// posts the outcome to the coroutine's executor.
struct ConfigSaver::Pending::Slot {
  using Resume = std::function<void(std::optional<Error>)>;

  std::mutex lock;
  std::optional<std::optional<Error>> outcome;  // the write ended before anyone waited
  Resume resume;

  void written(std::optional<Error> error) {
    std::unique_lock guard(lock);
    if (!resume) {
      outcome = std::move(error);
      return;
    }
    Resume r = std::exchange(resume, nullptr);
    guard.unlock();
    r(std::move(error));
  }

  void wait(Resume r) {
    std::unique_lock guard(lock);
    if (!outcome) {
      resume = std::move(r);
      return;
    }
    std::optional<Error> error = std::move(*outcome);
    guard.unlock();
    r(std::move(error));
  }
};

ConfigSaver::ConfigSaver(Write write) : write_(std::move(write)), writer_([this] { run(); }) {}

ConfigSaver::~ConfigSaver() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void ConfigSaver::save(Config snapshot, Done done) {
  {
    std::lock_guard guard(lock_);
    newest_ = std::move(snapshot);
    if (done) waiting_.push_back(std::move(done));
  }
  changed_.notify_all();
}

ConfigSaver::Pending ConfigSaver::save_awaitable(Config snapshot) {
  Pending pending;
  pending.slot_ = std::make_shared<Pending::Slot>();
  save(std::move(snapshot), [slot = pending.slot_](const Result<void>& written) {
    slot->written(written ? std::nullopt : std::optional<Error>(written.error()));
  });
  return pending;
}

asio::awaitable<Result<void>> ConfigSaver::Pending::result() {
  // A plain pointer: this object keeps the slot alive across the wait, and GCC 12 may
  // destroy a temporary of a co_await expression twice, which a shared copy would not survive.
  Slot* slot = slot_.get();
  auto error =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Error>)>(
          [slot](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            // Shared, so that the resumption is a copyable function. The handler is moved out
            // on the coroutine's own thread: whichever thread lets go of the shared copy last
            // then only drops an empty shell.
            auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
            slot->wait([waiting, executor](std::optional<Error> error) {
              asio::post(executor, [waiting, error = std::move(error)]() mutable {
                auto resumed = std::move(*waiting);
                std::move(resumed)(std::move(error));
              });
            });
          },
          asio::use_awaitable);
  if (error) co_return std::unexpected(std::move(*error));
  co_return Result<void>{};
}

Result<void> ConfigSaver::save_and_wait(Config snapshot) {
  std::promise<Result<void>> written;
  auto result = written.get_future();
  save(std::move(snapshot), [&written](const Result<void>& r) { written.set_value(r); });
  return result.get();
}

void ConfigSaver::flush() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return !newest_ && !writing_; });
}

void ConfigSaver::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [this] { return newest_ || stopping_; });
    if (!newest_) return;
    Config snapshot = std::move(*newest_);
    newest_.reset();
    std::vector<Done> waiting = std::move(waiting_);
    waiting_.clear();
    writing_ = true;
    guard.unlock();
    Result<void> written = [&]() -> Result<void> {
      try {
        return write_(snapshot);
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    for (const Done& done : waiting) done(written);
    guard.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

}  // namespace tessary

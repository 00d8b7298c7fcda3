/*
 * Tests that ConfigSaver runs writes through the Write function it is given, one at a time. Saves
 * requested while a write is running are merged, so only the newest is written next, and every
 * merged request hears that write's result. SlowDisk blocks each write until the test opens it,
 * which makes the overlap certain. save_awaitable lets a coroutine wait for its own write without
 * blocking its executor's thread, and flush waits for the queued writes.
 */
#include "state/config_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>

#include "test_support.h"

namespace tessary {
namespace {

namespace asio = boost::asio;

Config named(std::string name) {
  Config c;
  c.pc_name = std::move(name);
  return c;
}

// A disk whose writes wait until the test lets them through.
struct SlowDisk {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  std::vector<std::string> written;

  // Records the name being written, wakes any wait_for_writes, then blocks until let_through; the
  // name "falha" makes the write fail.
  ConfigSaver::Write writer() {
    return [this](const Config& c) -> Result<void> {
      std::unique_lock guard(lock);
      written.push_back(c.pc_name);
      changed.notify_all();
      // The wait releases the lock, so the test can still read written and call let_through
      // meanwhile.
      changed.wait(guard, [this] { return open; });
      if (c.pc_name == "falha") return fail("disco cheio");
      return {};
    };
  }
  void wait_for_writes(std::size_t n) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return written.size() >= n; });
  }
  void let_through() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

// The first write is held until names 2 through 50 have been requested. After it, only "50" is
// written, and all 49 callbacks report success from that single write.
TEST(ConfigSaver, ChangesDuringAWriteBecomeOneWriteOfTheNewest) {
  SlowDisk disk;
  ConfigSaver saver(disk.writer());
  saver.save(named("1"));
  disk.wait_for_writes(1);
  std::atomic<int> answered = 0;
  for (int i = 2; i <= 50; ++i)
    saver.save(named(std::to_string(i)), [&](const Result<void>& r) { answered += r ? 1 : 0; });
  disk.let_through();
  saver.flush();
  EXPECT_EQ(disk.written, (std::vector<std::string>{"1", "50"}));
  EXPECT_EQ(answered, 49);
}

// A coroutine waiting for its save leaves its thread to other requests, and learns the
// write's own outcome.
TEST(ConfigSaver, AWaitingRequestHoldsNoThread) {
  SlowDisk disk;
  ConfigSaver saver(disk.writer());
  // Only one thread runs io, so the posted task is served only if the waiting coroutine gives up
  // the thread.
  asio::io_context io;  // one thread, as a request thread
  auto guard = asio::make_work_guard(io);
  std::optional<Result<void>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto pending = saver.save_awaitable(named("falha"));
        outcome = co_await pending.result();
        // The work guard keeps run() going, so stopping io is what lets thread.join return.
        io.stop();
      },
      asio::detached);
  std::atomic<bool> served = false;
  asio::post(io, [&] { served = true; });
  std::thread thread([&] { io.run(); });
  disk.wait_for_writes(1);
  EXPECT_TRUE(testing::eventually([&] { return served.load(); }));
  EXPECT_FALSE(outcome);
  disk.let_through();
  thread.join();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().text(), "disco cheio");
}

}  // namespace
}  // namespace tessary

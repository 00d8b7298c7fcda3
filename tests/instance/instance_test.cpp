/*
 * Tests the channel through which a second copy hands paths and commands to the running one.
 * Server runs run_pipe_server on its own io_context thread, and its handlers record each parsed
 * line as "send:<path>" or "command:<text>" under a mutex. Tests write through forward_to,
 * send_line or raw bytes, then wait on received(). One test drives ChannelListener directly to
 * show bytes written before an accept are still read.
 */
#include "instance/instance.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>

#include "platform/channel.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace asio = boost::asio;

// A running copy's socket server on its own thread, recording what arrives.
class Server {
 public:
  // The coroutine is spawned before the thread starts running io_, so the server is set up from
  // the first run.
  explicit Server(fs::path socket) : socket_(std::move(socket)) {
    InstanceHandlers handlers{
        .send = [this](fs::path p) { record("send:" + platform::utf8_of(p)); },
        .command = [this](std::string c) { record("command:" + c); }};
    asio::co_spawn(io_, run_pipe_server(socket_, handlers), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // io_.run() blocks until stopped, so stop must come before join or the destructor hangs.
  ~Server() {
    io_.stop();
    thread_.join();
  }
  // Polls until at least `at_least` lines arrive, then waits 50 ms more so any unexpected extra
  // line shows up in the copy returned.
  std::vector<std::string> received(std::size_t at_least) {
    testing::eventually([&] {
      std::lock_guard g(lock_);
      return got_.size() >= at_least;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard g(lock_);
    return got_;
  }
  // Writes raw bytes as a client would.
  void send_raw(std::string_view bytes) {
    ASSERT_TRUE(platform::write_to_channel(socket_, bytes, 20));
  }

 private:
  // The handlers run on the server thread while the test thread reads got_, hence the lock.
  void record(std::string what) {
    std::lock_guard g(lock_);
    got_.push_back(std::move(what));
  }
  fs::path socket_;
  asio::io_context io_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> got_;
};

// A second copy may write and leave before the running copy is back at its accept: what it
// wrote must still be read, not dropped with the connection.
TEST(InstanceSocket, AWriterThatLeftBeforeTheAcceptIsStillRead) {
  testing::TempDir dir;
  asio::io_context io;
  auto listener = platform::ChannelListener::open(io.get_executor(), dir / "tessary.sock");
  ASSERT_TRUE(listener) << listener.error().text();
  // The write completes before anything is accepted, so the bytes must wait with the connection.
  ASSERT_TRUE(platform::write_to_channel(dir / "tessary.sock", "send\t/fotos/a.jpg\n", 5));
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await listener->accept();
        if (!stream) {
          got = "accept: " + stream.error().text();
          co_return;
        }
        std::array<char, 256> buffer;
        for (;;) {
          auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer),
                                                          asio::as_tuple(asio::use_awaitable));
          // The bytes are appended before the error is checked, so a read that returns data
          // together with end-of-file keeps them. The loop ends at end-of-file.
          got.append(buffer.data(), n);
          if (ec) break;
        }
      },
      asio::detached);
  // Returns once the coroutine finishes, since nothing else is queued.
  io.run();
  EXPECT_EQ(got, "send\t/fotos/a.jpg\n");
}

TEST(InstanceSocket, ForwardedLinesArriveInOrder) {
  testing::TempDir dir;
  Server server(dir / "tessary.sock");
  ASSERT_TRUE(forward_to(dir / "tessary.sock", {"send\t/fotos/a.jpg", "send\t/fotos/b c.jpg"}));
  EXPECT_EQ(server.received(2),
            (std::vector<std::string>{"send:/fotos/a.jpg", "send:/fotos/b c.jpg"}));
#ifndef _WIN32
  // Only this user may write to the running copy (a named pipe has no file to protect).
  EXPECT_EQ(fs::status(dir / "tessary.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(InstanceSocket, ReaderRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> got;
  };
  // Trailing CR is stripped and a last line without LF still counts. Leading spaces stay part of a
  // command, and blank or whitespace-only lines are skipped. A line that is not UTF-8 is dropped,
  // except a send path on POSIX. The "send" prefix is case-sensitive, so "Send\tx" is a command.
  for (const Case& c : std::vector<Case>{
           {"show\r\n", {"command:show"}},
           {"send\t/x/y.pdf", {"send:/x/y.pdf"}},  // no final line feed
           {" show\n", {"command: show"}},
           {"  \n\t\nquit\n", {"command:quit"}},
           {"show\n\xff\xfe\nquit\n", {"command:show", "command:quit"}},  // not text: dropped
#ifndef _WIN32
           {"send\t/a.txt\nsend\t/f\xe9.txt\nsend\t/b.txt\n",
            {"send:/a.txt", "send:/f\xe9.txt", "send:/b.txt"}},  // a path is bytes
#endif
           {"send\tC:/F\xc3\xa9rias a\xc3\xa7\xc3\xa3o.jpg\n",
            {"send:C:/F\xc3\xa9rias a\xc3\xa7\xc3\xa3o.jpg"}},
           {"Send\tx\n", {"command:Send\tx"}},
       }) {
    // A fresh directory and server per case keep one case's lines out of the next.
    testing::TempDir dir;
    Server server(dir / "tessary.sock");
    server.send_raw(c.bytes);
    EXPECT_EQ(server.received(c.got.size()), c.got) << c.bytes;
  }
}

TEST(InstanceSocket, EveryPathALineCanCarryArrivesWhole) {
  testing::TempDir dir;
  Server server(dir / "tessary.sock");
  std::vector<std::string> lines;
  // On Linux a path is bytes, UTF-8 or not; on Windows it is text.
  std::vector<std::string> paths{"/fotos/a.jpg", "/fotos/F\xc3\xa9rias a\xc3\xa7\xc3\xa3o.jpg",
                                 "/fotos/ends in cr\r"};
#ifndef _WIN32
  paths.push_back("/fotos/\xe9t\xe9.jpg");
#endif
  std::vector<std::string> expected;
  for (const auto& path : paths) {
    // send_line builds the line from a path. A path ending in CR must still arrive whole, even
    // though the reader strips a line's final CR.
    lines.push_back(send_line(platform::path_from_utf8(path)).value());
    expected.push_back("send:" + path);
  }
  ASSERT_TRUE(forward_to(dir / "tessary.sock", lines));
  EXPECT_EQ(server.received(paths.size()), expected);
  // A path holding a line feed cannot become one line, so send_line gives nothing.
  EXPECT_FALSE(send_line("/fotos/two\nlines.jpg"));
}

TEST(InstanceSocket, NobodyListeningGivesUpAfterTheAttempts) {
  testing::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // With no server listening, forward_to fails after three attempts, taking at least 200 ms.
  EXPECT_FALSE(forward_to(dir / "tessary.sock", {"show"}, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(InstanceSocket, AStaleSocketFileIsReplacedButALiveOneIsNotTaken) {
  testing::TempDir dir;
  // A leftover non-socket file at the path must not stop the first server from listening.
  testing::write_file(dir / "tessary.sock", "stale");
  Server first(dir / "tessary.sock");
  ASSERT_TRUE(forward_to(dir / "tessary.sock", {"show"}));
  EXPECT_EQ(first.received(1), std::vector<std::string>{"command:show"});
  // A second server finds the socket served and leaves it to the first.
  Server second(dir / "tessary.sock");
  // Gives the second server time to try the path; the next forward must still reach the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(forward_to(dir / "tessary.sock", {"quit"}));
  EXPECT_EQ(first.received(2), (std::vector<std::string>{"command:show", "command:quit"}));
}

}  // namespace
}  // namespace tessary

#include "instance/instance.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <thread>

#include "test_support.h"

namespace tessary {
namespace {

namespace asio = boost::asio;

// A running copy's socket server on its own thread, recording what arrives.
class Server {
 public:
  explicit Server(fs::path socket) : socket_(std::move(socket)) {
    InstanceHandlers handlers{.send = [this](fs::path p) { record("send:" + p.string()); },
                              .command = [this](std::string c) { record("command:" + c); }};
    asio::co_spawn(io_, run_pipe_server(socket_, handlers), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    thread_.join();
  }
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
    asio::io_context io;
    asio::local::stream_protocol::socket s(io);
    s.connect(socket_.string());
    asio::write(s, asio::buffer(bytes));
  }

 private:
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

TEST(InstanceSocket, ForwardedLinesArriveInOrder) {
  testing::TempDir dir;
  Server server(dir / "tessary.sock");
  ASSERT_TRUE(forward_to(dir / "tessary.sock", {"send\t/fotos/a.jpg", "send\t/fotos/b c.jpg"}));
  EXPECT_EQ(server.received(2),
            (std::vector<std::string>{"send:/fotos/a.jpg", "send:/fotos/b c.jpg"}));
  EXPECT_EQ(fs::status(dir / "tessary.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(InstanceSocket, ReaderRules) {
  struct Case {
    std::string bytes;
    std::vector<std::string> got;
  };
  for (const Case& c : std::vector<Case>{
           {"show\r\n", {"command:show"}},
           {"send\t/x/y.pdf", {"send:/x/y.pdf"}},  // no final line feed
           {" show\n", {"command: show"}},
           {"  \n\t\nquit\n", {"command:quit"}},
           {"show\n\xff\xfe\nquit\n", {"command:show", "command:quit"}},  // not text: dropped
           {"send\t/a.txt\nsend\t/f\xe9.txt\nsend\t/b.txt\n",
            {"send:/a.txt", "send:/f\xe9.txt", "send:/b.txt"}},  // a path is bytes
           {"Send\tx\n", {"command:Send\tx"}},
       }) {
    testing::TempDir dir;
    Server server(dir / "tessary.sock");
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "tessary.sock"); }));
    server.send_raw(c.bytes);
    EXPECT_EQ(server.received(c.got.size()), c.got) << c.bytes;
  }
}

TEST(InstanceSocket, EveryPathALineCanCarryArrivesWhole) {
  testing::TempDir dir;
  Server server(dir / "tessary.sock");
  std::vector<std::string> lines;
  for (const char* path : {"/fotos/a.jpg", "/fotos/\xe9t\xe9.jpg", "/fotos/ends in cr\r"})
    lines.push_back(send_line(path).value());
  ASSERT_TRUE(forward_to(dir / "tessary.sock", lines));
  EXPECT_EQ(server.received(3),
            (std::vector<std::string>{"send:/fotos/a.jpg", "send:/fotos/\xe9t\xe9.jpg",
                                      "send:/fotos/ends in cr\r"}));
  EXPECT_FALSE(send_line("/fotos/two\nlines.jpg"));
}

TEST(InstanceSocket, NobodyListeningGivesUpAfterTheAttempts) {
  testing::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(forward_to(dir / "tessary.sock", {"show"}, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(InstanceSocket, AStaleSocketFileIsReplacedButALiveOneIsNotTaken) {
  testing::TempDir dir;
  testing::write_file(dir / "tessary.sock", "stale");
  Server first(dir / "tessary.sock");
  ASSERT_TRUE(forward_to(dir / "tessary.sock", {"show"}));
  EXPECT_EQ(first.received(1), std::vector<std::string>{"command:show"});
  // A second server finds the socket served and leaves it to the first.
  Server second(dir / "tessary.sock");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(forward_to(dir / "tessary.sock", {"quit"}));
  EXPECT_EQ(first.received(2), (std::vector<std::string>{"command:show", "command:quit"}));
}

}  // namespace
}  // namespace tessary

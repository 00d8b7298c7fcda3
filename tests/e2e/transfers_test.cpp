// The real program with a paired phone: files sent from the command line and the output
// folder reach the phone's inbox, a batch is refused without a display, and "quit" ends it.
// The whole test runs in a network namespace of its own (see private_net.sh).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "paired_phone.h"

namespace tessary {
namespace {

using namespace testing;

class Transfers : public PairedPhoneTest {
 protected:
  std::vector<std::string> inbox_names() {
    auto [status, body] = phone("/api/inbox");
    std::vector<std::string> names;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (status != 200 || !json.contains("items")) return names;
    for (auto& item : json["items"]) names.push_back(item["name"]);
    return names;
  }
};

TEST_F(Transfers, FilesNamedOnTheCommandLineGoToTheOnlyPhone) {
  auto program = start_and_wait();
  write_file(home_ / "a.txt", "a");
  write_file(home_ / "docs/b.pdf", "b");
  // From a terminal in another folder: the running copy must get a path it can open.
  Process second(
      {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", (home_ / "docs").string(),
       program_path().string(), "--send", (home_ / "a.txt").string(), "b.pdf"},
      environment());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_TRUE(eventually([&] {
    return inbox_names() == std::vector<std::string>{"a.txt", "b.pdf"};
  })) << log_text();
  EXPECT_TRUE(program->running());
}

TEST_F(Transfers, AFileDroppedInTheOutputFolderIsQueuedAndMovedToSentOnceSaved) {
  auto program = start_and_wait();
  write_file(downloads() / "output/nota.txt", "nota");
  ASSERT_TRUE(eventually([&] { return inbox_names() == std::vector<std::string>{"nota.txt"}; }))
      << log_text();
  auto [status, body] = phone("/api/inbox");
  std::string id = nlohmann::json::parse(body)["items"][0]["id"];
  EXPECT_EQ(phone("/api/inbox/" + id).second, "nota");
  EXPECT_EQ(phone("/api/inbox/" + id + "/ack", "-X POST").first, 204);
  EXPECT_TRUE(eventually([&] { return fs::exists(downloads() / "output/sent/nota.txt"); }));
  EXPECT_FALSE(fs::exists(downloads() / "output/nota.txt"));
  EXPECT_TRUE(inbox_names().empty());
}

TEST_F(Transfers, WithoutADisplayABatchIsRefused) {
  auto program = start_and_wait();
  auto [status, body] = phone("/api/batches",
                              "-X POST -H 'Content-Type: application/json' "
                              "--data '{\"count\":1,\"bytes\":3}'");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, "recusado");
}

TEST_F(Transfers, QuitThroughTheSocketEndsTheProgram) {
  auto program = start_and_wait();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = (home_ / "run/tessary.sock").string();
  ASSERT_LT(path.size(), sizeof(address.sun_path));
  std::copy(path.begin(), path.end(), address.sun_path);
  // The socket may open a moment after the banner.
  bool sent = eventually([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
              ::write(fd, "quit\n", 5) == 5;
    ::close(fd);
    return ok;
  });
  ASSERT_TRUE(sent) << log_text();
  EXPECT_EQ(program->wait(), 0);
}

}  // namespace
}  // namespace tessary

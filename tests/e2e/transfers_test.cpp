// The real program with a paired phone: files sent from the command line and the output
// folder reach the phone's inbox, a batch is refused without a display, and "quit" ends it.
// The whole test runs in a network namespace of its own (see private_net.sh).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "heic_fixtures.h"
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

// A file larger than a phone's page could hold goes to the browser's own downloads through a
// single-use link that carries no token; the PC counts it delivered once it has sent all of it.
// (A body over 4 GiB takes minutes here; its announced length is tested in-process.)
TEST_F(Transfers, ALargeFileIsSentWholeThroughADownloadLinkAndDeliveredOnce) {
  auto program = start_and_wait();
  std::uint64_t size = (64ull << 20) + 5;
  write_file(home_ / "video.mov", "");
  fs::resize_file(home_ / "video.mov", size);  // sparse: no disk spent
  fs::rename(home_ / "video.mov", downloads() / "output/video.mov");
  ASSERT_TRUE(eventually([&] { return inbox_names() == std::vector<std::string>{"video.mov"}; }))
      << log_text();
  auto [status, body] = phone("/api/inbox");
  std::string id = nlohmann::json::parse(body)["items"][0]["id"];
  auto [linked, answer] = phone("/api/inbox/" + id + "/link", "-X POST");
  ASSERT_EQ(linked, 200) << answer;
  std::string url = nlohmann::json::parse(answer).value("url", "");

  // As Safari's download manager fetches it: HTTP/2, no token, the body counted, not kept.
  std::string host = "tessary-pc-sala.local";
  auto download = "curl -s -S --http2 --resolve " + host + ":8443:127.0.0.1 --cacert " +
                  (data() / "certs/ca.crt.pem").string() +
                  " -o /dev/null -w '%{size_download} %{http_code}' 'https://" + host + ":8443" +
                  url + "' 2>&1";
  EXPECT_EQ(run_command(download), std::to_string(size) + " 200");
  EXPECT_TRUE(eventually([&] { return fs::exists(downloads() / "output/sent/video.mov"); }))
      << log_text();
  EXPECT_TRUE(inbox_names().empty());
  // Spent: a second fetch gets nothing, and the file was delivered once.
  EXPECT_EQ(run_command(download), "38 404");
  auto log = log_text();
  auto first = log.find("Entregue: video.mov");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("Entregue: video.mov", first + 1), std::string::npos) << log;
}

TEST_F(Transfers, EveryPathAnotherCopyIsGivenIsQueuedOnce) {
  auto program = start_and_wait();
  const std::string latin1 = "f\xe9rias.txt";  // a name from an old disk, not UTF-8
  write_file(home_ / "a.txt", "a");
  write_file(home_ / latin1, "f");
  write_file(home_ / "docs/b.pdf", "b");
  write_file(home_ / "docs/real.jpg", "jpeg");
  fs::create_symlink(home_ / "docs/real.jpg", home_ / "praia.jpg");
  Process second({program_path().string(), "--send", (home_ / "a.txt").string(),
                  (home_ / latin1).string(), (home_ / "docs/b.pdf").string(),
                  (home_ / "docs/../docs/b.pdf").string(), (home_ / "praia.jpg").string()},
                 environment());
  EXPECT_EQ(second.wait(), 0);
  std::vector<std::string> expected{"a.txt", "f\xef\xbf\xbdrias.txt", "b.pdf", "praia.jpg"};
  EXPECT_TRUE(eventually([&] { return inbox_names() == expected; })) << log_text();
  auto [status, body] = phone("/api/inbox");
  std::string link_id = nlohmann::json::parse(body)["items"][3]["id"];
  EXPECT_EQ(phone("/api/inbox/" + link_id).second, "jpeg");
  // A path no line can carry is named on standard error and in the log; the rest still go.
  write_file(home_ / "c.txt", "c");
  fs::path odd = home_ / "two\nlines.txt";
  write_file(odd, "x");
  fs::path stderr_file = home_ / "stderr";
  Process third({"sh", "-c", "exec \"$@\" 2>\"$0\"", stderr_file.string(), program_path().string(),
                 "--send", odd.string(), (home_ / "c.txt").string()},
                environment());
  EXPECT_EQ(third.wait(), 0);
  std::string err = read_file(stderr_file);
  EXPECT_NE(err.find("Não dá para enviar (quebra de linha no nome): "), std::string::npos) << err;
  EXPECT_NE(log_text().find("Não dá para enviar (quebra de linha no nome): "), std::string::npos);
  expected.push_back("c.txt");
  EXPECT_TRUE(eventually([&] { return inbox_names() == expected; })) << log_text();
}

TEST_F(Transfers, WithoutADisplayABatchIsRefused) {
  auto program = start_and_wait();
  auto [status, body] = phone("/api/batches",
                              "-X POST -H 'Content-Type: application/json' "
                              "--data '{\"count\":1,\"bytes\":3}'");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(body, "recusado");
}

// A phone whose batches are accepted without asking, as no window can ask here.
class Receiving : public Transfers {
 protected:
  void SetUp() override {
    Transfers::SetUp();
    auto config = parse_config(read_file(data() / "config.toml"));
    ASSERT_TRUE(config);
    config->devices[0].always_accept = true;
    write_file(data() / "config.toml", serialize_config(*config));
  }
  std::string open_batch() {
    auto [status, body] = phone("/api/batches",
                                "-X POST -H 'Content-Type: application/json' "
                                "--data '{\"count\":1,\"bytes\":1}'");
    EXPECT_EQ(status, 200) << body;
    return nlohmann::json::parse(body, nullptr, false).value("batch_id", "");
  }
  std::string upload_target(const std::string& batch) {
    return "/api/batches/" + batch + "/files?name=IMG_0001.HEIC";
  }
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
  }
  // A start after an earlier one in the same home: waits for its own banner.
  std::unique_ptr<Process> restart() {
    auto before = log_text().size();
    auto program = start();
    EXPECT_TRUE(eventually([&] {
      return log_text().find("App        : ", before) != std::string::npos;
    })) << log_text();
    return program;
  }
  fs::path input() const { return downloads() / "input"; }
  fs::path temporary() const { return input() / ".tessary-tmp"; }
};

TEST_F(Receiving, APhotoConversionCutOffLeavesNoBrokenPhotoBehind) {
  // Big enough that converting it takes a good while.
  fs::path photo = home_ / "big.heic";
  heic_test::HeicFixture big;
  big.width = 6144;
  big.height = 4608;
  big.quick = true;
  heic_test::write_heic(photo, big);
  const auto size = fs::file_size(photo);
  for (int signal : {SIGKILL, SIGTERM}) {
    auto program = restart();
    PendingRequest upload(*this, upload_target(open_batch()), "-T " + photo.string(), "upload");
    // The whole photo is in once its upload file has every byte; the conversion follows.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(temporary(), ec))
        if (fs::file_size(entry.path(), ec) == size) return true;
      return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    program->kill(signal);
    EXPECT_EQ(names_in(input()), std::vector<std::string>{}) << "signal " << signal;
    upload.answer();
  }
  // The next start clears what was cut off, and the photo sent again gets its own name.
  auto program = restart();
  EXPECT_EQ(names_in(temporary()), std::vector<std::string>{});
  fs::path small = home_ / "small.heic";
  heic_test::write_heic(small, {});
  auto [status, body] = phone(upload_target(open_batch()), "-T " + small.string());
  EXPECT_EQ(status, 200) << body;
  ASSERT_EQ(body, R"({"saved_as":"IMG_0001.jpg"})");
  EXPECT_EQ(heic_test::read_jpeg(input() / "IMG_0001.jpg").width, 64);
}

TEST_F(Receiving, AnUploadCutOffAtARandomPointGoesOnFromWhereItStopped) {
  auto program = start_and_wait();
  std::mt19937_64 random(std::random_device{}());
  std::string original(4 << 20, '\0');
  for (auto& c : original) c = static_cast<char>(random());
  write_file(home_ / "clip.mov", original);
  const std::string size = std::to_string(original.size());
  auto part_size = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temporary(), ec))
      return fs::file_size(entry.path(), ec);
    return std::uintmax_t{0};
  };
  std::vector<std::string> arrived;
  for (std::string protocol : {"--http1.1", "--http2"}) {
    const std::size_t cut = std::uniform_int_distribution<std::size_t>(64 << 10, 3 << 20)(random);
    SCOPED_TRACE(protocol + ", cut after " + std::to_string(cut) + " bytes");
    std::string name = "clip" + protocol + ".mov";
    std::string target = "/api/batches/" + open_batch() + "/files?name=" + name;
    Process curl(
        {"sh", "-c",
         "exec " + curl_command(target,
                                protocol + " --limit-rate 2M -T " + (home_ / "clip.mov").string(),
                                home_ / "cut.body")},
        {});
    ASSERT_TRUE(eventually([&] { return part_size() >= cut; })) << log_text();
    curl.kill();
    // What arrived stays out of sight until the file is whole.
    std::uintmax_t kept = 0;
    ASSERT_TRUE(eventually([&] {
      auto before = part_size();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kept = part_size();
      return kept == before;
    }));
    EXPECT_EQ(names_in(input()), arrived);
    auto [status, body] = phone(target + "&size=" + size, protocol);
    ASSERT_EQ(status, 200) << body;
    EXPECT_EQ(body, "{\"received\":" + std::to_string(kept) + "}");

    write_file(home_ / "rest", std::string_view(original).substr(kept));
    auto range =
        "bytes " + std::to_string(kept) + "-" + std::to_string(original.size() - 1) + "/" + size;
    auto [saved, answer] = phone(
        target, protocol + " -H 'Content-Range: " + range + "' -T " + (home_ / "rest").string());
    ASSERT_EQ(saved, 200) << answer;
    EXPECT_TRUE(read_file(input() / name) == original);
    EXPECT_EQ(names_in(temporary()), std::vector<std::string>{});
    arrived.push_back(name);
  }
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

/*
 * Drives the sending paths (send_files, enqueue_send and run_output_watch) on an io_context that
 * one background thread runs, and judges them only by the shell events they post and by what the
 * outbox holds. The fixture builds the program's state on a temporary config and Downloads tree,
 * with its shell proxy feeding an EventQueue the test drains through next_event. A work guard
 * keeps that thread's run() alive between coroutines until TearDown drops it. The one case about
 * file permissions reruns itself in a child process as an unprivileged user whenever the suite
 * runs as root.
 */
#include "sending/sending.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "device_support.h"
#include "log/log.h"
#include "shell/headless.h"
#include "state/devices.h"
#include "test_support.h"

namespace tessary {
namespace {

namespace asio = boost::asio;
using testing::read_file;
using testing::write_file;

// The program's state with a runtime on its own thread and a shell whose events the test reads.
class Sending : public ::testing::Test {
 protected:
  // The state gets no CA bytes and no URL, which sending does not use; the runner starts only once
  // the state exists.
  void SetUp() override {
    Paths paths = paths_under(dir_ / "config", dir_ / "Downloads");
    ASSERT_TRUE(create_folders(paths));
    log_init(dir_ / "log");
    state_ = std::make_shared<AppState>(events_.proxy(), paths,
                                        Outbox::load(paths.data_dir, paths.sent_dir),
                                        std::vector<unsigned char>{}, "", default_config());
    runner_ = std::thread([this] { io_.run(); });
  }
  // Dropping the guard and stopping ends run() even while output-watch loops are still waiting on
  // timers, so join cannot hang.
  void TearDown() override {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  // Devices are changed under config_lock; an online phone is also touched, which later shows as
  // online in the Choose list.
  void add_phone(std::string id, std::string name, bool online) {
    {
      std::lock_guard g(state_->config_lock);
      state_->config.devices.push_back(testing::device(id, name));
      state_->config.devices.back().token = "x";
    }
    if (online) touch(*state_, id, false);
  }
  fs::path file(const std::string& name, std::string_view bytes = "abc") {
    write_file(dir_ / "files" / name, bytes);
    return dir_ / "files" / name;
  }
  // Detached: the result is seen only through shell events and the outbox.
  void send(std::vector<fs::path> paths, bool from_output = false) {
    asio::co_spawn(io_, send_files(state_, std::move(paths), from_output), asio::detached);
  }
  // The next shell event, waiting up to a few seconds.
  std::optional<ShellEvent> next_event(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::optional<ShellEvent> got;
    // Polls until an event arrives or the limit passes; a nullopt is how tests prove nothing was
    // posted.
    testing::eventually([&] { return (got = events_.try_take()).has_value(); }, limit);
    return got;
  }
  std::string logged() { return read_file(dir_ / "log"); }

  testing::TempDir dir_;
  EventQueue events_;
  std::shared_ptr<AppState> state_;
  // io_ is declared before work_, so the guard is made after the context it holds; without the
  // guard run() would return as soon as the queue is empty, before any send is spawned.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  std::thread runner_;
};

// With no phone: a Notice, then the pairing window, and no outbox file written.
TEST_F(Sending, NoPhoneShowsTheNoticeAndThePairingWindow) {
  send({file("a.pdf")});
  auto notice = next_event();
  ASSERT_TRUE(notice && std::holds_alternative<shell_event::Notice>(*notice));
  EXPECT_FALSE(std::get<shell_event::Notice>(*notice).title.empty());
  auto pair = next_event();
  ASSERT_TRUE(pair && std::holds_alternative<shell_event::ShowPair>(*pair));
  EXPECT_FALSE(fs::exists(state_->paths.data_dir / "outbox.json"));
}

TEST_F(Sending, OnePhoneOfflineIsToldHowManyFilesWait) {
  add_phone("aaaa", "Ana", false);
  fs::create_directories(dir_ / "files/folder");
  // The folder is skipped and logged as one folder; only the two files count as waiting.
  send({file("a.pdf"), dir_ / "files/folder", file("b.pdf")});
  auto waiting = next_event();
  ASSERT_TRUE(waiting && std::holds_alternative<shell_event::Waiting>(*waiting));
  EXPECT_EQ(std::get<shell_event::Waiting>(*waiting).device, "Ana");
  EXPECT_EQ(std::get<shell_event::Waiting>(*waiting).count, 2u);
  EXPECT_NE(logged().find("Pastas não são enviadas (só arquivos): 1"), std::string::npos);

  // A path already queued for the same phone adds nothing, so no event comes within 300 ms.
  send({dir_ / "files/a.pdf"});  // already queued: nothing added, nothing posted
  EXPECT_FALSE(next_event(std::chrono::milliseconds(300)));
}

TEST_F(Sending, OnePhoneOnlineGetsProgress) {
  add_phone("aaaa", "Ana", true);
  send({file("a.pdf", "12345")});
  auto progress = next_event();
  ASSERT_TRUE(progress && std::holds_alternative<shell_event::Progress>(*progress));
  const auto& p = std::get<shell_event::Progress>(*progress);
  EXPECT_EQ(p.direction, "out");
  EXPECT_EQ(p.files_total, 1u);
  // bytes_total is the file's size: "12345" is 5 bytes.
  EXPECT_EQ(p.bytes_total, 5u);
}

TEST_F(Sending, SeveralPhonesAskTheUserAndOnlyTheChosenOnesGetTheFile) {
  add_phone("aaaa", "Ana", true);
  add_phone("bbbb", "Bia", false);
  send({file("a.pdf", "12"), file("b.pdf", "345")});
  auto choose = next_event();
  ASSERT_TRUE(choose && std::holds_alternative<shell_event::Choose>(*choose));
  auto& c = std::get<shell_event::Choose>(*choose);
  // Two files of 2 and 3 bytes give count 2 and bytes 5; devices come in the order added, with
  // their online flags.
  EXPECT_EQ(c.count, 2u);
  EXPECT_EQ(c.bytes, 5u);
  EXPECT_EQ(c.first, "a.pdf");
  ASSERT_EQ(c.devices.size(), 2u);
  EXPECT_TRUE(c.devices[0].online);
  EXPECT_FALSE(c.devices[1].online);
  // The reply names an unknown id "zzzz" and leaves out Ana: only Bia gets both files, and since
  // she is offline the result is Waiting.
  c.reply.send({"bbbb", "zzzz"});
  auto waiting = next_event();
  ASSERT_TRUE(waiting && std::holds_alternative<shell_event::Waiting>(*waiting));
  EXPECT_EQ(state_->outbox->count_pending("bbbb"), 2u);
  EXPECT_EQ(state_->outbox->count_pending("aaaa"), 0u);
}

TEST_F(Sending, ACancelledChoiceQueuesNothing) {
  add_phone("aaaa", "Ana", true);
  add_phone("bbbb", "Bia", true);
  send({file("a.pdf")});
  { auto choose = next_event(); }  // dropped unanswered: the window was closed
  EXPECT_FALSE(next_event(std::chrono::milliseconds(300)));
  EXPECT_FALSE(fs::exists(state_->paths.data_dir / "outbox.json"));
}

TEST_F(Sending, PathsArrivingTogetherBecomeOneSend) {
  add_phone("aaaa", "Ana", false);
  // Each path comes 20 ms after the last, inside the 100 ms settle time, so all ten join one send
  // and a single Waiting of 10 follows.
  SendTimings quick{.settle = std::chrono::milliseconds(100)};
  for (int i = 0; i < 10; ++i) {
    enqueue_send(state_, io_.get_executor(), file(std::to_string(i) + ".jpg"), quick);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto waiting = next_event();
  ASSERT_TRUE(waiting && std::holds_alternative<shell_event::Waiting>(*waiting));
  EXPECT_EQ(std::get<shell_event::Waiting>(*waiting).count, 10u);
  EXPECT_FALSE(next_event(std::chrono::milliseconds(400)));
}

TEST_F(Sending, OutputFolderFilesGoOnceTheyHaveSettled) {
  add_phone("aaaa", "Ana", false);
  SendTimings quick{.scan = std::chrono::milliseconds(100)};
  // Office lock files, dot files, Thumbs.db and partial downloads are never sent, nor is a file
  // inside a subfolder.
  for (const char* ignored :
       {"~$report.docx", ".hidden", "Thumbs.db", "movie.mp4.crdownload", "IMG.JPG.part"})
    write_file(state_->paths.output_dir / ignored, "x");
  fs::create_directories(state_->paths.output_dir / "sub");
  write_file(state_->paths.output_dir / "sub/inner.txt", "x");
  asio::co_spawn(io_, run_output_watch(state_, quick), asio::detached);
  write_file(state_->paths.output_dir / "photo.jpg", "jpeg");
  auto waiting = next_event();
  ASSERT_TRUE(waiting && std::holds_alternative<shell_event::Waiting>(*waiting));
  EXPECT_EQ(std::get<shell_event::Waiting>(*waiting).count, 1u);
  auto items = state_->outbox->pending_for("aaaa");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "photo.jpg");
  EXPECT_TRUE(items[0].from_output);
  EXPECT_NE(logged().find("Pasta output: 1 arquivo(s) novo(s)"), std::string::npos);
  // The same settled file is not queued again on later scans.
  EXPECT_FALSE(next_event(std::chrono::milliseconds(500)));  // never twice
}

TEST_F(Sending, WithNoPhoneADroppedFileIsAnnouncedOnce) {
  SendTimings quick{.scan = std::chrono::milliseconds(100)};
  asio::co_spawn(io_, run_output_watch(state_, quick), asio::detached);
  write_file(state_->paths.output_dir / "a.pdf", "x");
  auto notice = next_event();
  ASSERT_TRUE(notice && std::holds_alternative<shell_event::Notice>(*notice));
  auto pair = next_event();
  ASSERT_TRUE(pair && std::holds_alternative<shell_event::ShowPair>(*pair));
  // At 100 ms a scan, 600 ms spans several scans, and none of them announces the file again.
  EXPECT_FALSE(next_event(std::chrono::milliseconds(600)));
}

TEST_F(Sending, AFileDroppedAgainRightAfterDeliveryGoesAgain) {
  add_phone("aaaa", "Ana", false);
  SendTimings quick{.scan = std::chrono::milliseconds(100)};
  asio::co_spawn(io_, run_output_watch(state_, quick), asio::detached);
  fs::path dropped = state_->paths.output_dir / "nota.txt";
  write_file(dropped, "primeira");
  auto first = next_event();
  ASSERT_TRUE(first && std::holds_alternative<shell_event::Waiting>(*first));
  auto items = state_->outbox->pending_for("aaaa");
  ASSERT_EQ(items.size(), 1u);
  // Delivered, and at once a new file of the same name, before the next scan.
  state_->outbox->acknowledge(items[0].id, "aaaa");
  write_file(dropped, "segunda");
  auto again = next_event();
  ASSERT_TRUE(again && std::holds_alternative<shell_event::Waiting>(*again)) << logged();
  items = state_->outbox->pending_for("aaaa");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(read_file(items[0].path), "segunda");
}

// Root reads and writes every file, so a case about permissions runs again as nobody, in a
// child process of its own. True when this process is the one to run the case.
bool runs_unprivileged([[maybe_unused]] const std::string& test) {
#ifdef _WIN32
  return true;  // a read-only file is read-only to everyone
#else
  // A non-root run, or the child itself (marked by the variable), runs the case directly.
  if (::geteuid() != 0 || std::getenv("TESSARY_UNPRIVILEGED")) return true;
  testing::TempDir place;
  // World-writable with the sticky bit, so user 65534 can make its temporary directories here.
  fs::permissions(place.path(), fs::perms::all | fs::perms::sticky_bit);
  fs::path self = place / "sending_tests";
  // The test binary is copied here so the unprivileged user can read and run it.
  fs::copy_file("/proc/self/exe", self);
  fs::permissions(self, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::path output = place / "output.txt";
  // setpriv drops to uid and gid 65534 with no groups, runs only this case, and sends its output
  // to a file; TMPDIR sends the child's temporary dirs into the shared place.
  testing::Process child(
      {"sh", "-c",
       "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" --gtest_filter=\"$1\" "
       ">\"$2\" 2>&1",
       self.string(), "Sending." + test, output.string()},
      {{"TESSARY_UNPRIVILEGED", "1"}, {"TMPDIR", place.path().string()}});
  EXPECT_EQ(child.wait(), 0) << read_file(output);
  // Exit status 0 alone is not enough: the output must also show that exactly one test passed.
  EXPECT_NE(read_file(output).find("[  PASSED  ] 1 test."), std::string::npos) << read_file(output);
  // False tells the root process to skip the case body, as the child has run it.
  return false;
#endif
}

TEST_F(Sending, AReadOnlyFileGoesOnceNoOneWritesIt) {
  if (!runs_unprivileged("AReadOnlyFileGoesOnceNoOneWritesIt")) return;
#ifndef _WIN32
  // Only reached unprivileged, where a read-only file is really unwritable.
  ASSERT_NE(::geteuid(), 0u);
#endif
  add_phone("aaaa", "Ana", false);
  SendTimings quick{.scan = std::chrono::milliseconds(100)};
  fs::path read_only = state_->paths.output_dir / "recibo.pdf";
  write_file(read_only, "%PDF");
  fs::permissions(read_only,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // A file still open for writing keeps waiting, however long its size stays the same.
  fs::path growing = state_->paths.output_dir / "video.mp4";
  // Held open for writing while the watch runs; closing it is what lets the file go.
  std::ofstream writer(growing, std::ios::binary);
  ASSERT_TRUE(writer << "mp4" << std::flush);
  asio::co_spawn(io_, run_output_watch(state_, quick), asio::detached);

  auto waiting = next_event();
  ASSERT_TRUE(waiting && std::holds_alternative<shell_event::Waiting>(*waiting)) << logged();
  auto items = state_->outbox->pending_for("aaaa");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "recibo.pdf");
  // The open file stays out of the queue through several scans, though its size no longer changes.
  EXPECT_FALSE(next_event(std::chrono::milliseconds(600)));

  writer.close();
  auto later = next_event();
  ASSERT_TRUE(later && std::holds_alternative<shell_event::Waiting>(*later));
  // Once closed, the video joins the receipt, giving two pending files.
  EXPECT_EQ(state_->outbox->count_pending("aaaa"), 2u);
}

TEST(OutputNames, WhatIsSent) {
  struct Case {
    const char* name;
    bool sent;
  };
  // The checks ignore case (DESKTOP.INI, IMG.JPG.PART); "tmp.jpg" is sent because only a .tmp
  // ending counts, not a name starting with tmp.
  for (const Case& c :
       {Case{"photo.jpg", true}, Case{"~$report.docx", false}, Case{".hidden", false},
        Case{"Thumbs.db", false}, Case{"DESKTOP.INI", false}, Case{"movie.mp4.crdownload", false},
        Case{"IMG.JPG.PART", false}, Case{"a.tmp", false}, Case{"b.download", false},
        Case{"c.partial", false}, Case{"tmp.jpg", true}})
    EXPECT_EQ(is_candidate_name(c.name), c.sent) << c.name;
}

}  // namespace
}  // namespace tessary

/*
 * Tests Outbox, the saved queue of files waiting to go to paired phones. The fixture opens it over
 * a temporary folder with a clock returning now_, so saved times are exact. Files are queued for
 * targets with a flag marking files from the output folder, and outbox.json is written as items
 * change and read back by a new Outbox. Once every target acknowledges an item it leaves the
 * queue, and output-folder files move into sent, where clean_sent later deletes old ones. Also
 * checked: delivery counters, the one-shot change signal, pruning, odd names, and old or broken
 * files.
 */
#include "outbox/outbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "test_support.h"

namespace tessary {
namespace {

using testing::read_file;
using testing::write_file;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sent_);
    log_init(dir_ / "log");
  }
  // Each call builds a new Outbox from what is on disk, which is how tests check that state
  // persists.
  std::unique_ptr<Outbox> open() {
    return Outbox::load(dir_.path(), sent_, [this] { return now_; });
  }
  // Writes into out/ and returns the path; the default content is three bytes, matching the size-3
  // expectations.
  fs::path file(const std::string& name, std::string_view bytes = "abc") {
    write_file(dir_ / "out" / name, bytes);
    return dir_ / "out" / name;
  }
  std::string logged() const { return read_file(dir_ / "log"); }
  nlohmann::json saved() const { return nlohmann::json::parse(read_file(dir_ / "outbox.json")); }

  testing::TempDir dir_;
  fs::path sent_ = dir_ / "sent";
  // Fixed clock value in seconds, echoed in "added" and "sent".
  std::uint64_t now_ = 1'741'340'465;
  // Each target is an id and a device name.
  const Target ana_{"aaaa", "Ana"}, bia_{"bbbb", "Bia"};
};

TEST_F(OutboxTest, QueueingSavesInOrderAndSkipsDuplicatesFoldersAndMissing) {
  auto outbox = open();
  fs::create_directories(dir_ / "out/folder");
  // Of the three paths only the regular file is queued; the folder and the missing path are
  // skipped.
  auto added = outbox->queue_files({file("a.pdf"), dir_ / "out/folder", dir_ / "out/none"},
                                   {ana_, bia_}, false);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].name, "a.pdf");
  EXPECT_EQ(added[0].size, 3u);
  EXPECT_EQ(added[0].id.size(), 16u);
  // The same file again, even for another target and flag, adds nothing.
  EXPECT_TRUE(outbox->queue_files({dir_ / "out/a.pdf"}, {bia_}, true).empty());
  EXPECT_NE(logged().find("Na fila para o celular: a.pdf (3 bytes)"), std::string::npos);

  std::string text = read_file(dir_ / "outbox.json");
  // Key order and indentation are checked on the raw text, since parsed JSON would hide them.
  EXPECT_LT(text.find("\"id\""), text.find("\"path\""));
  EXPECT_LT(text.find("\"targets\""), text.find("\"done\""));
  EXPECT_LT(text.find("\"from_output\""), text.find("\"added\""));
  EXPECT_NE(text.find("\n  \"items\": [\n    {"), std::string::npos) << text;
  EXPECT_EQ(saved()["items"][0]["targets"], nlohmann::json({"aaaa", "bbbb"}));
  EXPECT_EQ(saved()["items"][0]["added"], now_);

  auto reloaded = open();
  // A reloaded outbox reports the same pending items and matches the path even when written with
  // "./".
  EXPECT_EQ(reloaded->pending_for("bbbb"), outbox->pending_for("bbbb"));
  EXPECT_TRUE(reloaded->contains_path(dir_ / "out/./a.pdf"));
}

TEST_F(OutboxTest, AcknowledgedByEveryTargetLeavesAndMovesOutputFilesToSent) {
  auto outbox = open();
  write_file(sent_ / "a.pdf", "older");
  auto item = outbox->queue_files({file("a.pdf")}, {ana_, bia_}, true).at(0);
  outbox->acknowledge(item.id, "aaaa");
  // Only targets count toward pending, so this acknowledgement changes no count.
  outbox->acknowledge(item.id, "zzzz");  // not a target, still recorded
  EXPECT_EQ(outbox->count_pending("bbbb"), 1u);
  EXPECT_EQ(outbox->count_pending("aaaa"), 0u);
  EXPECT_EQ(saved()["items"][0]["done"], nlohmann::json({"aaaa", "zzzz"}));
  // The last target's acknowledgement removes the item. Since the file came from the output folder
  // it moves into sent, as "a (1).pdf" because a.pdf is taken, and the sent map records the clock
  // time.
  outbox->acknowledge(item.id, "bbbb");
  EXPECT_FALSE(outbox->find_item(item.id));
  EXPECT_EQ(read_file(sent_ / "a (1).pdf"), "abc");
  EXPECT_FALSE(fs::exists(dir_ / "out/a.pdf"));
  EXPECT_EQ(saved()["sent"]["a (1).pdf"], now_);
  EXPECT_NE(logged().find("Entregue: a.pdf"), std::string::npos);
}

TEST_F(OutboxTest, ExplorerFilesStayWhereTheyAre) {
  auto outbox = open();
  // false marks a file not from the output folder, so delivery leaves it in place.
  auto item = outbox->queue_files({file("b.txt")}, {ana_}, false).at(0);
  outbox->acknowledge(item.id, "aaaa");
  EXPECT_TRUE(fs::exists(dir_ / "out/b.txt"));
  EXPECT_TRUE(fs::is_empty(sent_));
}

TEST_F(OutboxTest, UnknownAcknowledgementWritesNothing) {
  auto outbox = open();
  outbox->acknowledge("0000000000000000", "aaaa");
  // No matching item means no save, so the file never appears.
  EXPECT_FALSE(fs::exists(dir_ / "outbox.json"));
}

TEST_F(OutboxTest, DeliveryCountersAndChangeSignal) {
  auto outbox = open();
  int woken = 0;
  // Two waiters are registered and the second is cancelled before anything fires.
  outbox->changes().wait([&] { ++woken; });
  auto cancelled = outbox->changes().wait([&] { woken += 100; });
  outbox->changes().cancel(cancelled);
  auto items = outbox->queue_files({file("a", "12345"), file("b", "1")}, {ana_}, false);
  // Queuing two files fires the remaining waiter once.
  EXPECT_EQ(woken, 1);
  outbox->with_deliveries([&](auto& table) {
    const Delivery& d = table.at("aaaa");
    EXPECT_EQ(d.device_name, "Ana");
    EXPECT_EQ(d.files_total, 2u);
    // 5 + 1 bytes.
    EXPECT_EQ(d.bytes_total, 6u);
    EXPECT_EQ(d.pending.size(), 2u);
  });
  // Removing an item updates the totals and the pending set.
  outbox->remove_item(items[0].id);
  outbox->with_deliveries([&](auto& table) {
    EXPECT_EQ(table.at("aaaa").files_total, 1u);
    EXPECT_EQ(table.at("aaaa").pending.count(items[0].id), 0u);
  });
  // Fired once: the waiter is gone after waking.
  outbox->queue_files({file("c")}, {ana_}, false);
  // The later change finds no waiter left.
  EXPECT_EQ(woken, 1);
}

TEST_F(OutboxTest, PruneDropsUnpairedTargets) {
  auto outbox = open();
  auto both = outbox->queue_files({file("a")}, {ana_, bia_}, false).at(0);
  auto only_bia = outbox->queue_files({file("b")}, {bia_}, false).at(0);
  // Only "aaaa" stays paired: it is kept on the shared item, and the item left with no target is
  // dropped.
  outbox->prune_targets({"aaaa"});
  EXPECT_EQ(outbox->find_item(both.id)->targets, std::vector<std::string>{"aaaa"});
  EXPECT_FALSE(outbox->find_item(only_bia.id));
}

TEST_F(OutboxTest, SentFilesLiveTenDays) {
  write_file(sent_ / "old.jpg", "");
  write_file(sent_ / "young.jpg", "");
  write_file(sent_ / "by-hand.jpg", "");
  write_file(
      dir_ / "outbox.json",
      nlohmann::json{
          {"items", nlohmann::json::array()},
          {"sent",
           {{"old.jpg", now_ - 864'000}, {"young.jpg", now_ - 863'999}, {"vanished.jpg", now_}}}}
          .dump());
  auto outbox = open();
  outbox->clean_sent();
  EXPECT_FALSE(fs::exists(sent_ / "old.jpg"));
  EXPECT_TRUE(fs::exists(sent_ / "young.jpg"));
  EXPECT_TRUE(fs::exists(sent_ / "by-hand.jpg"));
  // Exactly ten days is deleted and a second less is kept. The entry without a file is dropped,
  // and the unrecorded file is entered with the current time.
  EXPECT_EQ(saved()["sent"],
            (nlohmann::json{{"young.jpg", now_ - 863'999}, {"by-hand.jpg", now_}}));
  EXPECT_NE(logged().find("Apagado de sent (mais de 10 dias): old.jpg"), std::string::npos);
}

#ifndef _WIN32  // Windows names are UTF-16: no bytes to be anything but UTF-8
TEST_F(OutboxTest, NamesThatAreNotUtf8AreKeptWholeAndNeverStopASave) {
  auto outbox = open();
  const std::string bad = "foto\xe9.jpg";  // Latin-1, from an old disk
  auto odd = outbox->queue_files({file(bad)}, {ana_}, true);
  auto plain = outbox->queue_files({file("b.txt")}, {ana_}, false);
  ASSERT_EQ(odd.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  // The invalid byte is shown as U+FFFD in the name sent to the phone.
  EXPECT_EQ(odd[0].name, "foto\xef\xbf\xbd.jpg");  // what the phone is shown
  ASSERT_EQ(saved()["items"].size(), 2u) << logged();
  EXPECT_EQ(logged().find("erro salvando"), std::string::npos) << logged();

  // After a restart the item still names the very file, and delivery moves it to sent.
  auto reloaded = open();
  auto item = reloaded->find_item(odd[0].id);
  ASSERT_TRUE(item);
  // The saved path keeps the original bytes.
  EXPECT_EQ(item->path.filename().native(), bad);
  EXPECT_TRUE(reloaded->contains_path(dir_ / "out" / bad));
  reloaded->acknowledge(odd[0].id, "aaaa");
  // Delivery moves the file under its original name.
  EXPECT_TRUE(fs::exists(sent_ / bad));
  auto after = saved();
  EXPECT_EQ(after["items"].size(), 1u);
  EXPECT_EQ(after["sent"].size(), 1u);
  EXPECT_EQ(logged().find("erro salvando"), std::string::npos) << logged();
}
#endif

TEST_F(OutboxTest, OneFileNamedTwoWaysIsQueuedOnce) {
  auto outbox = open();
  fs::path real = file("docs/a.pdf");
  // A path through ".." is queued as the file itself.
  ASSERT_EQ(outbox->queue_files({dir_ / "out/docs/../docs/a.pdf"}, {ana_}, false).size(), 1u);
  EXPECT_TRUE(outbox->queue_files({real}, {ana_}, false).empty());
  EXPECT_TRUE(outbox->contains_path(dir_ / "out/docs/./../docs/a.pdf"));
  EXPECT_EQ(outbox->pending_for("aaaa").size(), 1u);
  if (!testing::make_symlink(real, dir_ / "out/link.pdf"))
    GTEST_SKIP() << "no symbolic links on this system; the other names were checked";
  // A link to a file already queued is the same file.
  EXPECT_TRUE(outbox->queue_files({dir_ / "out/link.pdf"}, {ana_}, false).empty());
  EXPECT_EQ(outbox->pending_for("aaaa").size(), 1u);
}

TEST_F(OutboxTest, ALinkSendsTheFileItPointsToUnderItsOwnName) {
  auto outbox = open();
  fs::path real = file("IMG_0001.jpg", "jpeg");
  if (!testing::make_symlink(real, dir_ / "out/praia.jpg"))
    GTEST_SKIP() << "no symbolic links on this system";
  ASSERT_TRUE(testing::make_symlink(dir_ / "out/nowhere", dir_ / "out/dangling.jpg"));
  auto added =
      outbox->queue_files({dir_ / "out/praia.jpg", dir_ / "out/dangling.jpg"}, {ana_}, false);
  ASSERT_EQ(added.size(), 1u);
  // The link's own name, with the size and contents of its target.
  EXPECT_EQ(added[0].name, "praia.jpg");
  EXPECT_EQ(added[0].size, 4u);
  EXPECT_EQ(read_file(added[0].path), "jpeg");
  // Links in the output folder are not followed: delivery would move the file they name.
  ASSERT_TRUE(testing::make_symlink(real, dir_ / "out/dropped.jpg"));
  EXPECT_TRUE(outbox->queue_files({dir_ / "out/dropped.jpg"}, {bia_}, true).empty());
}

TEST_F(OutboxTest, OlderFilesStillLoad) {
  write_file(dir_ / "outbox.json", R"({
  "items": [
    {"id": "0123456789abcdef", "path": "/home/ana/a.pdf", "name": "a.pdf", "size": 3,
     "targets": ["aaaa"], "added": 1741340465}
  ],
  "sent": {"old.jpg": 1741340000}
})");
  auto outbox = open();
  auto item = outbox->find_item("0123456789abcdef");
  ASSERT_TRUE(item);
  // Fields missing from older files take defaults: from_output false, done empty.
  EXPECT_EQ(item->path, fs::path("/home/ana/a.pdf"));
  EXPECT_FALSE(item->from_output);
  EXPECT_TRUE(item->done.empty());
}

TEST_F(OutboxTest, DamagedOrMinimalFilesLoad) {
  write_file(dir_ / "outbox.json", "{\"items\": []}");
  EXPECT_TRUE(open()->pending_for("aaaa").empty());
  // An unparsable file loads as an empty outbox, and the next save replaces it.
  write_file(dir_ / "outbox.json", "{not json");
  auto outbox = open();
  EXPECT_TRUE(outbox->pending_for("aaaa").empty());
  outbox->queue_files({file("a")}, {ana_}, false);
  EXPECT_EQ(saved()["items"].size(), 1u);
}

}  // namespace
}  // namespace tessary

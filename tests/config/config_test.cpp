/*
 * Tests the configuration store (load_config, save_config, parse_config and write_atomically)
 * against a fresh folder tree made by paths_under and create_folders, with the log sent to a file
 * beside it so each test can check what was logged. Saving moves the previous file to
 * config.toml.bak. Loading falls back to that backup when the main file cannot be read or parsed,
 * and moves the damaged file aside under a config.toml.estragado- prefix. Parsing rules, such as
 * required keys, ranges, duplicates and defaults for optional keys, are checked directly on text.
 * Clear tokens are shown to be hashed on load and never written back.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "log/log.h"
#include "platform/platform.h"
#include "test_support.h"

namespace tessary {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Each test gets its own tree under a temporary folder. SetUp builds the paths and folders and
// points the log at test.log, and the helpers name the config file, its backup, the log text and
// the set-aside copies.
class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings go under config and user folders under Downloads, which is why tmp_dir and sent_dir
    // are later compared against paths under dir_/Downloads.
    paths_ = paths_under(dir_ / "config", dir_ / "Downloads");
    ASSERT_TRUE(create_folders(paths_));
    log_init(dir_ / "test.log");
  }
  fs::path file() const { return paths_.data_dir / "config.toml"; }
  fs::path backup() const { return paths_.data_dir / "config.toml.bak"; }
  std::string logged() const { return read_file(dir_ / "test.log"); }
  // Lists the files in the data folder whose names start with the set-aside prefix.
  // directory_iterator gives no fixed order, so callers only count the entries or read one when
  // there is exactly one.
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(paths_.data_dir))
      if (e.path().filename().string().starts_with("config.toml.estragado-"))
        out.push_back(e.path());
    return out;
  }

  TempDir dir_;
  Paths paths_;
  // Fixes COMPUTERNAME for every fixture test, so default_config gives pc_name PC-Sala.
  testing::ScopedEnv name_{"COMPUTERNAME", "PC-Sala"};
};

// Every field gets a non-default value, including a hashed token and a fractional-second paired_at
// string, so a round trip that dropped or reset any field fails the equality check.
Device phone(std::string id, std::string name) {
  return Device{.id = std::move(id),
                .name = std::move(name),
                .token = token_digest("t"),
                .always_accept = true,
                .paired_at = "2025-03-07 9:41:05.25 +00:00:00",
                .last_seen = 1741340465,
                .model = "iPhone15,2; iOS 18.3"};
}

// With no file yet, load_config must return defaults and write them out, with devices as an empty
// array. It must leave no backup, no log line containing Configura and no leftover
// config.tmp-gravando temporary.
TEST_F(ConfigStore, FirstStartWritesDefaultsWithoutBackupOrLogLine) {
  auto config = load_config(paths_);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->pc_name, "PC-Sala");
  EXPECT_EQ(config->jpeg_quality, 90);
  EXPECT_TRUE(config->autostart);
  EXPECT_TRUE(config->devices.empty());
  EXPECT_NE(read_file(file()).find("devices = []"), std::string::npos);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(logged().find("Configura"), std::string::npos);
  EXPECT_FALSE(fs::exists(paths_.data_dir / "config.tmp-gravando"));
}

// create_folders must have made all six folders. On POSIX the data folder's mode must be exactly
// owner read, write and execute, with no group or other bits.
TEST_F(ConfigStore, FoldersAreCreatedAndTheDataFolderIsPrivate) {
  for (const fs::path* p : {&paths_.data_dir, &paths_.certs_dir, &paths_.input_dir, &paths_.tmp_dir,
                            &paths_.output_dir, &paths_.sent_dir})
    EXPECT_TRUE(fs::is_directory(*p)) << *p;
  EXPECT_EQ(paths_.tmp_dir, dir_ / "Downloads/Tessary/input/.tessary-tmp");
  EXPECT_EQ(paths_.sent_dir, dir_ / "Downloads/Tessary/output/sent");
#ifndef _WIN32  // Windows keeps it private through the folder's ACL, not mode bits
  auto perms = fs::status(paths_.data_dir).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);
#endif
}

// Saves a name holding quotes, a backslash, accented letters and an emoji, a quality of 0,
// autostart off and two devices, then requires the load to give an equal Config.
TEST_F(ConfigStore, RoundTripKeepsEveryFieldAndKeyOrder) {
  Config c = default_config();
  c.pc_name = "Sala \"grande\" \\ çà 📷";
  c.jpeg_quality = 0;
  c.autostart = false;
  c.devices = {phone("0123456789abcdef", "Ana's iPhone"), phone("fedcba9876543210", "Zé")};
  ASSERT_TRUE(save_config(c, paths_));
  auto back = load_config(paths_);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);

  std::string text = read_file(file());
  std::vector<std::string> keys = {"pc_name",   "jpeg_quality", "autostart", "[[devices]]",
                                   "id =",      "name =",       "token =",   "always_accept",
                                   "paired_at", "last_seen",    "model ="};
  // Each key is searched from the previous key's match, so order is enforced. If autostart were
  // written before jpeg_quality, the search for autostart starting at jpeg_quality's position
  // would find nothing and the assertion would fail.
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto next = text.find(k, at);
    ASSERT_NE(next, std::string::npos) << k << " out of order in\n" << text;
    at = next;
  }
}

// The second save must move the first file's exact serialization into config.toml.bak and put the
// new serialization in its place.
TEST_F(ConfigStore, SecondSaveKeepsThePreviousFileAsBackup) {
  Config first = default_config();
  ASSERT_TRUE(save_config(first, paths_));
  Config second = first;
  second.pc_name = "Outro";
  ASSERT_TRUE(save_config(second, paths_));
  EXPECT_EQ(read_file(backup()), serialize_config(first));
  EXPECT_EQ(read_file(file()), serialize_config(second));
}

// Two saves leave the good config in both the file and the backup, then the main file gets a
// number for pc_name. Loading must log the read error with the file path, recover from the backup
// and report its one device. It must also move the bad bytes to exactly one set-aside file and
// rewrite config.toml from the recovered config.
TEST_F(ConfigStore, DamagedFileIsSetAsideAndTheBackupUsed) {
  Config good = default_config();
  good.devices = {phone("0123456789abcdef", "Ana")};
  ASSERT_TRUE(save_config(good, paths_));
  ASSERT_TRUE(save_config(good, paths_));  // now the backup holds it too
  write_file(file(), "pc_name = 5\n");

  auto config = load_config(paths_);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(*config, good);
  std::string log_text = logged();
  EXPECT_NE(log_text.find("Configuração estragada (lendo " + file().string() + ": "),
            std::string::npos)
      << log_text;
  EXPECT_NE(log_text.find("; tentando a cópia de segurança"), std::string::npos);
  EXPECT_NE(log_text.find("Configuração recuperada da cópia de segurança (1 aparelhos)"),
            std::string::npos);
  auto aside = set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "pc_name = 5\n");
  EXPECT_EQ(read_file(file()), serialize_config(good));
}

// A quality of 300 is out of range and there is no backup. load_config still succeeds, returns
// default_config(), logs that it starts over and sets the bad file aside.
TEST_F(ConfigStore, DamagedFileWithoutBackupStartsOver) {
  write_file(file(), "jpeg_quality = 300\npc_name = \"x\"\n");
  auto config = load_config(paths_);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, default_config());
  EXPECT_NE(logged().find("Sem cópia de segurança válida: começando uma configuração nova"),
            std::string::npos);
  EXPECT_EQ(set_aside().size(), 1u);
}

// Table of texts and whether parse_config accepts them. pc_name is required and must be a string,
// and jpeg_quality must lie in 0..255 (300 and -1 fail, 255 passes). Keys may not repeat, unknown
// keys are ignored, a device needs a token, and last_seen may not be negative.
TEST(ConfigText, WhatCountsAsDamaged) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // A device with only its required keys: some cases append last_seen to it, and the check below
  // reads the defaults of the rest.
  const std::string device =
      "\n[[devices]]\nid = \"a\"\nname = \"b\"\ntoken = \"c\"\npaired_at = \"p\"\n";
  for (const Case& c : std::vector<Case>{
           {"minimal", "pc_name = \"x\"", true},
           {"unknown key ignored", "pc_name = \"x\"\ntheme = 'dark'", true},
           {"device optional keys missing", "pc_name = \"x\"" + device, true},
           {"number as name", "pc_name = 5", false},
           {"no name", "jpeg_quality = 90", false},
           {"quality too high", "pc_name = \"x\"\njpeg_quality = 300", false},
           {"quality negative", "pc_name = \"x\"\njpeg_quality = -1", false},
           {"quality 255", "pc_name = \"x\"\njpeg_quality = 255", true},
           {"duplicate key", "pc_name = \"x\"\npc_name = \"y\"", false},
           {"autostart as text", "pc_name = \"x\"\nautostart = \"yes\"", false},
           {"device without token",
            "pc_name = \"x\"\n[[devices]]\nid = \"a\"\nname = \"b\"\npaired_at = \"p\"\n", false},
           {"negative last_seen", "pc_name = \"x\"" + device + "last_seen = -5\n", false},
           {"not toml", "pc_name = ", false},
       }) {
    auto parsed = parse_config(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
  }
  // Absent optional keys take their defaults: quality 90 and autostart on, and for the device
  // always_accept off, last_seen 0 and an empty model.
  auto defaults = parse_config("pc_name = \"x\"" + device);
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->jpeg_quality, 90);
  EXPECT_TRUE(defaults->autostart);
  EXPECT_FALSE(defaults->devices.at(0).always_accept);
  EXPECT_EQ(defaults->devices.at(0).last_seen, 0u);
  EXPECT_EQ(defaults->devices.at(0).model, "");
}

// A given computer name is kept as is, surrounding spaces included. Meu PC is used only when the
// name is unset or made only of spaces.
TEST(DefaultConfig, ComputerNameUnlessBlank) {
  struct Case {
    std::optional<std::string> computer;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"PC-Sala", "PC-Sala"},
                                         {" Sala ", " Sala "},
                                         {"   ", "Meu PC"},
                                         {std::nullopt, "Meu PC"}}) {
    EXPECT_EQ(default_pc_name(c.computer), c.name);
  }
}

// On Linux COMPUTERNAME is normally unset: the machine's host name names the PC. A value that
// is not UTF-8 counts as unset.
TEST(DefaultConfig, HostNameWhenComputerNameIsUnsetOrNotUtf8) {
#ifdef _WIN32
  // The environment is UTF-16 there: no value can be other than Unicode.
  std::string host = platform::system_host_name().value_or("");
  const std::vector<std::optional<std::string>> values = {std::nullopt};
#else
  std::string host = read_file("/proc/sys/kernel/hostname");
  // find_last_not_of returns npos on a string of only newlines, and npos + 1 wraps to 0, so such a
  // string becomes empty and the assertion below catches it.
  host.erase(host.find_last_not_of('\n') + 1);
  const std::vector<std::optional<std::string>> values = {std::nullopt, "\xff\xfe"};
#endif
  ASSERT_FALSE(host.empty());
  for (const std::optional<std::string>& value : values) {
    // Both an unset value and bytes that are not UTF-8 must make default_config fall back to the
    // host name.
    testing::ScopedEnv env("COMPUTERNAME", value);
    EXPECT_EQ(default_config().pc_name, host);
  }
  testing::ScopedEnv env("COMPUTERNAME", "PC-Sala");
  EXPECT_EQ(default_config().pc_name, "PC-Sala");
}

// A clear token in the file comes back from load_config as a sha256: digest. digest_matches
// accepts the digest of the same secret and rejects one that differs only in case, and an empty
// one.
TEST_F(ConfigStore, ClearTokensAreStoredHashedAndStillMatch) {
  write_file(file(),
             "pc_name = \"x\"\n[[devices]]\nid = \"a\"\nname = \"b\"\ntoken = \"secret\"\n"
             "paired_at = \"p\"\n");
  auto config = load_config(paths_);
  ASSERT_TRUE(config);
  const std::string& stored = config->devices.at(0).token;
  EXPECT_TRUE(stored.starts_with("sha256:"));
  EXPECT_TRUE(digest_matches(stored, token_digest("secret")));
  EXPECT_FALSE(digest_matches(stored, token_digest("secreT")));
  EXPECT_FALSE(digest_matches(stored, token_digest("")));
}

// Neither the configuration nor its backup keeps a clear token after the first save: not
// when an older file is rewritten, nor when the configuration comes back from a backup that
// holds clear tokens.
TEST_F(ConfigStore, NoClearTokenSurvivesTheFirstSave) {
  // An older-form file with a clear token. The first case uses it as the main file, the second as
  // the backup behind a damaged main file.
  const std::string older =
      "pc_name = \"x\"\n[[devices]]\nid = \"a\"\nname = \"b\"\ntoken = \"segredo-claro\"\n"
      "paired_at = \"p\"\n";
  struct Case {
    const char* name;
    std::string config, backup;
  };
  for (const Case& c : std::vector<Case>{
           {"older file rewritten", older, ""},
           {"recovered from an older backup", "pc_name = 5\n", older},
       }) {
    // Each case starts from an empty data folder, so no file or backup from the previous case can
    // affect it.
    fs::remove_all(paths_.data_dir);
    ASSERT_TRUE(create_folders(paths_));
    write_file(file(), c.config);
    if (!c.backup.empty()) write_file(backup(), c.backup);
    auto config = load_config(paths_);
    ASSERT_TRUE(config) << c.name;
    // After one load and one save, both the main file and the backup must hold a digest, must not
    // contain the clear token, and must still parse.
    ASSERT_TRUE(save_config(*config, paths_)) << c.name;
    for (const fs::path& p : {file(), backup()}) {
      std::string text = read_file(p);
      EXPECT_NE(text.find("sha256:"), std::string::npos) << c.name << " " << p;
      EXPECT_EQ(text.find("segredo-claro"), std::string::npos) << c.name << " " << p;
      EXPECT_TRUE(parse_config(text)) << c.name << " " << p;
    }
  }
}

// A configuration that cannot be read at all is reported with the system's reason, not as
// a file without keys.
TEST_F(ConfigStore, AnUnreadableFileLogsTheSystemsReason) {
  // A folder in the file's place makes the read fail with a system reason. The log must show that
  // reason rather than the falta a chave text, load must still succeed, and config.toml must end
  // up parseable.
  fs::create_directory(file());
  ASSERT_TRUE(load_config(paths_));
  std::string text = logged();
  EXPECT_NE(text.find("Configuração estragada (Is a directory); tentando a cópia de segurança"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("falta a chave"), std::string::npos) << text;
  EXPECT_TRUE(parse_config(read_file(file())));
}

#ifndef _WIN32
// Root reads any file, so the unreadable file is tried by an unprivileged user, as a real
// user meets it. Linux-only: it takes mode bits and a user switch.
TEST_F(ConfigStore, AFileWithoutReadPermissionLogsTheSystemsReason) {
  // The file is valid but has no permissions at all. The folders above it are opened to everyone,
  // so the unprivileged child can reach the file and fails only when reading it.
  write_file(file(), serialize_config(default_config()));
  fs::permissions(file(), fs::perms::none);
  for (const fs::path& dir : {dir_.path(), paths_.data_dir.parent_path(), paths_.data_dir})
    fs::permissions(dir, fs::perms::all);
  // When run as root, the child drops supplementary groups, then group ids, then user ids to
  // 65534. Groups go first because once the user id leaves root, changing them is refused. Exit 2
  // means a drop failed, 1 that load_config failed, and 0 success.
  pid_t child = fork();
  if (child == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0))
      _exit(2);
    // The child logs to its own file. _exit ends it without running the parent's atexit handlers
    // or gtest teardown.
    log_init(dir_ / "unprivileged.log");
    _exit(load_config(paths_) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = read_file(dir_ / "unprivileged.log");
  EXPECT_NE(text.find("Configuração estragada (Permission denied)"), std::string::npos) << text;
  EXPECT_EQ(text.find("falta a chave"), std::string::npos) << text;
}
#endif

// write_atomically writes through a sibling named from the target's stem plus .tmp-gravando, so
// outbox.json uses outbox.tmp-gravando. The sibling must be gone after a successful write.
TEST_F(ConfigStore, WriteAtomicallyUsesTheGravandoName) {
  fs::path target = paths_.data_dir / "outbox.json";
  ASSERT_TRUE(write_atomically(target, "[]"));
  EXPECT_EQ(read_file(target), "[]");
  EXPECT_FALSE(fs::exists(paths_.data_dir / "outbox.tmp-gravando"));
  // A folder squatting on the temporary name makes the write fail and leaves the target.
  fs::create_directory(paths_.data_dir / "outbox.tmp-gravando");
  EXPECT_FALSE(write_atomically(target, "[1]"));
  EXPECT_EQ(read_file(target), "[]");
}

}  // namespace
}  // namespace tessary

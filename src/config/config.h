// Where the program keeps its files, and config.toml with its paired phones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tessary {

namespace fs = std::filesystem;

struct Paths {
  fs::path data_dir;    // ~/.config/Tessary: config, log, outbox
  fs::path certs_dir;   // data_dir/certs
  fs::path input_dir;   // Downloads/Tessary/input: received files
  fs::path tmp_dir;     // input_dir/.tessary-tmp: files still arriving
  fs::path output_dir;  // Downloads/Tessary/output: files dropped here go to phones
  fs::path sent_dir;    // output_dir/sent: delivered files, kept 10 days
};

struct Device {
  std::string id;
  std::string name;
  std::string token;  // "sha256:" + hex digest of the phone's secret
  bool always_accept = false;
  std::string paired_at;
  std::uint64_t last_seen = 0;
  std::string model;

  bool operator==(const Device&) const = default;
};

struct Config {
  std::string pc_name;
  std::int64_t jpeg_quality = 90;
  bool autostart = true;
  std::vector<Device> devices;

  bool operator==(const Config&) const = default;
};

// Builds the six folders from the user's settings and downloads folders and creates them.
Result<Paths> resolve_folders();
// The same, from given base folders (tests and the uninstaller use it).
Paths paths_under(const fs::path& settings_home, const fs::path& downloads);
Result<void> create_folders(const Paths& paths);

// Reads config.toml, or recovers it from the backup, or starts from the defaults. The result
// is always also on disk.
Result<Config> load_config(const Paths& paths);

// Saves the configuration, first copying the current valid file to config.toml.bak.
// The caller holds the configuration lock around its change and this call.
Result<void> save_config(const Config& config, const Paths& paths);

// Replaces `path` with `bytes` through "<stem>.tmp-gravando", flushed to disk.
Result<void> write_atomically(const fs::path& path, std::string_view bytes);

// The defaults: pc_name from the computer's name (COMPUTERNAME, else the host name) when it
// holds more than white space, else "Meu PC".
Config default_config();
// The default pc_name for a given computer name.
std::string default_pc_name(const std::optional<std::string>& computer_name);

// Parses config.toml text; errors carry the parser's message.
Result<Config> parse_config(std::string_view text);
// The TOML text, keys in their fixed order.
std::string serialize_config(const Config& config);

// The stored form of a device token, and whether a presented token matches it (constant
// time). A stored value without the "sha256:" prefix is an older clear token.
std::string token_digest(std::string_view token);
bool token_matches(std::string_view stored, std::string_view presented);
// Whether a stored digest equals the digest of a presented token, in constant time: a
// request hashes its token once and compares that against each device.
bool digest_matches(std::string_view stored, std::string_view presented_digest);
// Rewrites an older file's clear tokens as digests; true when there was one.
bool hash_clear_tokens(Config& config);

}  // namespace tessary

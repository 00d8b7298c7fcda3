/*
 * Lays out the program's folders and reads, validates and writes its TOML configuration.
 * load_config reads config.toml; when that file does not parse, it is moved aside under a
 * timestamped name and config.toml.bak is tried, then defaults. Every successful load passes
 * through hash_clear_tokens, and every save first refreshes the backup from the current file, then
 * replaces the file whole through write_atomically. Stored device tokens become "sha256:" digests,
 * and token_matches accepts either a digest or a clear stored token, comparing digests in constant
 * time.
 */
#include "config/config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <toml++/toml.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "log/log.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"

namespace tessary {

namespace {

constexpr std::string_view kDigestPrefix = "sha256:";

Result<std::string> read_text(const fs::path& path) {
  // A folder opens as a stream that reads as empty, which would pass for a file without any
  // key; say what the system says about reading a folder instead.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return std::unexpected(errno_error(EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_error(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(errno_error(errno));
  return std::move(out).str();
}

// A required or optional key of a given TOML type.
template <class T>
Result<T> get(const toml::table& table, std::string_view key, std::optional<T> fallback) {
  // A missing key yields fallback when one is given and an error naming the key otherwise. A
  // present key of the wrong type is always an error, even when a fallback exists.
  const toml::node* node = table.get(key);
  if (!node) {
    if (fallback) return *fallback;
    return fail("falta a chave `" + std::string(key) + "`");
  }
  // value_exact does no conversion, so an integer does not pass for a bool, nor a float for an
  // integer.
  auto value = node->value_exact<T>();
  if (!value) return fail("tipo inválido para a chave `" + std::string(key) + "`");
  return *value;
}

Result<Device> parse_device(const toml::table& t) {
  Device d;
  auto id = get<std::string>(t, "id", std::nullopt);
  auto name = get<std::string>(t, "name", std::nullopt);
  auto token = get<std::string>(t, "token", std::nullopt);
  auto always = get<bool>(t, "always_accept", false);
  auto paired = get<std::string>(t, "paired_at", std::nullopt);
  auto seen = get<std::int64_t>(t, "last_seen", 0);
  auto model = get<std::string>(t, "model", std::string());
  // Every field is read first, and the first failure in this fixed order is returned; for example,
  // an error in id is reported ahead of one in name.
  for (const Error* e : {id ? nullptr : &id.error(), name ? nullptr : &name.error(),
                         token ? nullptr : &token.error(), always ? nullptr : &always.error(),
                         paired ? nullptr : &paired.error(), seen ? nullptr : &seen.error(),
                         model ? nullptr : &model.error()}) {
    if (e) return std::unexpected(*e);
  }
  // last_seen is held unsigned, so a negative TOML integer is refused instead of wrapping;
  // serialize_config caps it at INT64_MAX on the way back.
  if (*seen < 0) return fail("valor fora do intervalo para a chave `last_seen`");
  d.id = *id;
  d.name = *name;
  d.token = *token;
  d.always_accept = *always;
  d.paired_at = *paired;
  d.last_seen = static_cast<std::uint64_t>(*seen);
  d.model = *model;
  return d;
}

Result<Config> read_config_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  return with_context(parse_config(*text), "lendo " + platform::utf8_of(path));
}

// The configuration in `text` with its clear tokens hashed, when it has any.
std::optional<std::string> without_clear_tokens(std::string_view text) {
  // Returns nullopt when the text does not parse or holds no clear token, so the caller rewrites
  // only when something changes.
  auto parsed = parse_config(text);
  if (!parsed || !hash_clear_tokens(*parsed)) return std::nullopt;
  return serialize_config(*parsed);
}

// Copies the current file over the backup when it is valid, so the backup always holds a
// configuration that was valid. Neither copy keeps a clear token: an older file is copied
// with its tokens hashed, and a backup left from such a file (one the configuration was
// recovered from) is rewritten hashed.
void refresh_backup(const fs::path& file, const fs::path& backup) {
  // A current file that parses replaces the backup: serialized with hashed tokens when it held
  // clear ones, byte for byte otherwise. Write failures are ignored, so the save still goes ahead.
  if (auto current = read_text(file)) {
    if (auto parsed = parse_config(*current)) {
      (void)write_atomically(backup,
                             hash_clear_tokens(*parsed) ? serialize_config(*parsed) : *current);
      return;
    }
  }
  // Reached only when the current file is missing or does not parse. The old backup then stays and
  // is rewritten only if it holds clear tokens.
  if (auto old = read_text(backup)) {
    if (auto hashed = without_clear_tokens(*old)) (void)write_atomically(backup, *hashed);
  }
}

std::string toml_string(std::string_view s) {
  std::ostringstream out;
  // Streaming a toml::value writes the text quoted and escaped as a TOML string, so names and
  // tokens with quotes or backslashes stay readable by parse_config.
  out << toml::value<std::string>(std::string(s));
  return std::move(out).str();
}

}  // namespace

Paths paths_under(const fs::path& settings_home, const fs::path& downloads) {
  Paths p;
  p.data_dir = settings_home / "Tessary";
  // certs_dir, tmp_dir and sent_dir are nested inside other entries. create_directories makes any
  // missing parents, so the listed order in create_folders is not a requirement.
  p.certs_dir = p.data_dir / "certs";
  p.input_dir = downloads / "Tessary" / "input";
  p.tmp_dir = p.input_dir / ".tessary-tmp";
  p.output_dir = downloads / "Tessary" / "output";
  p.sent_dir = p.output_dir / "sent";
  return p;
}

Result<void> create_folders(const Paths& p) {
  for (const fs::path* dir :
       {&p.data_dir, &p.certs_dir, &p.input_dir, &p.tmp_dir, &p.output_dir, &p.sent_dir}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("criando " + dir->string()));
  }
  // The data folder holds the authority's key and the device tokens: owner only.
  (void)platform::set_mode(p.data_dir, 0700);
  return {};
}

Result<Paths> resolve_folders() {
  auto settings = platform::config_home();
  if (!settings) return fail("pasta AppData não encontrada");
  auto downloads = platform::download_dir();
  if (!downloads) return fail("pasta Downloads não encontrada");
  Paths paths = paths_under(*settings, *downloads);
  if (auto made = create_folders(paths); !made) return std::unexpected(made.error());
  return paths;
}

std::string default_pc_name(const std::optional<std::string>& computer_name) {
  // A name that is empty or only whitespace falls back to the default; any other name is kept
  // untrimmed.
  return computer_name && !trim(*computer_name).empty() ? *computer_name : "Meu PC";
}

Config default_config() {
  Config c;
  c.pc_name = default_pc_name(computer_name());
  return c;
}

Result<Config> parse_config(std::string_view text) {
  toml::table root;
  try {
    // toml::parse reports syntax errors by throwing here, and the message gets the line where the
    // bad part begins.
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << e.description() << " (linha " << e.source().begin.line << ")";
    return fail(std::move(message).str());
  }
  Config c;
  auto name = get<std::string>(root, "pc_name", std::nullopt);
  if (!name) return std::unexpected(name.error());
  auto quality = get<std::int64_t>(root, "jpeg_quality", 90);
  if (!quality) return std::unexpected(quality.error());
  // jpeg_quality defaults to 90 and must lie in 0..255, so -1 and 256 are both refused.
  if (*quality < 0 || *quality > 255)
    return fail("valor fora do intervalo para a chave `jpeg_quality`");
  auto autostart = get<bool>(root, "autostart", true);
  if (!autostart) return std::unexpected(autostart.error());
  c.pc_name = *name;
  c.jpeg_quality = *quality;
  c.autostart = *autostart;
  // devices is optional. When present it must be an array of tables, and one bad entry fails the
  // whole file.
  if (const toml::node* devices = root.get("devices")) {
    const toml::array* list = devices->as_array();
    if (!list) return fail("tipo inválido para a chave `devices`");
    for (const toml::node& entry : *list) {
      const toml::table* table = entry.as_table();
      if (!table) return fail("tipo inválido em `devices`");
      auto device = parse_device(*table);
      if (!device) return std::unexpected(device.error());
      c.devices.push_back(std::move(*device));
    }
  }
  return c;
}

std::string serialize_config(const Config& c) {
  std::string out;
  out += "pc_name = " + toml_string(c.pc_name) + "\n";
  out += "jpeg_quality = " + std::to_string(c.jpeg_quality) + "\n";
  out += std::string("autostart = ") + (c.autostart ? "true" : "false") + "\n";
  // An empty list is written as an inline empty array and a non-empty one as [[devices]] tables;
  // parse_config reads both forms into the same list.
  if (c.devices.empty()) {
    out += "devices = []\n";
    return out;
  }
  for (const Device& d : c.devices) {
    out += "\n[[devices]]\n";
    out += "id = " + toml_string(d.id) + "\n";
    out += "name = " + toml_string(d.name) + "\n";
    out += "token = " + toml_string(d.token) + "\n";
    out += std::string("always_accept = ") + (d.always_accept ? "true" : "false") + "\n";
    out += "paired_at = " + toml_string(d.paired_at) + "\n";
    // TOML integers are signed 64-bit; a larger time cannot be written back.
    out += "last_seen = " + std::to_string(std::min<std::uint64_t>(d.last_seen, INT64_MAX)) + "\n";
    out += "model = " + toml_string(d.model) + "\n";
  }
  return out;
}

Result<void> write_atomically(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  temporary.replace_extension("tmp-gravando");
  // The temporary is named by replacing the extension: config.toml writes through
  // config.tmp-gravando, and config.toml.bak through config.toml.tmp-gravando.
  return platform::replace_file_durably(temporary, path, bytes);
}

Result<void> save_config(const Config& config, const Paths& paths) {
  fs::path file = paths.data_dir / "config.toml";
  // The backup is refreshed from the file about to be replaced, so after this save it holds the
  // configuration that preceded it, provided that one parsed.
  refresh_backup(file, paths.data_dir / "config.toml.bak");
  return write_atomically(file, serialize_config(config));
}

Result<Config> load_config(const Paths& paths) {
  fs::path file = paths.data_dir / "config.toml";
  std::error_code ec;
  // An error while checking for the file counts as absent and leads to a fresh default
  // configuration.
  if (fs::exists(file, ec)) {
    auto config = read_config_file(file);
    if (config) {
      hash_clear_tokens(*config);
      return config;
    }
    log("Configuração estragada (" + config.error().text() + "); tentando a cópia de segurança");
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    fs::path aside =
        paths.data_dir / ("config.toml.estragado-" + std::to_string(std::max<long long>(now, 0)));
    fs::rename(file, aside, ec);
    // After the rename config.toml is absent, so the refresh inside save_config keeps this backup
    // and only rehashes its clear tokens before the recovered file is written.
    auto backup = read_config_file(paths.data_dir / "config.toml.bak");
    if (backup) {
      log("Configuração recuperada da cópia de segurança (" +
          std::to_string(backup->devices.size()) + " aparelhos)");
      hash_clear_tokens(*backup);
      if (auto saved = save_config(*backup, paths); !saved) return std::unexpected(saved.error());
      return backup;
    }
    log("Sem cópia de segurança válida: começando uma configuração nova");
  }
  // Reached for a missing file and for a broken one with no usable backup; the defaults are saved
  // at once.
  Config config = default_config();
  if (auto saved = save_config(config, paths); !saved) return std::unexpected(saved.error());
  return config;
}

std::string token_digest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(kDigestPrefix) + to_hex({digest, length});
}

bool digest_matches(std::string_view stored, std::string_view presented_digest) {
  // CRYPTO_memcmp takes the same time whatever the contents, so timing shows nothing about how
  // much of a digest matched. Differing lengths return early, which shows only the length.
  return stored.size() == presented_digest.size() &&
         CRYPTO_memcmp(stored.data(), presented_digest.data(), stored.size()) == 0;
}

bool token_matches(std::string_view stored, std::string_view presented) {
  // A stored clear token is hashed on the fly so both sides compare as digests. A stored value
  // that starts with the prefix is taken as a digest as it stands.
  std::string expected =
      stored.starts_with(kDigestPrefix) ? std::string(stored) : token_digest(stored);
  return digest_matches(expected, token_digest(presented));
}

bool hash_clear_tokens(Config& config) {
  bool changed = false;
  for (Device& d : config.devices) {
    // Tokens already carrying the prefix are skipped, so a second call changes nothing. A clear
    // token that happens to begin with the prefix is also left unhashed.
    if (d.token.starts_with(kDigestPrefix)) continue;
    d.token = token_digest(d.token);
    changed = true;
  }
  // The returned flag tells callers whether anything changed and needs rewriting.
  return changed;
}

}  // namespace tessary

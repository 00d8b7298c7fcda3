/*
 * Keeps the queue of files waiting for paired phones, persists it with the record of files moved
 * to the sent folder, and feeds per-device delivery progress. queue_files adds items under
 * queue_lock_ and saves, then updates the delivery table and wakes waiters through ChangeSignal.
 * acknowledge marks a device done and, once every target is done, drops the item; files from the
 * output folder are then moved into the sent folder and stamped in sent_. clean_sent later deletes
 * sent files whose stamp is older than the lifetime. Times come from the injected Clock in
 * seconds, so tests can control ages.
 */
#include "outbox/outbox.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/config.h"
#include "core/text.h"
#include "files/names.h"
#include "log/log.h"
#include "platform/platform.h"

namespace tessary {

namespace {

constexpr std::uint64_t kSentLifetime = 864'000;  // ten days

std::uint64_t system_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  // A clock reading before the epoch becomes 0 instead of wrapping when cast to unsigned.
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Paths compared by their components, so "a//b", "a/./b" and "a/x/../b" name the same file
// as "a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  auto significant = [](const fs::path& p) {
    std::vector<fs::path> parts;
    // Components left empty by a trailing separator, or left as ".", are dropped, so "a/b/"
    // compares equal to "a/b".
    for (const auto& part : p.lexically_normal())
      if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
  };
  return significant(a) == significant(b);
}

// One spelling per file: links and ".." resolved, so a file named two ways is queued once.
fs::path normal_path(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical resolves links in the part of the path that exists. If it fails, the absolute
  // path, or failing that the path as given, is normalised by text alone.
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (!ec) return resolved;
  fs::path absolute = fs::absolute(p, ec);
  return (ec ? p : absolute).lexically_normal();
}

// File names are bytes; JSON text is UTF-8. A path that is not UTF-8 is kept whole as hex
// beside a readable copy.
constexpr const char* kPathBytesKey = "path_hex";

std::optional<std::string> from_hex(std::string_view hex) {
  // Only an even count of lowercase hex digits is accepted; on nullopt, parse_outbox keeps the
  // readable "path" value.
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  return bytes;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

bool OutboxItem::pending_for(const std::string& device) const {
  return contains(targets, device) && !contains(done, device);
}

std::uint64_t Delivery::bytes_done() const {
  std::uint64_t sum = 0;
  for (const auto& [id, n] : bytes_sent) sum += n;
  // Capped at bytes_total, so the bytes reported never exceed the total.
  return std::min(sum, bytes_total);
}

std::uint64_t ChangeSignal::wait(Waiter waiter) {
  std::lock_guard guard(lock_);
  // Tickets count up, so each waiter has its own key for cancel; cancelling a ticket already fired
  // or never issued erases nothing.
  std::uint64_t ticket = next_++;
  waiters_.emplace(ticket, std::move(waiter));
  return ticket;
}

void ChangeSignal::cancel(std::uint64_t ticket) {
  std::lock_guard guard(lock_);
  waiters_.erase(ticket);
}

void ChangeSignal::fire() {
  std::map<std::uint64_t, Waiter> woken;
  {
    std::lock_guard guard(lock_);
    // Waiters are one-shot: the map is emptied under the lock, and the callbacks run after the
    // lock is released, so a waiter may call wait or cancel itself. A waiter added during fire
    // waits for the next call.
    woken.swap(waiters_);
  }
  for (auto& [ticket, waiter] : woken) waiter();
}

std::string serialize_outbox(const std::vector<OutboxItem>& items,
                             const std::unordered_map<std::string, std::uint64_t>& sent) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json j;
    j["id"] = item.id;
    const std::string path = platform::utf8_of(item.path);
    j["path"] = lossy_text(path);
    // For a path that is not UTF-8, "path" holds lossy_text's readable copy and path_hex the exact
    // bytes; parse_outbox prefers path_hex whenever it decodes.
    if (!is_valid_utf8(path))
      j[kPathBytesKey] = to_hex({reinterpret_cast<const unsigned char*>(path.data()), path.size()});
    j["name"] = item.name;
    j["size"] = item.size;
    j["targets"] = item.targets;
    j["done"] = item.done;
    j["from_output"] = item.from_output;
    j["added"] = item.added;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json sent_json = nlohmann::ordered_json::object();
  for (const auto& [name, when] : sent) sent_json[name] = when;
  nlohmann::ordered_json state;
  state["items"] = std::move(list);
  state["sent"] = std::move(sent_json);
  // Everything above is UTF-8 already; should anything slip through, a replaced character
  // still beats a queue that can no longer be saved.
  return state.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool parse_outbox(std::string_view text, std::vector<OutboxItem>& items,
                  std::unordered_map<std::string, std::uint64_t>& sent) {
  try {
    // A missing required key or a wrong type throws and the function returns false. items and sent
    // are assigned only after everything has parsed, so a bad file leaves the caller's values
    // untouched. "done", "from_output" and "sent" may be absent.
    auto j = nlohmann::json::parse(text);
    std::vector<OutboxItem> read;
    for (const auto& e : j.at("items")) {
      OutboxItem item;
      item.id = e.at("id").get<std::string>();
      item.path = platform::path_from_utf8(e.at("path").get<std::string>());
      if (e.contains(kPathBytesKey))
        if (auto bytes = from_hex(e[kPathBytesKey].get<std::string>()))
          item.path = platform::path_from_utf8(*bytes);
      item.name = e.at("name").get<std::string>();
      item.size = e.at("size").get<std::uint64_t>();
      item.targets = e.at("targets").get<std::vector<std::string>>();
      if (e.contains("done")) item.done = e["done"].get<std::vector<std::string>>();
      if (e.contains("from_output")) item.from_output = e["from_output"].get<bool>();
      item.added = e.at("added").get<std::uint64_t>();
      read.push_back(std::move(item));
    }
    std::unordered_map<std::string, std::uint64_t> read_sent;
    if (j.contains("sent"))
      read_sent = j["sent"].get<std::unordered_map<std::string, std::uint64_t>>();
    items = std::move(read);
    sent = std::move(read_sent);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

Outbox::Outbox(fs::path file, fs::path sent_dir, Clock now)
    : file_(std::move(file)), sent_dir_(std::move(sent_dir)), now_(std::move(now)) {
  // An empty Clock falls back to the system clock in seconds.
  if (!now_) now_ = system_now;
}

std::unique_ptr<Outbox> Outbox::load(const fs::path& data_dir, const fs::path& sent_dir,
                                     Clock now) {
  std::unique_ptr<Outbox> outbox(new Outbox(data_dir / "outbox.json", sent_dir, std::move(now)));
  std::ifstream in(outbox->file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A missing, unreadable or unparsable file leaves an empty queue, and the outbox is returned all
  // the same.
  if (in && parse_outbox(text.str(), outbox->items_, outbox->sent_) && !outbox->items_.empty())
    log("Fila de envio: " + std::to_string(outbox->items_.size()) + " arquivo(s) esperando");
  return outbox;
}

void Outbox::save() {
  std::string text;
  try {
    text = serialize_outbox(items_, sent_);
  } catch (const nlohmann::json::exception& e) {
    // A failed save is only logged; the queue in memory stays as it is, and the next save rewrites
    // the whole file.
    log(std::string("erro salvando a fila de envio: ") + e.what());
    return;
  }
  if (auto written = write_atomically(file_, text); !written)
    log("erro salvando a fila de envio: " + written.error().text());
}

std::vector<OutboxItem> Outbox::queue_files(const std::vector<fs::path>& paths,
                                            const std::vector<Target>& targets, bool from_output) {
  std::vector<OutboxItem> added;
  {
    std::lock_guard guard(queue_lock_);
    for (const auto& given : paths) {
      std::error_code ec;
      // A link sent from the file manager sends the file it points to, under the link's
      // name. The output folder's own links are not followed: delivery moves the file.
      auto link = fs::symlink_status(given, ec);
      // symlink_status looks at the link itself, while fs::status follows it, so a link to a
      // regular file passes. normal_path then queues the target, while display_name uses the name
      // given.
      if (ec || (from_output && fs::is_symlink(link))) continue;
      auto status = fs::status(given, ec);
      if (ec || !fs::is_regular_file(status)) continue;
      fs::path path = normal_path(given);
      auto size = fs::file_size(path, ec);
      if (ec) continue;
      // Duplicates are found by resolved path, so the same file named twice, or once by a link and
      // once directly, gives one item. Skipped paths are simply left out of the returned list.
      bool queued =
          std::ranges::any_of(items_, [&](const auto& i) { return same_path(i.path, path); });
      if (queued) continue;
      OutboxItem item{.id = random_hex(8),
                      .path = path,
                      .name = display_name(given),
                      .size = size,
                      .targets = {},
                      .done = {},
                      .from_output = from_output,
                      .added = now_()};
      for (const auto& t : targets) item.targets.push_back(t.id);
      log("Na fila para o celular: " + item.name + " (" + std::to_string(item.size) + " bytes)");
      items_.push_back(item);
      added.push_back(std::move(item));
    }
    // When nothing was added there is no save, no delivery update and no wake-up.
    if (added.empty()) return added;
    save();
  }
  // The delivery table is updated after the queue_lock_ scope ends. A device seen for the first
  // time gets its name and a fresh progress time, and each target device adds every new item to
  // its counts.
  with_deliveries([&](auto& table) {
    for (const auto& t : targets) {
      auto [it, fresh] = table.try_emplace(t.id);
      if (fresh) {
        it->second.device_name = t.name;
        it->second.last_progress = std::chrono::steady_clock::now();
      }
      for (const auto& item : added) {
        it->second.files_total += 1;
        it->second.bytes_total += item.size;
        it->second.pending.insert(item.id);
      }
    }
  });
  // Fired after both updates, so woken waiters find the new items already in place.
  changes_.fire();
  return added;
}

std::vector<OutboxItem> Outbox::pending_for(const std::string& device) {
  std::lock_guard guard(queue_lock_);
  std::vector<OutboxItem> out;
  std::ranges::copy_if(items_, std::back_inserter(out),
                       [&](const auto& i) { return i.pending_for(device); });
  return out;
}

bool Outbox::contains_path(const fs::path& given) {
  fs::path path = normal_path(given);
  std::lock_guard guard(queue_lock_);
  return std::ranges::any_of(items_, [&](const auto& i) { return same_path(i.path, path); });
}

std::optional<OutboxItem> Outbox::find_item(const std::string& id) {
  std::lock_guard guard(queue_lock_);
  auto it = std::ranges::find(items_, id, &OutboxItem::id);
  if (it == items_.end()) return std::nullopt;
  return *it;
}

std::size_t Outbox::count_pending(const std::string& device) {
  std::lock_guard guard(queue_lock_);
  return static_cast<std::size_t>(
      std::ranges::count_if(items_, [&](const auto& i) { return i.pending_for(device); }));
}

void Outbox::acknowledge(const std::string& item_id, const std::string& device) {
  {
    std::lock_guard guard(queue_lock_);
    auto it = std::ranges::find(items_, item_id, &OutboxItem::id);
    if (it == items_.end()) return;
    // A repeated acknowledgement from the same device adds no second entry. The item leaves the
    // queue once every target appears in done; with no targets left, all_of is true at the first
    // acknowledgement.
    if (!contains(it->done, device)) it->done.push_back(device);
    bool delivered =
        std::ranges::all_of(it->targets, [&](const auto& t) { return contains(it->done, t); });
    if (delivered) {
      OutboxItem item = std::move(*it);
      items_.erase(it);
      log("Entregue: " + item.name);
      if (item.from_output) move_to_sent(item);
    }
    save();
  }
  // A phone waiting on its inbox hears at once that the file left its list.
  changes_.fire();
}

void Outbox::move_to_sent(const OutboxItem& item) {
  fs::path destination = unique_path(sent_dir_, platform::utf8_of(item.path.filename()));
  std::error_code ec;
  // On failure the file stays where it was and nothing is stamped in sent_.
  fs::rename(item.path, destination, ec);
  if (ec) {
    log("não consegui mover " + lossy_text(platform::utf8_of(item.path)) +
        " para sent: " + ec.message());
    return;
  }
  // Keyed as clean_sent reads the folder back.
  sent_[display_name(destination)] = now_();
}

void Outbox::remove_item(const std::string& item_id) {
  std::lock_guard guard(queue_lock_);
  // An unknown id changes nothing, but the file is still saved.
  std::erase_if(items_, [&](const auto& i) { return i.id == item_id; });
  save();
  with_deliveries([&](auto& table) {
    for (auto& [device, delivery] : table) {
      // files_total drops only for devices that still had the item pending; bytes_total is left
      // unchanged.
      if (delivery.pending.erase(item_id) && delivery.files_total > 0) delivery.files_total -= 1;
    }
  });
}

void Outbox::prune_targets(const std::vector<std::string>& paired) {
  std::lock_guard guard(queue_lock_);
  bool changed = false;
  for (auto& item : items_) {
    // Devices no longer in `paired` are dropped from each item, and items left with no target are
    // then removed; the delivery table is not touched here.
    auto removed = std::erase_if(item.targets, [&](const auto& t) { return !contains(paired, t); });
    changed |= removed > 0;
  }
  changed |= std::erase_if(items_, [](const auto& i) { return i.targets.empty(); }) > 0;
  if (changed) save();
}

void Outbox::clean_sent() {
  std::lock_guard guard(queue_lock_);
  std::uint64_t now = now_();
  std::error_code ec;
  fs::directory_iterator listing(sent_dir_, ec);
  if (ec) return;
  std::unordered_map<std::string, std::uint64_t> kept;
  for (const auto& entry : listing) {
    std::error_code type_ec;
    // Only regular files that are not links are considered for deletion.
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    std::string name = display_name(entry.path());
    // A file with no stamp gets the current time, so it is deleted only after a full lifetime from
    // now; a clock that went backwards gives an age of 0.
    auto [it, fresh] = sent_.try_emplace(name, now);
    std::uint64_t age = now > it->second ? now - it->second : 0;
    if (age < kSentLifetime) {
      kept[name] = it->second;
      continue;
    }
    std::error_code remove_ec;
    if (fs::remove(entry.path(), remove_ec))
      log("Apagado de sent (mais de 10 dias): " + name);
    else
      log("não consegui apagar " + name + ": " + remove_ec.message());
  }
  // sent_ is rebuilt from the listing: only stamps of files still present and still young are
  // kept.
  sent_ = std::move(kept);
  save();
}

}  // namespace tessary

/*
 * Collects send requests in a shared queue and waits until the queue stops growing. It then hands
 * the batch to send_files, which keeps regular files, picks target phones from the paired devices
 * and queues the files in the outbox. run_output_watch polls the output folder on a timer and runs
 * outbox maintenance on its own longer period. It sends a file only after two successive scans see
 * it unchanged and it was not already handed over with the same stamp. The send queue and the
 * config are touched only under their locks. The queue's change from empty to non-empty decides
 * when a settling task is spawned.
 */
#include "sending/sending.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <optional>

#include "async/await_reply.h"
#include "files/names.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/devices.h"

namespace tessary {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> settle_and_send(std::shared_ptr<AppState> state, SendTimings timings) {
  std::size_t last = 0;
  std::vector<fs::path> paths;
  for (;;) {
    co_await sleep_for(timings.settle);
    // The lock is taken only after the sleep. Each check compares with the size the previous check
    // saw, starting from 0.
    std::lock_guard guard(state->send_queue_lock);
    if (state->send_queue.size() != last) {
      last = state->send_queue.size();
      continue;
    }
    // Swapping empties the shared queue under the lock, so the next enqueue_send finds it empty
    // and spawns a new settling task.
    paths.swap(state->send_queue);
    break;
  }
  co_await send_files(state, std::move(paths), false);
}

std::vector<Target> paired_targets(AppState& state) {
  // Targets are copied out under the config lock, so the later awaits and outbox calls run without
  // holding it.
  std::lock_guard guard(state.config_lock);
  std::vector<Target> targets;
  for (const auto& d : state.config.devices) targets.push_back({d.id, d.name});
  return targets;
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  // An unreadable file counts as zero bytes in the total shown to the user.
  return ec ? 0 : size;
}

// Lets the user pick among several phones; nothing when the choice is cancelled.
asio::awaitable<std::vector<Target>> choose_targets(AppState& state,
                                                    const std::vector<fs::path>& files,
                                                    const std::vector<Target>& targets) {
  shell_event::Choose choose;
  choose.count = files.size();
  for (const auto& f : files) choose.bytes += size_or_zero(f);
  choose.first = display_name(files.front());
  for (const auto& t : targets) choose.devices.push_back({t.id, t.name, is_online(state, t.id)});
  auto answer =
      co_await await_reply<std::vector<std::string>>([&](Reply<std::vector<std::string>> reply) {
        choose.reply = std::move(reply);
        state.shell.post(std::move(choose));
      });
  std::vector<Target> chosen;
  if (!answer) co_return chosen;
  // Chosen targets keep their paired order. Returned ids that match no paired device are ignored.
  for (const auto& t : targets)
    if (std::ranges::find(*answer, t.id) != answer->end()) chosen.push_back(t);
  co_return chosen;
}

void report_queued(AppState& state, const std::vector<Target>& targets) {
  for (const auto& t : targets) {
    // An offline phone gets a Waiting notice with its pending count. An online one gets its
    // current delivery's progress, or nothing if no delivery is under way.
    if (!is_online(state, t.id)) {
      state.shell.post(shell_event::Waiting{t.name, state.outbox->count_pending(t.id)});
      continue;
    }
    state.outbox->with_deliveries([&](auto& table) {
      auto it = table.find(t.id);
      if (it == table.end()) return;
      const Delivery& d = it->second;
      state.shell.post(shell_event::Progress{"out", d.device_name, d.files_done, d.files_total,
                                             d.bytes_done(), d.bytes_total});
    });
  }
}

// A file as one scan saw it. The stamp tells a file dropped anew under an old name from the
// one that had it, even when time and size match.
struct Seen {
  fs::file_time_type written;
  std::uintmax_t size;
  platform::FileStamp stamp;
  // Equality covers time, size and stamp, so any change among the three resets the two-scan wait
  // in run_output_watch.
  bool operator==(const Seen&) const = default;
};

void run_maintenance(AppState& state) {
  state.outbox->clean_sent();
  std::vector<std::string> ids;
  {
    std::lock_guard guard(state.config_lock);
    // Device ids are copied under the config lock, which is released before the outbox prunes
    // targets of devices no longer paired.
    for (const auto& d : state.config.devices) ids.push_back(d.id);
  }
  state.outbox->prune_targets(ids);
}

}  // namespace

bool is_candidate_name(std::string_view name) {
  std::string lower;
  // Only ASCII letters are lowered. "Report.PDF.crdownload", ".hidden" and "~$doc.docx" are all
  // rejected.
  for (char c : name) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.starts_with('.') || lower.starts_with('~')) return false;
  if (lower == "thumbs.db" || lower == "desktop.ini") return false;
  for (std::string_view ending : {".tmp", ".part", ".crdownload", ".download", ".partial"})
    if (lower.ends_with(ending)) return false;
  return true;
}

void enqueue_send(std::shared_ptr<AppState> state, asio::any_io_executor ex, fs::path path,
                  SendTimings timings) {
  bool was_empty;
  {
    std::lock_guard guard(state->send_queue_lock);
    was_empty = state->send_queue.empty();
    state->send_queue.push_back(std::move(path));
  }
  // Only the push that found the queue empty spawns a task; later pushes join the batch that task
  // will swap out.
  if (was_empty) asio::co_spawn(ex, settle_and_send(std::move(state), timings), asio::detached);
}

asio::awaitable<void> send_files(std::shared_ptr<AppState> state, std::vector<fs::path> paths,
                                 bool from_output) {
  std::vector<fs::path> files;
  std::size_t others = 0;
  for (auto& p : paths) {
    std::error_code ec;
    // Anything that is not a regular file, or cannot be checked, is counted and skipped rather
    // than failing the batch.
    if (fs::is_regular_file(p, ec))
      files.push_back(std::move(p));
    else
      ++others;
  }
  if (others > 0) log("Pastas não são enviadas (só arquivos): " + std::to_string(others));
  if (files.empty()) co_return;

  std::vector<Target> targets = paired_targets(*state);
  if (targets.empty()) {
    state->shell.post(
        shell_event::Notice{ui_text("notice.no_device"), ui_text("notice.no_device_sub")});
    state->shell.post(shell_event::ShowPair{});
    co_return;
  }
  // A single paired phone is used without asking. If the user chooses no phone, nothing is queued.
  if (targets.size() > 1) {
    targets = co_await choose_targets(*state, files, targets);
    if (targets.empty()) co_return;
  }
  auto added = state->outbox->queue_files(files, targets, from_output);
  // If queue_files added nothing, no progress is reported.
  if (!added.empty()) report_queued(*state, targets);
}

asio::awaitable<void> run_output_watch(std::shared_ptr<AppState> state, SendTimings timings) {
  std::map<fs::path, Seen> snapshot;
  // Files already handed over, by path, as they were then.
  std::map<fs::path, platform::FileStamp> handled;
  // Left empty at first, so maintenance runs on the first scan.
  std::optional<std::chrono::steady_clock::time_point> last_maintenance;
  for (;;) {
    co_await sleep_for(timings.scan);
    auto now = std::chrono::steady_clock::now();
    if (!last_maintenance || now - *last_maintenance >= timings.maintenance) {
      last_maintenance = now;
      run_maintenance(*state);
    }
    std::error_code ec;
    fs::directory_iterator listing(state->paths.output_dir, ec);
    // An unreadable folder skips this round and keeps the previous snapshot.
    if (ec) continue;
    std::map<fs::path, Seen> next;
    std::vector<fs::path> fresh;
    for (const auto& entry : listing) {
      std::error_code type_ec;
      if (entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec)) continue;
      if (!is_candidate_name(platform::utf8_of(entry.path().filename()))) continue;
      auto stamp = platform::file_stamp(entry.path());
      Seen seen{entry.last_write_time(type_ec), entry.file_size(type_ec),
                stamp.value_or(platform::FileStamp{})};
      // A file whose time, size or stamp could not be read stays out of next, so it needs two more
      // clean scans.
      if (type_ec || !stamp) continue;
      auto before = snapshot.find(entry.path());
      auto sent_before = handled.find(entry.path());
      // Only the same stamp counts as handed over; a new file dropped under an old name qualifies
      // again.
      bool handed_over = sent_before != handled.end() && sent_before->second == seen.stamp;
      // A file first seen in one scan is only recorded. The next scan, 2 s later, sends it if
      // nothing changed and the outbox does not already hold its path.
      if (before != snapshot.end() && before->second == seen && !handed_over &&
          !state->outbox->contains_path(entry.path()) && platform::free_to_share(entry.path()))
        fresh.push_back(entry.path());
      next.emplace(entry.path(), seen);
    }
    snapshot = std::move(next);
    // Entries for files that vanished are dropped, so a name that reappears is treated as new.
    std::erase_if(handled, [&](const auto& h) { return !snapshot.contains(h.first); });
    if (fresh.empty()) continue;
    // The stamp is recorded before sending, so later scans skip the file while it stays in the
    // folder.
    for (const auto& path : fresh) handled[path] = snapshot.at(path).stamp;
    log("Pasta output: " + std::to_string(fresh.size()) + " arquivo(s) novo(s)");
    co_await send_files(state, std::move(fresh), true);
  }
}

}  // namespace tessary

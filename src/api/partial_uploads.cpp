#include "api/partial_uploads.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <utility>

#include "core/text.h"

namespace tessary::api {

namespace fs = std::filesystem;

// One kept upload. `writer` names the request that may write it (0: none, it waits for the
// phone); `gone` is set once it left the table, so a claim on it writes no more.
struct PartialUploads::Slot {
  explicit Slot(PartialKey k) : key(std::move(k)) {}
  const PartialKey key;
  std::mutex lock;
  fs::path file;
  std::uint64_t received = 0;
  std::uint64_t writer = 0;
  Clock::time_point last_active = Clock::now();
  bool gone = false;
};

// The table, shared with the timers that expire idle uploads. Lock order: the table, then a
// slot.
struct PartialUploads::Shared {
  Shared(fs::path f, Clock::duration age) : folder(std::move(f)), max_age(age) {}
  const fs::path folder;
  const Clock::duration max_age;
  std::mutex lock;
  std::map<PartialKey, std::shared_ptr<Slot>> slots;
  std::atomic<std::uint64_t> last_writer{0};

  // Takes the slot out of the table and removes its file; the caller holds both locks.
  void erase_locked(Slot& slot) {
    auto found = slots.find(slot.key);
    if (found != slots.end() && found->second.get() == &slot) slots.erase(found);
    slot.gone = true;
    std::error_code ignored;
    fs::remove(slot.file, ignored);
  }

  // Removes the slot if nobody wrote it for max_age.
  void expire(Slot& slot) {
    std::lock_guard table(lock);
    std::lock_guard guard(slot.lock);
    if (!slot.gone && slot.writer == 0 && Clock::now() - slot.last_active >= max_age)
      erase_locked(slot);
  }
};

PartialUploads::PartialUploads(fs::path folder, Clock::duration max_age)
    : shared_(std::make_shared<Shared>(std::move(folder), max_age)) {}

std::uint64_t PartialUploads::received(const PartialKey& key) const {
  std::lock_guard table(shared_->lock);
  auto found = shared_->slots.find(key);
  if (found == shared_->slots.end()) return 0;
  std::lock_guard guard(found->second->lock);
  return found->second->received;
}

// Both take the table lock for their few file-system calls: an upload starts once per request.
Result<std::optional<PartialUploads::Claim>> PartialUploads::start(
    const PartialKey& key, boost::asio::any_io_executor executor) {
  std::lock_guard table(shared_->lock);
  auto& entry = shared_->slots[key];
  if (!entry) entry = std::make_shared<Slot>(key);
  std::shared_ptr<Slot> slot = entry;
  std::lock_guard guard(slot->lock);
  if (slot->writer != 0) return std::nullopt;
  if (slot->file.empty()) slot->file = shared_->folder / fmt::format("{}.part", random_hex(8));
  auto file = platform::OutputFile::open(slot->file, platform::OutputFile::Mode::truncate);
  if (!file) {
    shared_->erase_locked(*slot);
    return std::unexpected(std::move(file.error()));
  }
  std::uint64_t writer = ++shared_->last_writer;
  slot->writer = writer;
  slot->received = 0;
  slot->last_active = Clock::now();
  return Claim(shared_, slot, writer, std::move(*file), std::move(executor));
}

std::expected<Result<PartialUploads::Claim>, std::uint64_t> PartialUploads::resume(
    const PartialKey& key, std::uint64_t offset, boost::asio::any_io_executor executor) {
  std::lock_guard table(shared_->lock);
  auto found = shared_->slots.find(key);
  if (found == shared_->slots.end()) return std::unexpected(0);
  std::shared_ptr<Slot> slot = found->second;
  std::lock_guard guard(slot->lock);
  // Bytes are only ever added where the kept ones end: never a gap, never an overlap.
  if (slot->received != offset) return std::unexpected(slot->received);
  auto file = platform::OutputFile::open_at(slot->file, offset);
  if (!file) {
    shared_->erase_locked(*slot);
    return Result<Claim>(std::unexpected(std::move(file.error())));
  }
  std::uint64_t writer = ++shared_->last_writer;
  slot->writer = writer;
  slot->last_active = Clock::now();
  return Result<Claim>(Claim(shared_, slot, writer, std::move(*file), std::move(executor)));
}

void PartialUploads::drop_batch(const std::string& batch_id) {
  std::lock_guard table(shared_->lock);
  for (auto it = shared_->slots.begin(); it != shared_->slots.end();) {
    auto slot = (it++)->second;
    std::lock_guard guard(slot->lock);
    // An upload still running finishes as it would have; a cut one is of no further use.
    if (slot->key.batch_id == batch_id && slot->writer == 0) shared_->erase_locked(*slot);
  }
}

PartialUploads::Claim::Claim(std::shared_ptr<Shared> shared, std::shared_ptr<Slot> slot,
                             std::uint64_t writer, platform::OutputFile file,
                             boost::asio::any_io_executor executor)
    : shared_(std::move(shared)),
      slot_(std::move(slot)),
      writer_(writer),
      file_(std::move(file)),
      executor_(std::move(executor)) {}

PartialUploads::Claim::Claim(Claim&& other) noexcept
    : shared_(std::move(other.shared_)),
      slot_(std::move(other.slot_)),
      writer_(std::exchange(other.writer_, 0)),
      file_(std::move(other.file_)),
      executor_(std::move(other.executor_)) {}

PartialUploads::Claim::~Claim() {
  if (writer_ == 0) return;
  {
    std::lock_guard guard(slot_->lock);
    if (slot_->gone || slot_->writer != writer_) return;
    slot_->writer = 0;
    slot_->last_active = Clock::now();
  }
  // Kept for the phone to resume; removed if it does not come back in time. Posted rather than
  // started here, as a request may end while its runtime shuts down.
  boost::asio::post(executor_, [executor = executor_, shared = shared_, slot = slot_] {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, shared->max_age);
    timer->async_wait([timer, shared, slot](boost::system::error_code ec) {
      if (!ec) shared->expire(*slot);
    });
  });
}

std::expected<void, PartialUploads::Claim::Stop> PartialUploads::Claim::append(
    std::span<const std::byte> chunk) {
  std::lock_guard guard(slot_->lock);
  if (slot_->gone || slot_->writer != writer_)
    return std::unexpected(Stop{Stop::Why::taken_over, std::nullopt});
  if (chunk.size() > slot_->key.size - slot_->received)
    return std::unexpected(Stop{Stop::Why::too_long, std::nullopt});
  if (auto written = file_.write(chunk); !written)
    return std::unexpected(Stop{Stop::Why::write_failed, std::move(written.error())});
  slot_->received += chunk.size();
  slot_->last_active = Clock::now();
  return {};
}

std::uint64_t PartialUploads::Claim::received() const {
  std::lock_guard guard(slot_->lock);
  return slot_->received;
}

bool PartialUploads::Claim::writes() const {
  std::lock_guard guard(slot_->lock);
  return writer_ != 0 && !slot_->gone && slot_->writer == writer_;
}

std::uint64_t PartialUploads::Claim::size() const {
  return slot_->key.size;
}

Result<fs::path> PartialUploads::Claim::finish() {
  if (auto closed = file_.close(); !closed) return std::unexpected(std::move(closed.error()));
  fs::path file;
  {
    std::lock_guard table(shared_->lock);
    std::lock_guard guard(slot_->lock);
    if (slot_->gone || slot_->writer != writer_) return fail("envio retomado em outra conexão");
    auto found = shared_->slots.find(slot_->key);
    if (found != shared_->slots.end() && found->second == slot_) shared_->slots.erase(found);
    slot_->gone = true;
    file = slot_->file;
  }
  writer_ = 0;
  return file;
}

void PartialUploads::Claim::drop() {
  {
    std::lock_guard table(shared_->lock);
    std::lock_guard guard(slot_->lock);
    if (!slot_->gone && slot_->writer == writer_) shared_->erase_locked(*slot_);
  }
  writer_ = 0;
}

}  // namespace tessary::api

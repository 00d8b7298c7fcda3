// Receiving batches: a phone announces a batch, the PC user approves it, the phone uploads
// each file in its own request and closes the batch.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <fstream>
#include <thread>
#include <utility>

#include "api/transfer_rules.h"
#include "api/transfers.h"
#include "async/await_reply.h"
#include "core/text.h"
#include "files/names.h"
#include "heic_convert/heic_convert.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/devices.h"

namespace tessary::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Response;
using http::text_response;
using namespace std::chrono_literals;

Transfers::Transfers(std::shared_ptr<AppState> app, TransferOptions settings)
    : state(std::move(app)),
      options(std::move(settings)),
      links(std::make_shared<DownloadLinks>(options.links)),
      blocking(std::max<std::size_t>(options.blocking_threads, 1)),
      partials(state->paths.tmp_dir, options.partial_max_age) {
  if (!options.show_items) options.show_items = platform::show_items_in_file_manager;
  if (!options.free_space) options.free_space = platform::free_space;
}

namespace {

constexpr auto kProgressInterval = 200ms;

struct BatchReq {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::vector<KindCount> kinds;
  std::optional<std::string> first;
  std::vector<Thumb> thumbs;
};

std::uint64_t unsigned_at(const nlohmann::json& j, const char* key) {
  const auto& value = j.at(key);
  if (!value.is_number_unsigned())
    throw nlohmann::json::type_error::create(302, fmt::format("{} must be unsigned", key), &value);
  return value.get<std::uint64_t>();
}

// Unknown keys are ignored; "kinds", "first" and "thumbs" may be missing.
BatchReq batch_request(const nlohmann::json& j) {
  BatchReq req;
  req.count = unsigned_at(j, "count");
  req.bytes = unsigned_at(j, "bytes");
  if (j.contains("kinds"))
    for (const auto& kind : j.at("kinds"))
      req.kinds.push_back({kind.at("ext").get<std::string>(), unsigned_at(kind, "count")});
  if (j.contains("first") && !j.at("first").is_null()) req.first = j.at("first").get<std::string>();
  if (j.contains("thumbs"))
    for (const auto& thumb : j.at("thumbs"))
      req.thumbs.push_back({thumb.at("src").get<std::string>(), thumb.at("video").get<bool>()});
  return req;
}

Response unknown_batch() {
  return text_response(404, "lote inexistente");
}

Response refused(const Refusal& refusal) {
  return text_response(refusal.status, refusal.text);
}

// Tells the progress window where the batch stands; the caller holds the batches lock.
void post_progress(AppState& state, const Batch& batch) {
  state.shell.post(shell_event::Progress{.direction = "in",
                                         .device = batch.device_name,
                                         .files_done = batch.files.size(),
                                         .files_total = batch.count,
                                         .bytes_done = std::min(batch.received, batch.bytes),
                                         .bytes_total = batch.bytes});
}

// Asks the PC user; silence, a closed window or an unreachable shell count as a refusal.
awaitable<Decision> ask_approval(Transfers& transfers, const Device& device, const BatchReq& req) {
  auto post = [&](Reply<Decision> reply) {
    transfers.state->shell.post(shell_event::Approve{
        .device = device.name,
        .count = req.count,
        .bytes = req.bytes,
        .kinds = approval_kinds(req.kinds),
        .first = req.first ? std::optional(safe_name(*req.first)) : std::nullopt,
        .thumbs = approval_thumbs(req.thumbs),
        .reply = std::move(reply)});
  };
  auto decision = co_await await_reply<Decision>(post, transfers.options.approval_wait);
  co_return decision.value_or(Decision::refuse);
}

// A batch that cannot fit on the receive folder's disk is refused before anyone is asked, with
// both sizes for the phone to show. When the free space cannot be read the batch goes on.
std::optional<Response> refuse_without_space(Transfers& transfers, const Device& device,
                                             const BatchReq& req) {
  auto free = transfers.options.free_space(transfers.state->paths.input_dir);
  std::uint64_t needed = space_needed(req.bytes);
  if (!free || *free >= needed) return std::nullopt;
  log(fmt::format(
      "Sem espaço para o lote de {}: {} arquivos ({} bytes) pedem {} bytes livres, há {}",
      device.name, req.count, req.bytes, needed, *free));
  return http::json_response({{"free", *free}, {"needed", needed}}, 507);
}

// Waits for the disk without holding the network thread.
asio::awaitable<Result<void>> remember_always_accept(AppState& state, std::string device_id) {
  ConfigSaver::Pending saving;
  {
    std::lock_guard guard(state.config_lock);
    for (auto& device : state.config.devices)
      if (device.id == device_id) device.always_accept = true;
    saving = state.saver.save_awaitable(state.config);
  }
  co_return co_await saving.result();
}

// Whether the batch is open and was opened by this device.
bool owns_batch(AppState& state, const std::string& batch_id, const std::string& device_id) {
  std::lock_guard guard(state.batches_lock);
  auto batch = state.batches.find(batch_id);
  return batch != state.batches.end() && batch->second.device_id == device_id;
}

// Counts body bytes as they arrive; bytes progress reaches the window at most every 200 ms.
void count_received(AppState& state, const std::string& batch_id, std::uint64_t n) {
  std::lock_guard guard(state.batches_lock);
  auto found = state.batches.find(batch_id);
  if (found == state.batches.end()) return;
  Batch& batch = found->second;
  batch.received += n;
  auto now = std::chrono::steady_clock::now();
  if (now - batch.last_progress >= kProgressInterval) {
    batch.last_progress = now;
    post_progress(state, batch);
  }
}

// A file that is removed when the upload does not get as far as keeping it.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  RemoveOnExit(RemoveOnExit&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  RemoveOnExit& operator=(RemoveOnExit&&) = delete;
  ~RemoveOnExit() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

// Streams a body of unknown size into a fresh ".part" file, chunk by chunk. Without a size
// the upload cannot be resumed, so a failure removes it.
awaitable<std::expected<RemoveOnExit, Response>> receive_body(AppState& state,
                                                              const std::string& batch_id,
                                                              http::Body& body) {
  fs::path path = state.paths.tmp_dir / fmt::format("{}.part", random_hex(8));
  auto file = platform::OutputFile::open(path, platform::OutputFile::Mode::truncate);
  if (!file) co_return std::unexpected(text_response(500, file.error().text()));
  RemoveOnExit part(path);
  for (;;) {
    auto chunk = co_await body.read_some();
    if (!chunk) co_return std::unexpected(text_response(400, chunk.error().text()));
    if (chunk->empty()) break;
    if (auto written = file->write(*chunk); !written)
      co_return std::unexpected(text_response(500, written.error().text()));
    count_received(state, batch_id, chunk->size());
  }
  if (auto closed = file->close(); !closed)
    co_return std::unexpected(text_response(500, closed.error().text()));
  co_return part;
}

// Where a PUT's body belongs: from which byte, in a file of which size. A PUT without
// Content-Range is the whole file, of its Content-Length when it gave one.
struct UploadPlace {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> size;
};

std::expected<UploadPlace, Response> upload_place(const http::Request& request) {
  auto header = request.header("content-range");
  if (!header) return UploadPlace{0, request.body.length()};
  auto range = content_range(*header);
  if (!range || range->last + 1 != range->size)
    return std::unexpected(text_response(400, fmt::format("Content-Range inválido: {}", *header)));
  if (auto length = request.body.length(); length && *length != range->size - range->first)
    return std::unexpected(text_response(400, "Content-Range não confere com o corpo"));
  return UploadPlace{range->first, range->size};
}

// Takes the upload from the first byte, or from where what the PC kept of it ends. Nothing
// when the phone sends two files of one name and size at once: the second is not kept.
std::expected<std::optional<PartialUploads::Claim>, Response> claim_upload(
    Transfers& transfers, const PartialKey& key, std::uint64_t first,
    asio::any_io_executor executor) {
  if (first == 0) {
    auto started = transfers.partials.start(key, std::move(executor));
    if (!started) return std::unexpected(text_response(500, started.error().text()));
    return std::move(*started);
  }
  auto resumed = transfers.partials.resume(key, first, std::move(executor));
  if (!resumed)
    return std::unexpected(text_response(
        409,
        fmt::format("retomada fora de lugar: o PC tem {} bytes deste arquivo", resumed.error())));
  if (!*resumed) return std::unexpected(text_response(500, resumed->error().text()));
  return std::move(**resumed);
}

// Streams the body into an upload of known size, from where it stands. Cut off, the upload
// stays in the temporary folder for the phone to send the rest; only a complete file leaves.
awaitable<std::expected<RemoveOnExit, Response>> receive_resumable(Transfers& transfers,
                                                                   const std::string& batch_id,
                                                                   PartialUploads::Claim& claim,
                                                                   http::Body& body) {
  using Why = PartialUploads::Claim::Stop::Why;
  for (;;) {
    auto chunk = co_await body.read_some();
    if (!chunk) co_return std::unexpected(text_response(400, chunk.error().text()));
    if (chunk->empty()) break;
    auto appended = claim.append(*chunk);
    if (!appended && appended.error().why == Why::taken_over)
      co_return std::unexpected(text_response(409, "envio retomado em outra conexão"));
    if (!appended && appended.error().why == Why::too_long) {
      claim.drop();
      co_return std::unexpected(text_response(400, "corpo maior que o tamanho anunciado"));
    }
    if (!appended) {
      claim.drop();
      co_return std::unexpected(text_response(500, appended.error().error->text()));
    }
    count_received(*transfers.state, batch_id, chunk->size());
  }
  if (!claim.writes())
    co_return std::unexpected(text_response(409, "envio retomado em outra conexão"));
  if (claim.received() < claim.size())
    co_return std::unexpected(text_response(
        400, fmt::format("corpo incompleto: {} de {} bytes", claim.received(), claim.size())));
  auto finished = claim.finish();
  if (!finished) {
    claim.drop();
    co_return std::unexpected(text_response(500, finished.error().text()));
  }
  co_return RemoveOnExit(std::move(*finished));
}

// The whole file in the temporary folder, however many requests it took.
awaitable<std::expected<RemoveOnExit, Response>> receive_upload(
    Transfers& transfers, const std::string& batch_id, const std::string& device_id,
    const std::string& name, const UploadPlace& place, http::Body& body) {
  if (!place.size) co_return co_await receive_body(*transfers.state, batch_id, body);
  PartialKey key{device_id, batch_id, name, *place.size};
  auto claim = claim_upload(transfers, key, place.first, co_await asio::this_coro::executor);
  if (!claim) co_return std::unexpected(std::move(claim.error()));
  if (!*claim) co_return co_await receive_body(*transfers.state, batch_id, body);
  co_return co_await receive_resumable(transfers, batch_id, **claim, body);
}

// The first bytes of a received file, where a HEIC photo names its brand.
std::vector<std::byte> head_of(const fs::path& path) {
  std::array<char, 16> head{};
  std::ifstream in(path, std::ios::binary);
  in.read(head.data(), head.size());
  auto n = static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0));
  auto bytes = std::as_bytes(std::span(head)).first(n);
  return {bytes.begin(), bytes.end()};
}

// The phone's time stamp, milliseconds since 1970; failures leave the file's own time.
void apply_mtime(const fs::path& path, std::uint64_t mtime_ms) {
  // Far beyond any real photo, and beyond what the file clock can hold.
  if (mtime_ms > 10'000'000'000'000) return;
  std::chrono::sys_time<std::chrono::milliseconds> when{
      std::chrono::milliseconds(static_cast<std::int64_t>(mtime_ms))};
  std::error_code ignored;
  fs::last_write_time(path, std::chrono::file_clock::from_sys(when), ignored);
}

// Moves a finished file from the temporary folder into the receive folder under the first
// free name. Only complete files ever appear there, so whatever a crash cuts off stays in
// the temporary folder, where the next start removes it. The gate serialises parallel
// uploads of one name; the rename itself never replaces a file that appeared from outside.
Result<fs::path> place_received(AppState& state, const fs::path& finished, std::string_view name) {
  std::lock_guard gate(state.upload_gate);
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = unique_path(state.paths.input_dir, name);
    auto moved = platform::rename_if_free(finished, path);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved) return path;
  }
  return fail("sem nome livre para " + std::string(name));
}

std::uint8_t jpeg_quality(AppState& state) {
  std::lock_guard guard(state.config_lock);
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(state.config.jpeg_quality, 0, 255));
}

// Converts on the blocking pool; the waiting request holds no thread meanwhile. The answer
// carries the converter's outermost message, as the phone shows it.
awaitable<Result<void>> convert_heic(Transfers& transfers, fs::path source, fs::path destination,
                                     std::uint8_t quality) {
  auto work = [source, destination, quality]() -> awaitable<Result<void>> {
    try {
      auto converted = heic_convert::convert(source, destination, quality);
      if (!converted) co_return fail(converted.error().message);
      co_return Result<void>{};
    } catch (const std::exception& e) {
      co_return fail(e.what());
    }
  };
  co_return co_await asio::co_spawn(transfers.blocking.get_executor(), work, asio::use_awaitable);
}

struct UploadQuery {
  std::string name;
  std::optional<std::uint64_t> mtime;
  std::optional<std::uint64_t> size;
};

std::expected<UploadQuery, Response> upload_query(std::string_view query) {
  auto pairs = http::parse_query(query);
  if (!pairs) return std::unexpected(text_response(400, pairs.error().text()));
  std::optional<std::string> name;
  std::optional<std::uint64_t> mtime, size;
  auto number = [](std::string_view value) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size())
      return std::nullopt;
    return n;
  };
  for (auto& [key, value] : *pairs) {
    if (key == "name") {
      name = value;
    } else if (key == "mtime") {
      mtime = number(value);
      if (!mtime) return std::unexpected(text_response(400, "mtime inválido"));
    } else if (key == "size") {
      size = number(value);
      if (!size) return std::unexpected(text_response(400, "size inválido"));
    }
  }
  if (!name) return std::unexpected(text_response(400, "falta o parâmetro name"));
  return UploadQuery{std::move(*name), mtime, size};
}

// Records a saved file in its batch, if the batch is still open.
void record_saved_file(AppState& state, const std::string& batch_id, const fs::path& path) {
  std::lock_guard guard(state.batches_lock);
  auto found = state.batches.find(batch_id);
  if (found == state.batches.end()) return;
  found->second.files.push_back(path);
  post_progress(state, found->second);
}

}  // namespace

awaitable<Response> open_batch(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto json = co_await http::read_json(request);
  if (!json) co_return std::move(json.error());
  BatchReq req;
  try {
    req = batch_request(*json);
  } catch (const nlohmann::json::exception& e) {
    co_return http::json_shape_error(e.what());
  }
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) co_return refused(device.error());
  if (auto full = refuse_without_space(transfers, *device, req)) co_return std::move(*full);

  if (!device->always_accept) {
    Decision decision = co_await ask_approval(transfers, *device, req);
    if (decision == Decision::refuse) co_return text_response(403, "recusado");
    if (decision == Decision::always) {
      auto saved = co_await remember_always_accept(state, device->id);
      if (!saved) co_return text_response(500, saved.error().text());
    }
  }

  std::string id = random_hex(8);
  {
    std::lock_guard guard(state.batches_lock);
    Batch& batch = state.batches[id] = Batch{.device_id = device->id,
                                             .device_name = device->name,
                                             .files = {},
                                             .last_progress = std::chrono::steady_clock::now(),
                                             .count = req.count,
                                             .bytes = req.bytes,
                                             .received = 0};
    post_progress(state, batch);
  }
  log(fmt::format("Lote {}: {} quer enviar {} arquivos ({} bytes)", id, device->name, req.count,
                  req.bytes));
  co_return http::json_response({{"batch_id", id}});
}

// The file a request names, its phone and its batch, or the answer refusing them.
struct UploadTarget {
  Device device;
  std::string batch_id;
  UploadQuery query;
};
std::expected<UploadTarget, Response> upload_target(AppState& state, http::Request& request) {
  auto query = upload_query(request.query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) return std::unexpected(refused(device.error()));
  std::string batch_id(request.param("id").value_or(""));
  if (!owns_batch(state, batch_id, device->id)) return std::unexpected(unknown_batch());
  return UploadTarget{std::move(*device), std::move(batch_id), std::move(*query)};
}

awaitable<Response> receive_file(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto target = upload_target(state, request);
  if (!target) co_return std::move(target.error());
  const Device& device = target->device;
  const std::string& batch_id = target->batch_id;
  const UploadQuery& query = target->query;

  auto place = upload_place(request);
  if (!place) co_return std::move(place.error());
  auto upload =
      co_await receive_upload(transfers, batch_id, device.id, query.name, *place, request.body);
  if (!upload) co_return std::move(upload.error());
  if (query.mtime) apply_mtime(upload->path(), *query.mtime);

  std::string name = safe_name(query.name);
  bool heic = is_heic_upload(head_of(upload->path()), name);
  // A photo is converted beside its upload; the finished file is what gets a name.
  RemoveOnExit converted(heic ? state.paths.tmp_dir / fmt::format("{}.part", random_hex(8))
                              : fs::path());
  if (heic) {
    auto done =
        co_await convert_heic(transfers, upload->path(), converted.path(), jpeg_quality(state));
    if (!done) co_return text_response(500, done.error().text());
  }
  const RemoveOnExit& finished = heic ? converted : *upload;
  auto placed = place_received(state, finished.path(), heic ? jpeg_name(name) : name);
  if (!placed) co_return text_response(500, placed.error().text());
  fs::path saved = *placed;
  // Renamed away; a converted upload's source goes with its guard.
  if (heic)
    converted.keep();
  else
    upload->keep();

  record_saved_file(state, batch_id, saved);
  std::string saved_as = platform::utf8_of(saved.filename());
  log(fmt::format("  + {}{}", saved_as, heic ? " (convertido de HEIC)" : ""));
  co_return http::json_response({{"saved_as", saved_as}});
}

awaitable<Response> finish_batch(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) co_return refused(device.error());
  std::string batch_id(request.param("id").value_or(""));
  Batch batch;
  {
    std::lock_guard guard(state.batches_lock);
    auto found = state.batches.find(batch_id);
    if (found == state.batches.end() || found->second.device_id != device->id)
      co_return unknown_batch();
    batch = std::move(found->second);
    state.batches.erase(found);
  }
  transfers.partials.drop_batch(batch_id);
  log(fmt::format("Lote {} concluído: {} de {} arquivos", batch_id, batch.files.size(),
                  batch.count));
  state.shell.post(shell_event::DoneIn{.device = batch.device_name, .count = batch.files.size()});
  if (!batch.files.empty()) {
    // The file manager may take a while to answer; the phone does not wait for it.
    std::thread([show = transfers.options.show_items, folder = state.paths.input_dir,
                 files = batch.files] {
      platform::set_thread_name("selecao");
      if (auto shown = show(folder, files); !shown) log("Explorer: " + shown.error().text());
    }).detach();
  }
  co_return http::json_response({{"received", batch.files.size()}});
}

awaitable<Response> upload_offset(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto target = upload_target(state, request);
  if (!target) co_return std::move(target.error());
  const Device& device = target->device;
  const std::string& batch_id = target->batch_id;
  const UploadQuery& query = target->query;
  if (!query.size) co_return text_response(400, "falta o parâmetro size");
  auto received = transfers.partials.received({device.id, batch_id, query.name, *query.size});
  co_return http::json_response({{"received", received}});
}

void remove_stale_uploads(const fs::path& tmp_dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp_dir, ec)) {
    std::error_code ignored;
    if (entry.path().extension() == ".part" && entry.is_regular_file(ignored))
      fs::remove(entry.path(), ignored);
  }
}

}  // namespace tessary::api

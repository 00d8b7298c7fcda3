// The phone's inbox: a long poll of the files queued for it, their download with progress
// for the PC's panel, and the acknowledgement once the phone has saved a file.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "api/transfer_rules.h"
#include "api/transfers.h"
#include "files/names.h"
#include "log/log.h"
#include "platform/platform.h"
#include "state/devices.h"

namespace tessary::api {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using http::Response;
using http::text_response;
using namespace std::chrono_literals;

namespace {

constexpr auto kProgressInterval = 200ms;

Response refused(const Refusal& refusal) {
  return text_response(refusal.status, refusal.text);
}

struct PollQuery {
  std::uint64_t wait = 0;
  std::vector<std::string> have;  // sorted
};

std::expected<PollQuery, Response> poll_query(std::string_view query) {
  auto pairs = http::parse_query(query);
  if (!pairs) return std::unexpected(text_response(400, pairs.error().text()));
  PollQuery poll;
  for (auto& [key, value] : *pairs) {
    if (key == "wait") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), poll.wait);
      if (ec != std::errc{} || end != value.data() + value.size())
        return std::unexpected(text_response(400, "wait inválido"));
    } else if (key == "have") {
      poll.have = sorted_ids(value);
    }
  }
  return poll;
}

// An item a browser is fetching through a link says so, so the phone neither offers it again
// meanwhile nor mistakes a cut download for one under way.
Response inbox_answer(const std::vector<OutboxItem>& items, DownloadLinks& links,
                      const std::string& device) {
  auto list = nlohmann::json::array();
  for (const auto& item : items) {
    nlohmann::json entry{{"id", item.id},
                         {"name", item.name},
                         {"size", item.size},
                         {"type", std::string(mime_type_for(item.name))}};
    if (links.fetching(device, item.id)) entry["fetching"] = true;
    list.push_back(std::move(entry));
  }
  return http::json_response({{"items", std::move(list)}});
}

std::vector<std::string> sorted_ids_of(const std::vector<OutboxItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  std::ranges::sort(ids);
  return ids;
}

// A registration on the outbox's change signal, withdrawn with the object.
class ChangeWatch {
 public:
  explicit ChangeWatch(ChangeSignal& signal)
      : signal_(signal), ticket_(signal.wait([changed = changed_] { changed.set(true); })) {}
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;
  ~ChangeWatch() { signal_.cancel(ticket_); }

  // Waits for the signal at most `limit`; holds no thread meanwhile.
  asio::awaitable<void> wait(std::chrono::steady_clock::duration limit) const {
    co_await changed_.wait(limit);
  }

 private:
  ChangeSignal& signal_;
  http::Later<bool> changed_;
  std::uint64_t ticket_;
};

void post_out_progress(AppState& state, const Delivery& delivery) {
  state.shell.post(shell_event::Progress{.direction = "out",
                                         .device = delivery.device_name,
                                         .files_done = delivery.files_done,
                                         .files_total = delivery.files_total,
                                         .bytes_done = delivery.bytes_done(),
                                         .bytes_total = delivery.bytes_total});
}

// The queued file as the phone pulls it, feeding the phone's delivery record: bytes as they
// are read (throttled to five events a second), and the file as done once all of it was read.
class DeliverySource final : public http::BodySource {
 public:
  DeliverySource(std::unique_ptr<http::BodySource> file, std::shared_ptr<AppState> state,
                 std::string device, std::string item)
      : file_(std::move(file)),
        state_(std::move(state)),
        device_(std::move(device)),
        item_(std::move(item)) {}

  std::optional<std::uint64_t> size() const override { return file_->size(); }

  asio::awaitable<Result<http::Bytes>> next() override {
    auto chunk = co_await file_->next();
    if (!chunk) co_return chunk;
    if (chunk->empty()) {
      if (!ended_) finished();
      ended_ = true;
    } else {
      sent_ += chunk->size();
      advanced();
    }
    co_return chunk;
  }

 private:
  void advanced() {
    state_->outbox->with_deliveries([&](auto& deliveries) {
      auto found = deliveries.find(device_);
      if (found == deliveries.end()) return;
      Delivery& delivery = found->second;
      delivery.bytes_sent[item_] = sent_;
      auto now = std::chrono::steady_clock::now();
      if (now - delivery.last_progress >= kProgressInterval) {
        delivery.last_progress = now;
        post_out_progress(*state_, delivery);
      }
    });
  }

  void finished() {
    state_->outbox->with_deliveries([&](auto& deliveries) {
      auto found = deliveries.find(device_);
      if (found == deliveries.end()) return;
      Delivery& delivery = found->second;
      if (delivery.pending.erase(item_) > 0) ++delivery.files_done;
      post_out_progress(*state_, delivery);
      if (delivery.pending.empty()) {
        state_->shell.post(
            shell_event::DoneOut{.device = delivery.device_name, .count = delivery.files_done});
        deliveries.erase(found);
      }
    });
  }

  std::unique_ptr<http::BodySource> file_;
  std::shared_ptr<AppState> state_;
  std::string device_;
  std::string item_;
  std::uint64_t sent_ = 0;
  bool ended_ = false;
};

// A download through a link: the file is delivered once its last byte has been written to the
// connection, as the browser's download manager sends no acknowledgement. A cut transfer
// leaves it queued.
class LinkSource final : public http::BodySource {
 public:
  LinkSource(std::unique_ptr<http::BodySource> delivery, std::shared_ptr<AppState> state,
             std::shared_ptr<DownloadLinks> links, LinkTarget target)
      : delivery_(std::move(delivery)),
        state_(std::move(state)),
        links_(std::move(links)),
        target_(std::move(target)) {
    links_->started(target_);
  }
  LinkSource(const LinkSource&) = delete;
  LinkSource& operator=(const LinkSource&) = delete;
  ~LinkSource() override { links_->ended(target_); }

  std::optional<std::uint64_t> size() const override { return delivery_->size(); }
  asio::awaitable<Result<http::Bytes>> next() override { return delivery_->next(); }
  void sent() override { state_->outbox->acknowledge(target_.item, target_.device); }

 private:
  std::unique_ptr<http::BodySource> delivery_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<DownloadLinks> links_;
  LinkTarget target_;
};

// The queued file opened for the download. Only a regular file can be sent: a folder would
// open and then fail in the middle of the body, and a pipe would never answer.
Result<std::unique_ptr<http::BodySource>> queued_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (!ec && !fs::is_regular_file(status))
    return fail("não é um arquivo comum: " + lossy_text(platform::utf8_of(path)));
  return http::file_source(path);
}

}  // namespace

awaitable<Response> inbox_poll(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto query = poll_query(request.query);
  if (!query) co_return std::move(query.error());
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) co_return refused(device.error());

  auto longest = transfers.options.longest_poll;
  auto asked = std::chrono::seconds(std::min<std::uint64_t>(query->wait, 24 * 3600));
  auto deadline = std::chrono::steady_clock::now() +
                  std::min<std::chrono::steady_clock::duration>(asked, longest);
  for (;;) {
    // Registered before reading, so a file queued in between still wakes this request.
    ChangeWatch watch(state.outbox->changes());
    auto items = state.outbox->pending_for(device->id);
    auto now = std::chrono::steady_clock::now();
    if (sorted_ids_of(items) != query->have || now >= deadline)
      co_return inbox_answer(items, *transfers.links, device->id);
    co_await watch.wait(deadline - now);
    // The phone has gone (stream reset, connection closed): nobody waits for the answer.
    if (co_await http::client_gone()) co_return http::empty_response(204);
  }
}

awaitable<Response> inbox_download(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) co_return refused(device.error());
  std::string id(request.param("id").value_or(""));
  auto item = state.outbox->find_item(id);
  if (!item || !item->pending_for(device->id)) co_return text_response(404, "não está na fila");

  auto file = queued_file(item->path);
  if (!file) {
    log(fmt::format("Arquivo da fila sumiu ({}): {}", item->name, file.error().text()));
    state.outbox->remove_item(id);
    co_return text_response(410, "arquivo não existe mais");
  }
  state.outbox->with_deliveries([&](auto& deliveries) {
    // A repeated download starts over.
    if (auto found = deliveries.find(device->id); found != deliveries.end())
      found->second.bytes_sent[id] = 0;
  });

  // Content-Length comes from the file as opened.
  Response response;
  response.header("Content-Type", std::string(mime_type_for(item->name)))
      .header("Content-Disposition", attachment_disposition(item->name))
      .header("Cache-Control", "no-store");
  response.body =
      std::make_unique<DeliverySource>(std::move(*file), transfers.state, device->id, id);
  co_return response;
}

awaitable<Response> inbox_link(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) co_return refused(device.error());
  std::string id(request.param("id").value_or(""));
  auto item = state.outbox->find_item(id);
  if (!item || !item->pending_for(device->id)) co_return text_response(404, "não está na fila");
  auto key = transfers.links->issue(device->id, id);
  if (!key) co_return text_response(503, "links de download demais; tente de novo");
  co_return http::json_response({{"url", download_path(*key, item->name)}});
}

awaitable<Response> download_by_link(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  // A HEAD request (a browser's look before the download) leaves the link usable.
  std::string_view key = request.param("key").value_or("");
  bool head = request.method == "HEAD";
  auto target = head ? transfers.links->peek(key) : transfers.links->spend(key);
  if (!target) co_return text_response(404, "link de download inválido ou expirado");
  auto item = state.outbox->find_item(target->item);
  if (!item || !item->pending_for(target->device)) co_return text_response(404, "não está na fila");

  auto file = queued_file(item->path);
  if (!file) {
    log(fmt::format("Arquivo da fila sumiu ({}): {}", item->name, file.error().text()));
    state.outbox->remove_item(target->item);
    co_return text_response(410, "arquivo não existe mais");
  }
  Response response;
  response.header("Content-Type", std::string(mime_type_for(item->name)))
      .header("Content-Disposition", attachment_disposition(item->name))
      .header("Cache-Control", "no-store");
  if (head) {
    response.body = std::move(*file);
    co_return response;
  }
  state.outbox->with_deliveries([&](auto& deliveries) {
    if (auto found = deliveries.find(target->device); found != deliveries.end())
      found->second.bytes_sent[target->item] = 0;
  });
  auto delivery = std::make_unique<DeliverySource>(std::move(*file), transfers.state,
                                                   target->device, target->item);
  response.body =
      std::make_unique<LinkSource>(std::move(delivery), transfers.state, transfers.links, *target);
  co_return response;
}

awaitable<Response> inbox_ack(Transfers& transfers, http::Request& request) {
  AppState& state = *transfers.state;
  auto device = authenticate(state, request.header("authorization"), request.header("x-ty-device"));
  if (!device) co_return refused(device.error());
  state.outbox->acknowledge(std::string(request.param("id").value_or("")), device->id);
  co_return http::empty_response(204);
}

}  // namespace tessary::api

// The transfer routes: receive batches from a phone and serve its inbox. Each handler
// authenticates the device itself (the batch opening reads its body first).
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "api/download_links.h"
#include "api/partial_uploads.h"
#include "core/error.h"
#include "http/http.h"
#include "state/app_state.h"

namespace tessary::api {

using boost::asio::awaitable;

struct TransferOptions {
  // How long the PC user has to answer the approval window.
  std::chrono::steady_clock::duration approval_wait = std::chrono::seconds(120);
  // The longest an inbox request waits for news, whatever the phone asks.
  std::chrono::steady_clock::duration longest_poll = std::chrono::seconds(30);
  // Threads that convert HEIC photos, away from the request threads.
  std::size_t blocking_threads = 2;
  // Selects the received files in the file manager; called on a thread of its own.
  std::function<Result<void>(const std::filesystem::path& folder,
                             const std::vector<std::filesystem::path>& files)>
      show_items;
  // How long an upload cut off before its end is kept, from its last byte, for the phone to
  // send the rest: a day covers a phone that lost the Wi-Fi overnight. It goes sooner when
  // its batch is closed, and at the next start (batches do not outlive the program).
  std::chrono::steady_clock::duration partial_max_age = std::chrono::hours(24);
  // Bytes free on the disk of a folder; the receive folder's decides whether a batch fits.
  std::function<Result<std::uint64_t>(const std::filesystem::path& folder)> free_space;
  // The download links a phone asks for when a file is too large to hold in its memory.
  LinkLimits links;
};

// What the transfer routes share: the application state, the options and the blocking pool.
struct Transfers {
  explicit Transfers(std::shared_ptr<AppState> app, TransferOptions settings = {});

  std::shared_ptr<AppState> state;
  TransferOptions options;
  std::shared_ptr<DownloadLinks> links;
  boost::asio::thread_pool blocking;
  PartialUploads partials;
};

// POST /api/batches
awaitable<http::Response> open_batch(Transfers& transfers, http::Request& request);
// PUT /api/batches/{id}/files?name=…&mtime=…, the whole file or, with Content-Range, the rest
// of one that was cut off
awaitable<http::Response> receive_file(Transfers& transfers, http::Request& request);
// GET /api/batches/{id}/files?name=…&size=…: how many bytes of that upload the PC keeps
awaitable<http::Response> upload_offset(Transfers& transfers, http::Request& request);
// POST /api/batches/{id}/finish
awaitable<http::Response> finish_batch(Transfers& transfers, http::Request& request);

// GET /api/inbox?wait=…&have=…
awaitable<http::Response> inbox_poll(Transfers& transfers, http::Request& request);
// GET /api/inbox/{id}
awaitable<http::Response> inbox_download(Transfers& transfers, http::Request& request);
// POST /api/inbox/{id}/link: a single-use, short-lived link for the browser's download manager
awaitable<http::Response> inbox_link(Transfers& transfers, http::Request& request);
// GET /dl/{key}/{name}: the file behind a link, counted as delivered once all of it was sent
awaitable<http::Response> download_by_link(Transfers& transfers, http::Request& request);
// POST /api/inbox/{id}/ack
awaitable<http::Response> inbox_ack(Transfers& transfers, http::Request& request);

// Removes the ".part" files of uploads and conversions that an earlier run left unfinished. Call
// before the service starts: then every such file is stale, since only one copy of the program runs
// (a time comparison would not do, as uploads carry the phone's time stamps).
void remove_stale_uploads(const std::filesystem::path& tmp_dir);

}  // namespace tessary::api

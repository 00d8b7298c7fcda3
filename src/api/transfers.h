// The transfer routes: receive batches from a phone and serve its inbox. Each handler
// authenticates the device itself (the batch opening reads its body first).
#pragma once

#include "http/http.h"
#include "state/app_state.h"

namespace tessary::api {

using boost::asio::awaitable;

// POST /api/batches
awaitable<http::Response> open_batch(AppState& state, http::Request& request);
// PUT /api/batches/{id}/files?name=…&mtime=…
awaitable<http::Response> receive_file(AppState& state, http::Request& request);
// POST /api/batches/{id}/finish
awaitable<http::Response> finish_batch(AppState& state, http::Request& request);

// GET /api/inbox?wait=…&have=…
awaitable<http::Response> inbox_poll(AppState& state, http::Request& request);
// GET /api/inbox/{id}
awaitable<http::Response> inbox_download(AppState& state, http::Request& request);
// POST /api/inbox/{id}/ack
awaitable<http::Response> inbox_ack(AppState& state, http::Request& request);

}  // namespace tessary::api

// The two route tables: the plain-HTTP one for a phone's first contact (set-up page and the
// authority's certificate) and the HTTPS one for the phone app and its JSON API.
#pragma once

#include <memory>

#include "api/transfers.h"
#include "http/http.h"
#include "state/app_state.h"

namespace tessary::api {

struct Routers {
  std::shared_ptr<const http::Router> plain;
  std::shared_ptr<const http::Router> secure;
};

Routers build_routers(std::shared_ptr<AppState> state, TransferOptions transfer_options = {});

// The bundle fallback shared by both listeners.
boost::asio::awaitable<http::Response> serve_asset(http::Request& request);

}  // namespace tessary::api

// Stand-ins until the transfer handlers land: the routes exist and answer 501.
#include "api/transfers.h"

namespace tessary::api {

namespace {
// Each of the six handlers below answers through this one coroutine, so every route gets the same
// 501 status and plain-text body; changing the code or text here changes all of them.
awaitable<http::Response> not_yet() {
  co_return http::text_response(501, "ainda não disponível");
}
}  // namespace

// The state and request are ignored. The handler returns not_yet's coroutine object directly
// instead of awaiting it, which works because both have the same awaitable type.
awaitable<http::Response> open_batch(AppState&, http::Request&) {
  return not_yet();
}
awaitable<http::Response> receive_file(AppState&, http::Request&) {
  return not_yet();
}
awaitable<http::Response> finish_batch(AppState&, http::Request&) {
  return not_yet();
}
awaitable<http::Response> inbox_poll(AppState&, http::Request&) {
  return not_yet();
}
awaitable<http::Response> inbox_download(AppState&, http::Request&) {
  return not_yet();
}
awaitable<http::Response> inbox_ack(AppState&, http::Request&) {
  return not_yet();
}

}  // namespace tessary::api

/*
 * Builds the two routers the server answers with. The plain router serves the setup page, the
 * authority certificate and the bundled assets. The secure router serves the pairing, device and
 * transfer API, and falls back to the same assets. The handlers share one AppState held by
 * shared_ptr: each lambda captures a copy of the pointer, so the state lives as long as any route
 * that uses it. Device routes check the authorization and x-ty-device headers before their handler
 * runs, and transfer routes all share one Transfers object.
 */
#include <string>

#include "api/api.h"
#include "api/transfers.h"
#include "assets/assets.h"
#include "assets/bundle.h"
#include "i18n/i18n.h"
#include "state/devices.h"

namespace tessary::api {

namespace asio = boost::asio;
using http::Request;
using http::Response;

namespace {

Response refusal(const Refusal& r) {
  return http::text_response(r.status, r.text);
}

// Runs the handler for an authenticated device, or answers 401 before it runs.
template <class F>
http::Handler device_route(std::shared_ptr<AppState> state, F handler) {
  // Authentication runs anew on every request, so a device that was forgotten after pairing is
  // refused with its Refusal's status and text, and the handler never sees it.
  return [state, handler](Request& request) -> asio::awaitable<Response> {
    auto device =
        authenticate(*state, request.header("authorization"), request.header("x-ty-device"));
    if (!device) co_return refusal(device.error());
    co_return co_await handler(*state, request, *device);
  };
}

asio::awaitable<Response> setup_page(AppState& state, Request& request) {
  auto page = lookup_asset("/setup.html");
  if (!page) co_return http::empty_response(404);
  // The page's language comes from the browser's Accept-Language header, filtered by
  // usable_accept_language, and inject_i18n fills the page in that language.
  std::string language = accept_language(usable_accept_language(request.header("accept-language")));
  std::string html = inject_i18n(page->content, language);
  // The search restarts at the front after each replacement, so every occurrence is replaced; 13
  // is the length of "{{HTTPS_URL}}".
  for (std::size_t at; (at = html.find("{{HTTPS_URL}}")) != std::string::npos;)
    html.replace(at, 13, state.app_url);
  Response response;
  response.header("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(html);
  co_return response;
}

asio::awaitable<Response> authority_certificate(AppState& state, Request&) {
  Response response;
  response.header("Content-Type", "application/x-x509-ca-cert");
  response.header("Content-Disposition", "attachment; filename=\"Tessary-CA.crt\"");
  // The DER bytes go into the body unchanged, as an attachment the phone can install.
  response.body = std::string(state.ca_der.begin(), state.ca_der.end());
  co_return response;
}

asio::awaitable<Response> info(AppState& state, Request&) {
  Response response = http::text_response(200, info_json(state));
  // The headers text_response set are cleared, so the body is labelled only as JSON.
  response.headers.clear();
  response.header("Content-Type", "application/json");
  co_return response;
}

struct PairReq {
  std::string name;
};
void from_json(const nlohmann::json& j, PairReq& r) {
  j.at("name").get_to(r.name);
}

asio::awaitable<Response> pair(AppState& state, Request& request) {
  auto body = co_await http::read_json_as<PairReq>(request);
  // A body that is missing or does not parse as {"name": …} is answered with the response
  // read_json_as built for it.
  if (!body) co_return std::move(body.error());
  // The peer address of the request is passed along with the chosen name; the token in the answer
  // is what the phone sends in later requests.
  auto paired = co_await pair_device(state, std::move(body->name), request.peer);
  if (!paired) co_return refusal(paired.error());
  co_return http::json_response(
      {{"device_id", paired->device_id}, {"name", paired->name}, {"token", paired->token}});
}

asio::awaitable<Response> me(AppState&, Request&, Device device) {
  co_return http::json_response({{"always_accept", device.always_accept}, {"name", device.name}});
}

asio::awaitable<Response> forget_me(AppState& state, Request&, Device device) {
  auto forgotten = co_await forget_device(state, device);
  if (!forgotten) co_return refusal(forgotten.error());
  co_return http::empty_response(204);
}

asio::awaitable<Response> away(AppState& state, Request&, Device device) {
  touch(state, device.id, true);
  co_return http::empty_response(204);
}

}  // namespace

asio::awaitable<Response> serve_asset(Request& request) {
  std::string target = request.path;
  AssetResponse asset = asset_response(target, request.header("accept-language"), bundle_entries(),
                                       request.header("if-none-match"));
  Response response;
  response.status = asset.status;
  for (auto& [name, value] : asset.headers) response.header(name, value);
  // An asset's body is either a view of bundled content, given as bytes, or a string built for
  // this request, which is moved in.
  if (auto* view = std::get_if<std::string_view>(&asset.body))
    response.body = http::Bytes(reinterpret_cast<const std::byte*>(view->data()), view->size());
  else
    response.body = std::move(std::get<std::string>(asset.body));
  co_return response;
}

Routers build_routers(std::shared_ptr<AppState> state, TransferOptions transfer_options) {
  auto with_state = [state](auto handler) -> http::Handler {
    return [state, handler](Request& r) { return handler(*state, r); };
  };
  // One Transfers object for every transfer route, so uploads, partial uploads, download links and
  // the blocking pool are shared across requests.
  auto transfers = std::make_shared<Transfers>(state, std::move(transfer_options));
  auto with_transfers = [transfers](auto handler) -> http::Handler {
    return [transfers, handler](Request& r) { return handler(*transfers, r); };
  };

  auto plain = std::make_shared<http::Router>();
  plain->route("GET", "/", with_state(setup_page))
      .route("GET", "/ca.crt", with_state(authority_certificate))
      .fallback(serve_asset);

  auto secure = std::make_shared<http::Router>();
  // The secure router sets its body limit to none, since file uploads arrive through it.
  secure->body_limit(std::nullopt)
      .route("GET", "/api/info", with_state(info))
      .route("POST", "/api/pair", with_state(pair))
      .route("GET", "/api/me", device_route(state, me))
      .route("DELETE", "/api/me", device_route(state, forget_me))
      .route("POST", "/api/me/away", device_route(state, away))
      .route("GET", "/api/inbox", with_transfers(inbox_poll))
      .route("GET", "/api/inbox/{id}", with_transfers(inbox_download))
      .route("POST", "/api/inbox/{id}/ack", with_transfers(inbox_ack))
      .route("POST", "/api/inbox/{id}/link", with_transfers(inbox_link))
      .route("GET", "/dl/{key}/{name}", with_transfers(download_by_link))
      .route("POST", "/api/batches", with_transfers(open_batch))
      .route("PUT", "/api/batches/{id}/files", with_transfers(receive_file))
      .route("GET", "/api/batches/{id}/files", with_transfers(upload_offset))
      .route("POST", "/api/batches/{id}/finish", with_transfers(finish_batch))
      .fallback(serve_asset);
  return {plain, secure};
}

}  // namespace tessary::api

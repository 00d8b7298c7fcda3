// The server thread: the asynchronous runtime with the HTTPS service and its restart loop,
// the instance socket, the output-folder watch and the files named on the command line.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "api/api.h"
#include "app/seams.h"
#include "app/shell_host.h"
#include "assets/bundle.h"
#include "i18n/i18n.h"
#include "instance/instance.h"
#include "mdns/mdns.h"
#include "netinfo/netinfo.h"
#include "sending/sending.h"

namespace tessary::seams {

namespace asio = boost::asio;

namespace {

// Connections the descriptor limit leaves room for: each may hold a file open besides its
// socket (an upload, a download), and the program keeps some for itself.
std::size_t connections_within(std::uint64_t open_files, std::size_t wanted) {
  // Example: a limit of 1024 leaves (1024 - 128) / 2 = 448 connections, so a wanted value of 1000
  // becomes 448. A limit of 100 leaves room 0, so the result is min(wanted, 16). The result never
  // exceeds wanted.
  constexpr std::uint64_t kept_for_the_program = 128, fewest = 16;
  auto room = open_files > kept_for_the_program ? (open_files - kept_for_the_program) / 2 : 0;
  return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::max(room, fewest)));
}

// Runs on a detached thread; pool.run() at the end blocks for the life of the runtime.
void run_server_thread(std::shared_ptr<AppState> state, CertSet certs,
                       std::vector<std::filesystem::path> files) {
  http::IoPool pool;
  auto& io = pool.main();
  auto ex = io.get_executor();

  // Without instance places no socket is served, so a second copy's lines have nowhere to arrive,
  // but the rest of the server still starts.
  if (auto places = instance_places()) {
    InstanceHandlers handlers{
        .send = [state, ex](std::filesystem::path p) { enqueue_send(state, ex, std::move(p)); },
        .command = [state](std::string line) { state->shell.post(shell_event::Command{line}); }};
    asio::co_spawn(io, run_pipe_server(places->socket, handlers), asio::detached);
  }
  asio::co_spawn(io, run_output_watch(state), asio::detached);
  if (!files.empty()) {
    // The files are queued through post, so they are sent only once pool.run() starts, after the
    // watchers and the server are spawned.
    asio::post(io, [state, ex, files] {
      for (const auto& f : files) enqueue_send(state, ex, f);
    });
  }

  auto routers = api::build_routers(state);
  auto open_files = platform::raise_open_file_limit();
  // The server gets a factory rather than one config; each call copies the captured certificates
  // and executors and recomputes the connection cap from the raised file limit.
  auto make_config = [certs, executors = pool.executors(), open_files] {
    http::ServiceConfig config;
    // The default connection count from ServiceConfig is only capped here, never raised.
    config.limits.connections = connections_within(open_files, config.limits.connections);
    config.http_port = kHttpPort;
    config.https_port = kHttpsPort;
    config.chain_pem = certs.chain_pem;
    config.key_pem = certs.key_pem;
    config.connection_executors = executors;
    return config;
  };
  asio::co_spawn(io, http::run_server_forever(make_config, routers.plain, routers.secure),
                 asio::detached);
  pool.run();
}

// The shell's texts, pages and dictionary come from the compiled bundle.
ui::ShellHost bundle_texts_and_pages() {
  // Only the members that need no state are filled here; shell_host_over adds the rest.
  ui::ShellHost host;
  host.text = [](std::string_view key) { return ui_text(key); };
  host.lookup_asset = [](std::string_view path) -> std::optional<ui::Asset> {
    auto asset = tessary::lookup_asset(path);
    if (!asset) return std::nullopt;
    return ui::Asset{std::string(asset->content_type), std::string(asset->content)};
  };
  host.inject_i18n = [](std::string_view page) {
    // The UI language is read on each injection, not once at start-up.
    return tessary::inject_i18n(page, tessary::ui_language());
  };
  host.set_autostart = [](bool on) { return set_autostart(on); };
  host.before_quit = mdns_goodbye;
  return host;
}

}  // namespace

Running start_services(Startup startup) {
  // Stale uploads are cleared before the outbox and the server exist.
  api::remove_stale_uploads(startup.paths.tmp_dir);
  auto outbox = Outbox::load(startup.paths.data_dir, startup.paths.sent_dir);
  // Counted before the configuration is moved into AppState.
  std::size_t paired = startup.config.devices.size();
  auto state =
      std::make_shared<AppState>(startup.proxy, startup.paths, std::move(outbox),
                                 startup.certs.ca_der, startup.app_url, std::move(startup.config));
  // The thread holds its own shared pointer, so AppState outlives this function's copy.
  std::thread(run_server_thread, state, std::move(startup.certs), std::move(startup.files))
      .detach();
  return Running{
      .paired_devices = paired,
      .state = state,
      .headless = {.show_pairing =
                       [state] { state->pairing.open_for(PairingMode::kHeadlessWindow); },
                   .before_quit = mdns_goodbye},
      .shell = shell_host_over(state, bundle_texts_and_pages()),
  };
}

}  // namespace tessary::seams

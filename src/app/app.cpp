/*
 * Runs the process. run_program lets the page-runtime check and the setup dispatch end the start
 * first, then takes the single-instance lock. A copy that fails to get the lock forwards its file
 * arguments, or "show", to the running copy and exits 0. The holder goes through normal_run, which
 * starts TLS, opens the log, installs the terminate and fatal-signal handlers, loads the
 * configuration, ensures certificates, announces over mDNS, logs the banner, and hands everything
 * to the services and the shell loop. Any failed step returns an error, which run_program logs
 * before exiting with 1.
 */
#include "app/app.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>
#include <typeinfo>

#include "app/seams.h"
#include "certs/certs.h"
#include "config/config.h"
#include "files/names.h"
#include "instance/instance.h"
#include "log/log.h"
#include "netinfo/netinfo.h"
#include "platform/platform.h"
#include "shell/headless.h"

namespace tessary {

namespace {

// Only a whole-argument match counts, so "--pair=1" is not "--pair".
bool has_arg(const std::vector<std::string>& args, std::string_view option) {
  return std::ranges::find(args, option) != args.end();
}

// Every argument without a leading "--" is taken as a file, in the order given, including ones
// that start with a single dash.
std::vector<std::filesystem::path> file_arguments(const std::vector<std::string>& args) {
  std::vector<std::filesystem::path> files;
  for (const auto& a : args)
    if (!a.starts_with("--")) files.push_back(platform::path_from_utf8(a));
  return files;
}

// A second copy writes to the running copy's log only when it has something to say there.
void open_log_of_running_copy() {
  static bool opened = false;
  if (opened) return;
  // This is set before the folder check, so a missing settings folder is checked only once per
  // process and later calls stay silent.
  opened = true;
  if (auto settings = platform::config_home();
      settings && std::filesystem::is_directory(*settings / "Tessary"))
    log_init(*settings / "Tessary" / "tessary.log");
}

// Installed by std::set_terminate. _Exit ends the process without running destructors or atexit
// handlers, and the exit code is 70.
[[noreturn]] void on_terminate() {
  std::string what = "término inesperado";
  // This is null when terminate was reached without an active exception, and the generic text is
  // kept.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      // typeid(...).name() is implementation-defined and may be a mangled name.
      what = std::string("exceção não tratada (") + typeid(e).name() + "): " + e.what();
    } catch (...) {
      what = "exceção não tratada de tipo desconhecido";
    }
  }
  log("PANE: " + what);
  std::_Exit(70);
}

extern "C" void on_fatal_signal(int signal_number) {
  // Best effort: the process is already broken, so a line in the log is all we try.
  log(std::string("PANE: sinal ") + std::to_string(signal_number) + " (" +
      platform::signal_description(signal_number) + ")");
  // Restoring the default action and raising the signal again lets the process die by that same
  // signal instead of returning into the code that failed.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

void install_last_chance_handler() {
  std::set_terminate(on_terminate);
  for (int s : platform::fatal_signals()) std::signal(s, on_fatal_signal);
}

Result<void> normal_run(const std::vector<std::string>& args) {
  // Where the system's OpenSSL configuration could be planted by any user, none is read.
  const std::uint64_t tls_options =
      platform::system_tls_config_trusted() ? 0 : OPENSSL_INIT_NO_LOAD_CONFIG;
  // OPENSSL_init_ssl returns 1 on success; anything else stops the start before the log exists, so
  // the error is only returned.
  if (OPENSSL_init_ssl(tls_options, nullptr) != 1) return fail("falha ao instalar o provedor TLS");

  auto paths = resolve_folders();
  if (!paths) return std::unexpected(paths.error());
  log_init(paths->data_dir / "tessary.log");
  // The handlers are installed after log_init, so their last lines have a file to go to.
  install_last_chance_handler();
  log("Iniciando (argumentos: " + quoted_argument_list(args) + ")");

  auto config = load_config(*paths);
  if (!config) return std::unexpected(config.error());

  seams::desktop_integration(*config);

  std::error_code ignored;
  // A missing file or a failed removal is ignored.
  std::filesystem::remove(paths->data_dir / "tessary.ico", ignored);

  std::string host = host_name();
  auto addresses = lan_ipv4s();
  // No LAN address is only a warning; the certificates and pairing URL are still built from the
  // empty list.
  if (addresses.empty()) log("Aviso: ainda sem IPv4 de rede local");

  auto certs = ensure_certs(paths->certs_dir, host, addresses);
  // A certificate failure is fatal, while an mDNS failure on the next line is only logged.
  if (!certs) return std::unexpected(certs.error());

  if (auto mdns = seams::start_mdns(host); !mdns) log("mDNS indisponível: " + mdns.error().text());

  std::string app = app_url();
  std::string pairing = pairing_url_for(addresses, host);
  for (const auto& line : banner_lines(seams::ui_language(), config->pc_name,
                                       platform::utf8_of(paths->input_dir), pairing, app))
    log(line);

  EventQueue events;
  // config and certs are moved into Startup here, and neither is read afterwards.
  auto shell = seams::start_services(seams::Startup{
      .proxy = events.proxy(),
      .paths = *paths,
      .config = std::move(*config),
      .certs = std::move(*certs),
      .app_url = app,
      .files = file_arguments(args),
  });
  bool no_phone = shell.paired_devices == 0;
  // Example: with zero paired devices and no "--login", the pair window opens; with two devices it
  // opens only if "--pair" is given. The event is queued before run_shell, so the shell sees it
  // first.
  if ((no_phone && !has_arg(args, "--login")) || has_arg(args, "--pair"))
    events.proxy().post(shell_event::ShowPair{});
  seams::run_shell(events, shell);
}

}  // namespace

std::string quoted_argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  // Example: no arguments gives "[]"; the argument a\b gives ["a\\b"].
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : args[i]) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

std::vector<std::string> forward_lines(const std::vector<std::string>& args) {
  std::vector<std::string> lines;
  bool files = false;
  for (const auto& a : args) {
    // Options are skipped and do not count as files, so arguments made only of options, such as
    // {"--login"}, produce just "show".
    if (a.starts_with("--")) continue;
    files = true;
    // The running copy has a working folder of its own: a relative name would miss the file.
    std::error_code ec;
    auto given = platform::path_from_utf8(a);
    // If absolute() fails, the path is sent as given.
    auto path = std::filesystem::absolute(given, ec);
    if (ec) path = given;
    // send_line gives nothing for a path its line format cannot carry; that file is logged and
    // skipped, and "show" is not added for it.
    if (auto line = send_line(path)) {
      lines.push_back(std::move(*line));
    } else {
      // The log is opened only on the first path that fails.
      open_log_of_running_copy();
      log("Não dá para enviar (quebra de linha no nome): " + lossy_text(platform::utf8_of(path)));
    }
  }
  if (!files) lines.emplace_back("show");
  return lines;
}

std::vector<std::string> banner_lines(const std::string& language, const std::string& pc_name,
                                      const std::string& input_dir, const std::string& pairing_url,
                                      const std::string& app_url) {
  return {
      std::string(kVersionText),   "Idioma     : " + language,    "Nome do PC : " + pc_name,
      "Recebidos  : " + input_dir, "Pareamento : " + pairing_url, "App        : " + app_url,
  };
}

int run_program(const std::vector<std::string>& args) {
  if (seams::refuse_start_without_page_runtime()) return 0;
  if (seams::setup_dispatch(args)) return 0;

  // The lock lives in this frame, and normal_run does not return on success, so the lock is held
  // until the process ends.
  auto lock = seams::take_instance_lock();
  if (!lock) {
    // A second copy started with "--login" exits without sending anything to the running copy.
    if (has_arg(args, "--login")) return 0;
    seams::forward_to_running_instance(forward_lines(args));
    return 0;
  }

  auto run = normal_run(args);
  // normal_run only comes back with an error: the shell ends the process itself.
  log("Erro fatal: " + run.error().text());
  return 1;
}

}  // namespace tessary

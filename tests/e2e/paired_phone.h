// The real program with one phone already paired in its configuration, and curl speaking
// for that phone. Whole-program tests run in a network namespace of their own (see
// private_net.sh), so the program takes its fixed ports.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command_support.h"
#include "config/config.h"
#include "test_support.h"

namespace tessary::testing {

class PairedPhoneTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "segredo-do-celular";

  void SetUp() override {
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    Config config = default_config();
    config.pc_name = "PC-Sala";
    config.devices.push_back(Device{.id = "a1a1a1a1a1a1a1a1",
                                    .name = "iPhone da Ana",
                                    .token = token_digest(kToken),
                                    .always_accept = false,
                                    .paired_at = "2025-03-07 9:41:05.25 +00:00:00",
                                    .last_seen = 0,
                                    .model = ""});
    write_file(data() / "config.toml", serialize_config(config));
  }

  // The environment of a run, confined to the temporary home.
  virtual std::map<std::string, std::string> environment() const {
    return confined_env(home_.path(), "PC-Sala");
  }
  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, environment());
  }
  std::unique_ptr<Process> start_and_wait(std::vector<std::string> args = {}) {
    auto program = start(std::move(args));
    EXPECT_TRUE(eventually([&] { return log_text().find("App        : ") != std::string::npos; }))
        << log_text();
    return program;
  }
  fs::path data() const { return home_ / ".config/Tessary"; }
  fs::path downloads() const { return home_ / "Downloads/Tessary"; }
  std::string log_text() const { return read_file(data() / "tessary.log"); }

  // A request as the phone makes it, as a shell command that prints the status code and
  // writes the body to `body`.
  std::string curl_command(const std::string& target, const std::string& extra,
                           const fs::path& body) const {
    std::string host = "tessary-pc-sala.local";
    return "curl -s -S --resolve " + host + ":8443:127.0.0.1 --cacert " +
           (data() / "certs/ca.crt.pem").string() + " -H 'Authorization: Bearer " + kToken + "' " +
           extra + " -o " + body.string() + " -w '%{http_code}' 'https://" + host + ":8443" +
           target + "'";
  }
  // The request, waited for: status code, then the body.
  std::pair<int, std::string> phone(const std::string& target, const std::string& extra = "") {
    auto body = home_ / "answer";
    fs::remove(body);
    auto out = run_command(curl_command(target, extra, body) + " 2>&1");
    return {std::atoi(out.c_str()), read_file(body)};
  }

  // A request left running while the test does something else (a batch that waits for the
  // user's answer); `answer()` then waits for it.
  class PendingRequest {
   public:
    PendingRequest(const PairedPhoneTest& test, const std::string& target, const std::string& extra,
                   const std::string& name)
        : status_(test.home_ / (name + ".status")), body_(test.home_ / (name + ".body")) {
      process_ = std::make_unique<Process>(
          std::vector<std::string>{
              "sh", "-c",
              test.curl_command(target, extra, body_) + " > " + status_.string() + " 2>&1"},
          std::map<std::string, std::string>{});
    }
    bool done() { return !process_->running(); }
    std::pair<int, std::string> answer() {
      process_->wait();
      return {std::atoi(read_file(status_).c_str()), read_file(body_)};
    }

   private:
    fs::path status_, body_;
    std::unique_ptr<Process> process_;
  };

  TempDir home_;
};

}  // namespace tessary::testing

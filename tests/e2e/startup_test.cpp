// The real program started with its folders in a temporary home, in a private network
// namespace with only loopback.
#include <gtest/gtest.h>

#include "command_support.h"
#include "config/config.h"
#include "test_support.h"

namespace tessary {
namespace {

using namespace testing;

// Fixture with a fresh temporary home per test, its run folder made before the program starts;
// start wraps the program in unshare -rn, so it runs as root of a new user namespace with a
// network namespace of its own that has only loopback.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_ / "run"); }

  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    // Extra arguments follow the program path, so unshare passes them to the program untouched.
    std::vector<std::string> argv = {"unshare", "-rn", program_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, confined_env(home_.path(), "PC-Sala"));
  }
  fs::path data() const { return home_ / ".config/Tessary"; }
  std::string log_text() const { return read_file(data() / "tessary.log"); }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  TempDir home_;
};

TEST_F(Startup, FirstStartCreatesItsFilesAndKeepsRunning) {
  auto program = start();
  // The file checks below rely on the App banner being logged only after startup has made its
  // folders, settings and authority, so they wait for that line first.
  ASSERT_TRUE(eventually([&] { return logged("App        : "); })) << log_text();

  EXPECT_TRUE(fs::is_directory(home_ / "Downloads/Tessary/input/.tessary-tmp"));
  EXPECT_TRUE(fs::is_directory(home_ / "Downloads/Tessary/output/sent"));
  auto config = parse_config(read_file(data() / "config.toml"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->pc_name, "PC-Sala");
  EXPECT_TRUE(config->devices.empty());
  EXPECT_TRUE(fs::exists(data() / "certs/ca.crt.pem"));
  EXPECT_TRUE(fs::exists(data() / "certs/ca.key.pem"));

  // Each expected line keeps its two-space indent and newline, so a longer line that merely
  // contains the text cannot match it; the IPv4 warning is expected because the namespace has no
  // network but loopback.
  for (const char* line :
       {"  Iniciando (argumentos: [])\n", "  Aviso: ainda sem IPv4 de rede local\n",
        "  Tessary 0.1.10\n", "  Nome do PC : PC-Sala\n",
        "  Pareamento : http://tessary-pc-sala.local:8080/\n",
        "  App        : https://tessary-pc-sala.local:8443/\n"})
    EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
  EXPECT_TRUE(logged("  Recebidos  : " + (home_ / "Downloads/Tessary/input").string() + "\n"));

  // The pause shows the program stays up after its banner instead of exiting once startup is done.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(program->running());
}

TEST_F(Startup, SecondStartReusesTheAuthority) {
  {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return logged("App        : "); })) << log_text();
  }
  std::string authority = read_file(data() / "certs/ca.crt.pem");
  std::string key = read_file(data() / "certs/ca.key.pem");
  // With the old log removed, the banner wait and the argument check can match only the second
  // run's lines.
  fs::remove(data() / "tessary.log");
  auto second = start({"--login"});
  ASSERT_TRUE(eventually([&] { return logged("App        : "); })) << log_text();
  EXPECT_TRUE(logged("Iniciando (argumentos: [\"--login\"])"));
  // Both PEM files unchanged byte for byte show that the second start loaded the authority instead
  // of making a new one.
  EXPECT_EQ(read_file(data() / "certs/ca.crt.pem"), authority);
  EXPECT_EQ(read_file(data() / "certs/ca.key.pem"), key);
}

TEST_F(Startup, ASecondCopyEndsAtOnce) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return logged("App        : "); })) << log_text();
  // Each second copy, with no arguments, --login or --send, must exit with status 0 while the
  // first keeps running.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"--login"}, {"--send", "a.txt"}}) {
    auto second = start(args);
    EXPECT_EQ(second->wait(), 0);
  }
  EXPECT_TRUE(first->running());
}

// A Linux machine as its user runs it: no COMPUTERNAME (or one that is not UTF-8), so the
// host name names the PC, its mDNS name, its app URL and its authority.
TEST_F(Startup, WithoutComputerNameTheHostNameNamesThePc) {
  struct Case {
    std::vector<std::string> computer_name;  // the env(1) words that set or unset it
  };
  for (const Case& c : {Case{{"-u", "COMPUTERNAME"}}, Case{{"COMPUTERNAME=\xff\xfe"}}}) {
    TempDir home;
    fs::create_directories(home / "run");
    auto environment = confined_env(home.path(), "");
    // The variable confined_env sets is dropped, so only the env(1) words of each case decide
    // whether COMPUTERNAME exists and what it holds.
    environment.erase("COMPUTERNAME");
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), c.computer_name.begin(), c.computer_name.end());
    // A namespace of its own for the host name too, named as a user might name a machine.
    for (const char* word : {"unshare", "-rnu", "sh", "-c", "hostname Estudio-Ana && exec \"$0\""})
      argv.push_back(word);
    // The program path becomes "$0" of the sh -c script, which renames the host inside the new UTS
    // namespace and then execs the program with that host name.
    argv.push_back(program_path().string());
    Process program(argv, environment);
    fs::path data = home / ".config/Tessary";
    auto log_text = [&] { return read_file(data / "tessary.log"); };
    ASSERT_TRUE(eventually([&] { return log_text().find("App        : ") != std::string::npos; }))
        << log_text();
    for (const char* line :
         {"  Nome do PC : Estudio-Ana\n", "  Pareamento : http://tessary-estudio-ana.local:8080/\n",
          "  App        : https://tessary-estudio-ana.local:8443/\n"})
      EXPECT_NE(log_text().find(line), std::string::npos) << line << "\n" << log_text();
    auto config = parse_config(read_file(data / "config.toml"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->pc_name, "Estudio-Ana");
    // RFC2253 form prints the subject on one line, so the CN can be matched as a single substring.
    std::string subject = run_command("openssl x509 -noout -subject -nameopt RFC2253 -in '" +
                                      (data / "certs/ca.crt.pem").string() + "'");
    EXPECT_NE(subject.find("CN=Tessary CA (tessary-estudio-ana.local)"), std::string::npos)
        << subject;
    EXPECT_TRUE(program.running());
  }
}

// With .config a regular file, the settings folder cannot be made under it, and the program must
// exit with status 1 rather than keep running.
TEST_F(Startup, AnUncreatableFolderIsFatal) {
  // A file where the settings folder should be: the folder cannot be created.
  write_file(home_ / ".config", "");
  auto program = start();
  EXPECT_EQ(program->wait(), 1);
}

}  // namespace
}  // namespace tessary

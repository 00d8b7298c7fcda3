#include "certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"

namespace tessary {
#ifdef _WIN32
namespace testing {
bool acls_are_kept();
std::string others_who_may_open(const std::filesystem::path& path);
}  // namespace testing
#endif
namespace {

namespace fs = std::filesystem;

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;

constexpr std::string_view kHost = "tessary-pc-sala.local";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The first certificate in the PEM text.
Cert parse_cert(std::string_view pem) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key parse_key(std::string_view pem) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* out = nullptr;
  int size = i2d_X509(cert, &out);
  std::vector<unsigned char> der(out, out + size);
  OPENSSL_free(out);
  return der;
}

std::string name_text(const X509_NAME* name) {
  std::unique_ptr<BIO, Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, size_t(size));
}

std::string ip_text(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  std::string out;
  for (int i = 0; i < ASN1_STRING_length(ip); ++i) out += (i ? "." : "") + std::to_string(b[i]);
  return out;
}

// "DNS:x" / "IP:a.b.c.d" (or "IP:a.b.c.d/m.m.m.m" for a constraint) for each entry.
std::string general_name_text(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS)
    return "DNS:" +
           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       size_t(ASN1_STRING_length(name->d.dNSName)));
  if (name->type == GEN_IPADD) {
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    if (ASN1_STRING_length(ip) == 8) {
      std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>> a(
          ASN1_OCTET_STRING_new()),
          m(ASN1_OCTET_STRING_new());
      ASN1_OCTET_STRING_set(a.get(), ASN1_STRING_get0_data(ip), 4);
      ASN1_OCTET_STRING_set(m.get(), ASN1_STRING_get0_data(ip) + 4, 4);
      return "IP:" + ip_text(a.get()) + "/" + ip_text(m.get());
    }
    return "IP:" + ip_text(ip);
  }
  return "other";
}

std::vector<std::string> subject_alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i)
    out.push_back(general_name_text(sk_GENERAL_NAME_value(names, i)));
  GENERAL_NAMES_free(names);
  return out;
}

// Seconds from `now` to the time, for validity checks.
long long seconds_from(std::time_t now, const ASN1_TIME* t) {
  int days = 0, seconds = 0;
  std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>> base(ASN1_TIME_set(nullptr, now));
  ASN1_TIME_diff(&days, &seconds, base.get(), t);
  return days * 86400LL + seconds;
}

// Verifies the server certificate with only the authority trusted, for a host name and, when
// given, an IP address. Returns the verification error (X509_V_OK when it holds).
int verify(const CertSet& set, std::string_view host, const char* ip = nullptr) {
  Cert server = parse_cert(set.chain_pem);
  const unsigned char* p = set.ca_der.data();
  Cert authority(d2i_X509(nullptr, &p, long(set.ca_der.size())));
  Store store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), authority.get());
  StoreCtx ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), server.get(), nullptr);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set1_host(param, host.data(), host.size());
  if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// Only the owner may read the authority's key: by mode bits on Linux, by the ACL on Windows.
void expect_owner_only(const fs::path& key) {
#ifdef _WIN32
  if (testing::acls_are_kept()) {
    EXPECT_EQ(testing::others_who_may_open(key), "");
  }
#else
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

class Certs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessary-certs-" + random_hex(8));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  CertSet ensure(std::string_view host = kHost, const std::vector<platform::Ipv4>& ips = {}) {
    auto set = ensure_certs(dir_, host, ips);
    EXPECT_TRUE(set) << (set ? "" : set.error().text());
    return set ? std::move(*set) : CertSet{};
  }
  fs::path cert_file() const { return dir_ / "ca.crt.pem"; }
  fs::path key_file() const { return dir_ / "ca.key.pem"; }

  fs::path dir_;
};

TEST_F(Certs, FirstStartCreatesTheAuthority) {
  auto nested = ensure_certs(dir_ / "new" / "certs", kHost, {});  // folder made when missing
  EXPECT_TRUE(nested) << (nested ? "" : nested.error().text());
  // A stale temporary with loose permissions must not lend them to the new key.
  write_file(dir_ / "ca.key.tmp-gravando", "old");
  fs::permissions(dir_ / "ca.key.tmp-gravando", fs::perms(0644));

  CertSet set = ensure();
  std::string cert_text = read_file(cert_file());
  std::string key_text = read_file(key_file());
  EXPECT_TRUE(cert_text.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  expect_owner_only(key_file());

  Cert ca = parse_cert(cert_text);
  ASSERT_TRUE(ca);
  Key ca_key = parse_key(key_text);
  ASSERT_TRUE(ca_key);
  EXPECT_EQ(X509_check_private_key(ca.get(), ca_key.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_id(ca_key.get()), EVP_PKEY_EC);
  char curve[32] = {};
  EVP_PKEY_get_group_name(ca_key.get(), curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_ecdsa_with_SHA256);

  // RFC 2253 prints the last entry first: CN first in the certificate, then O.
  EXPECT_EQ(name_text(X509_get_subject_name(ca.get())),
            "O=Tessary,CN=Tessary CA (" + std::string(kHost) + ")");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(ca.get()), X509_get_issuer_name(ca.get())), 0);
  EXPECT_EQ(X509_get_ext_by_NID(ca.get(), NID_subject_alt_name, -1), -1);

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(ca.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_TRUE(bc);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(ca.get()),
            uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));

  EXPECT_EQ(set.ca_der, der_of(ca.get()));
  EXPECT_TRUE(set.chain_pem.ends_with(cert_text));
  EXPECT_TRUE(set.chain_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(set.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  Cert server = parse_cert(set.chain_pem);
  Key server_key = parse_key(set.key_pem);
  ASSERT_TRUE(server && server_key);
  EXPECT_EQ(X509_check_private_key(server.get(), server_key.get()), 1);
  EXPECT_EQ(X509_check_private_key(server.get(), ca_key.get()), 0);  // not the authority's key
}

TEST_F(Certs, LaterStartsReuseTheAuthorityUnchanged) {
  CertSet first = ensure();
  std::string cert_text = read_file(cert_file());
  std::string key_text = read_file(key_file());
  fs::permissions(key_file(), fs::perms(0644));  // as an older copy may have left it

  CertSet second = ensure("tessary-renamed.local");
  EXPECT_EQ(read_file(cert_file()), cert_text);
  EXPECT_EQ(read_file(key_file()), key_text);
  EXPECT_EQ(second.ca_der, first.ca_der);
  expect_owner_only(key_file());

  // A new server key and certificate for the new name, still under the first authority.
  EXPECT_NE(second.key_pem, first.key_pem);
  Cert server = parse_cert(second.chain_pem);
  EXPECT_EQ(name_text(X509_get_subject_name(server.get())), "CN=tessary-renamed.local");
  EXPECT_EQ(name_text(X509_get_issuer_name(server.get())),
            "O=Tessary,CN=Tessary CA (" + std::string(kHost) + ")");
  EXPECT_EQ(verify(second, "tessary-renamed.local"), X509_V_OK);
}

TEST_F(Certs, AMissingFileMakesANewAuthority) {
  for (const char* missing : {"ca.key.pem", "ca.crt.pem"}) {
    SCOPED_TRACE(missing);
    CertSet before = ensure();
    std::string cert_text = read_file(cert_file());
    std::string key_text = read_file(key_file());
    fs::remove(dir_ / missing);

    CertSet after = ensure();
    EXPECT_NE(read_file(cert_file()), cert_text);
    EXPECT_NE(read_file(key_file()), key_text);
    EXPECT_NE(after.ca_der, before.ca_der);
    EXPECT_EQ(verify(after, kHost), X509_V_OK);
  }
}

TEST_F(Certs, AuthorityIsLimitedToLocalNamesAndPrivateRanges) {
  CertSet set = ensure();
  Cert ca = parse_cert(read_file(cert_file()));
  int critical = -1;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr));
  ASSERT_TRUE(nc);
  EXPECT_EQ(critical, 1);
  std::vector<std::string> permitted;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i)
    permitted.push_back(
        general_name_text(sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base));
  EXPECT_EQ(permitted, (std::vector<std::string>{
                           "DNS:local", "IP:10.0.0.0/255.0.0.0", "IP:172.16.0.0/255.240.0.0",
                           "IP:192.168.0.0/255.255.0.0", "IP:169.254.0.0/255.255.0.0"}));
  EXPECT_EQ(nc->excludedSubtrees, nullptr);
  NAME_CONSTRAINTS_free(nc);
}

TEST_F(Certs, ServerNamesHostThenAllowedAddressesInOrder) {
  struct Case {
    std::vector<platform::Ipv4> addresses;
    std::vector<std::string> names;
  };
  std::string dns = "DNS:" + std::string(kHost);
  for (const Case& c : std::vector<Case>{
           {{{192, 168, 1, 20}, {8, 8, 8, 8}, {10, 0, 0, 5}},
            {dns, "IP:192.168.1.20", "IP:10.0.0.5"}},
           {{}, {dns}},
           {{{172, 31, 255, 1}, {172, 32, 0, 1}, {169, 254, 3, 4}, {127, 0, 0, 1}},
            {dns, "IP:172.31.255.1", "IP:169.254.3.4"}},
       }) {
    CertSet set = ensure(kHost, c.addresses);
    Cert server = parse_cert(set.chain_pem);
    EXPECT_EQ(subject_alt_names(server.get()), c.names);
  }
  CertSet set = ensure(kHost, {{192, 168, 1, 20}});
  EXPECT_EQ(verify(set, kHost, "192.168.1.20"), X509_V_OK);
  EXPECT_EQ(verify(set, kHost, "192.168.1.21"), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(verify(set, "other.local"), X509_V_ERR_HOSTNAME_MISMATCH);
}

TEST_F(Certs, ServerCertificateIsForTlsServersOnly) {
  CertSet set = ensure();
  Cert server = parse_cert(set.chain_pem);
  Cert ca = parse_cert(read_file(cert_file()));
  EXPECT_EQ(X509_get_signature_nid(server.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_get_key_usage(server.get()), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), uint32_t(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(server.get(), NID_basic_constraints, -1), -1);
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(server.get());
  ASSERT_TRUE(aki);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(aki, X509_get0_subject_key_id(ca.get())), 0);

  const ASN1_INTEGER* serial = X509_get0_serialNumber(server.get());
  EXPECT_NE(ASN1_STRING_type(serial), V_ASN1_NEG_INTEGER);
  EXPECT_LE(ASN1_STRING_length(serial), 20);
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(ca.get())), 0);
}

TEST_F(Certs, ValidityStartsADayBack) {
  std::time_t now = std::time(nullptr);
  CertSet set = ensure();
  Cert ca = parse_cert(read_file(cert_file()));
  Cert server = parse_cert(set.chain_pem);
  constexpr long long kDay = 86400, kTolerance = 300;
  struct Case {
    X509* cert;
    long long days;
  };
  for (const Case& c : {Case{ca.get(), 3650}, Case{server.get(), 800}}) {
    EXPECT_NEAR(seconds_from(now, X509_get0_notBefore(c.cert)), -kDay, kTolerance);
    EXPECT_NEAR(seconds_from(now, X509_get0_notAfter(c.cert)), c.days * kDay, kTolerance);
  }
}

TEST_F(Certs, WindowsLineEndingsInTheAuthorityFile) {
  ensure();
  std::string text = read_file(cert_file());
  Cert ca = parse_cert(text);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(cert_file(), crlf);

  CertSet set = ensure();
  EXPECT_EQ(set.ca_der, der_of(ca.get()));
  EXPECT_TRUE(set.chain_pem.ends_with(crlf));
  EXPECT_EQ(verify(set, kHost), X509_V_OK);
}

TEST_F(Certs, StrayCharacterInTheAuthorityFileIsFatal) {
  ensure();
  std::string text = read_file(cert_file());
  std::size_t second_line = text.find('\n') + 1;
  text.insert(text.find('\n', second_line), " ");  // OpenSSL's own reader tolerates this
  write_file(cert_file(), text);
  auto set = ensure_certs(dir_, kHost, {});
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().root(), "base64 inválido");
  EXPECT_NE(set.error().text().find(cert_file().string()), std::string::npos);
}

TEST_F(Certs, DamagedOrMismatchedAuthorityIsNotReplaced) {
  ensure();
  std::string own_key = read_file(key_file());
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  ASSERT_TRUE(ensure_certs(other, kHost, {}));

  struct Case {
    std::string file;
    std::string text;
    std::string needle;
  };
  for (const Case& c : std::vector<Case>{
           {"ca.key.pem", read_file(other / "ca.key.pem"), "não corresponde"},
           {"ca.key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
            "decodificando a chave"},
           {"ca.crt.pem", "lixo\n", "decodificando o certificado"},
       }) {
    SCOPED_TRACE(c.needle);
    std::string cert_text = read_file(cert_file());
    write_file(dir_ / c.file, c.text);
    auto set = ensure_certs(dir_, kHost, {});
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().text().find(c.needle), std::string::npos) << set.error().text();
    EXPECT_NE(set.error().text().find((dir_ / c.file).string()), std::string::npos);
    EXPECT_EQ(read_file(dir_ / c.file), c.text);  // left for the user to delete
    write_file(cert_file(), cert_text);
    write_file(key_file(), own_key);
  }
}

TEST(PemBodyDer, DecodesTheBodyOnly) {
  struct Case {
    std::string text;
    std::vector<unsigned char> der;
  };
  for (const Case& c : std::vector<Case>{
           {"-----BEGIN X-----\nTWFu\n-----END X-----\n", {'M', 'a', 'n'}},
           {"TW\r\nFu\r\n", {'M', 'a', 'n'}},
           {"TWE=\n", {'M', 'a'}},
           {"TW=Fu", {'M', 'a', 'n'}},  // "=" skipped wherever it stands
           {"TWFuT", {'M', 'a', 'n'}},  // leftover bits dropped
           {"", {}},
       }) {
    auto der = pem_body_der(c.text);
    ASSERT_TRUE(der) << c.text;
    EXPECT_EQ(*der, c.der) << c.text;
  }
  for (std::string bad : {"TW Fu", "TWFu\t", "TW\rFu", "TWF-u", "TWFu\xc3\xa9"}) {
    auto der = pem_body_der(bad);
    ASSERT_FALSE(der) << bad;
    EXPECT_EQ(der.error().text(), "base64 inválido");
  }
}

#ifndef _WIN32  // the command-line tool and its shell quoting are Linux-side
// The command-line tool agrees with the in-process checks.
TEST_F(Certs, OpensslCommandLineAcceptsTheChain) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  CertSet set = ensure(kHost, {{192, 168, 1, 20}});
  write_file(dir_ / "server.pem", set.chain_pem);
  std::string ca = (dir_ / "ca.crt.pem").string(), server = (dir_ / "server.pem").string(),
              out = (dir_ / "out.txt").string();
  auto run = [&](const std::string& command) {
    int status = std::system((command + " >'" + out + "' 2>&1").c_str());
    return std::pair(status, read_file(out));
  };
  auto [ok, ok_text] = run("openssl verify -CAfile '" + ca + "' -verify_hostname " +
                           std::string(kHost) + " -verify_ip 192.168.1.20 '" + server + "'");
  EXPECT_EQ(ok, 0) << ok_text;
  auto [wrong, wrong_text] =
      run("openssl verify -CAfile '" + ca + "' -verify_hostname other.local '" + server + "'");
  EXPECT_NE(wrong, 0) << wrong_text;
  auto [shown, text] = run("openssl x509 -noout -text -in '" + ca + "'");
  EXPECT_EQ(shown, 0);
  EXPECT_NE(text.find("X509v3 Name Constraints: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("IP:172.16.0.0/255.240.0.0"), std::string::npos) << text;
}
#endif

TEST_F(Certs, NonLocalNameFailsTheAuthoritysConstraints) {
  CertSet set = ensure("pc.example.com");
  EXPECT_EQ(verify(set, "pc.example.com"), X509_V_ERR_PERMITTED_VIOLATION);
}

}  // namespace
}  // namespace tessary

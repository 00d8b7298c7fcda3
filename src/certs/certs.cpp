/*
 * Keeps a private certificate authority on disk and issues a new P-256 server certificate under it
 * each time ensure_certs runs. ensure_certs checks for the two PEM files in the certs folder and
 * creates both through create_authority when either is missing. It then reads, parses and
 * cross-checks the pair before build_server builds the server certificate and signs it with the
 * authority's key. Every OpenSSL object lives in an Owned pointer freed by its matching OpenSSL
 * function, and each failing OpenSSL call turns the error queue into an Error through
 * openssl_error. The result holds the authority as DER, the server-plus-authority chain and the
 * server key as PEM.
 */
#include "certs/certs.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "netinfo/netinfo.h"

namespace tessary {

namespace {

namespace fs = std::filesystem;

// Binds the OpenSSL free function at compile time, so the deleter is an empty type and no function
// pointer is stored with each object.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Extension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using Names = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using Name = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using Bignum = Owned<BIGNUM, BN_free>;

// Lifetimes in whole days for set_validity: 3650 for the authority and 800 for each server
// certificate.
constexpr long kAuthorityDays = 3650;
constexpr long kServerDays = 800;

// The ranges the authority's name constraints allow, as "address/mask" for the extension.
constexpr std::string_view kAuthorityConstraints =
    "critical,permitted;DNS:local,permitted;IP:10.0.0.0/255.0.0.0,"
    "permitted;IP:172.16.0.0/255.240.0.0,permitted;IP:192.168.0.0/255.255.0.0,"
    "permitted;IP:169.254.0.0/255.255.0.0";

// OpenSSL's queued errors as the innermost message, under `what`; the queue is left empty.
Error openssl_error(std::string what) {
  std::string text;
  // ERR_get_error pops the oldest code and returns 0 once the queue is empty, so the loop both
  // collects every queued code and clears the queue; entries are joined with "; ".
  while (unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  // When OpenSSL queued nothing, a fixed message is used, so the resulting Error never has empty
  // text.
  if (text.empty()) text = "erro desconhecido da OpenSSL";
  return Error(std::move(text)).context(std::move(what));
}

std::unexpected<Error> openssl_failure(std::string what) {
  return std::unexpected(openssl_error(std::move(what)));
}

// Whether the authority's name constraints allow the address: 10/8, 172.16/12, 192.168/16,
// 169.254/16. A certificate naming any other address would be rejected by the phone.
bool within_authority_ranges(const platform::Ipv4& a) {
  // Tests octets directly and must stay in step with kAuthorityConstraints. For 172.16/12 the
  // upper four bits of the second octet must equal 16: 172.31 passes because 31 & 0xf0 is 16,
  // while 172.32 fails because 32 & 0xf0 is 32.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
         (a[0] == 169 && a[1] == 254);
}

Result<Key> new_p256_key() {
  // EVP_EC_gen returns null on failure, and the empty Key is then reported with the queued OpenSSL
  // errors.
  Key key(EVP_EC_gen("P-256"));
  if (!key) return openssl_failure("gerando chave P-256");
  return key;
}

// A random positive serial of 20 bytes, never zero.
Result<void> set_random_serial(X509* cert) {
  std::array<unsigned char, 20> bytes{};
  platform::random_bytes(bytes);
  // Clearing the top bit keeps the DER INTEGER positive, and setting bit 6 makes the first byte at
  // least 0x40, so the number is never zero and always takes all 20 bytes. For example, 0xff
  // becomes 0x7f and 0x00 becomes 0x40.
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
  // BN_bin2bn reads the bytes big-endian, and BN_to_ASN1_INTEGER writes into the certificate's own
  // serial field, so nothing needs attaching afterwards.
  Bignum number(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)))
    return openssl_failure("gerando número de série");
  return {};
}

// Valid from one day before `now` until `days` after it.
Result<void> set_validity(X509* cert, std::time_t now, long days) {
  // ASN1_TIME_adj takes a day offset and a second offset: -1 day backdates notBefore so a peer
  // whose clock runs up to a day behind still sees the certificate as valid, and days becomes the
  // notAfter offset.
  if (!ASN1_TIME_adj(X509_getm_notBefore(cert), now, -1, 0) ||
      !ASN1_TIME_adj(X509_getm_notAfter(cert), now, static_cast<int>(days), 0))
    return openssl_failure("definindo a validade");
  return {};
}

Result<void> add_name_entry(X509_NAME* name, const char* field, std::string_view value) {
  // The -1, 0 arguments append the entry at the end of the name as a new RDN; the explicit length
  // means value need not be null-terminated.
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    return openssl_failure(std::string("definindo ") + field);
  return {};
}

// Adds an extension written in OpenSSL's configuration syntax; `issuer` feeds the authority
// key identifier.
Result<void> add_extension(X509* cert, X509* issuer, int nid, std::string_view value) {
  X509V3_CTX ctx;
  // The nodb context has no configuration database. Setting issuer and subject is what lets "hash"
  // and "keyid:always" find the keys they identify.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // X509V3_EXT_nconf_nid needs a null-terminated string, which a string_view does not guarantee.
  std::string text(value);
  Extension extension(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, text.c_str()));
  if (!extension || !X509_add_ext(cert, extension.get(), -1))
    return openssl_failure(std::string("criando a extensão ") + OBJ_nid2sn(nid));
  return {};
}

// DNS host first, then each address the authority may vouch for, in list order. Built entry
// by entry so the host name is never read as configuration syntax.
Result<void> add_server_names(X509* cert, std::string_view host,
                              const std::vector<platform::Ipv4>& addresses) {
  Names names(GENERAL_NAMES_new());
  if (!names) return openssl_failure("criando nomes alternativos");
  // Builds one GENERAL_NAME from text; for GEN_IPADD, a2i_GENERAL_NAME parses the dotted address
  // into its binary form.
  auto push = [&](int type, const std::string& value) -> Result<void> {
    Name name(a2i_GENERAL_NAME(nullptr, nullptr, nullptr, type, value.c_str(), 0));
    if (!name || !sk_GENERAL_NAME_push(names.get(), name.get()))
      return openssl_failure("criando o nome alternativo " + value);
    name.release();  // now owned by the list
    return {};
  };
  if (auto pushed = push(GEN_DNS, std::string(host)); !pushed) return pushed;
  for (const auto& address : addresses) {
    // Skipping instead of failing keeps the certificate usable on the allowed addresses; when no
    // address is allowed, the certificate names only the host.
    if (!within_authority_ranges(address)) continue;
    if (auto pushed = push(GEN_IPADD, to_string(address)); !pushed) return pushed;
  }
  // X509_add1_ext_i2d encodes the list into the certificate and leaves names owned here, so the
  // Names wrapper still frees it; the 0 marks the extension non-critical.
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_APPEND))
    return openssl_failure("criando a extensão subjectAltName");
  return {};
}

Result<void> sign(X509* cert, EVP_PKEY* key) {
  if (!X509_sign(cert, key, EVP_sha256())) return openssl_failure("assinando o certificado");
  return {};
}

// Version 3, random serial, validity from now; subject and issuer are left to the caller.
Result<Cert> new_certificate(EVP_PKEY* public_key, long days) {
  // Subject and issuer names are left empty here for build_authority and build_server to fill.
  // Signing must come after every such change, because any later edit invalidates the signature.
  Cert cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) ||
      !X509_set_pubkey(cert.get(), public_key))
    return openssl_failure("criando o certificado");
  if (auto serial = set_random_serial(cert.get()); !serial) return std::unexpected(serial.error());
  // A single now feeds both bounds, so the validity window spans exactly days plus one day.
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (auto validity = set_validity(cert.get(), now, days); !validity)
    return std::unexpected(validity.error());
  return cert;
}

// Self-signed: the issuer name is the subject just written, add_extension gets the certificate as
// both issuer and subject, and the same key signs it.
Result<Cert> build_authority(std::string_view host, EVP_PKEY* key) {
  auto cert = new_certificate(key, kAuthorityDays);
  if (!cert) return cert;
  X509* c = cert->get();
  X509_NAME* subject = X509_get_subject_name(c);
  if (auto cn = add_name_entry(subject, "CN", "Tessary CA (" + std::string(host) + ")"); !cn)
    return std::unexpected(cn.error());
  if (auto o = add_name_entry(subject, "O", "Tessary"); !o) return std::unexpected(o.error());
  if (!X509_set_issuer_name(c, subject)) return openssl_failure("definindo o emissor");
  // CA:TRUE and keyCertSign let this certificate sign server certificates. The name constraints
  // limit what it may vouch for to names under "local" and to the private and link-local IPv4
  // ranges.
  const std::pair<int, std::string_view> extensions[] = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"},
      {NID_name_constraints, kAuthorityConstraints},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, value] : extensions)
    if (auto added = add_extension(c, c, nid, value); !added) return std::unexpected(added.error());
  if (auto signed_ = sign(c, key); !signed_) return std::unexpected(signed_.error());
  return cert;
}

Result<Cert> build_server(std::string_view host, const std::vector<platform::Ipv4>& addresses,
                          X509* authority, EVP_PKEY* authority_key, EVP_PKEY* server_key) {
  auto cert = new_certificate(server_key, kServerDays);
  if (!cert) return cert;
  X509* c = cert->get();
  // The host is both the CN and the first subjectAltName. The issuer name is copied from the
  // authority's subject so the chain links by name.
  if (auto cn = add_name_entry(X509_get_subject_name(c), "CN", host); !cn)
    return std::unexpected(cn.error());
  if (!X509_set_issuer_name(c, X509_get_subject_name(authority)))
    return openssl_failure("definindo o emissor");
  if (auto names = add_server_names(c, host, addresses); !names)
    return std::unexpected(names.error());
  // keyid:always copies the authority's subject key identifier and fails when the authority has
  // none; build_authority adds one with "hash".
  const std::pair<int, std::string_view> extensions[] = {
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
      {NID_authority_key_identifier, "keyid:always"},
  };
  for (const auto& [nid, value] : extensions)
    if (auto added = add_extension(c, authority, nid, value); !added)
      return std::unexpected(added.error());
  // Signed with the authority's key; server_key only supplies the public key being certified.
  if (auto signed_ = sign(c, authority_key); !signed_) return std::unexpected(signed_.error());
  return cert;
}

// Memory BIO data is not null-terminated, so the length from BIO_get_mem_data bounds the copy.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert))
    return openssl_failure("codificando o certificado em PEM");
  return bio_text(bio.get());
}

// PKCS #8, unencrypted ("PRIVATE KEY").
Result<std::string> private_key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // The null cipher and null passphrase arguments write the key unencrypted.
  if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    return openssl_failure("codificando a chave em PEM");
  return bio_text(bio.get());
}

Result<Cert> parse_certificate(std::string_view pem) {
  // BIO_new_mem_buf reads the view in place, so pem must outlive the BIO, which it does within
  // this call. Only the first certificate block is read.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return openssl_failure("decodificando o certificado");
  return cert;
}

Result<Key> parse_private_key(std::string_view pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // An empty passphrase callback: an encrypted key fails instead of prompting.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr);
  if (!key) return openssl_failure("decodificando a chave");
  return key;
}

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errno_error(errno).context("lendo " + platform::utf8_of(path)));
  std::ostringstream out;
  out << in.rdbuf();
  // Reaching the end during rdbuf sets only eof and fail; bad() marks a real read failure.
  if (in.bad())
    return std::unexpected(errno_error(errno).context("lendo " + platform::utf8_of(path)));
  return std::move(out).str();
}

// A failed check, such as a denied permission, is reported instead of being read as absent, so a
// file that cannot be checked never triggers a new authority.
Result<bool> file_exists(const fs::path& path) {
  std::error_code ec;
  bool exists = fs::exists(path, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("lendo " + platform::utf8_of(path)));
  return exists;
}

// Replaces the file whole, so a crash leaves the old contents or the new, never a part. The
// temporary is created fresh with mode 0600, so the key is never readable by others.
Result<void> write_file(const fs::path& path, std::string_view bytes) {
  fs::path temporary = path;
  // The temporary sits beside the target, so ca.key.pem is written through ca.key.tmp-gravando and
  // the final replace stays inside one folder.
  temporary.replace_extension("tmp-gravando");
  std::error_code ignored;
  fs::remove(temporary, ignored);  // a leftover could carry looser permissions
  return with_context(platform::replace_file_durably(temporary, path, bytes),
                      "gravando " + platform::utf8_of(path));
}

// A new authority in both files. The old key goes first and the certificate is written before
// the new key: whatever point a crash interrupts, the key file is missing or matches the
// certificate, and a missing file means a new authority at the next start.
Result<void> create_authority(const fs::path& dir, std::string_view host) {
  auto key = new_p256_key();
  if (!key) return std::unexpected(key.error());
  auto cert = build_authority(host, key->get());
  if (!cert) return std::unexpected(with_context(std::move(cert), "criando a autoridade").error());
  auto cert_text = certificate_pem(cert->get());
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = private_key_pem(key->get());
  if (!key_text) return std::unexpected(key_text.error());

  fs::path cert_file = dir / "ca.crt.pem";
  fs::path key_file = dir / "ca.key.pem";
  std::error_code ec;
  // create_directories reports no error when the folder already exists.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("criando " + platform::utf8_of(dir)));
  // Removing the old key before any write is the first step of the crash order described above; a
  // key file that is already missing is not an error for fs::remove.
  fs::remove(key_file, ec);
  if (ec)
    return std::unexpected(Error(ec.message()).context("removendo " + platform::utf8_of(key_file)));
  // If the certificate write fails, the function stops with no key file left, so the next start
  // creates the authority again.
  if (auto written = write_file(cert_file, *cert_text); !written) return written;
  return write_file(key_file, *key_text);
}

// An authority key from an older copy may have been left readable by others.
void restrict_key_file(const fs::path& key_file) {
  std::error_code ec;
  auto perms = fs::status(key_file, ec).permissions();
  // A missing or unreadable file is left alone; the later read reports its error.
  if (ec) return;
  // Tightens only when group or others hold any permission bit. The result of set_mode is ignored,
  // so a failure here does not stop ensure_certs.
  if ((perms & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
    (void)platform::set_mode(key_file, 0600);
}

// Maps the standard base64 alphabet to 0–63 and returns -1 for every other character, including
// the URL-safe '-' and '_'.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::vector<unsigned char>> pem_body_der(std::string_view pem_text) {
  std::vector<unsigned char> der;
  // Base64 yields three bytes for every four characters, so this reservation covers the body even
  // with the header lines counted.
  der.reserve(pem_text.size() * 3 / 4);
  unsigned bits = 0;
  int bit_count = 0;
  while (!pem_text.empty()) {
    std::size_t end = pem_text.find('\n');
    std::string_view line = pem_text.substr(0, end);
    // Lines are split on '\n' without copying; the last line may lack one, and a trailing '\r' is
    // stripped next.
    pem_text.remove_prefix(end == std::string_view::npos ? pem_text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Any line starting with five dashes is skipped. A text holding several blocks therefore
    // yields their bodies' bytes joined together.
    if (line.starts_with("-----")) continue;
    for (char c : line) {
      // Padding adds no bits. Fewer than 8 bits left pending at the end are dropped.
      if (c == '=') continue;
      int value = base64_value(c);
      if (value < 0) return fail("base64 inválido");
      // bits holds fewer than 8 pending bits after each step, so adding 6 gives at most 13 and one
      // byte is taken. For example, "TW" is 19 and 22: the 12 bits give the byte 0x4D, leaving 4
      // bits pending.
      bits = (bits << 6) | static_cast<unsigned>(value);
      bit_count += 6;
      if (bit_count >= 8) {
        bit_count -= 8;
        der.push_back(static_cast<unsigned char>(bits >> bit_count));
        bits &= (1u << bit_count) - 1;
      }
    }
  }
  return der;
}

Result<CertSet> ensure_certs(const std::filesystem::path& certs_dir, std::string_view host,
                             const std::vector<platform::Ipv4>& addresses) {
  fs::path cert_file = certs_dir / "ca.crt.pem";
  fs::path key_file = certs_dir / "ca.key.pem";

  auto cert_exists = file_exists(cert_file);
  if (!cert_exists) return std::unexpected(cert_exists.error());
  auto key_exists = file_exists(key_file);
  if (!key_exists) return std::unexpected(key_exists.error());
  // One file without the other cannot be used, so create_authority replaces both. Only an existing
  // pair gets its key permissions tightened.
  if (!*cert_exists || !*key_exists) {
    if (auto created = create_authority(certs_dir, host); !created)
      return std::unexpected(created.error());
  } else {
    restrict_key_file(key_file);
  }

  // Both branches read the files back, so a newly created authority goes through the same parsing
  // and key check as a stored one.
  auto cert_text = read_text(cert_file);
  if (!cert_text) return std::unexpected(cert_text.error());
  auto key_text = read_text(key_file);
  if (!key_text) return std::unexpected(key_text.error());
  auto authority_key =
      with_context(parse_private_key(*key_text), "lendo " + platform::utf8_of(key_file));
  if (!authority_key) return std::unexpected(authority_key.error());
  auto authority =
      with_context(parse_certificate(*cert_text), "lendo " + platform::utf8_of(cert_file));
  if (!authority) return std::unexpected(authority.error());
  // A server certificate signed by a key other than the authority's would fail on every phone.
  if (X509_check_private_key(authority->get(), authority_key->get()) != 1) {
    // A mismatch can queue OpenSSL errors; clearing them keeps them out of the next openssl_error
    // message.
    ERR_clear_error();
    return std::unexpected(Error("a chave não corresponde ao certificado da autoridade")
                               .context("lendo " + platform::utf8_of(key_file)));
  }

  // Phones get the DER decoded from the stored text, not a re-encoding of the parsed certificate.
  auto ca_der = with_context(pem_body_der(*cert_text), "lendo " + platform::utf8_of(cert_file));
  if (!ca_der) return std::unexpected(ca_der.error());

  // A new server key and certificate are made on every call, and neither is written to disk here.
  auto server_key = new_p256_key();
  if (!server_key) return std::unexpected(server_key.error());
  auto server =
      build_server(host, addresses, authority->get(), authority_key->get(), server_key->get());
  if (!server)
    return std::unexpected(std::move(server.error()).context("emitindo o certificado do servidor"));
  auto server_pem = certificate_pem(server->get());
  if (!server_pem) return std::unexpected(server_pem.error());
  auto key_pem = private_key_pem(server_key->get());
  if (!key_pem) return std::unexpected(key_pem.error());

  // The chain appends the authority file's text exactly as read, after the server certificate.
  return CertSet{
      .ca_der = std::move(*ca_der),
      .chain_pem = *server_pem + *cert_text,
      .key_pem = std::move(*key_pem),
  };
}

}  // namespace tessary

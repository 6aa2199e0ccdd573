/*
 * Makes short-lived X.509 certificates with OpenSSL for tests, and writes text to temporary files.
 * The TestCa constructor builds a self-signed root and keeps it only as PEM text; issue parses
 * that text again to sign a new leaf, while self_signed makes a leaf that signs itself. Both leaf
 * paths go through make_leaf, which fills in the names, key and extensions before signing. A
 * failed OpenSSL step prints its reason and aborts, so callers get no error value to test.
 */
#include "testing/test_ca.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

namespace testing_support {
namespace {

// The free function is a template argument, so the smart pointers below carry no function pointer,
// and a null pointer is never passed to it.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Test certificates failing to build means the process is out of memory or was handed a name
// OpenSSL cannot encode; either way no test can go on, so say why and stop.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// The data still belongs to the BIO and has no terminating zero, so it is copied by length before
// the caller frees the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
  return bio_text(bio.get());
}

// The key comes out unencrypted, as the cipher and passphrase arguments are null.
std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY") in OpenSSL 3.
  check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key encoding");
  return bio_text(bio.get());
}

// The BIO reads straight from the string's memory without copying it, so pem must outlive the
// returned BIO.
Bio read_bio(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  check(bio != nullptr, "BIO_new_mem_buf");
  return bio;
}

// ctx names the issuer and subject certificates, from which the key identifier extensions take
// their values. X509_add_ext stores a copy, so the extension made here is freed in this function.
void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, value);
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  check(ok == 1, "X509_add_ext");
}

// Built from parts rather than a "DNS:a,IP:b" text so that a name may hold any character.
void add_subject_alt_names(X509* cert, const std::vector<std::string>& dns_names,
                           const std::vector<std::string>& ip_addresses) {
  if (dns_names.empty() && ip_addresses.empty()) return;
  Names names(sk_GENERAL_NAME_new_null());
  check(names != nullptr, "GENERAL_NAMES");
  for (const auto& dns : dns_names) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    check(text && ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) == 1, "DNS name");
    GENERAL_NAME* name = GENERAL_NAME_new();
    check(name != nullptr, "GENERAL_NAME");
    // Ownership moves in two steps: set0 gives text to name, and the push gives name to the list.
    // Only names is freed at the end; freeing text or name as well would be a double free.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
    check(sk_GENERAL_NAME_push(names.get(), name) > 0, "push DNS name");
  }
  for (const auto& ip : ip_addresses) {
    // Gives the raw address, 4 bytes for IPv4 or 16 for IPv6, and null when the text does not
    // parse.
    ASN1_OCTET_STRING* bytes = a2i_IPADDRESS(ip.c_str());
    if (!bytes) {
      std::fprintf(stderr, "test CA: '%s' is not an IP address\n", ip.c_str());
      std::abort();
    }
    GENERAL_NAME* name = GENERAL_NAME_new();
    check(name != nullptr, "GENERAL_NAME");
    GENERAL_NAME_set0_value(name, GEN_IPADD, bytes);
    check(sk_GENERAL_NAME_push(names.get(), name) > 0, "push IP address");
  }
  check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) == 1, "subjectAltName");
}

void set_random_serial(X509* cert) {
  unsigned char bytes[16];
  check(RAND_bytes(bytes, sizeof(bytes)) == 1, "RAND_bytes");
  // A first byte of 0x80 becomes 0x00 here and 0x01 on the next line; 0xff becomes 0x7f and stays
  // so. The first byte thus ends between 0x01 and 0x7f.
  bytes[0] &= 0x7f;  // positive
  bytes[0] |= 0x01;  // and never shorter than 16 bytes
  BIGNUM* bn = BN_bin2bn(bytes, sizeof(bytes), nullptr);
  check(bn != nullptr, "BN_bin2bn");
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  check(serial != nullptr, "BN_to_ASN1_INTEGER");
  const int ok = X509_set_serialNumber(cert, serial);
  ASN1_INTEGER_free(serial);
  check(ok == 1, "X509_set_serialNumber");
}

// The parts every certificate shares: version 3, a random serial, the validity window, the
// subject and its key.
Cert new_cert(const std::string& common_name, EVP_PKEY* key) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
  set_random_serial(cert.get());
  // An hour back, so that a clock a little behind still accepts it.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "notAfter");
  // This points into the certificate, so the entries added below change it directly and nothing
  // needs freeing.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Telvo tests"),
                                   -1, -1, 0) == 1,
        "subject O");
  check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
        "subject CN");
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  return cert;
}

std::string leaf_name(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  if (!dns_names.empty() && dns_names.front().size() <= 64) return dns_names.front();
  if (!ip_addresses.empty()) return ip_addresses.front();
  return "test server";
}

// A server certificate for the names, signed by `issuer` with `issuer_key`; with no issuer it
// signs itself.
PemPair make_leaf(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses, X509* issuer,
                  EVP_PKEY* issuer_key) {
  Key key = make_key();
  Cert cert = new_cert(leaf_name(dns_names, ip_addresses), key.get());
  // The subject and public key are already set, so from here on the certificate can stand in as
  // its own issuer and the steps below serve both cases.
  if (!issuer) {
    issuer = cert.get();
    issuer_key = key.get();
  }
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) == 1, "X509_set_issuer_name");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
  add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature");
  add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
  add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  // Taken from the issuer's subject key identifier. On a self-signed certificate that is the one
  // added just above, so keep this order.
  add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  add_subject_alt_names(cert.get(), dns_names, ip_addresses);
  // Signing comes last because the signature covers all the fields and extensions above. It
  // returns the signature length, hence the test for more than zero.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return PemPair{cert_pem(cert.get()), key_pem(key.get())};
}

// Directories made by write_temp_file, removed when the process exits normally.
struct TempDirs {
  std::mutex mutex;
  std::vector<std::string> paths;
  ~TempDirs() {
    std::error_code ignored;
    // With an error_code a failed removal does not throw, and the next directory is still tried.
    for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
  }
};

// Built on first use, which the language makes safe across threads, and destroyed at normal exit;
// abort skips the cleanup.
TempDirs& temp_dirs() {
  static TempDirs dirs;
  return dirs;
}

}  // namespace

// The root names itself as issuer and signs with its own key. CA:TRUE and keyCertSign are what let
// verifiers accept it as the signer of the leaves from issue.
TestCa::TestCa() {
  Key key = make_key();
  Cert cert = new_cert("Telvo Test CA", key.get());
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "X509_set_issuer_name");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
  ca_pem_ = cert_pem(cert.get());
  ca_key_pem_ = key_pem(key.get());
}

// Parses the root afresh on each call and changes no member. The parsed objects need only live
// until make_leaf returns, since its result is plain PEM text.
PemPair TestCa::issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const {
  Bio cert_bio = read_bio(ca_pem_);
  Cert ca(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  check(ca != nullptr, "reading the CA certificate");
  Bio key_bio = read_bio(ca_key_pem_);
  Key ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  check(ca_key != nullptr, "reading the CA key");
  return make_leaf(dns_names, ip_addresses, ca.get(), ca_key.get());
}

PemPair TestCa::self_signed(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) {
  return make_leaf(dns_names, ip_addresses, nullptr, nullptr);
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/telvo-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so pattern then holds the real directory name.
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "write_temp_file: mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  {
    TempDirs& dirs = temp_dirs();
    std::lock_guard lock(dirs.mutex);
    dirs.paths.push_back(pattern);
  }
  const std::string path = pattern + "/" + name;
  // Each call has a new directory, so the same name can be used again without meeting O_EXCL. Mode
  // 0600 keeps the file, which may hold a private key, to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "write_temp_file: open %s: %s\n", path.c_str(), std::strerror(errno));
    std::abort();
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "write_temp_file: write %s: %s\n", path.c_str(), std::strerror(errno));
      std::abort();
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return path;
}

}  // namespace testing_support

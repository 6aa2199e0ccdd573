#pragma once
// A certificate authority made at test time, and the server certificates the HTTPS peer serves:
// one for the right names, one for another name, and one from an authority nobody trusts.
// Everything is PEM text, and can be written to files for programs that take paths.
#include <string>
#include <vector>

namespace testing_support {

struct PemPair {
  std::string certificate;  // the leaf first, then any intermediate
  std::string private_key;  // PKCS#8
};

class TestCa {
 public:
  // A fresh CA (EC P-256 keys, valid from an hour ago for a day). Aborts the test program if
  // OpenSSL fails, which only happens when it is out of memory.
  TestCa();

  // The CA certificate: what a client is told to trust (VMSDK_CA_FILE or the settings).
  const std::string& ca_pem() const { return ca_pem_; }

  // A server certificate signed by this CA whose subjectAltName holds the given DNS names and
  // IP addresses ("localhost", "127.0.0.1").
  PemPair issue(const std::vector<std::string>& dns_names,
                const std::vector<std::string>& ip_addresses = {}) const;

  // A self-signed server certificate for the same kind of names, from no CA at all.
  static PemPair self_signed(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses = {});

 private:
  std::string ca_pem_;
  std::string ca_key_pem_;
};

// Writes `text` to a new file in a fresh directory under $TMPDIR (or /tmp) and returns its path;
// the directory lives until the process ends.
std::string write_temp_file(const std::string& name, const std::string& text);

}  // namespace testing_support

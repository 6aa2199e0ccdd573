/*
 * Produces the bytes of a genuine TLS ClientHello by letting OpenSSL start a client handshake over
 * memory buffers with no server behind them. The options set the server name, the ALPN list and
 * whether TLS 1.3 may be offered. One function returns the output as TLS records; the other calls
 * it and strips the record header, leaving the bare handshake message.
 */
#include "testing/client_hello.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

std::vector<std::uint8_t> make_client_hello_records(const ClientHelloOptions& options) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) throw std::runtime_error("SSL_CTX_new failed");
  if (!options.tls13) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (options.server_name) SSL_set_tlsext_host_name(ssl.get(), options.server_name->c_str());
  if (!options.alpn.empty()) {
    std::vector<unsigned char> wire;
    for (auto& p : options.alpn) {
      // ALPN's wire form puts a one-byte length before each name, so "h2" becomes 2, 'h', '2'. A
      // name must therefore have 1 to 255 bytes.
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(ssl.get(), wire.data(), static_cast<unsigned>(wire.size()));
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // ssl owns both
  SSL_set_connect_state(ssl.get());
  // With nothing to read, the handshake writes its hello and then asks for input; any other result
  // means no plain first flight was made.
  const int rc = SSL_do_handshake(ssl.get());
  if (rc == 1 || SSL_get_error(ssl.get(), rc) != SSL_ERROR_WANT_READ)
    throw std::runtime_error("unexpected handshake state");
  ERR_clear_error();
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  // Copied, because the BIO's memory is freed together with `ssl`.
  return std::vector<std::uint8_t>(data, data + len);
}

std::vector<std::uint8_t> make_client_hello_message(const ClientHelloOptions& options) {
  const auto records = make_client_hello_records(options);
  // The hello fits one record: drop the 5-byte record header.
  if (records.size() < 5) throw std::runtime_error("short first flight");
  // The record's length is big-endian in bytes 3 and 4: 0x02 0x00 is 512.
  const std::size_t len = static_cast<std::size_t>(records[3]) << 8 | records[4];
  if (records.size() < 5 + len) throw std::runtime_error("hello spans records");
  return std::vector<std::uint8_t>(records.begin() + 5, records.begin() + 5 + static_cast<long>(len));
}

}  // namespace testing_support

#pragma once
// Real TLS ClientHellos for reader tests: an OpenSSL client writes its first flight into a memory
// BIO, so the bytes are what a browser-like TLS stack puts on the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ClientHelloOptions {
  std::optional<std::string> server_name;  // SNI; none when empty
  bool tls13 = true;                       // false: a TLS 1.2-only client
  std::vector<std::string> alpn;           // e.g. {"h3"} for a QUIC-like hello
};

// The whole first flight as written to the TCP stream: TLS record(s) holding the ClientHello.
std::vector<std::uint8_t> make_client_hello_records(const ClientHelloOptions& options);

// The ClientHello handshake message alone (type 1, 24-bit length, body), as QUIC carries it in
// CRYPTO frames.
std::vector<std::uint8_t> make_client_hello_message(const ClientHelloOptions& options);

}  // namespace testing_support

#pragma once
// Server names from the first bytes of a TCP flow: the TLS ClientHello of a flow to port 443 and
// the Host line of an HTTP/1.1 request to port 80. Both see one packet's payload at a time,
// bytes that anyone on the path can shape: every read is bounds-checked, nothing is kept, and
// only the returned name is allocated. Anything unreadable is simply no name.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace telvo_protocol::utils::sni::hello {

// The host name of the first server_name extension of a ClientHello carried whole in the first
// TLS record of `payload`. Bytes after that record are ignored; records are never joined.
//
// The record and the ClientHello are read as strictly as a TLS server reads them, so that
// arbitrary payloads cannot pass for a hello:
// - record: content type 22 (handshake), version major byte 3, a length of 1 to 2^14 whose
//   fragment is wholly present;
// - the fragment holds whole handshake messages only, the first being a ClientHello (type 1);
// - ClientHello: session id of at most 32 bytes, a non-empty even-length cipher-suite list, a
//   non-empty compression list, then an extensions block that ends exactly where the hello ends
//   (a hello without one has no name);
// - every extension's length fits in the block and the extensions fill it exactly; only the
//   server_name extension's contents are looked into, and only the first one;
// - its name list fills the extension exactly and holds whole entries (name type, 16-bit length,
//   bytes); the first entry's name, whatever its type, is the result when it is non-empty valid
//   UTF-8. It is returned as sent: case, characters and any trailing dot are kept.
std::optional<std::string> get_hostname_443(std::span<const std::uint8_t> payload);

// The value of the first header line that starts with exactly "Host: " in the header block of
// an HTTP request, up to its CR LF (it may be empty, hold a port, or end in blanks). Lines are
// the bytes between CR LF pairs; an empty line ends the search, a line ending in "HTTP/1.1" is
// the request line and is skipped whatever else it holds, and bytes after the last CR LF are
// never read. Invalid UTF-8 in the value is replaced by U+FFFD.
std::optional<std::string> parse_message(std::span<const std::uint8_t> payload);

}  // namespace telvo_protocol::utils::sni::hello

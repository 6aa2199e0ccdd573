#pragma once
// A tunnel access server for tests: a real UDP peer that speaks the tunnel frame format. It
// records every datagram it receives (decoded), answers registration, keepalive and disconnect
// frames according to behaviours the test switches at any time, and sends on demand the frames a
// client must cope with: reconnect notices, refusals, encrypted downlink data, raw bytes, and
// frames from a second socket (a sender that is not the access server).
//
// Two instances make an access server and its high-availability partner.
//
// In relay mode the server also carries the session's traffic, as a real access server does: it
// owns a TUN device in the network namespace it runs in (the service side), writes every uplink
// packet it opens into it, and seals every packet the service side routes into it as a downlink
// data frame to the session's client. Consecutive segments of a TCP flow that arrive in one batch
// go into the device as one super-packet, as the kernel's GRO would merge them, so that a fast
// flow costs the relay a write per batch rather than a write per segment; on the way back, runs
// of downlink frames of one size leave as segmented sends (UDP_SEGMENT), which a client reading
// with UDP_GRO takes in as one read. Relayed data frames are
// counted, never recorded, so a long bulk transfer costs no memory; control frames are recorded
// and hooked as always.
//
// The sockets read with UDP_GRO, so that a client sending fast (with UDP GSO, say) costs the
// server a read per burst rather than per datagram; every datagram glued into a read is taken
// apart again and handled as if it had come alone.
//
// Every member is thread-safe. The receive thread answers frames and runs the frame hook; the
// test thread reads the record and sends.
#include "telvo_protocol/common/expected.hpp"
#include "telvo_protocol/frame.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testing_support {

// An IPv4 UDP endpoint.
struct Endpoint {
  std::string address;  // dotted quad
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  std::string to_string() const;  // "127.0.0.1:5000"
};

// How a RegisterRequest is answered.
enum class RegisterMode {
  Reply,   // RegisterReply
  Refuse,  // DisconnectRequest, the access server's refusal of a registering session
  Silent,  // nothing
};

struct AccessServerConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: ephemeral
  // The ssid every automatic reply carries. Absent: the ssid of the frame being answered.
  std::optional<std::uint64_t> reply_ssid;
  // Payload cipher for data frames, both directions (decrypting received ones, sealing injected
  // ones). "plain" or "chacha20" (32-byte key, 12-byte nonce).
  std::string method = "chacha20";
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> nonce;
  RegisterMode register_mode = RegisterMode::Reply;
  bool answer_keepalive = true;   // KeepaliveReply to each KeepaliveRequest
  bool answer_disconnect = true;  // DisconnectReply to each DisconnectRequest
  // Open a second socket on another ephemeral port of the same address. What it receives is
  // recorded (never answered); sends may go out through it.
  bool secondary_socket = false;
  // Header mask of every frame sent. Absent: a fresh random mask 1..61 per frame.
  std::optional<std::uint8_t> mask;

  // Relay mode: the name of the TUN device to create (at most 15 bytes); empty for none. Needs
  // CAP_NET_ADMIN in the server's network namespace. The defaults face the client's tunnel as
  // the account API peer hands it out (10.8.0.2/24, gateway and DNS 10.8.0.1).
  std::string relay_tun;
  std::string relay_address = "10.8.0.1/24";  // the device's address and prefix length
  int relay_mtu = 1400;
};

// What the relay has carried since start. Packets and bytes are IP packets (frame headers and
// tags not included).
struct RelayCounters {
  std::uint64_t up_packets = 0;  // opened uplink packets written into the TUN device, merged or not
  std::uint64_t up_bytes = 0;
  std::uint64_t down_packets = 0;  // packets read from the TUN device and sent to the client
  std::uint64_t down_bytes = 0;
  std::uint64_t undecryptable = 0;  // uplink data frames that did not open
  std::uint64_t up_dropped = 0;     // opened, but the TUN device refused them (or their super-packet)
  std::uint64_t down_dropped = 0;   // read, but not one whole packet, no client, sealing or sending failed

  bool operator==(const RelayCounters&) const = default;
};

// One received datagram and what its bytes decode to.
struct ReceivedFrame {
  std::vector<std::uint8_t> raw;
  Endpoint source;
  std::chrono::steady_clock::time_point at;
  bool on_secondary = false;  // arrived at the secondary socket

  // Header. `header_error` is set (and the fields below are zero/absent) when the datagram is
  // shorter than a header or its marker byte carries no mask.
  std::optional<telvo_protocol::FrameError> header_error;
  std::uint8_t mask = 0;
  std::uint64_t ssid = 0;
  std::uint16_t length = 0;  // the header's length field, which may disagree with raw.size()
  std::uint8_t flags = 0;    // unmasked flags byte
  bool control = false;      // bit 7 of the flags

  // Control frames: the kind read from the body.
  std::optional<telvo_protocol::ExtFrameType> kind;

  // Data frames: the class bits of the flags, and the opened packet or why it did not open.
  std::uint8_t qos_class = 0;
  std::optional<std::vector<std::uint8_t>> payload;
  std::optional<std::string> decrypt_error;

  bool header_ok() const { return !header_error.has_value(); }
  bool is_data() const { return header_ok() && !control; }

  template <typename Kind>
  bool is() const {
    return kind.has_value() && std::holds_alternative<Kind>(*kind);
  }
  template <typename Kind>
  const Kind* as() const {
    return kind.has_value() ? std::get_if<Kind>(&*kind) : nullptr;
  }
};

using FramePredicate = std::function<bool(const ReceivedFrame&)>;

// Ready-made predicates.
FramePredicate any_frame();
FramePredicate data_frame();
template <typename Kind>
FramePredicate control_frame() {
  return [](const ReceivedFrame& f) { return f.is<Kind>(); };
}

// Where a frame goes and through which socket. `to` absent: the source of the last datagram the
// main socket received (an error when there is none yet).
struct SendOptions {
  std::optional<Endpoint> to;
  bool via_secondary = false;  // needs AccessServerConfig::secondary_socket
};

class AccessServer {
 public:
  // Binds (and in relay mode creates, addresses and raises the TUN device), then starts the
  // receive thread and, in relay mode, the thread that carries the downlink.
  static telvo_protocol::expected<std::unique_ptr<AccessServer>, std::string> start(AccessServerConfig config);

  ~AccessServer();  // stops the thread and closes the sockets
  AccessServer(const AccessServer&) = delete;
  AccessServer& operator=(const AccessServer&) = delete;

  std::uint16_t port() const;
  std::optional<std::uint16_t> secondary_port() const;
  Endpoint endpoint() const;  // address and port of the main socket
  std::optional<Endpoint> last_client() const;

  // Behaviours, effective for the next frame received (and, for the ssid and the cipher, the
  // next packet relayed).
  void set_register_mode(RegisterMode mode);
  void set_reply_ssid(std::optional<std::uint64_t> ssid);
  void set_answer_keepalive(bool on);
  void set_answer_disconnect(bool on);
  void set_cipher(std::string method, std::vector<std::uint8_t> key, std::vector<std::uint8_t> nonce);

  // Runs on the receive thread for each datagram, after its automatic answer and before it
  // enters the record: a frame seen in the record has been answered and hooked. The hook may
  // send; it must not wait for frames (the receive thread is the one that records them).
  // In relay mode, data frames on the main socket bypass the hook and the record.
  void set_frame_hook(std::function<void(const ReceivedFrame&)> hook);

  // Frames on demand; each returns the number of bytes sent.
  using SendResult = telvo_protocol::expected<std::size_t, std::string>;
  // Any control kind (not Unknown) with the control flag 0x80 | extra_flags.
  SendResult send_control(const telvo_protocol::ExtFrameType& kind, std::uint64_t ssid, const SendOptions& options = {},
                          std::uint8_t extra_flags = 0);
  SendResult send_register_reply(std::uint64_t ssid, const SendOptions& options = {});
  SendResult send_refusal(std::uint64_t ssid, const SendOptions& options = {});  // DisconnectRequest
  SendResult send_keepalive_reply(std::uint64_t ssid, const SendOptions& options = {});
  SendResult send_disconnect_reply(std::uint64_t ssid, const SendOptions& options = {});
  SendResult send_reconnect_notice(std::uint64_t ssid, const SendOptions& options = {});
  // One data frame: `packet` sealed with the configured cipher, the tag appended, the header
  // written by fill_proxy_header with `qos_class`, masked.
  SendResult send_data(std::span<const std::uint8_t> packet, std::uint64_t ssid, std::uint8_t qos_class = 1,
                       const SendOptions& options = {});
  SendResult send_raw(std::span<const std::uint8_t> bytes, const SendOptions& options = {});
  // The data frame send_data would send, built and not sent.
  telvo_protocol::expected<std::vector<std::uint8_t>, std::string> data_frame(std::span<const std::uint8_t> packet,
                                                                              std::uint64_t ssid,
                                                                              std::uint8_t qos_class = 1);
  // `datagrams` in one send under UDP_SEGMENT, as the relay's downlink sends a run of frames:
  // every one but the last as long as the first, the last no longer, at most 64 of them. A
  // receiver reading with UDP_GRO may take them in as one read.
  SendResult send_segmented(std::span<const std::vector<std::uint8_t>> datagrams, const SendOptions& options = {});

  // The record, oldest first. Predicates run under the record's lock: they must not call back
  // into the server.
  std::vector<ReceivedFrame> frames() const;
  std::vector<ReceivedFrame> frames(const FramePredicate& predicate) const;
  std::size_t count(const FramePredicate& predicate) const;
  // The first recorded frame (since the last clear) that matches, waiting for it up to
  // `timeout`; absent on timeout.
  std::optional<ReceivedFrame> wait_for(const FramePredicate& predicate, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` recorded frames match; returns whether they did.
  bool wait_for_count(const FramePredicate& predicate, std::size_t n, std::chrono::milliseconds timeout) const;
  void clear();

  // Datagrams sent so far, automatic replies and relayed downlink frames included; a datagram is
  // counted before it leaves.
  std::size_t sent_count() const;

  // All zero without relay mode.
  RelayCounters relay_counters() const;
  bool relaying() const;

  struct State;  // the implementation's

 private:
  explicit AccessServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Decodes one datagram as the access server sees it (used by the receive thread; exposed for
// tests and the standalone program).
ReceivedFrame decode_frame(std::span<const std::uint8_t> datagram, std::string_view method,
                           std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce);

// Sends `datagrams` from the UDP socket `fd` to `to` with one sendmsg under UDP_SEGMENT (UDP
// GSO), as a client that batches its sends does, for tests of how the server takes such a send
// in: every datagram but the last as long as the first, the last no longer, at most 64 of them.
// The bytes sent, or why not.
telvo_protocol::expected<std::size_t, std::string> send_segmented(int fd, const Endpoint& to,
                                                                  std::span<const std::vector<std::uint8_t>> datagrams);

// The name of a control kind ("RegisterRequest", "Control0A07", ...).
std::string_view kind_name(const telvo_protocol::ExtFrameType& kind);

// One line describing a frame: source, length, ssid, flags and kind or data summary.
std::string describe(const ReceivedFrame& frame);

}  // namespace testing_support

#pragma once
// What the session engine's tests and its shell's tests share: the test session's record and
// keys, and the reading of a frame's masked header.
#include "work_items.hpp"

#include "telvo_protocol/api/client/replies.hpp"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace session_fixture {

inline constexpr std::uint64_t kSsid = 0x0102030405060708ULL;
// The access servers read registration tokens of 64 bytes only.
inline const std::string kToken(64, 'T');
inline const std::vector<std::uint8_t> kKey(32, 0x42);
inline const std::vector<std::uint8_t> kNonce = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// A chacha20 session whose carriers' access servers are 127.0.0.1 (CTN), .3 and .4, with the
// partner 127.0.0.2 (.5, .6) when `with_ha`.
inline vmsdk::RegistrationInfo record(std::uint64_t ssid, std::string token, bool with_ha) {
  namespace client = telvo_protocol::api::client;
  using boost::asio::ip::make_address;
  vmsdk::RegistrationInfo r;
  r.sessionid = ssid;
  r.session = std::move(token);
  r.algorithm = "chacha20";
  r.tkey = kKey;
  r.nonce = kNonce;
  r.pop = client::Node{make_address("127.0.0.1"), make_address("127.0.0.3"), make_address("127.0.0.4"), "pe"};
  r.ipinfo = client::Ipinfo{"CTN", "CN", "P", "R", make_address("192.0.2.1")};
  if (with_ha) r.ha_pop = client::Node{make_address("127.0.0.2"), make_address("127.0.0.5"), make_address("127.0.0.6"), "pe"};
  return r;
}

// The frame as written before masking, with the marker byte (which carries the mask) zeroed.
// Fails the test when the marker is not mask * 4 + 1 with a mask of 1..61.
inline std::vector<std::uint8_t> unmask(std::vector<std::uint8_t> raw) {
  if (raw.size() < 12) {
    ADD_FAILURE() << "frame shorter than a header";
    return raw;
  }
  const std::uint8_t mask = raw[0] >> 2;
  EXPECT_EQ(raw[0], mask * 4 + 1);
  EXPECT_GE(mask, 1);
  EXPECT_LE(mask, 61);
  raw[0] = 0;
  for (std::size_t i = 1; i < 12; ++i) raw[i] ^= mask;
  return raw;
}

}  // namespace session_fixture

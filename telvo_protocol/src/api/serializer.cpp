// Request nonces drawn from the CSPRNG, and the compact JSON text of a body with its HMAC signature.
#include "telvo_protocol/api/serializer.hpp"

#include "telvo_protocol/common/byte_order.hpp"
#include "telvo_protocol/common/log.hpp"
#include "telvo_protocol/common/openssl.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace telvo_protocol::api {
namespace {

spdlog::logger& logger() {
  static spdlog::logger& lg = log::target("telvo_protocol::api");
  return lg;
}

// A body signed with a guessable nonce could be replayed, so without a working CSPRNG there is
// no safe way on; the constructors have no failure result, and the DRBG failing means the
// process's randomness is broken anyway.
void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  logger().critical("RAND_bytes failed: {}", ossl::error_text());
  std::abort();
}

}  // namespace

Nonce Nonce::fresh() {
  // One draw is 32 bits of which only the top 6 are used; values 62 and 63 are dropped rather than
  // folded so every character stays equally likely. 40 draws per refill cover 32 characters with
  // the expected 1/32 loss in nearly every case.
  std::array<std::uint8_t, 4 * 40> pool{};
  std::size_t used = pool.size();
  std::string text;
  text.reserve(kLength);
  while (text.size() < kLength) {
    if (used == pool.size()) {
      random_bytes(pool);
      used = 0;
    }
    const std::uint32_t draw = byte_order::load32(pool.data() + used);
    used += 4;
    const std::uint32_t index = draw >> 26;
    if (index < kAlphabet.size()) text.push_back(kAlphabet[index]);
  }
  return Nonce(std::move(text));
}

std::string compact_text(const nlohmann::json& object) noexcept {
  try {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    // With the replace handler only allocation can fail.
    return {};
  }
}

std::string APISerializer::sign_data() const noexcept {
  try {
    auto [object, key] = gen();
    const std::string unsigned_text = compact_text(object);
    if (unsigned_text.empty()) return {};
    object["sign"] = crypt::x86::hash_hmac(
        key, std::span(reinterpret_cast<const std::uint8_t*>(unsigned_text.data()), unsigned_text.size()));
    return compact_text(object);
  } catch (...) {
    // Only allocation can fail here; logging would allocate too.
    return {};
  }
}

}  // namespace telvo_protocol::api

#pragma once
// What every account request body offers: its JSON object with the HMAC key (gen), and the signed
// body text the account-API worker POSTs (sign_data). A record type supplies gen only; signing is
// written once here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvo_protocol::api {

// The 32-character request nonce over [A-Za-z0-9]; its bytes are also the body's HMAC key.
class Nonce {
 public:
  static constexpr std::size_t kLength = 32;
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

  // Drawn from OpenSSL's CSPRNG (per-thread DRBGs, so no lock is needed).
  static Nonce fresh();

  // Bodies can only be compared byte for byte when the nonce is known. Production code never
  // calls this: a repeated nonce would make bodies replayable.
  static Nonce fixed_for_testing(std::string text) { return Nonce(std::move(text)); }

  const std::string& text() const { return text_; }

 private:
  explicit Nonce(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The object written with members in ascending byte order of their keys, no white space, the
// short escapes for quote, backslash, \b \t \n \f \r, \u00xx for other controls and every other
// character (including "/", U+007F and non-ASCII) raw. Invalid UTF-8 becomes U+FFFD, so a caller's
// bad bytes cannot make the write fail. Empty only if memory runs out.
std::string compact_text(const nlohmann::json& object) noexcept;

class APISerializer {
 public:
  virtual ~APISerializer() = default;

  // A new object with the record's members, and the HMAC key (the nonce's bytes). Two calls give
  // equal results.
  virtual std::pair<nlohmann::json, std::vector<std::uint8_t>> gen() const = 0;

  // The body: the object plus "sign", the hex HMAC-SHA256 of the object's compact text without
  // "sign". Never throws; empty only if memory runs out.
  std::string sign_data() const noexcept;

 protected:
  APISerializer() = default;
  APISerializer(const APISerializer&) = default;
  APISerializer(APISerializer&&) = default;
  APISerializer& operator=(const APISerializer&) = default;
  APISerializer& operator=(APISerializer&&) = default;
};

}  // namespace telvo_protocol::api

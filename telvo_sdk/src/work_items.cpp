// The registration record read out of a connect reply, every member checked before use.
#include "work_items.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"
#include "telvo_protocol/common/openssl.hpp"
#include "telvo_protocol/crypt/payload_cipher.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string_view>

namespace vmsdk {

namespace {

using nlohmann::json;
using telvo_protocol::make_unexpected;
using telvo_protocol::unexpected;

unexpected<Error> not_found(std::string_view key) { return make_unexpected(Error::field_not_found(key)); }

// A member of the wrong JSON type is refused rather than read; the text names the key only, as
// the value may be a secret.
unexpected<Error> wrong_type(std::string_view key) { return make_unexpected(Error::field_type_error(key)); }

// The member, or null when it is missing or JSON null (both mean "not there").
const json* member(const json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  if (it == reply.end() || it->is_null()) return nullptr;
  return &*it;
}

expected<std::string, Error> text_member(const json& reply, std::string_view key) {
  const json* value = member(reply, key);
  if (!value) return not_found(key);
  if (!value->is_string()) return wrong_type(key);
  return value->get<std::string>();
}

// Base64 by EVP_DecodeBlock's rule.
expected<std::vector<std::uint8_t>, Error> base64_member(const json& reply, std::string_view key, ReplyKey which) {
  auto text = text_member(reply, key);
  if (!text) return make_unexpected(std::move(text.error()));
  telvo_protocol::ossl::clear_errors();
  auto bytes = telvo_protocol::base64::decode_block(*text);
  if (!bytes) return make_unexpected(Error::key_format(which, bytes.error()));
  return std::move(*bytes);
}

}  // namespace

expected<RegistrationInfo, Error> RegistrationInfo::build_from(const json& reply, const SecretInformation& secret) {
  RegistrationInfo info;

  const json* sessionid = member(reply, "sessionid");
  if (!sessionid) return not_found("sessionid");
  // Parsed text gives non-negative integers the unsigned type; a value built in code may carry
  // the signed one, which is just as good when not negative.
  const bool whole =
      sessionid->is_number_unsigned() || (sessionid->is_number_integer() && sessionid->get<std::int64_t>() >= 0);
  if (!whole) return wrong_type("sessionid");
  info.sessionid = sessionid->get<std::uint64_t>();

  auto session = text_member(reply, "session");
  if (!session) return make_unexpected(std::move(session.error()));
  info.session = std::move(*session);

  auto algorithm = text_member(reply, "algorithm");
  if (!algorithm) return make_unexpected(std::move(algorithm.error()));
  info.algorithm = std::move(*algorithm);

  auto rkey = base64_member(reply, "rkey", ReplyKey::Rkey);
  if (!rkey) return make_unexpected(std::move(rkey.error()));
  info.rkey = std::move(*rkey);

  auto dkey = base64_member(reply, "dkey", ReplyKey::Dkey);
  if (!dkey) return make_unexpected(std::move(dkey.error()));
  info.dkey = std::move(*dkey);

  auto sealed_tkey = base64_member(reply, "tkey", ReplyKey::Tkey);
  if (!sealed_tkey) return make_unexpected(std::move(sealed_tkey.error()));
  const auto& pem = secret.client_private_key;
  auto tkey = telvo_protocol::api::openssl_private_decrypt_no_header(
      std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()), *sealed_tkey);
  if (!tkey) return make_unexpected(Error::key_decrypt(std::move(tkey.error())));
  info.tkey = std::move(*tkey);

  auto nonce_text = text_member(reply, "nonce");
  if (!nonce_text) return make_unexpected(std::move(nonce_text.error()));
  auto nonce = telvo_protocol::crypt::x86::sdk_nonce_conversion(*nonce_text);
  if (!nonce) return make_unexpected(Error::nonce_conversion(std::move(nonce.error())));
  info.nonce = std::move(*nonce);

  // Both must be there before either is read, so a missing "ipinfo" wins over a bad "pop".
  const json* pop = member(reply, "pop");
  if (!pop) return not_found("pop");
  const json* ipinfo = member(reply, "ipinfo");
  if (!ipinfo) return not_found("ipinfo");
  auto node = telvo_protocol::api::client::read_node(*pop);
  if (!node) return make_unexpected(Error::pop_convert(node.error()));
  info.pop = std::move(*node);
  auto ip = telvo_protocol::api::client::read_ipinfo(*ipinfo);
  if (!ip) return make_unexpected(Error::ipinfo_convert(ip.error()));
  info.ipinfo = std::move(*ip);

  auto qos = text_member(reply, "qos");
  if (!qos) return make_unexpected(std::move(qos.error()));
  info.qos = std::move(*qos);

  auto qos_version = text_member(reply, "qos-version");
  if (!qos_version) return make_unexpected(std::move(qos_version.error()));
  info.qos_version = std::move(*qos_version);

  // The partner is optional: an unreadable one is as good as none.
  if (const json* ha_pop = member(reply, "ha_pop")) {
    if (auto ha = telvo_protocol::api::client::read_node(*ha_pop)) info.ha_pop = std::move(*ha);
  }

  return info;
}

}  // namespace vmsdk

// The account request records: their actions, their members and the RSA-sealed secrets and passwords.
#include "telvo_protocol/api/client/requests.hpp"

#include "telvo_protocol/api/rsa.hpp"
#include "telvo_protocol/common/base64.hpp"

#include <span>

namespace telvo_protocol::api::client {
namespace {

using Members = std::vector<RequestBody::Member>;

// Sent as "sdk_version" by identified, apart from the "version" member, whose text the caller
// supplies. The requests built through codes_members do not carry it.
constexpr std::string_view kSdkVersion = "1.0.0";
// ErrorCodes names the version of the service's table format, not the client's.
constexpr std::string_view kCodesVersion = "1.0.0";

// The identity every request but ErrorCodes carries, followed by the request's own members.
Members identified(std::string version, std::string platform, std::string udid, Members own) {
  // The parameters move into an initializer list, whose elements are const, so the vector copies
  // the strings out of it.
  Members members{{"version", std::move(version)},
                  {"platform", std::move(platform)},
                  {"udid", std::move(udid)},
                  {"sdk_version", std::string(kSdkVersion)}};
  // own is a by-value parameter, so emptying its elements here changes nothing the caller still
  // holds. Its members land after the four common ones, and since gen assigns in this order, an
  // own member reusing a key such as "udid" would replace the common value.
  for (auto& m : own) members.push_back(std::move(m));
  return members;
}

// Encrypts plain with the given public key and returns the ciphertext as base64 text, because raw
// ciphertext bytes are generally not valid UTF-8 and could not stand in a JSON string. When
// encryption fails, map skips the encoding and the error text passes through unchanged. An empty
// plain is still handed to the encryption.
expected<std::string, std::string> seal(std::string_view public_key, std::string_view plain) {
  // A view of the same bytes, not a copy, so plain has to stay alive until the encryption call has
  // returned.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
  return openssl_pubkey_encrypt_no_header(public_key, bytes).map([](const std::vector<std::uint8_t>& ciphertext) {
    return base64::encode(ciphertext);
  });
}

// Unlike a device secret, an empty password is sent as the empty text and never sealed.
expected<std::string, std::string> seal_password(std::string_view public_key, std::string_view password) {
  // This is a success holding an empty text, not an error, so the caller's map still runs and the
  // request carries "password": "". The public key is not looked at on this path, so an unusable
  // key goes unnoticed here.
  if (password.empty()) return std::string();
  return seal(public_key, password);
}

}  // namespace

// Only stores the parts. Secrets must already be sealed when they arrive in members, because gen
// writes each value out exactly as it is held.
RequestBody::RequestBody(std::string_view action, std::vector<Member> members, Nonce nonce)
    : action_(action), members_(std::move(members)), nonce_(std::move(nonce)) {}

// Returns the JSON object together with the nonce text as bytes, so a caller has the nonce at hand
// without searching the object for it. The bytes are the characters of the text, one for one, with
// no decoding. The members are copied into the object and stay in place, so gen can be called
// again.
std::pair<nlohmann::json, std::vector<std::uint8_t>> RequestBody::gen() const {
  // nlohmann's default object is a std::map over std::string, i.e. ascending byte order of keys.
  nlohmann::json object = nlohmann::json::object();
  object["action"] = action_;
  object["nonce"] = nonce_.text();
  // Assignment through operator[] overwrites, and "action" and "nonce" are already set, so a
  // member using either key would replace it. Member keys must therefore differ from both.
  for (const auto& m : members_) object[std::string(m.key)] = m.value;
  // Both iterators below have to come from one string, so the text is bound to a name once.
  const std::string& n = nonce_.text();
  return {std::move(object), std::vector<std::uint8_t>(n.begin(), n.end())};
}

// Nothing is sealed, so building this cannot fail and a plain constructor is enough. With its one
// own member the object has seven keys, which gen's map orders as action, nonce, platform,
// sdk_version, udid, username, version. username sits between version and platform in the
// parameter list but not in the call to identified; all are strings, so a swap would still
// compile.
AuthenticationRequest::AuthenticationRequest(std::string version, std::string username, std::string platform,
                                             std::string udid, Nonce nonce)
    : RequestBody(
          "getAuthentication",
          identified(std::move(version), std::move(platform), std::move(udid), {{"username", std::move(username)}}),
          std::move(nonce)) {}

// Carries the same members as AuthenticationRequest; only the action text tells the two apart.
ResetPasswordCodeSendRequest::ResetPasswordCodeSendRequest(std::string version, std::string username,
                                                           std::string platform, std::string udid, Nonce nonce)
    : RequestBody(
          "resetPasswordCode",
          identified(std::move(version), std::move(platform), std::move(udid), {{"username", std::move(username)}}),
          std::move(nonce)) {}

// The account is given by groupname and phone instead of a username, which makes six members, or
// eight keys once gen has added the action and nonce.
SignupCodeSendRequest::SignupCodeSendRequest(std::string version, std::string groupname, std::string phone,
                                             std::string platform, std::string udid, Nonce nonce)
    : RequestBody("signupCode",
                  identified(std::move(version), std::move(platform), std::move(udid),
                             {{"groupname", std::move(groupname)}, {"phone", std::move(phone)}}),
                  std::move(nonce)) {}

// Repeats the members of ResetPasswordCodeSendRequest and adds the code, which travels as plain
// text.
ResetPasswordCodeCheckRequest::ResetPasswordCodeCheckRequest(std::string version, std::string username,
                                                             std::string code, std::string platform, std::string udid,
                                                             Nonce nonce)
    : RequestBody("resetPasswordCodeCheck",
                  identified(std::move(version), std::move(platform), std::move(udid),
                             {{"username", std::move(username)}, {"code", std::move(code)}}),
                  std::move(nonce)) {}

// Repeats the groupname and phone of SignupCodeSendRequest and adds the code. Platform and udid
// come after the code in the parameter list but go to identified ahead of the own members.
SignupCodeCheckRequest::SignupCodeCheckRequest(std::string version, std::string groupname, std::string phone,
                                               std::string code, std::string platform, std::string udid, Nonce nonce)
    : RequestBody(
          "signupCodeCheck",
          identified(std::move(version), std::move(platform), std::move(udid),
                     {{"groupname", std::move(groupname)}, {"phone", std::move(phone)}, {"code", std::move(code)}}),
          std::move(nonce)) {}

// A factory instead of a constructor, because sealing the password can fail and the error text has
// to reach the caller. In that case no request is built.
expected<LoginRequest, std::string> LoginRequest::create(std::string version, std::string username,
                                                         std::string platform, std::string udid,
                                                         std::string_view password, std::string token, std::string totp,
                                                         std::string u2f, std::string_view public_key, std::string next,
                                                         std::string devicename, Nonce nonce) {
  // The lambda captures by reference and moves from the parameters. That holds because map calls
  // it at most once and before create returns; it must not be stored or run later.
  return seal_password(public_key, password).map([&](std::string sealed) {
    Members own{{"username", std::move(username)}, {"password", std::move(sealed)},
                {"totp", std::move(totp)},         {"u2f", std::move(u2f)},
                {"token", std::move(token)},       {"devicename", std::move(devicename)}};
    // An empty next leaves the key out altogether, while empty totp, u2f and token values are
    // still sent as empty texts. The object therefore has twelve keys without next and thirteen
    // with it.
    if (!next.empty()) own.push_back({"next", std::move(next)});
    return LoginRequest("authentication",
                        identified(std::move(version), std::move(platform), std::move(udid), std::move(own)),
                        std::move(nonce));
  });
}

// Shares the "authentication" action with LoginRequest; the sealed value goes under "secret" here
// and under "password" there.
expected<SecretCheckRequest, std::string> SecretCheckRequest::create(std::string version, std::string username,
                                                                     std::string platform, std::string udid,
                                                                     std::string_view secret,
                                                                     std::string_view public_key,
                                                                     std::string devicename, Nonce nonce) {
  // Uses seal, not seal_password, so an empty secret is encrypted too and never appears as an
  // empty text.
  return seal(public_key, secret).map([&](std::string sealed) {
    return SecretCheckRequest(
        "authentication",
        identified(
            std::move(version), std::move(platform), std::move(udid),
            {{"username", std::move(username)}, {"secret", std::move(sealed)}, {"devicename", std::move(devicename)}}),
        std::move(nonce));
  });
}

// Two keys with different roles: public_key encrypts the secret and is not part of the request,
// while client_public_key is sent unencrypted as "pubkey". The first is a view and the second a
// string, and both can be made from the same literal, so check their positions when changing a
// call.
expected<InitConnectRequest, std::string> InitConnectRequest::create(std::string version, std::string username,
                                                                     std::string_view secret,
                                                                     std::string client_public_key,
                                                                     std::string platform, std::string udid,
                                                                     std::string_view public_key, Nonce nonce) {
  return seal(public_key, secret).map([&](std::string sealed) {
    return InitConnectRequest("initConnection",
                              identified(std::move(version), std::move(platform), std::move(udid),
                                         {{"username", std::move(username)},
                                          {"secret", std::move(sealed)},
                                          {"pubkey", std::move(client_public_key)}}),
                              std::move(nonce));
  });
}

// Has the members of InitConnectRequest without "pubkey", under its own action.
expected<SDKCheckConnectionRequest, std::string> SDKCheckConnectionRequest::create(
    std::string version, std::string username, std::string_view secret, std::string platform, std::string udid,
    std::string_view public_key, Nonce nonce) {
  return seal(public_key, secret).map([&](std::string sealed) {
    return SDKCheckConnectionRequest("checkConnection",
                                     identified(std::move(version), std::move(platform), std::move(udid),
                                                {{"username", std::move(username)}, {"secret", std::move(sealed)}}),
                                     std::move(nonce));
  });
}

// Only the password is sealed; name, comment, phone and token go out as given. Unlike in
// LoginRequest, next is always present, even when empty.
expected<SignupRequest, std::string> SignupRequest::create(std::string version, std::string groupname,
                                                           std::string phone, std::string_view password,
                                                           std::string name, std::string comment, std::string next,
                                                           std::string platform, std::string udid,
                                                           std::string_view public_key, std::string token,
                                                           Nonce nonce) {
  return seal_password(public_key, password).map([&](std::string sealed) {
    return SignupRequest("signup",
                         identified(std::move(version), std::move(platform), std::move(udid),
                                    {{"groupname", std::move(groupname)},
                                     {"phone", std::move(phone)},
                                     {"password", std::move(sealed)},
                                     {"name", std::move(name)},
                                     {"comment", std::move(comment)},
                                     {"token", std::move(token)},
                                     {"next", std::move(next)}}),
                         std::move(nonce));
  });
}

// The token is sent beside the new password, and no old password is among the members. As at
// signup, next is sent even when it is empty.
expected<NewPasswordSetRequest, std::string> NewPasswordSetRequest::create(std::string version, std::string username,
                                                                           std::string_view password, std::string token,
                                                                           std::string next, std::string platform,
                                                                           std::string udid,
                                                                           std::string_view public_key, Nonce nonce) {
  // An empty password does not stop the request: it is built with an empty "password" member, so a
  // caller that wants to refuse one has to check beforehand.
  return seal_password(public_key, password).map([&](std::string sealed) {
    return NewPasswordSetRequest("setNewPassword",
                                 identified(std::move(version), std::move(platform), std::move(udid),
                                            {{"username", std::move(username)},
                                             {"token", std::move(token)},
                                             {"next", std::move(next)},
                                             {"password", std::move(sealed)}}),
                                 std::move(nonce));
  });
}

namespace {
// Builds its own list instead of calling identified, since these requests take the fixed
// kCodesVersion in place of a caller's version, and have no "sdk_version". The four members give
// six keys after gen.
Members codes_members(std::string platform, std::string udid, std::string_view lang) {
  return {{"version", std::string(kCodesVersion)},
          {"platform", std::move(platform)},
          {"udid", std::move(udid)},
          {"lang", std::string(lang)}};
}
}  // namespace

// Differs from cn_lan only in the "lang" value. There is nothing to seal, so it returns the
// request itself, not an expected.
ErrorCodes ErrorCodes::en_lan(std::string platform, std::string udid, Nonce nonce) {
  return ErrorCodes("getCodes", codes_members(std::move(platform), std::move(udid), "EN"), std::move(nonce));
}

// The action is the same "getCodes", so the language choice rests on the "lang" member alone.
ErrorCodes ErrorCodes::cn_lan(std::string platform, std::string udid, Nonce nonce) {
  return ErrorCodes("getCodes", codes_members(std::move(platform), std::move(udid), "CN"), std::move(nonce));
}

}  // namespace telvo_protocol::api::client

#pragma once
// One record per account API request. Each is built, signed with sign_data() and dropped by the
// worker task that runs the request. Identity texts are the ones the host gave at SDK creation.
//
// Records with a password or device secret encrypt it at once with the service's bare RSA public
// key text and keep only the Base64 of the ciphertext, so their factories can fail with the RSA
// helper's text ("public_key_from_pem error: ...", "public_encrypt error: ...").
//
// Every constructor and factory takes a trailing nonce that defaults to a fresh one; only tests
// pass Nonce::fixed_for_testing.
#include "telvo_protocol/api/serializer.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace telvo_protocol::api::client {

// The part all records share: an action, a nonce and a table of string members.
class RequestBody : public APISerializer {
 public:
  struct Member {
    std::string_view key;  // always a literal
    std::string value;
  };

  std::pair<nlohmann::json, std::vector<std::uint8_t>> gen() const final;
  const std::string& nonce() const { return nonce_.text(); }

 protected:
  RequestBody(std::string_view action, std::vector<Member> members, Nonce nonce);

 private:
  std::string_view action_;
  std::vector<Member> members_;
  Nonce nonce_;
};

class AuthenticationRequest final : public RequestBody {
 public:
  AuthenticationRequest(std::string version, std::string username, std::string platform, std::string udid,
                        Nonce nonce = Nonce::fresh());
};

// Logs in with a password. An empty password is sent as the empty text, unencrypted; "next" is
// left out when empty.
class LoginRequest final : public RequestBody {
 public:
  static expected<LoginRequest, std::string> create(std::string version, std::string username, std::string platform,
                                                    std::string udid, std::string_view password, std::string token,
                                                    std::string totp, std::string u2f, std::string_view public_key,
                                                    std::string next, std::string devicename,
                                                    Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

// Logs in with the device secret, which is always encrypted, even when empty.
class SecretCheckRequest final : public RequestBody {
 public:
  static expected<SecretCheckRequest, std::string> create(std::string version, std::string username,
                                                          std::string platform, std::string udid,
                                                          std::string_view secret, std::string_view public_key,
                                                          std::string devicename, Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

// `client_public_key` is this connection's own bare public key, sent as it is under "pubkey";
// `public_key` is the service's, which encrypts the secret.
class InitConnectRequest final : public RequestBody {
 public:
  static expected<InitConnectRequest, std::string> create(std::string version, std::string username,
                                                          std::string_view secret, std::string client_public_key,
                                                          std::string platform, std::string udid,
                                                          std::string_view public_key, Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

class SignupCodeSendRequest final : public RequestBody {
 public:
  SignupCodeSendRequest(std::string version, std::string groupname, std::string phone, std::string platform,
                        std::string udid, Nonce nonce = Nonce::fresh());
};

class SignupCodeCheckRequest final : public RequestBody {
 public:
  SignupCodeCheckRequest(std::string version, std::string groupname, std::string phone, std::string code,
                         std::string platform, std::string udid, Nonce nonce = Nonce::fresh());
};

// An empty password is sent as the empty text, unencrypted; "next" is always sent.
class SignupRequest final : public RequestBody {
 public:
  static expected<SignupRequest, std::string> create(std::string version, std::string groupname, std::string phone,
                                                     std::string_view password, std::string name, std::string comment,
                                                     std::string next, std::string platform, std::string udid,
                                                     std::string_view public_key, std::string token,
                                                     Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

class ResetPasswordCodeSendRequest final : public RequestBody {
 public:
  ResetPasswordCodeSendRequest(std::string version, std::string username, std::string platform, std::string udid,
                               Nonce nonce = Nonce::fresh());
};

class ResetPasswordCodeCheckRequest final : public RequestBody {
 public:
  ResetPasswordCodeCheckRequest(std::string version, std::string username, std::string code, std::string platform,
                                std::string udid, Nonce nonce = Nonce::fresh());
};

// An empty password is sent as the empty text, unencrypted; "next" is always sent.
class NewPasswordSetRequest final : public RequestBody {
 public:
  static expected<NewPasswordSetRequest, std::string> create(std::string version, std::string username,
                                                             std::string_view password, std::string token,
                                                             std::string next, std::string platform, std::string udid,
                                                             std::string_view public_key, Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

// The secret is always encrypted, even when empty.
class SDKCheckConnectionRequest final : public RequestBody {
 public:
  static expected<SDKCheckConnectionRequest, std::string> create(std::string version, std::string username,
                                                                 std::string_view secret, std::string platform,
                                                                 std::string udid, std::string_view public_key,
                                                                 Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

// The service's table of error messages in one language. Its "version" is the table format's,
// "1.0.0", not the client's, and it carries no "sdk_version".
class ErrorCodes final : public RequestBody {
 public:
  static ErrorCodes en_lan(std::string platform, std::string udid, Nonce nonce = Nonce::fresh());
  static ErrorCodes cn_lan(std::string platform, std::string udid, Nonce nonce = Nonce::fresh());

 private:
  using RequestBody::RequestBody;
};

}  // namespace telvo_protocol::api::client

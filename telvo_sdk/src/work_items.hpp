#pragma once
// The records that cross between the tunnel engine thread and the account-API worker: the
// registration record of a tunnel session, the worker's own stored account state, and the two
// queue items (work items to the worker, results back). Every item owns its payload, so it can
// be moved across the queue and outlive the caller's buffers.
#include "clock.hpp"
#include "errors.hpp"
#include "network.hpp"
#include "vmsdk.h"

#include "telvo_protocol/api/client/replies.hpp"
#include "telvo_protocol/common/expected.hpp"

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vmsdk {

using telvo_protocol::expected;
using telvo_protocol::api::client::Ipinfo;
using telvo_protocol::api::client::Node;

using ResultCallbackFn = VmResultCallback;
using StatusCallbackFn = VmStatusCallback;

// The service's error messages: code text -> message text in the SDK's language.
using ErrorCodeMap = std::unordered_map<std::string, std::string>;

// Each Connect the engine forwards is numbered (0, 1, 2, ...), and every result that concerns a
// session carries the number of the connect it belongs to. The worker answers its items in order
// but the engine goes on taking messages meanwhile, so a connect's answer can arrive after the
// host has already disconnected and connected again; the number tells it apart from the answer
// to the connect now wanted.
using SessionGeneration = std::uint64_t;

// Which connect the engine wants a session for, if any: written by the engine thread on Connect
// and Disconnect, read by the worker before each connection check and around each reconnection
// attempt. It lets the worker stop checking a session the host has ended even when the Disconnect
// item itself could not be queued, and lets a reconnection that nobody wants any more end at once
// instead of holding the items queued behind it.
class WantedSession {
 public:
  void want(SessionGeneration generation) noexcept { set(generation + 1); }
  void none() noexcept { set(0); }
  bool wants(SessionGeneration generation) const noexcept {
    return value_.load(std::memory_order_acquire) == generation + 1;
  }

  // Waits up to `limit` while `generation`'s session stays wanted; want() and none() end the wait
  // at once when they change that. True when the session is still wanted at the end.
  bool wait_while_wanted(SessionGeneration generation, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return !wants(generation); });
    return wants(generation);
  }

 private:
  void set(std::uint64_t value) noexcept {
    value_.store(value, std::memory_order_release);
    // A waiter holds the lock from its test of the value until it sleeps: taking the lock once
    // here means it either saw the new value or is asleep and gets the notification.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }

  std::atomic<std::uint64_t> value_{0};  // generation + 1; 0: no session wanted
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

struct SecretInformation;

// Everything a connect or reconnect reply carries for the tunnel session. Built once per reply,
// moved whole to the engine thread, which keeps it as the current session's record.
struct RegistrationInfo {
  std::uint64_t sessionid = 0;      // the session number (ssid) of every frame
  std::string session;              // registration token sent in registration frames
  std::string algorithm;            // payload cipher name ("plain", "chacha20")
  std::vector<std::uint8_t> rkey;   // required by the reply's shape, otherwise unused
  std::vector<std::uint8_t> dkey;   // likewise
  std::vector<std::uint8_t> tkey;   // the payload key, already RSA-opened
  std::vector<std::uint8_t> nonce;  // the 12-byte payload nonce
  Node pop;                         // access servers by carrier
  Ipinfo ipinfo;                    // its ISP picks the access server
  std::string qos;                  // QoS rule text
  std::string qos_version;          // from "qos-version"
  std::optional<Node> ha_pop;       // the high-availability access servers

  // `reply` is the parsed connect reply whose "ok" was true; `secret` lends the client's private
  // key, which opens "tkey". The error names the first member that failed; it never carries a
  // member's value. Neither argument is changed.
  static expected<RegistrationInfo, Error> build_from(const nlohmann::json& reply, const SecretInformation& secret);

  friend bool operator==(const RegistrationInfo&, const RegistrationInfo&) = default;
};

// The account-API worker's stored state: what one account call leaves for the next. Owned by the
// worker alone; never logged (it holds the secret and keys).
struct SecretInformation {
  std::string server_pubkey;                            // the service's bare RSA public key, encrypts passwords
  std::string auth_token;                               // the service's authentication token
  std::string device_pubkey;                            // bare RSA public key that encrypts the device secret
  std::string secret;                                   // the device secret
  std::string next;                                     // the service's "next" text from the last login / code check
  std::string username;                                 // of the last login or successful secret check
  std::string client_private_key;                       // PKCS#8 PEM of the last connect's key pair
  std::optional<Clock::time_point> last_connect_reply;  // throttles reconnects
  ErrorCodeMap error_codes;
  bool connected = false;  // a connect succeeded and nothing has ended it since
  SessionGeneration generation = 0;  // of the connect whose session `connected` is about
};

// Work items, engine thread (and once the start-up) -> worker. The alternatives' order is fixed.
namespace task {
struct FetchErrorCodes {};
struct Reconnect {
  SessionGeneration generation = 0;  // the session to rebuild
};
struct GetAuthentication {
  void* user_data = nullptr;
  ResultCallbackFn callback = nullptr;
  std::string username;
};
struct Login {
  void* user_data = nullptr;
  ResultCallbackFn callback = nullptr;
  std::string username;
  std::string password;
  std::string totp;  // passed exactly as the host gave it, also when empty
  std::string u2f;
};
struct CheckSecret {
  void* user_data = nullptr;
  ResultCallbackFn callback = nullptr;
  std::string username;
  std::string secret;
};
struct Connect {
  void* user_data = nullptr;
  ResultCallbackFn callback = nullptr;
  SessionGeneration generation = 0;
};
struct Disconnect {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
};
struct SignupCodeSend {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
  std::string group_name;
  std::string phone;
};
struct SignupCodeCheck {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
  std::string group_name;
  std::string phone;
  std::string code;
};
struct Signup {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
  std::string group_name;
  std::string phone;
  std::string password;
  std::string name;
  std::string comment;
};
struct ResetPasswordCodeSend {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
  std::string username;
};
struct ResetPasswordCodeCheck {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
  std::string username;
  std::string code;
};
struct NewPasswordSet {
  void* user_data = nullptr;
  StatusCallbackFn callback = nullptr;
  std::string username;
  std::string new_password;
};
struct SetDeviceKey {
  std::string device_key;
};
struct Destroy {};
}  // namespace task

using InnerTaskContent =
    std::variant<task::FetchErrorCodes, task::Reconnect, task::GetAuthentication, task::Login, task::CheckSecret,
                 task::Connect, task::Disconnect, task::SignupCodeSend, task::SignupCodeCheck, task::Signup,
                 task::ResetPasswordCodeSend, task::ResetPasswordCodeCheck, task::NewPasswordSet, task::SetDeviceKey,
                 task::Destroy>;

// The alternative's name, e.g. "Login", from its row of the work-item table (task_table.hpp); for
// log lines (payloads hold passwords, so never those).
const char* task_name(const InnerTaskContent& item) noexcept;

// Answers an item that never reached the worker with the failure the worker itself would give:
// a status callback gets false, a result callback an empty text of length 0 (a null text for
// GetAuthentication), as the item's row of the work-item table says. Items without a callback are
// left alone. Runs the callback on the calling thread, which must be an SDK thread.
void answer_with_failure(const InnerTaskContent& item) noexcept;

// Results, worker -> engine thread. The alternatives' order is fixed.
namespace task_result {
struct ErrorCodeTable {
  ErrorCodeMap table;
};
struct Registration {
  RegistrationInfo info;
  SessionGeneration generation = 0;
};
struct Reregistration {
  RegistrationInfo info;
  SessionGeneration generation = 0;
};
struct ReconnectionError {
  SessionGeneration generation = 0;
};
struct CheckCausedDisconnect {
  SessionGeneration generation = 0;
};
struct IpinfoUpdate {
  Ipinfo ipinfo;
};
struct QosUpdate {
  std::string version;
  std::string rules;
};
struct DisableRoutes {
  std::vector<IpNetwork> networks;  // may hold IPv6 blocks; the engine skips those
};
struct ReconnectFail {
  SessionGeneration generation = 0;
};
// The reconnection was refused because the last connect reply is too recent; the service would
// take one `retry_after` from now. Not a failure of the session: the engine asks again then.
struct ReconnectThrottled {
  SessionGeneration generation = 0;
  std::chrono::milliseconds retry_after{0};
};
}  // namespace task_result

using InnerTaskResult =
    std::variant<task_result::ErrorCodeTable, task_result::Registration, task_result::Reregistration,
                 task_result::ReconnectionError, task_result::CheckCausedDisconnect, task_result::IpinfoUpdate,
                 task_result::QosUpdate, task_result::DisableRoutes, task_result::ReconnectFail,
                 task_result::ReconnectThrottled>;

}  // namespace vmsdk

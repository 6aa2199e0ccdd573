// The log name of each message kind.
#include "sdk/message.hpp"

#include <iterator>

namespace vmsdk {

// Looks the name up by the variant's index, so the table must list the names in the order of
// Message's alternatives; the returned pointer is to a string literal and never needs freeing.
const char* message_name(const Message& m) noexcept {
  static constexpr const char* kNames[] = {"TxBytes",
                                           "GetAuthentication",
                                           "Login",
                                           "CheckSecret",
                                           "Connect",
                                           "Disconnect",
                                           "SignupCodeSend",
                                           "SignupCodeCheck",
                                           "Signup",
                                           "ResetPasswordCodeSend",
                                           "ResetPasswordCodeCheck",
                                           "NewPasswordSet",
                                           "SetDeviceKey",
                                           "Destroy"};
  // Catches an alternative added or removed without its name, but not two names swapped: the order
  // has to be kept by hand.
  static_assert(std::size(kNames) == std::variant_size_v<Message>);
  // A Connect message has index 4 and gives "Connect"; its tag, 9, plays no part here. The message
  // must hold an alternative, since a valueless variant's index is variant_npos.
  return kNames[m.index()];
}

}  // namespace vmsdk

// The queues' failure texts.
#include "sdk/channel.hpp"

namespace vmsdk {

// The returned view refers to a string literal, so it stays valid after the call and needs no
// owner.
std::string_view to_string(SendFailure failure) noexcept {
  switch (failure) {
    case SendFailure::Full:
      return "no available capacity";
    case SendFailure::Closed:
      return "channel closed";
  }
  return "channel closed";
}

std::string_view to_string(ReceiveFailure failure) noexcept {
  switch (failure) {
    case ReceiveFailure::Empty:
      return "receiving on an empty channel";
    case ReceiveFailure::Closed:
      return "receiving on a closed channel";
  }
  // A value no case matches reads as closed, so control never runs off the end.
  return "receiving on a closed channel";
}

}  // namespace vmsdk

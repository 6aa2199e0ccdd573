#pragma once
// Stand-ins for the client engine behind the daemon's SdkApi table. A fake is a class whose static
// members carry the names of the table's fields; sdk_table fills the table by those names, so a
// function lands only in the field of its own name, and a wrong type does not compile. The fakes
// themselves stay with their tests, since each records what its own cases look at.
#include "core_daemon/service/sdk_api.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace fake_sdk {

using telvo_gui::core_daemon::SdkApi;

template <class Fake>
constexpr SdkApi sdk_table() {
  return SdkApi{
      .create_sdk = Fake::create_sdk,
      .destroy_sdk = Fake::destroy_sdk,
      .get_error = Fake::get_error,
      .get_authentication = Fake::get_authentication,
      .login = Fake::login,
      .check_secret = Fake::check_secret,
      .connect = Fake::connect,
      .disconnect = Fake::disconnect,
      .send_signup_code = Fake::send_signup_code,
      .check_signup_code = Fake::check_signup_code,
      .signup = Fake::signup,
      .send_reset_password_code = Fake::send_reset_password_code,
      .check_reset_password_code = Fake::check_reset_password_code,
      .set_new_password = Fake::set_new_password,
      .set_device_key = Fake::set_device_key,
      .set_tun_write_pass_end = Fake::set_tun_write_pass_end,
      .block_tun_write = Fake::block_tun_write,
      .block_tun_write_batch = Fake::block_tun_write_batch,
  };
}

// The n-th handle a fake makes: an address the daemon only passes back, distinct for each of the
// last 65,536 made.
inline VmSdk* handle(std::size_t n) {
  static std::array<char, 1 << 16> space{};
  return reinterpret_cast<VmSdk*>(&space[n % space.size()]);
}

// vmBlockTunWriteBatch as the SDK defines it: each packet in turn, as vmBlockTunWrite takes it.
template <auto BlockTunWrite>
std::int32_t block_tun_write_batch(VmSdk* sdk, const std::uint8_t* const* packets, const std::uint32_t* lengths,
                                   std::uint32_t count, std::int32_t* results) {
  for (std::uint32_t i = 0; i < count; ++i) results[i] = BlockTunWrite(sdk, packets[i], lengths[i]);
  return static_cast<std::int32_t>(count);
}

// A request function of the type of the field it is named for that turns every request down, as
// an engine that cannot start the work does.
template <class Function>
struct Refusal;
template <class... Args>
struct Refusal<bool (*)(Args...)> {
  static bool refuse(Args...) { return false; }
};
template <class Function>
struct Refusal<Function SdkApi::*> : Refusal<Function> {};
template <auto Field>
constexpr auto refused = &Refusal<decltype(Field)>::refuse;

}  // namespace fake_sdk

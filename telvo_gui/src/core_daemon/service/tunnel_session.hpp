#pragma once
// The tunnel's session on the SDK handle the daemon holds: which window's Init made the handle,
// whether a tunnel is up, which connect the engine's reports may name, whether the engine has
// shown the session live, and whether the route task may hold anything of it. Nothing here does
// I/O or calls the SDK: each event answers what it means for the daemon, and the daemon
// configures, clears and tells the window.
//
// Events and what each means for the daemon:
//
//   handle_made         an Init made a handle            -> its owner and number are held
//   connect_accepted    the handle took a Connect        -> the tunnel is up; the engine's reports
//                                                           name this connect, no earlier one
//   connect_ok          a connect's result: connected    -> Configure, unless the tunnel was given
//                                                           up since
//   connect_failed      a connect's result: not          -> the tunnel is down, unless a later
//                       connected                           connect is still on its way
//   keepalive           the engine's status, about once  -> Over when a session seen live has ended
//                       a second
//   engine_gave_up      the engine's report of a connect -> Over when it names the tunnel up
//   disconnect          the owner's Disconnect           -> Clear; the tunnel is down
//   end                 the daemon ends a session that   -> End, once: Clear, and the owner's window
//                       is Over, after forwarding what      hears ConnectFailed
//                       said so
//   handle_destroyed    the handle is gone               -> a new value: whatever the old handle
//                                                           still reports is dropped
//   configure_posted,   the route task took a Configure, -> whether the daemon's end must take
//   clear_posted        or a Clear                          routes and DNS back
//
// Only a session seen live can be over by its status: right after a Connect the engine may still
// report the end of the previous one. A session is seen live once a status saying it runs comes
// after the ConnectOk of the latest connect.
#include "core_daemon/service/xmessage.hpp"

#include <cstddef>
#include <cstdint>

namespace telvo_gui::core_daemon::core_service {

class TunnelSession {
 public:
  enum class Answer : std::uint8_t {
    Nothing,    // the daemon goes on as it was
    Configure,  // the routes and DNS point into the tunnel
    Clear,      // the routes and DNS go back
    Over,       // the session is over: the daemon ends it with end()
    End,        // Clear, and the owner's window hears ConnectFailed
  };

  // ---- events ----
  // `instance` is the handle's number (never 0); the session before it is a handle_destroyed value.
  void handle_made(Token owner, InstanceId instance) noexcept;
  // The number the next connect's report value is to carry (never 0).
  std::uint32_t next_connect() const noexcept;
  // The handle took a Connect numbered `connect`, whose error reports carry `report_value`.
  Answer connect_accepted(std::uint32_t connect, std::uint64_t report_value) noexcept;
  Answer connect_ok() noexcept;
  Answer connect_failed() noexcept;
  // A session_status value of the handle held.
  Answer keepalive(std::uint16_t status) noexcept;
  Answer engine_gave_up(std::uint64_t report_value) const noexcept;
  Answer disconnect() noexcept;
  // End while the tunnel is up; Nothing when something ended it meanwhile (the owner's close).
  Answer end() noexcept;
  // What outlives the handle: its owner (whose close still takes back what is in place), the
  // numbering of connects (a late report of the old handle must never name a later connect),
  // and what the route task was given.
  [[nodiscard]] TunnelSession handle_destroyed() const noexcept;
  void configure_posted() noexcept { configure_posted_ = true; }
  void clear_posted() noexcept { configure_posted_ = false; }

  // ---- what the daemon asks ----
  Token owner() const noexcept { return owner_; }
  // The number of the handle held; 0 while none is.
  InstanceId instance() const noexcept { return instance_; }
  // Whether a result of handle `instance` belongs to the handle held.
  bool holds(InstanceId instance) const noexcept { return instance_ != 0 && instance == instance_; }
  // A Connect asked for and not given up since (Disconnect, its failure, the session over, the
  // handle destroyed): while it is up no other window may replace the handle.
  bool tunnel_up() const noexcept { return tunnel_wanted_; }
  // Whether routes or DNS of a session may have been placed and not taken back yet.
  bool wants_clear() const noexcept { return tunnel_wanted_ || configure_posted_; }

 private:
  Token owner_ = 0;
  InstanceId instance_ = 0;
  bool tunnel_wanted_ = false;
  std::size_t connects_in_flight_ = 0;  // accepted by the handle, result not yet here
  // The latest connect: its number, the value its error reports carry (0: none on this handle),
  // its ConnectOk seen, and a status since then saying it runs.
  std::uint32_t connect_serial_ = 0;
  std::uint64_t report_value_ = 0;
  bool connect_ok_ = false;
  bool seen_live_ = false;
  // A Configure went to the route task and no Clear since.
  bool configure_posted_ = false;
};

}  // namespace telvo_gui::core_daemon::core_service

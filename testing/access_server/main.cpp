// telvo_access_server_peer: the test access server as a program, for trials by hand and
// black-box runs of the real client. Prints where it listens, then one line per frame received,
// until SIGINT or SIGTERM. With --relay-tun it carries the session's traffic through a TUN
// device of that name: one line per control frame still, and once a second a line of the relay's
// counters when they moved, never a line per packet.
#include "testing/access_server.hpp"
#include "testing/peer_main.hpp"

#include <fmt/format.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::AccessServer;
using testing_support::AccessServerConfig;
using testing_support::RegisterMode;

// Printed with its explicit length after an argument error. It has to be kept in step with the
// flags parse_arguments accepts, since nothing ties the two together.
constexpr std::string_view kUsage =
    "usage: telvo_access_server_peer --port N [--address A] [--ssid X]\n"
    "           [--method plain|chacha20] [--key HEX] [--nonce HEX] [--refuse|--silent]\n"
    "           [--no-keepalive-replies] [--no-disconnect-replies]\n"
    "           [--relay-tun NAME [--relay-address A/P] [--relay-mtu N]]\n";

// Turns pairs of hex digits into bytes, upper or lower case, with no prefix or separators allowed:
// "1f" gives 1 << 4 | 15 = 31. Empty text gives an empty vector rather than nullopt, so length
// rules are left to the caller.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Also keeps text[i + 1] in the loop within bounds.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

struct Options {
  AccessServerConfig config;
  // Kept apart from config.port because 0 is a valid port to ask for and so can't stand for "not
  // given".
  bool port_given = false;
};

// An error text, or the options.
std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  AccessServerConfig& config = options.config;
  bool key_given = false;
  bool nonce_given = false;
  std::string_view relay_detail;  // a relay flag given, which needs --relay-tun
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument as the flag's value and moves i past it, so the loop doesn't read it
    // again as a flag. The value is taken as it stands, even if it begins with dashes.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--refuse") {
      // Shares one field with --silent, so when both are given the later one wins.
      config.register_mode = RegisterMode::Refuse;
    } else if (arg == "--silent") {
      config.register_mode = RegisterMode::Silent;
    } else if (arg == "--no-keepalive-replies") {
      config.answer_keepalive = false;
    } else if (arg == "--no-disconnect-replies") {
      // A flag that takes a value must be named in this list and also get its own branch below;
      // one named only here would fall through to the final else and be parsed as a hex nonce.
      config.answer_disconnect = false;
    } else if (arg == "--port" || arg == "--address" || arg == "--ssid" || arg == "--method" || arg == "--key" ||
               arg == "--nonce" || arg == "--relay-tun" || arg == "--relay-address" || arg == "--relay-mtu") {
      const auto v = value();
      if (!v) return fmt::format("{} needs a value", arg);
      if (arg == "--relay-tun") {
        config.relay_tun = std::string(*v);
      } else if (arg == "--relay-address") {
        config.relay_address = std::string(*v);
        // Remembered rather than checked here, because --relay-tun may still follow. With several
        // relay flags the last one is named in the error.
        relay_detail = arg;
      } else if (arg == "--relay-mtu") {
        const auto mtu = testing_support::parse_number(*v, 65535);
        if (!mtu) return fmt::format("bad MTU '{}'", *v);
        config.relay_mtu = static_cast<int>(*mtu);
        relay_detail = arg;
      } else if (arg == "--port") {
        const auto port = testing_support::parse_number(*v, 65535);
        if (!port) return fmt::format("bad port '{}'", *v);
        config.port = static_cast<std::uint16_t>(*port);
        options.port_given = true;
      } else if (arg == "--address") {
        config.address = std::string(*v);
      } else if (arg == "--ssid") {
        const auto ssid = testing_support::parse_number(*v, UINT64_MAX);
        if (!ssid) return fmt::format("bad ssid '{}'", *v);
        config.reply_ssid = *ssid;
      } else if (arg == "--method") {
        if (*v != "plain" && *v != "chacha20") return fmt::format("unknown method '{}'", *v);
        config.method = std::string(*v);
      } else {
        // Only --key and --nonce get here. Their lengths are checked after the loop, as --method
        // may come later on the command line.
        auto bytes = parse_hex(*v);
        if (!bytes) return fmt::format("{} is not hexadecimal: '{}'", arg, *v);
        if (arg == "--key") {
          config.key = std::move(*bytes);
          key_given = true;
        } else {
          config.nonce = std::move(*bytes);
          nonce_given = true;
        }
      }
    } else {
      return fmt::format("unknown argument '{}'", arg);
    }
  }
  if (!options.port_given) return std::string("--port is required (0 for any free port)");
  // An empty name counts as no --relay-tun at all.
  if (!relay_detail.empty() && config.relay_tun.empty()) return fmt::format("{} needs --relay-tun", relay_detail);
  if (config.method == "chacha20") {
    // Only a key or nonce given on the command line is measured; otherwise the config's own
    // default stays unchecked. An empty --key is therefore refused here as 0 bytes.
    if (key_given && config.key.size() != 32)
      return fmt::format("a chacha20 key is 32 bytes, not {}", config.key.size());
    if (nonce_given && config.nonce.size() != 12)
      return fmt::format("a nonce is 12 bytes, not {}", config.nonce.size());
  }
  return std::nullopt;
}

// "812 B", "80 kB", "1.6 MB": enough digits to see a transfer move.
std::string amount(std::uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{} B", bytes);
  constexpr std::array<const char*, 4> kUnits = {"kB", "MB", "GB", "TB"};
  double scaled = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // Units step by 1000, not 1024: 1600000 bytes become 1600 kB, then 1.6 MB. The bound on unit
  // stops at TB, so larger amounts just show a bigger number of TB.
  while (scaled >= 1000 && unit + 1 < kUnits.size()) {
    scaled /= 1000;
    ++unit;
  }
  // One decimal below 10, none from there on: 1.6 MB, but 80 kB.
  return scaled < 10 ? fmt::format("{:.1f} {}", scaled, kUnits[unit]) : fmt::format("{:.0f} {}", scaled, kUnits[unit]);
}

std::string describe(const testing_support::RelayCounters& c) {
  std::string line = fmt::format("relay: up {} packets {}, down {} packets {}, {} undecryptable", c.up_packets,
                                 amount(c.up_bytes), c.down_packets, amount(c.down_bytes), c.undecryptable);
  // Drops are mentioned only once there are some, which keeps the usual line short.
  if (c.up_dropped != 0 || c.down_dropped != 0) {
    line += fmt::format(", dropped {} up {} down", c.up_dropped, c.down_dropped);
  }
  return line;
}

// Returns 2 for bad arguments, 1 when the server can't start and 0 after a stop signal.
int run(int argc, char** argv) {
  Options options;
  if (auto error = parse_arguments(argc, argv, options)) {
    std::fprintf(stderr, "telvo_access_server_peer: %s\n%.*s", error->c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }

  // Blocked before the receive thread starts, so that only sigtimedwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A new thread inherits the mask of the thread that creates it, so this has to come before
  // AccessServer::start. Unblocked, either signal would by default end the process at once instead
  // of leaving the loop below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = AccessServer::start(options.config);
  if (!server) {
    std::fprintf(stderr, "telvo_access_server_peer: %s\n", server.error().c_str());
    return 1;
  }
  (*server)->set_frame_hook([](const testing_support::ReceivedFrame& frame) {
    std::printf("%s\n", testing_support::describe(frame).c_str());
    // Stdout is fully buffered when it goes to a pipe or file; without the flush a script watching
    // the output would see frames late.
    std::fflush(stdout);
  });
  std::printf("listening on %s\n", (*server)->endpoint().to_string().c_str());
  if ((*server)->relaying()) {
    std::printf("relaying through %s (%s, MTU %d)\n", options.config.relay_tun.c_str(),
                options.config.relay_address.c_str(), options.config.relay_mtu);
  }
  std::fflush(stdout);

  // The counters last printed. An idle relay prints nothing, as a line appears only when the new
  // values differ from these.
  testing_support::RelayCounters reported;
  for (;;) {
    const timespec second{1, 0};
    // Doubles as the loop's one-second timer: on timeout it returns -1, which matches neither
    // signal, and the housekeeping below runs. A stop signal ends the wait at once.
    const int signal = sigtimedwait(&stop_signals, nullptr, &second);
    if (signal == SIGINT || signal == SIGTERM) break;
    // Lines are already printed; the record would only grow for as long as the program runs.
    (*server)->clear();
    if (const auto counters = (*server)->relay_counters(); counters != reported) {
      reported = counters;
      std::printf("%s\n", describe(counters).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::guarded_main("telvo_access_server_peer", run, argc, argv);
}

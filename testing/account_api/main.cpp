// telvo_account_api_peer: the test account API as a program, for trials by hand and black-box
// runs of the real client beside telvo_access_server_peer (give both the same --key and --nonce).
// Makes a fresh CA (written out with --ca-out), prints where it listens, logs one line per request
// on stderr (operation, sign check, outcome; never a password, secret or key), and serves until
// its stdin ends or it gets SIGINT or SIGTERM.
#include "testing/account_api.hpp"
#include "testing/peer_main.hpp"

#include "telvo_protocol/api/client/replies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using testing_support::AccountApi;
using testing_support::AccountApiConfig;
using testing_support::ApiRequest;
using testing_support::parse_number;

constexpr std::string_view kUsage =
    "usage: telvo_account_api_peer [--port N] [--address A] [--ca-out PATH]\n"
    "           [--pop HOST[:PORT]] [--ha-pop HOST[:PORT]] [--isp CTN|CUN|CMN]\n"
    "           [--ssid N] [--session TOKEN] [--algorithm plain|chacha20] [--key HEX] [--nonce HEX]\n"
    "           [--user NAME --password PW [--secret S] [--totp CODE]]... [--autologin]\n"
    "The access servers' port is not part of the reply: the client takes it from VMSDK_POP_PORT.\n";

// The text must be plain digit pairs in either case, with no prefix or separators: "0aFF" gives
// the bytes 10 and 255. Empty text, an odd length or a bad digit gives nullopt; the caller checks
// the length it needs.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

// HOST is an IP address (the client's node reader takes nothing else); an IPv6 address with a
// port is written in brackets.
std::optional<std::string> parse_endpoint_host(std::string_view text) {
  // The port is checked and then dropped, as just the host is returned. For "[::1]:443" the
  // bracket closes at index 4, so rest is ":443" and host becomes "::1".
  std::string_view host = text;
  if (!host.empty() && host.front() == '[') {
    const auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(end + 1);
    host = host.substr(1, end - 1);
    if (!rest.empty() && (rest.front() != ':' || !parse_number(rest.substr(1), 65535))) return std::nullopt;
  } else if (const auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {  // one colon: IPv4 with port
    // An IPv6 address without brackets has two or more colons, so it skips this branch and goes
    // whole to the address check below.
    if (!parse_number(host.substr(colon + 1), 65535)) return std::nullopt;
    host = host.substr(0, colon);
  }
  if (!telvo_protocol::api::client::parse_ip_address(host)) return std::nullopt;
  return std::string(host);
}

struct Options {
  AccountApiConfig config;
  std::optional<std::string> ca_out;
  std::string isp = "CTN";
};

// An error text, or nothing when the options are good.
std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  AccountApiConfig& config = options.config;
  // The access server reads a registration's token as 64 bytes: the default of the library's
  // tests would never register with the access server peer.
  config.session = std::string(64, 't');
  // The account that --password, --secret and --totp fill in, so their place on the command line
  // matters.
  std::string last_user;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The one option without a value, so it is handled before the code that takes the next
    // argument.
    if (arg == "--autologin") {
      config.autologin = true;
      continue;
    }
    static const std::vector<std::string> with_value = {"--port", "--address",  "--ca-out",    "--pop", "--ha-pop",
                                                        "--isp",  "--ssid",     "--algorithm", "--key", "--nonce",
                                                        "--user", "--password", "--secret",    "--totp", "--session"};
    if (std::find(with_value.begin(), with_value.end(), arg) == with_value.end())
      return "unknown argument '" + arg + "'";
    if (i + 1 >= argc) return arg + " needs a value";
    // The next argument is taken as it stands, even when it looks like an option: in "--key
    // --nonce" the text "--nonce" becomes the key and fails as hexadecimal.
    const std::string value = argv[++i];
    if (arg == "--port") {
      const auto port = parse_number(value, 65535);
      if (!port) return "bad port '" + value + "'";
      config.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--address") {
      config.address = value;
    } else if (arg == "--ca-out") {
      options.ca_out = value;
    } else if (arg == "--pop" || arg == "--ha-pop") {
      const auto host = parse_endpoint_host(value);
      if (!host) return "bad " + arg + " '" + value + "' (an IP address, optionally with :PORT)";
      (arg == "--pop" ? config.pop : config.ha_pop) = testing_support::node_json(*host);
    } else if (arg == "--isp") {
      options.isp = value;
    } else if (arg == "--ssid") {
      const auto ssid = parse_number(value, UINT64_MAX);
      if (!ssid) return "bad ssid '" + value + "'";
      config.sessionid = *ssid;
    } else if (arg == "--algorithm") {
      if (value != "plain" && value != "chacha20") return "unknown algorithm '" + value + "'";
      config.algorithm = value;
    } else if (arg == "--key" || arg == "--nonce") {
      auto bytes = parse_hex(value);
      if (!bytes) return arg + " is not hexadecimal: '" + value + "'";
      if (arg == "--key") {
        if (bytes->size() != 32) return "a session key is 32 bytes, not " + std::to_string(bytes->size());
        config.session_key = std::move(*bytes);
      } else {
        if (bytes->size() != 12) return "a nonce is 12 bytes, not " + std::to_string(bytes->size());
        config.session_nonce = std::move(*bytes);
      }
    } else if (arg == "--session") {
      config.session = value;
    } else if (arg == "--user") {
      last_user = value;
      // Indexing creates the account at once, so a user without a password option still exists;
      // naming a user again returns to the same account.
      config.users[last_user];
    } else {
      // The with_value check leaves --password, --secret and --totp for this branch. An option
      // added to that list needs its own branch above, or its value would land in totp.
      if (last_user.empty()) return arg + " must follow --user";
      auto& account = config.users[last_user];
      (arg == "--password" ? account.password : arg == "--secret" ? account.secret : account.totp) = value;
    }
  }
  return std::nullopt;
}

// The tests run in order: hang and close are decided first, and the object test must come before
// value(), which needs an object.
void log_request(const ApiRequest& request) {
  std::string outcome;
  if (request.reply.action == testing_support::HttpReply::Action::Hang) {
    outcome = "hang";
  } else if (request.reply.action == testing_support::HttpReply::Action::Close) {
    outcome = "close";
  } else if (!request.reply_json.is_object()) {
    outcome = std::to_string(request.reply.status) + " not json";
  } else if (request.reply_json.value("ok", false)) {
    outcome = "ok";
  } else {
    const auto code = request.reply_json.find("code");
    outcome = "refused " + (code != request.reply_json.end() && code->is_string() ? code->get<std::string>() : "-");
  }
  const std::string_view name = testing_support::operation_name(request.operation);
  std::fprintf(stderr, "%s %.*s sign=%s -> %s\n", request.http.target.c_str(), static_cast<int>(name.size()),
               name.data(), request.sign_ok ? "ok" : "bad", outcome.c_str());
}

// Returns 2 for bad arguments, 1 when the start fails and 0 after a normal stop.
int run(int argc, char** argv) {
  Options options;
  if (auto error = parse_arguments(argc, argv, options)) {
    std::fprintf(stderr, "telvo_account_api_peer: %s\n%.*s", error->c_str(), static_cast<int>(kUsage.size()),
                 kUsage.data());
    return 2;
  }
  // Output to a reader that went away must end in an error return, not the signal.
  std::signal(SIGPIPE, SIG_IGN);
  const testing_support::StopSignals stop;
  if (std::string error; !stop.ok(&error)) {
    std::fprintf(stderr, "telvo_account_api_peer: %s\n", error.c_str());
    return 1;
  }

  // The API's configuration holds a pointer to this, so it is declared before started and, as
  // locals go in reverse order, destroyed after it.
  const testing_support::TestCa ca;
  options.config.ca = &ca;
  options.config.ipinfo = testing_support::ipinfo_json(options.isp, "127.0.0.1");
  // Copied now because the configuration is moved away in the next statement.
  const std::string address = options.config.address;
  auto started = AccountApi::start(std::move(options.config));
  if (!started) {
    std::fprintf(stderr, "telvo_account_api_peer: %s\n", started.error().c_str());
    return 1;
  }
  auto& api = **started;
  // Written before the "listening" line, so whoever waits for that line finds the certificate file
  // in place.
  if (options.ca_out && !testing_support::write_file(*options.ca_out, api.ca_pem())) {
    std::fprintf(stderr, "telvo_account_api_peer: cannot write %s: %s\n", options.ca_out->c_str(),
                 std::strerror(errno));
    return 1;
  }
  // The wildcard addresses stand for all interfaces and are no use as a client's target, so
  // loopback is printed instead.
  std::printf("listening %s\n", api.url(address == "0.0.0.0" || address == "::" ? "127.0.0.1" : address).c_str());
  // Output to a pipe is buffered in full; without the flush a waiting parent process would not see
  // the line.
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  std::thread logger([&] {
    try {
      std::size_t logged = 0;
      for (bool last = false; !last;) {
        // The flag is read before the records are fetched, so one more full pass follows once it
        // is set, and requests recorded up to then are still logged.
        last = stopping.load();
        // Waits for one record more than those logged, such as the fourth after three; the limit
        // of 200 ms lets the loop look at the flag again.
        api.wait_for_requests(logged + 1, std::chrono::milliseconds(200));
        const auto records = api.requests();
        for (; logged < records.size(); ++logged) log_request(records[logged]);
        // The record would only grow for as long as the program runs.
        if (logged > 1000) {
          api.clear_requests();
          // logged is an index into the record, so it goes back to 0 together with it.
          logged = 0;
        }
      }
    } catch (...) {
      // An exception that leaves a thread's function ends the whole program; caught here, it costs
      // the log while the API goes on.
      std::fputs("telvo_account_api_peer: request log failed\n", stderr);
    }
  });
  stop.wait_for_stdin_end_or_signal();
  // The API stops before the flag is set, so the logger's last pass reads a finished record. The
  // join must come before the return, since the thread uses locals of this function by reference.
  api.stop();
  stopping = true;
  logger.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::guarded_main("telvo_account_api_peer", run, argc, argv);
}

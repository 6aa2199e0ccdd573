// telvo_https_peer: the test HTTPS server as a program, for trials by hand and black-box runs of
// the real client. Makes a fresh CA and a certificate for localhost and 127.0.0.1, prints where
// it listens, answers every request with the same reply and logs one line per request on stderr,
// until its stdin ends or it gets SIGINT or SIGTERM.
#include "testing/https_server.hpp"
#include "testing/peer_main.hpp"
#include "testing/test_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using testing_support::HttpReply;
using testing_support::HttpRequestRecord;
using testing_support::HttpsServer;
using testing_support::HttpsServerConfig;
using testing_support::TestCa;

constexpr std::string_view kUsage =
    "usage: telvo_https_peer [--port N] [--address A] [--ca-out PATH] [--json TEXT] [--status N]\n"
    "           [--plain]\n";

struct Options {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::string> ca_out;
  std::string json = "{}";
  int status = 200;
  bool plain = false;
};

// An error text, or nothing when the options are good.
std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plain") {
      options.plain = true;
      continue;
    }
    if (arg != "--port" && arg != "--address" && arg != "--ca-out" && arg != "--json" && arg != "--status")
      return "unknown argument '" + arg + "'";
    if (i + 1 >= argc) return arg + " needs a value";
    const std::string value = argv[++i];
    if (arg == "--port") {
      const auto port = testing_support::parse_number(value, 65535);
      if (!port) return "bad port '" + value + "'";
      options.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--status") {
      const auto status = testing_support::parse_number(value, 999);
      if (!status || *status < 100) return "bad status '" + value + "'";
      options.status = static_cast<int>(*status);
    } else if (arg == "--address") {
      options.address = value;
    } else if (arg == "--ca-out") {
      options.ca_out = value;
    } else {
      options.json = value;
    }
  }
  return std::nullopt;
}

bool is_specific_ip(const std::string& text) {
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, text.c_str(), bytes) == 1) return text != "0.0.0.0";
  if (::inet_pton(AF_INET6, text.c_str(), bytes) == 1) return text != "::";
  return false;
}

void log_request(const HttpRequestRecord& request, int status) {
  const auto host = request.header("Host");
  std::fprintf(stderr, "%s %s host=%s sni=%s body=%zuB -> %d\n", request.method.c_str(), request.target.c_str(),
               host ? host->c_str() : "-", request.sni ? request.sni->c_str() : "-", request.body.size(), status);
}

int run(int argc, char** argv) {
  Options options;
  if (auto error = parse_arguments(argc, argv, options)) {
    std::fprintf(stderr, "telvo_https_peer: %s\n%.*s", error->c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  // Output to a reader that went away must end in an error return, not the signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that only the signalfd sees them.
  const testing_support::StopSignals stop;
  if (std::string error; !stop.ok(&error)) {
    std::fprintf(stderr, "telvo_https_peer: %s\n", error.c_str());
    return 1;
  }

  const TestCa ca;
  HttpsServerConfig config;
  config.address = options.address;
  config.port = options.port;
  if (!options.plain) {
    std::vector<std::string> ips = {"127.0.0.1"};
    if (is_specific_ip(options.address) && options.address != "127.0.0.1") ips.push_back(options.address);
    config.certificate = ca.issue({"localhost"}, ips);
  }
  const HttpReply reply = HttpReply::json(options.json, options.status);
  config.handler = [reply](const HttpRequestRecord& request) {
    log_request(request, reply.status);
    return reply;
  };
  if (options.ca_out && !testing_support::write_file(*options.ca_out, ca.ca_pem())) {
    std::fprintf(stderr, "telvo_https_peer: cannot write %s: %s\n", options.ca_out->c_str(), std::strerror(errno));
    return 1;
  }
  std::string error;
  auto server = HttpsServer::start(std::move(config), &error);
  if (!server) {
    std::fprintf(stderr, "telvo_https_peer: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s\n", server->url(options.address).c_str());
  std::fflush(stdout);

  stop.wait_for_stdin_end_or_signal();
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::guarded_main("telvo_https_peer", run, argc, argv);
}

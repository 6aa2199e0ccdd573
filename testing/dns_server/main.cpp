// telvo_dns_peer: the test DNS server as a program, for trials by hand and black-box runs of the
// real client. Prints where it listens, then one line per query, until stdin closes or SIGINT or
// SIGTERM arrives.
#include "testing/dns_server.hpp"
#include "testing/peer_main.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testing_support::DnsAnswer;
using testing_support::DnsQueryRecord;
using testing_support::DnsServer;
using testing_support::DnsServerConfig;

// Turns the command line into one fixed DNS answer and serves it until told to stop. The parsed
// options feed a script callback, which logs each query it is handed and picks the reply. Options
// are parsed first, then stop signals are set up, then the server starts, and the main thread only
// waits from there on. Bad arguments exit with 2, a failed setup or start with 1.
constexpr std::string_view kUsage =
    "usage: telvo_dns_peer [--address A] [--port N] [--a IPv4]... [--aaaa IPv6]... [--cname NAME]\n"
    "           [--nxdomain | --silent | --truncate-udp] [--no-tcp]\n";

struct Options {
  DnsServerConfig config;
  DnsAnswer answer = DnsAnswer::nxdomain();
  // Set by the first record option, so that later ones add to the same answer instead of starting
  // a new one.
  bool answer_given = false;
  bool truncate_udp = false;
};

// Returns the error text, or nullopt on success; on an error, options may already be partly
// filled.
std::optional<std::string> parse_arguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances i past the value it takes, so the loop does not read that value as an option.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--nxdomain") {
      options.answer = DnsAnswer::nxdomain();
    } else if (arg == "--silent") {
      options.answer = DnsAnswer::silent();
    } else if (arg == "--truncate-udp") {
      options.truncate_udp = true;
    } else if (arg == "--no-tcp") {
      options.config.tcp = false;
    } else if (arg == "--address" || arg == "--port" || arg == "--a" || arg == "--aaaa" || arg == "--cname") {
      auto v = value();
      if (!v) return std::string(arg) + " needs a value";
      if (arg == "--address") {
        options.config.address = *v;
      } else if (arg == "--port") {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), port);
        // The end check refuses trailing text: "53x" parses as 53 but stops at the x. 65536 fits
        // in unsigned, so the range is checked before the narrowing cast.
        if (ec != std::errc{} || end != v->data() + v->size() || port > 65535) {
          return "bad port '" + *v + "'";
        }
        options.config.port = static_cast<std::uint16_t>(port);
      } else {
        if (!options.answer_given) options.answer = DnsAnswer{};
        options.answer_given = true;
        if (arg == "--a") options.answer.a_records.push_back(*v);
        if (arg == "--aaaa") options.answer.aaaa_records.push_back(*v);
        if (arg == "--cname") options.answer.cname = *v;
      }
    } else {
      return "unknown argument '" + std::string(arg) + "'";
    }
  }
  return std::nullopt;
}

int run(int argc, char** argv) {
  Options options;
  if (auto error = parse_arguments(argc, argv, options)) {
    std::fprintf(stderr, "telvo_dns_peer: %s\n%.*s", error->c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
  }
  // Before the serving thread starts, so that only the signalfd sees them.
  const testing_support::StopSignals stop;
  if (std::string error; !stop.ok(&error)) {
    std::fprintf(stderr, "telvo_dns_peer: %s\n", error.c_str());
    return 1;
  }

  const DnsAnswer answer = options.answer;
  const bool truncate_udp = options.truncate_udp;
  // Captures copies, so the callback does not depend on the local variables here.
  options.config.script = [answer, truncate_udp](const DnsQueryRecord& query) {
    std::printf("query %s type %u class %u id %u over %s\n", query.qname.c_str(), query.qtype, query.qclass, query.id,
                query.tcp ? "tcp" : "udp");
    // Output to a pipe is block-buffered, so without the flush a reading program would see the
    // line late.
    std::fflush(stdout);
    // Only UDP queries get the truncated, empty reply; the same query over TCP gets the configured
    // answer.
    if (truncate_udp && !query.tcp) {
      DnsAnswer cut;
      cut.truncated = true;
      return cut;
    }
    return answer;
  };
  std::string error;
  auto server = DnsServer::start(options.config, &error);
  if (!server) {
    std::fprintf(stderr, "telvo_dns_peer: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening %s\n", server->address().c_str());
  std::fflush(stdout);

  stop.wait_for_stdin_end_or_signal();
  server->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return testing_support::guarded_main("telvo_dns_peer", run, argc, argv);
}

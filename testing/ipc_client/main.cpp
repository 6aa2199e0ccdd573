// telvo_ipc_client: talks to the root daemon the way the window does, for trying the daemon by
// hand. Connects to its local socket, sends the requests given on the command line one frame per
// write, and prints every frame the daemon sends back as one line in its debug form (the saved
// user record prints redacted). Refused frames are reported on stderr.
//
// Each request but setdevicekey waits for its answer (any frame but KeepAlive and ErrorMessage)
// before the next is sent, up to --timeout seconds: Login only works once the answer to Auth is
// in, and Auth once the SDK made by Init is there.
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/codec/message_kinds.hpp"

#include "telvo_protocol/common/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace rq = ip::request;

// Every request of the message-kind table is a word: its name in lower case (SignupSendCode is
// signupsendcode), followed by one argument per parameter.
using Words = std::vector<std::string>;
using Built = std::variant<ip::CoreRequestMessage, std::string>;  // the message, or why not

// One row of the request table: how the words after a request's name become a message. `build`
// reads its words by index without checking how many there are, so the caller must first compare
// their count with arguments.size(), as run() does.
struct Kind {
  std::vector<std::string> arguments;  // as the usage names them
  Built (*build)(const Words&);
  // False makes run() go straight on to the next request instead of reading until an answer
  // arrives.
  bool answered;
};

// The daemon answers every request but this one.
template <class T>
constexpr bool kAnswered = !std::is_same_v<T, rq::SetDeviceKey>;

// The detour through unsigned char matters: tolower is undefined for a negative char, which a byte
// above 127 can be.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// One argument into its field; false with `why` set when the word is not a value of it.
bool read_argument(const std::string& word, std::string_view, std::string& value, std::string&) {
  // A word is taken as it stands, even an empty one; what the protocol's encoding refuses is found
  // later, by the trial encoding in run().
  value = word;
  return true;
}
// The field's type picks the overload. The spelling must match exactly, so "True" or "1" is
// refused and `value` keeps what it held.
bool read_argument(const std::string& word, std::string_view name, bool& value, std::string& why) {
  if (word != "true" && word != "false") {
    why = upper(name) + " is true or false";
    return false;
  }
  value = word == "true";
  return true;
}

// The usage text shows these names, and run() takes the number of them as the number of words a
// request needs.
template <class Field>
std::string argument_name(const Field& field) {
  if constexpr (std::is_same_v<typename Field::value_type, bool>) {
    return "true|false";
  } else {
    return upper(field.name);
  }
}

// Built once, on first use, by walking the protocol's own kind table, so a request added there
// turns up here and in the usage text without a change. Its fields must be of a type that
// read_argument has an overload for, or this does not compile.
const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> table = [] {
    std::map<std::string, Kind> words;
    ip::for_each_kind([&](const auto& kind) {
      using Row = std::remove_cvref_t<decltype(kind)>;
      using T = typename Row::message_type;
      // Responses are dropped at compile time: `build` below must produce a CoreRequestMessage,
      // which a response type is not meant for.
      if constexpr (Row::direction == ip::Direction::Request) {
        std::vector<std::string> arguments;
        // The comma fold runs in field order, so arguments[i] names the word that `build` reads as
        // w[i].
        std::apply([&](const auto&... field) { (arguments.push_back(argument_name(field)), ...); }, kind.fields);
        // Captures nothing, so that the unary plus below can turn it into the plain function
        // pointer Kind stores. That is why it takes the fields from ip::kKind<T> and not from
        // `kind`.
        const auto build = [](const Words& w) -> Built {
          T message{};
          std::string why;
          std::size_t i = 0;
          const bool read = std::apply(
              [&](const auto&... field) {
                // The fold goes left to right and stops at the first refused word, so `why` speaks
                // of that one and i++ keeps in step with the fields. The closing `true` lets a
                // request without fields succeed.
                return (read_argument(w[i++], field.name, message.*field.member, why) && ... && true);
              },
              ip::kKind<T>.fields);
          if (!read) return why;
          return ip::CoreRequestMessage{std::move(message)};
        };
        words.emplace(lower(kind.name), Kind{std::move(arguments), +build, kAnswered<T>});
      }
    });
    return words;
  }();
  return table;
}

// Walks the protocol's table for the order and looks each request up in kinds() for its arguments,
// because the map itself is sorted by name.
std::string usage_text() {
  std::string text =
      "usage: telvo_ipc_client [--socket PATH] [--timeout SECONDS] [--wait SECONDS] REQUEST [-- REQUEST]...\n"
      "  --socket PATH      the daemon's socket (default /tmp/core_daemon.uds)\n"
      "  --timeout SECONDS  longest wait for each request's answer (default 10)\n"
      "  --wait SECONDS     keep reading this long after the last answer (default 0)\n"
      "requests:\n";
  // In the order of their action codes, as the table has them.
  ip::for_each_kind([&](const auto& kind) {
    if constexpr (std::remove_cvref_t<decltype(kind)>::direction == ip::Direction::Request) {
      const std::string word = lower(kind.name);
      text += "  " + word;
      for (const auto& argument : kinds().at(word).arguments) text += " " + argument;
      if (!kinds().at(word).answered) text += "   (no answer comes)";
      text += '\n';
    }
  });
  text +=
      "example:\n"
      "  telvo_ipc_client init linux host uuid 1.0 true -- auth alice -- login alice pw -- connect --wait 5\n";
  return text;
}

// Returns the exit status 2, so that run() can write `return usage(...)`. An empty `why`, as for
// --help, prints the usage alone, with the same status.
int usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "telvo_ipc_client: %s\n", why.c_str());
  std::fputs(usage_text().c_str(), stderr);
  return 2;
}

// A request from the command line that has been built and has passed a trial encoding. run()
// collects all of them before it opens the socket, so a mistake in the last one stops the first
// from being sent.
struct Request {
  std::string name;
  ip::CoreRequestMessage message;
  bool answered = true;
};

// The whole text must be a number from 0 to 86400: "5" and "0.5" pass, "5s", "-1" and an empty
// text do not. Writing the test as !(value >= 0) also refuses the NaN that strtod makes of "nan".
// The upper bound keeps poll's timeout within an int, since a day is 86,400,000 ms.
std::optional<double> parse_seconds(const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !(value >= 0) || value > 86400) return std::nullopt;
  return value;
}

// Holds the socket together with the frame decoder. The decoder lives as long as the connection,
// so whatever it keeps between two feeds carries over from one read_for() to the next.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}

  // Encodes the whole message first, so an encoding error leaves nothing half sent, then loops
  // because a stream socket may take fewer bytes than offered.
  bool send(const ip::CoreRequestMessage& message, std::string& why) {
    std::array<std::uint8_t, ip::kBufferSize> buffer{};
    const auto length = message.fill_buffer(buffer);
    if (!length) {
      why = std::string("cannot encode: ") + std::string(ip::to_string(length.error()));
      return false;
    }
    std::size_t sent = 0;
    while (sent < *length) {
      // MSG_NOSIGNAL turns a connection the daemon has closed into an EPIPE error that can be
      // reported; without it SIGPIPE would end the program silently.
      const ssize_t n = ::send(fd_.get(), buffer.data() + sent, *length - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = std::string("send: ") + std::strerror(errno);
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Prints what arrives until `until` says stop or `seconds` pass. False at the end of the stream
  // or on a read error.
  bool read_for(double seconds, const std::function<bool(const ip::CoreResponseMessage&)>& until) {
    // Fixed once, before the loop, so that frames which keep coming cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than a millisecond left counts as over, and a limit of 0
      // returns without reading. True here says only that the connection is still open, not that
      // `until` was met.
      if (left.count() <= 0) return true;
      pollfd p{fd_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        std::fprintf(stderr, "telvo_ipc_client: poll: %s\n", std::strerror(errno));
        return false;
      }
      if (ready == 0) return true;
      const ssize_t n = ::recv(fd_.get(), read_buffer_.data(), read_buffer_.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        std::fprintf(stderr, "telvo_ipc_client: recv: %s\n", std::strerror(errno));
        return false;
      }
      if (n == 0) {
        std::fprintf(stderr, "telvo_ipc_client: the daemon closed the connection\n");
        return false;
      }
      // One recv can hold several frames. They are all decoded and printed before `done` is looked
      // at, so the rest of a batch still shows after the frame that ends the wait.
      bool done = false;
      frames_.feed(std::span<const std::uint8_t>(read_buffer_.data(), static_cast<std::size_t>(n)),
                   [&](const ip::FrameBuffer::Frame& frame) {
                     if (!frame) {
                       std::fprintf(stderr, "telvo_ipc_client: refused frame: %s\n",
                                    std::string(ip::to_string(frame.error())).c_str());
                       // Leaves the callback only: a refused frame is reported and reading goes
                       // on.
                       return;
                     }
                     auto message = ip::receive_response(*frame);
                     if (!message) {
                       std::fprintf(stderr, "telvo_ipc_client: refused frame: %s\n",
                                    std::string(ip::to_string(message.error())).c_str());
                       return;
                     }
                     std::printf("%s\n", ip::debug_string(*message).c_str());
                     // Without the flush, lines would sit in stdio's buffer when stdout is a pipe
                     // or a file.
                     std::fflush(stdout);
                     // A null `until` means print everything until the time is up, which is how
                     // --wait uses this.
                     if (until && until(*message)) done = true;
                   });
      if (done) return true;
    }
  }

 private:
  telvo_protocol::Fd fd_;
  std::array<std::uint8_t, ip::kBufferSize> read_buffer_{};
  ip::FrameBuffer frames_;
};

// Works in three stages: split the command line into requests, check and encode them all, then
// connect and send them one by one. Returns 2 for a bad command line, 1 when the socket fails or
// the daemon closes it, and 0 otherwise.
int run(int argc, char** argv) {
  std::string socket_path = "/tmp/core_daemon.uds";
  double timeout = 10;
  double wait = 0;
  // The first request's group is open from the start and each "--" opens another: `auth alice --
  // connect` gives {auth, alice} and {connect}. A trailing "--" leaves an empty group, which is
  // refused below.
  std::vector<Words> groups(1);
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // Advances the loop's own `i`, so an option's value is not looked at again as a request word.
    // Options are recognised between request words too, which is why the usage example can end in
    // --wait 5.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (word == "--socket") {
      auto v = value();
      if (!v || v->empty()) return usage("--socket needs a path");
      socket_path = *v;
    } else if (word == "--timeout" || word == "--wait") {
      auto v = value();
      const auto seconds = v ? parse_seconds(*v) : std::nullopt;
      if (!seconds) return usage(word + " needs a number of seconds");
      (word == "--wait" ? wait : timeout) = *seconds;
    } else if (word == "--help" || word == "-h") {
      return usage("");
    } else if (word == "--") {
      groups.emplace_back();
    } else {
      groups.back().push_back(word);
    }
  }

  if (groups.size() == 1 && groups[0].empty()) return usage("no request given");
  std::vector<Request> requests;
  for (const auto& group : groups) {
    if (group.empty()) return usage("an empty request");
    const auto found = kinds().find(group[0]);
    if (found == kinds().end()) return usage("unknown request \"" + group[0] + "\"");
    const Words arguments(group.begin() + 1, group.end());
    const Kind& kind = found->second;
    // Must come before build(), which indexes the words on the strength of this check.
    if (arguments.size() != kind.arguments.size()) {
      return usage("\"" + group[0] + "\" takes " + std::to_string(kind.arguments.size()) + " argument(s)");
    }
    auto built = kind.build(arguments);
    if (auto* why = std::get_if<std::string>(&built)) return usage("\"" + group[0] + "\": " + *why);
    requests.push_back({group[0], std::get<ip::CoreRequestMessage>(std::move(built)), kind.answered});
    // Encoded into a buffer that is thrown away, just to learn whether it can be: a refusal
    // becomes a usage error here, not a failure halfway through the conversation.
    std::array<std::uint8_t, ip::kBufferSize> probe{};
    if (auto encoded = requests.back().message.fill_buffer(probe); !encoded) {
      return usage("\"" + group[0] + "\": " + std::string(ip::to_string(encoded.error())));
    }
  }

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Uses >= because the terminating zero needs a place as well: with Linux's 108-byte sun_path,
  // 107 characters is the longest path that fits.
  if (socket_path.size() >= sizeof address.sun_path) return usage("the socket path is too long");
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "telvo_ipc_client: socket: %s\n", std::strerror(errno));
    return 1;
  }
  Connection connection(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "telvo_ipc_client: cannot connect to %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }

  for (const auto& request : requests) {
    std::string why;
    if (!connection.send(request.message, why)) {
      std::fprintf(stderr, "telvo_ipc_client: %s: %s\n", request.name.c_str(), why.c_str());
      return 1;
    }
    if (!request.answered) continue;
    bool answered = false;
    const bool open = connection.read_for(timeout, [&](const ip::CoreResponseMessage& response) {
      answered = !std::holds_alternative<ip::response::KeepAlive>(response) &&
                 !std::holds_alternative<ip::response::ErrorMessage>(response);
      return answered;
    });
    // The stream ended or failed, and read_for() has already printed the reason.
    if (!open) return 1;
    // A wait that runs out is reported but not fatal: the next request is still sent and the exit
    // status is unaffected.
    if (!answered) std::fprintf(stderr, "telvo_ipc_client: no answer to %s\n", request.name.c_str());
  }
  if (wait > 0 && !connection.read_for(wait, nullptr)) return 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv);
}

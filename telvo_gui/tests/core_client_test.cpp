// The window's daemon client against a stand-in daemon: a plain Unix listener in the case's own
// directory that the test accepts on, writing response frames built with the codec and reading
// the request frames the client writes. systemd is replaced by fakes, the progress lines are
// collected through the client's line sink (one case reads them from standard output itself).
//
// Every wait is for an event (a line, a frame, a queue state) with a bound of seconds that only
// keeps a broken client from hanging the run.
#include "core_daemon/client/core_client.hpp"
#include "core_daemon/codec/frame_buffer.hpp"
#include "core_daemon/codec/inner_protocol.hpp"
#include "core_daemon/service/core_service.hpp"
#include "utils/systemd.hpp"

#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/wait.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace telvo_gui::core_daemon::inner_protocol {
// GoogleTest looks this up through the argument's namespace, so it has to live here rather than in
// the anonymous namespace below. A failed EXPECT_EQ then shows the debug_string text of both
// responses.
void PrintTo(const CoreResponseMessage& message, std::ostream* os) {
  *os << debug_string(message);
}
}  // namespace telvo_gui::core_daemon::inner_protocol

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cd = telvo_gui::core_daemon;
namespace ip = cd::inner_protocol;
namespace req = ip::request;
namespace res = ip::response;
namespace systemd = telvo_gui::utils::systemd;
using cd::CoreQueues;
using cd::ReceiveError;
using cd::SendError;
using ip::CoreRequestMessage;
using ip::CoreResponseMessage;
using IoError = telvo_gui::utils::atomic_file::IoError;
using Fd = telvo_protocol::Fd;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kBound = 10s;  // how long any one awaited event may take before the case fails
constexpr std::string_view kExecutable = "/usr/bin/telvo_gui";
constexpr std::string_view kUnit = "telvo_gui.service";

// Encodes into a full-size buffer and cuts it to the length the codec reports. If encoding fails,
// the expectation is recorded as a failure and value_or(0) makes the result empty, so the case
// carries on without a frame instead of stopping here.
template <typename Message>
Bytes frame_of(const Message& message) {
  std::array<std::uint8_t, ip::kBufferSize> buffer{};
  const auto length = message.fill_buffer(buffer);
  EXPECT_TRUE(length.has_value());
  return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length.value_or(0)));
}

// Puts several frames back to back so that a single write can carry them and the client has to
// find the boundaries itself.
Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- what the client printed ---------------------------------------------------------------------

class Lines {
 public:
  // Runs on whichever thread the client prints from, while the test thread may be waiting. The
  // text is copied because the view need not outlive the call.
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  std::size_t count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // Waits until `line` has been printed at least `times` times.
  bool wait_for(std::string_view line, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    // The predicate recounts everything printed so far, so a line that came before the call counts
    // too and cannot be missed. To await a repeat, ask for a higher total: two for the second
    // printing, not one again. Gives false once the bound has passed.
    return changed_.wait_for(lock, kBound, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), line)) >= times;
    });
  }
  // Returns a copy taken under the lock, so a case can compare it at leisure while the client goes
  // on printing.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// ---- systemd as the cases want it ----------------------------------------------------------------

struct FakeSystemd {
  // Guards the fields below: the client calls the fakes on the thread that runs core_start, and
  // the test reads the lists from its own.
  std::mutex mutex;
  // The defaults describe a unit that is installed, running and set up for this program, so a case
  // that changes nothing expects no start.
  systemd::UnitCheck check{.command_matches = true, .active = true};
  systemd::Result<bool> exists = true;
  systemd::Result<void> start{};
  std::vector<std::string> checked;  // "executable unit"
  std::vector<std::string> exists_asked;
  std::vector<std::string> started;

  // Takes the mutex itself, so it must not be called while the caller already holds it.
  std::size_t start_count() {
    std::lock_guard lock(mutex);
    return started.size();
  }
};

// ---- the stand-in daemon -------------------------------------------------------------------------

// One accepted connection.
class Peer {
 public:
  explicit Peer(Fd fd) : fd_(std::move(fd)) {}

  void write(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
      // client that has gone into a failed assertion instead of a SIGPIPE that would end the whole
      // run. The socket is blocking, so a client that stops reading can hold this call once the
      // socket buffer is full.
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
  }
  void write(const CoreResponseMessage& response) { write(frame_of(response)); }

  // The next frame the client wrote, or nothing within the bound.
  std::optional<Bytes> read_frame() {
    // Fixed once for the whole call, so a frame that trickles in piece by piece shares one bound
    // instead of renewing it with each piece.
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      // Buffered input is tried before polling: one recv can bring several frames, and the later
      // ones would otherwise wait for bytes that never come.
      if (auto frame = take_frame()) return frame;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait without end, so a passed deadline has to leave
      // here.
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      std::array<std::uint8_t, 4096> buffer{};
      const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      // The end of the stream and an error both count as no frame; a partial frame stays in the
      // buffer.
      if (n <= 0) return std::nullopt;
      input_.insert(input_.end(), buffer.begin(), buffer.begin() + n);
    }
  }

  // Bytes written here that the client has not read yet.
  int unread() const {
    int queued = 0;
    // For a Unix socket Linux counts the buffer memory still charged to the sender, not the exact
    // payload, so the value is only good for comparison with zero. The failure value of -1
    // satisfies neither the "all read" nor the "something left" check.
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0) return -1;
    return queued;
  }

  void close() { fd_.reset(); }
  bool open() const { return fd_.valid(); }

 private:
  // Frames of the requests the client writes: 4 bytes for the kinds without parameters, else 5 + P.
  std::optional<Bytes> take_frame() {
    if (input_.size() < 4) return std::nullopt;
    // Bytes 1 and 2 hold P, high byte first, and byte 3 the kind. The login frame AA 00 09 03 ...
    // has P = 9 and carries parameters, so its length is 5 + 9 = 14; a connect frame AA 00 00 04
    // ends after its 4 bytes.
    const std::size_t p = std::size_t{input_[1]} << 8 | input_[2];
    const std::size_t length = ip::carries_parameters(input_[3]) ? 5 + p : 4;
    // An incomplete frame leaves the buffer untouched, so the next recv simply adds to it.
    if (input_.size() < length) return std::nullopt;
    Bytes frame(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
    return frame;
  }

  Fd fd_;
  // Bytes received but not yet handed out; it always starts at a frame boundary.
  Bytes input_;
};

class Listener {
 public:
  // Binds and listens at `path` as `uid`: the effective uid of this thread alone is switched for
  // the bind and listen (the kernel keeps credentials per thread, and a listener's credentials
  // are the ones its connections report).
  static std::unique_ptr<Listener> open(const fs::path& path, uid_t uid = 0) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return nullptr;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte stays zero from the initialiser, so the path is terminated even if it were
    // cut. The fixture's paths take 44 characters, well below the limit.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // The raw system call matters: the C library's wrapper would switch every thread of the
    // process. Each -1 leaves an id as it is, and the saved uid of 0 is what permits the switch
    // back. A uid of 0 means no switch at all, so the listener then carries the test's own uid,
    // and cases in which the client must accept the daemon need the test to run as root.
    if (uid != 0 && ::syscall(SYS_setresuid, -1, uid, -1) != 0) return nullptr;
    // The outcome is kept instead of returned at once, so that the uid is restored on the failing
    // path too.
    const bool ok = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd.get(), 16) == 0;
    if (uid != 0 && ::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();  // the rest must stay root
    if (!ok) return nullptr;
    // The constructor is private, which std::make_unique could not call.
    return std::unique_ptr<Listener>(new Listener(std::move(fd)));
  }

  std::optional<Peer> accept() {
    pollfd p{fd_.get(), POLLIN, 0};
    // Bounds the wait, since accept4 alone would block for good if the client never connected.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) return std::nullopt;
    Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return std::nullopt;
    return Peer(std::move(connection));
  }

 private:
  explicit Listener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// With a wait of 0ms this asks only about the present moment; a hang-up or error without readable
// data counts as false.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN) != 0;
}

// ---- the fixture ---------------------------------------------------------------------------------

class CoreClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/core_client_test.XXXXXX";
    // mkdtemp rewrites the trailing X characters in place, which is why the pattern is a writable
    // array and not a literal. The directory is open to its owner only.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    temp_dir_ = dir_.string() + "/telvo/";
    socket_path_ = dir_ / "core_daemon.uds";
    ASSERT_EQ(cd::core_service::socket_path(temp_dir_), socket_path_.string());
    capture_.emplace();
  }

  void TearDown() override {
    // A client still waiting for a daemon gets one, so that no case leaves a thread behind.
    if (pending_.valid()) {
      ::unlink(socket_path_.c_str());
      // The old path had to be removed first: bind fails on a name that exists, even if nobody
      // listens there any more.
      auto listener = Listener::open(socket_path_);
      // valid() above is true only while nobody has taken the client's result, as after an
      // assertion that left the case early. Without a daemon the client would retry for ever, and
      // the future's destructor would block on its thread.
      if (pending_.wait_for(kBound) == std::future_status::ready) {
        auto queues = pending_.get();
        if (listener) listener->accept();
      }
    }
    capture_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  cd::ClientSettings settings() {
    cd::ClientSettings s;
    // Each closure holds its own shared pointer to the fake or the line store. A loop that
    // replaces systemd_ and lines_ for its next round therefore leaves the previous client writing
    // to the old objects, which stay alive as long as it needs them.
    s.check_unit = [fake = systemd_](std::string_view executable, std::string_view unit) {
      std::lock_guard lock(fake->mutex);
      fake->checked.push_back(std::string(executable) + " " + std::string(unit));
      return fake->check;
    };
    s.unit_exists = [fake = systemd_](std::string_view unit) {
      std::lock_guard lock(fake->mutex);
      fake->exists_asked.emplace_back(unit);
      return fake->exists;
    };
    s.start_unit = [fake = systemd_](std::string_view unit) {
      std::lock_guard lock(fake->mutex);
      fake->started.emplace_back(unit);
      return fake->start;
    };
    s.print = [lines = lines_](std::string_view line) { lines->add(line); };
    // Short enough that cases needing several failed attempts finish quickly.
    s.retry_pause = 50ms;
    // No spacing between waiting lines, so repeated attempts show up as repeated lines. The case
    // about the interval sets its own value.
    s.waiting_line_interval = 0ms;
    return s;
  }

  // Starts a client on a thread of its own; `core_start` returns only once a daemon accepts.
  void start_async(cd::ClientSettings s) {
    // The async policy is needed: a deferred task would not run until get(), and the timed waits
    // on the future would never report it ready. The directory and settings move into the closure,
    // so the thread does not touch the fixture for them.
    pending_ = std::async(std::launch::async, [dir = temp_dir_, s = std::move(s)]() mutable {
      return cd::core_start(kExecutable, kUnit, dir, std::move(s));
    });
  }
  // Only peeks, and only while the future is still valid, that is before wait_client has taken the
  // result.
  bool client_returned() { return pending_.wait_for(0s) == std::future_status::ready; }
  std::optional<CoreQueues> wait_client() {
    // Nothing means either that the bound passed or that core_start itself came back empty. Taking
    // the result makes the future invalid, which tells TearDown that no client is left waiting.
    if (pending_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return pending_.get();
  }

  // A client connected to a listening stand-in daemon.
  struct Link {
    // Members are destroyed in reverse order, so the client's queues go before the daemon's end of
    // the connection and the listener.
    std::unique_ptr<Listener> listener;
    std::optional<Peer> peer;
    std::optional<CoreQueues> queues;
  };
  void connect(Link& link) {
    link.listener = Listener::open(socket_path_);
    ASSERT_NE(link.listener, nullptr) << std::strerror(errno);
    // Listening has to come first, accepting may come after: the kernel completes the connection
    // in the listener's backlog, so core_start can return on this same thread. As the first
    // attempt succeeds, systemd is not asked and no line is printed.
    link.queues = cd::core_start(kExecutable, kUnit, temp_dir_, settings());
    ASSERT_TRUE(link.queues.has_value());
    link.peer = link.listener->accept();
    // A fatal assertion in a helper ends only the helper; the case that called it goes on.
    ASSERT_TRUE(link.peer.has_value());
  }

  // The daemon goes away: the client sees the end and its receiver reports it once drained.
  void finish(Link& link, bool lines_in_sink = true) {
    // Harmless if the case has already closed the peer itself.
    if (link.peer) link.peer->close();
    if (lines_in_sink) {
      ASSERT_TRUE(lines_->wait_for("server closed the socket!"));
    }
    // A case that has given up its queues skips the draining.
    if (link.queues) {
      for (;;) {
        // Responses still queued are passed over until an error comes. It must be Closed: a
        // receiver that merely runs into the bound fails the expectation.
        auto next = link.queues->second.receive_for(kBound);
        if (!next) {
          EXPECT_EQ(next.error(), ReceiveError::Closed);
          break;
        }
      }
    }
  }

  CoreResponseMessage next_response(Link& link) {
    auto next = link.queues->second.receive_for(kBound);
    EXPECT_TRUE(next.has_value()) << (next ? "" : to_string(next.error()));
    return next ? *next : CoreResponseMessage{res::ConnectFailed{}};
  }

  std::vector<telvo_protocol::log::Record> records() {
    std::vector<telvo_protocol::log::Record> mine;
    for (auto& record : capture_->sink().records()) {
      // Keeps the records of this one log target, in order, so that other loggers in the process
      // cannot upset the exact comparisons.
      if (record.target == "telvo_gui::core_daemon") mine.push_back(std::move(record));
    }
    return mine;
  }

  fs::path dir_;
  std::string temp_dir_;
  fs::path socket_path_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<FakeSystemd> systemd_ = std::make_shared<FakeSystemd>();
  std::optional<telvo_protocol::log::ScopedCapture> capture_;
  // As the last member it is destroyed first. A future from std::async waits for its thread when
  // destroyed, so the thread is over before the other members go.
  std::future<std::optional<CoreQueues>> pending_;
};

// ---- connecting ----------------------------------------------------------------------------------

std::string read_file(const fs::path& path) {
  // A file that cannot be opened reads as an empty string. The thread listing below relies on it,
  // because a thread may end between being listed and being read.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(CoreClientTest, WithoutADaemonPrintsTheRetryLinesOnStandardOutputUntilOneListens) {
  const auto out_path = dir_ / "stdout";
  Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  // Text still buffered for the real standard output must leave before descriptor 1 is replaced,
  // or it would land in the file.
  std::fflush(stdout);
  Fd saved(::fcntl(1, F_DUPFD_CLOEXEC, 3));
  ASSERT_TRUE(saved);
  // From here until descriptor 1 is restored there is no fatal assertion on the client's
  // behaviour: an early return would leave the rest of the run printing into the file. The results
  // are kept in variables and judged afterwards.
  ASSERT_EQ(::dup2(out.get(), 1), 1);

  auto s = settings();
  s.print = cd::ClientSettings{}.print;  // the default: standard output
  s.retry_pause = 500ms;
  start_async(std::move(s));
  const std::string expected_start =
      "is_service_run_flag:true\nwaitting for server's responses\nwaitting for server's responses\n";
  const bool printed = testing_support::wait_until([&] { return read_file(out_path).size() >= expected_start.size(); });
  // Has to be read before the listener opens, since from then on the client may rightly return.
  const bool still_waiting = !client_returned();
  auto listener = Listener::open(socket_path_);
  // Waiting for the client while descriptor 1 still points to the file makes its last retry lines
  // land there too.
  auto queues = wait_client();
  // Flushed before the switch back for the same reason as before the first switch: buffered lines
  // belong in the file.
  std::fflush(stdout);
  ASSERT_EQ(::dup2(saved.get(), 1), 1);

  ASSERT_TRUE(printed);
  EXPECT_TRUE(still_waiting) << "core_start returned with no daemon listening";
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(queues.has_value());
  const std::string text = read_file(out_path);
  // Only the beginning is fixed; how many retry lines follow depends on timing, so the loop below
  // checks each of them.
  EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  // After the first line only the retry line, each one whole.
  std::istringstream rest(text.substr(std::string_view("is_service_run_flag:true\n").size()));
  for (std::string line; std::getline(rest, line);) EXPECT_EQ(line, "waitting for server's responses");
  EXPECT_EQ(text.back(), '\n');

  // The unit is installed, running and runs this program: nothing is started.
  {
    std::lock_guard lock(systemd_->mutex);
    EXPECT_EQ(systemd_->checked, std::vector<std::string>{std::string(kExecutable) + " " + std::string(kUnit)});
    EXPECT_EQ(systemd_->exists_asked, std::vector<std::string>{std::string(kUnit)});
    EXPECT_TRUE(systemd_->started.empty());
  }
  const auto logged = records();
  // One record although several attempts failed: the systemd check is made and logged once per
  // client.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, spdlog::level::info);
  EXPECT_EQ(logged[0].message, "exsited:true,actived:true,contains:true");

  Link link;
  link.listener = std::move(listener);
  link.peer = link.listener->accept();
  link.queues = std::move(queues);
  ASSERT_TRUE(link.peer.has_value());
  // This client prints to standard output, so the closing line never reaches lines_ and must not
  // be awaited there.
  finish(link, false);
}

struct SystemdCase {
  const char* name;
  // The values are command_matches, then active: {true, false} is a unit for this program that is
  // not running.
  systemd::UnitCheck check;
  std::function<systemd::Result<bool>()> exists;
  std::function<systemd::Result<void>()> start;
  // Whether start_unit is called at all, whatever it then answers; a refused start still counts as
  // one.
  bool starts;
  // The complete log of the client in order, so an extra record fails the case as well.
  std::vector<std::pair<spdlog::level::level_enum, std::string>> records;
};

systemd::Result<bool> answer(bool value) {
  return value;
}
// The question itself fails, which differs from the answer false: the client then logs one error
// and starts nothing.
systemd::Result<bool> exists_fails() {
  return telvo_protocol::make_unexpected(IoError::custom(IoError::Kind::NotFound, "systemctl could not be run"));
}
// As systemd::start_checked answers: nothing when systemctl ended with 0, else its refusal.
systemd::Result<void> started(int status) {
  if (status == 0) return {};
  return telvo_protocol::make_unexpected(IoError::custom(
      IoError::Kind::Other,
      "exited with code " + std::to_string(status) +
          ": Failed to start telvo_gui.service: Interactive authentication required."));
}
// Here systemctl could not be run at all, unlike a refusal, where it ran and ended with a non-zero
// status.
systemd::Result<void> start_fails() {
  return telvo_protocol::make_unexpected(IoError::custom(IoError::Kind::PermissionDenied, "no systemctl for you"));
}

// Attempts go on every retry pause; the line that says the window still waits comes at most once
// per interval, so a stopped daemon does not fill the terminal or the log.
TEST_F(CoreClientTest, TheWaitingLineComesAtMostOncePerInterval) {
  auto s = settings();
  s.retry_pause = 10ms;
  // Far longer than the case lasts, so the interval can never elapse. With a 10ms pause the 300ms
  // sleep leaves room for up to about 30 attempts, and a second line could only come from one that
  // ignored the interval.
  s.waiting_line_interval = std::chrono::hours(1);
  start_async(std::move(s));
  ASSERT_TRUE(lines_->wait_for("waitting for server's responses"));
  // Many more attempts meanwhile, however slow the machine: none of them prints again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lines_->count("waitting for server's responses"), 1u);
  auto listener = Listener::open(socket_path_);
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(wait_client().has_value());
}

TEST_F(CoreClientTest, TheFirstFailedAttemptAsksSystemdAndStartsTheUnitOnlyWhenNeeded) {
  using spdlog::level::err;
  using spdlog::level::info;
  // The unit is started as soon as one of the three answers is false. In the second row it exists
  // and matches but is not active, giving "exsited:true,actived:false,contains:true" and then the
  // outcome of the start.
  const std::vector<SystemdCase> cases = {
      {"installed, running, this program",
       {true, true},
       [] { return answer(true); },
       [] { return started(0); },
       false,
       {{info, "exsited:true,actived:true,contains:true"}}},
      {"installed, not running",
       {true, false},
       [] { return answer(true); },
       [] { return started(0); },
       true,
       {{info, "exsited:true,actived:false,contains:true"}, {info, "systemctl start success"}}},
      {"installed for another program",
       {false, true},
       [] { return answer(true); },
       [] { return started(0); },
       true,
       {{info, "exsited:true,actived:true,contains:false"}, {info, "systemctl start success"}}},
      // A refusal (polkit's, for a user who may not start units) is logged as one, with its reason.
      {"refused",
       {false, false},
       [] { return answer(false); },
       [] { return started(1); },
       true,
       {{info, "exsited:false,actived:false,contains:false"},
        {err, "systemctl start err:exited with code 1: Failed to start telvo_gui.service: Interactive "
              "authentication required."}}},
      {"systemctl not runnable",
       {true, true},
       exists_fails,
       [] { return started(0); },
       false,
       {{err, "systemctl is actived:systemctl could not be run"}}},
      {"start cannot run",
       {false, false},
       [] { return answer(false); },
       start_fails,
       true,
       {{info, "exsited:false,actived:false,contains:false"}, {err, "systemctl start err:no systemctl for you"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(socket_path_.c_str());
    // Fresh stores let the counts begin at zero for each row.
    lines_ = std::make_shared<Lines>();
    systemd_ = std::make_shared<FakeSystemd>();
    systemd_->check = c.check;
    systemd_->exists = c.exists();
    systemd_->start = c.start();
    capture_.reset();
    // A new capture leaves out the previous row's records, so the comparison sees this client
    // only.
    capture_.emplace();

    start_async(settings());
    ASSERT_TRUE(lines_->wait_for("is_service_run_flag:true"));
    // The checks below rely on the systemd step being over once the waiting line is out; they do
    // not wait again.
    ASSERT_TRUE(lines_->wait_for("waitting for server's responses"));
    EXPECT_FALSE(client_returned());
    // Asked before the lock below is taken, because start_count locks the same mutex.
    EXPECT_EQ(systemd_->start_count(), c.starts ? 1u : 0u);
    if (c.starts) {
      std::lock_guard lock(systemd_->mutex);
      EXPECT_EQ(systemd_->started, std::vector<std::string>{std::string(kUnit)});
    }
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logged;
    for (const auto& record : records()) logged.emplace_back(record.level, record.message);
    EXPECT_EQ(logged, c.records);

    Link link;
    link.listener = Listener::open(socket_path_);
    ASSERT_NE(link.listener, nullptr);
    link.queues = wait_client();
    ASSERT_TRUE(link.queues.has_value());
    link.peer = link.listener->accept();
    ASSERT_TRUE(link.peer.has_value());
    finish(link);
    // Asked once per client, however many attempts followed.
    EXPECT_EQ(lines_->count("is_service_run_flag:true"), 1u);
    EXPECT_EQ(systemd_->start_count(), c.starts ? 1u : 0u);
  }
}

TEST_F(CoreClientTest, RefusesASocketThatRootDoesNotOwnAndKeepsTrying) {
  // The other user must be able to bind in the case's directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  // Switching to another uid works only when the test runs as root; otherwise this is null and the
  // case fails with the reason.
  auto impostor = Listener::open(socket_path_, 65534);
  ASSERT_NE(impostor, nullptr) << std::strerror(errno);

  start_async(settings());
  const std::string refusal = "refused the daemon socket: its owner uid 65534 is not root";
  ASSERT_TRUE(lines_->wait_for(refusal));
  ASSERT_TRUE(lines_->wait_for("is_service_run_flag:true"));
  ASSERT_TRUE(lines_->wait_for(refusal, 2));  // refused again on the next attempt, after the pause
  ASSERT_TRUE(lines_->wait_for("waitting for server's responses"));
  EXPECT_FALSE(client_returned());
  const auto lines = lines_->all();
  ASSERT_GE(lines.size(), 2u);
  // The refusal comes before the systemd step of the same attempt. Only these first two lines have
  // a fixed place; the later ones depend on how many attempts have run.
  EXPECT_EQ(lines[0], refusal);
  EXPECT_EQ(lines[1], "is_service_run_flag:true");

  impostor.reset();
  // Closing a Unix listener leaves its name in the directory, and the new one could not bind to
  // it.
  ASSERT_EQ(::unlink(socket_path_.c_str()), 0);
  Link link;
  link.listener = Listener::open(socket_path_);
  ASSERT_NE(link.listener, nullptr);
  // It is the same client that refused before, so this shows that a refusal does not stop its
  // attempts.
  link.queues = wait_client();
  ASSERT_TRUE(link.queues.has_value());
  link.peer = link.listener->accept();
  ASSERT_TRUE(link.peer.has_value());
  // A response passing through proves that the link works, beyond core_start having returned.
  link.peer->write(CoreResponseMessage{res::ConnectOk{}});
  EXPECT_EQ(next_response(link), CoreResponseMessage{res::ConnectOk{}});
  finish(link);
}

TEST_F(CoreClientTest, RuntimeWorkersCarryTheirNameCutToFifteenBytes) {
  Link link;
  connect(link);
  std::size_t named = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
    std::string comm = read_file(entry.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    // The kernel keeps 15 bytes of a thread's name, and "core-helper-con" is exactly 15 long. The
    // newline that ends the comm file has been removed above.
    if (comm == "core-helper-con") ++named;
  }
  EXPECT_GE(named, 1u);
  // The wake descriptor must not leak into programs the window starts.
  const int flags = ::fcntl(link.queues->second.wake_fd(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  finish(link);
}

// ---- responses -----------------------------------------------------------------------------------

TEST_F(CoreClientTest, RefusedFramesPrintTheirConvertError) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
    bool ends_stream;  // the refusal shows only when the stream ends inside the frame
  };
  // The second row declares P = 0x14 = 20, so the frame would need 5 + 20 = 25 bytes and only 10
  // come. The third declares 0x0FFF = 4095 and is refused at once, without waiting for the rest.
  // An incomplete frame might still be completed, so the first two rows are refused only when the
  // stream ends.
  const std::vector<Case> cases = {
      {"three bytes", {0xAA, 0x00, 0x00}, "SizeError", true},
      {"ten bytes declaring twenty", {0xAA, 0x00, 0x14, 0x05, 0x01, 0x13, 'a', 'b', 'c', 'd'}, "SizeError", true},
      {"longer than any buffer", {0xAA, 0x0F, 0xFF, 0x05}, "SizeError", false},
      {"first byte 0x55", {0x55, 0x00, 0x00, 0x0B}, "IDError", false},
      {"a request frame", frame_of(CoreRequestMessage{req::Connect{}}), "TypeError", false},
      {"action code 0", {0xAA, 0x00, 0x00, 0x00, 0x00}, "ActionError", false},
      {"parameter count other than one", {0xAA, 0x00, 0x01, 0x05, 0x00, 0x00}, "ParamError", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(socket_path_.c_str());
    lines_ = std::make_shared<Lines>();
    Link link;
    connect(link);
    const std::string line = "Response Convert Error: " + c.error;
    link.peer->write(c.bytes);
    if (c.ends_stream) {
      link.peer->close();
      ASSERT_TRUE(lines_->wait_for("server closed the socket!"));
      // The leftover bytes are reported before the end of the stream, and both lines appear once.
      EXPECT_EQ(lines_->all(), (std::vector<std::string>{line, "server closed the socket!"}));
      // The very first receive already reports the end, so nothing of the broken frame was
      // delivered.
      const auto end = link.queues->second.receive_for(kBound);
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error(), ReceiveError::Closed);
      // The connection is already closed and drained, so finish has nothing left to do.
      continue;
    }
    ASSERT_TRUE(lines_->wait_for(line));
    // The connection goes on, and the refused frame reached no queue.
    link.peer->write(CoreResponseMessage{res::ConnectOk{}});
    EXPECT_EQ(next_response(link), CoreResponseMessage{res::ConnectOk{}});
    EXPECT_EQ(link.queues->second.pending(), 0u);
    EXPECT_EQ(lines_->all(), std::vector<std::string>{line});
    finish(link);
  }
}

TEST_F(CoreClientTest, TwoResponsesInOneWriteBothArrive) {
  Link link;
  connect(link);
  const CoreResponseMessage first{res::AuthOk{"alice"}};
  const CoreResponseMessage second{res::KeepAlive{1, 2, 3}};
  // Both frames go out together, so the client must go on parsing after the first instead of
  // waiting for another read.
  link.peer->write(joined({frame_of(first), frame_of(second)}));
  EXPECT_EQ(next_response(link), first);
  EXPECT_EQ(next_response(link), second);
  finish(link);
  // No convert error was printed either, so the bytes were split at the right place.
  EXPECT_EQ(lines_->all(), std::vector<std::string>{"server closed the socket!"});
}

TEST_F(CoreClientTest, AResponseSplitOverTwoReadsArrives) {
  Link link;
  connect(link);
  const CoreResponseMessage login{res::LoginOk{"{\"autologin\":true}"}};
  // The cut at 3 falls inside the four-byte header, before the kind byte, and the cut at 9 among
  // the parameters. The client must keep a partial frame in both places without refusing it.
  const Bytes frame = frame_of(login);
  // Each part is written only once the client has read the one before, so they are separate reads.
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 3}, {3, 9}, {9, frame.size()}}) {
    link.peer->write(
        Bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(to)));
    ASSERT_TRUE(testing_support::wait_until([&] { return link.peer->unread() == 0; }));
  }
  EXPECT_EQ(next_response(link), login);
  finish(link);
  EXPECT_EQ(lines_->all(), std::vector<std::string>{"server closed the socket!"});
}

TEST_F(CoreClientTest, UnreadResponsesHoldTheClientBackAndNoneIsLost) {
  Link link;
  connect(link);
  constexpr std::uint64_t kCount = 300;
  Bytes all;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    // Each response is distinct, from {0, 300, 1} to {299, 1, 1}, so one that is lost, doubled or
    // out of order shows in the comparison below.
    const Bytes frame = frame_of(CoreResponseMessage{res::KeepAlive{i, kCount - i, 1}});
    all.insert(all.end(), frame.begin(), frame.end());
  }
  // This thread is also the one that reads the queue, so the write must finish before any response
  // is taken; the frames have to fit in the socket buffer and what the client has read.
  link.peer->write(all);
  auto& receiver = link.queues->second;
  ASSERT_TRUE(testing_support::wait_until([&] { return receiver.pending() == cd::kCoreQueueCapacity; }));
  // The client stopped reading: the rest waits in the socket.
  EXPECT_GT(link.peer->unread(), 0);
  // Looked at again after the socket check: the queue stays at its capacity instead of growing.
  EXPECT_EQ(receiver.pending(), cd::kCoreQueueCapacity);

  // Meanwhile requests queue up to the capacity, then are refused without waiting.
  auto& sender = link.queues->first;
  // The client takes no request while it waits for room among the responses; if it did, the extra
  // one after this loop would be accepted.
  for (std::size_t i = 0; i < cd::kCoreQueueCapacity; ++i) {
    ASSERT_TRUE(sender.try_send(CoreRequestMessage{req::Connect{}}).has_value()) << i;
  }
  const auto refused = sender.try_send(CoreRequestMessage{req::Connect{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SendError::Full);
  EXPECT_EQ(to_string(refused.error()), "no available capacity");

  for (std::uint64_t i = 0; i < kCount; ++i) {
    // Each response taken makes room for another, so the client resumes reading by itself until
    // the socket is empty.
    ASSERT_EQ(next_response(link), (CoreResponseMessage{res::KeepAlive{i, kCount - i, 1}})) << i;
  }
  // With the responses moving again the waiting requests are written. The refused one left nothing
  // behind in the queue.
  for (std::size_t i = 0; i < cd::kCoreQueueCapacity; ++i) {
    const auto frame = link.peer->read_frame();
    ASSERT_TRUE(frame.has_value()) << i;
    ASSERT_EQ(*frame, (Bytes{0xAA, 0x00, 0x00, 0x04}));
  }
  ASSERT_TRUE(lines_->wait_for("message sent ok: 4 bytes", cd::kCoreQueueCapacity));
  finish(link);
}

TEST_F(CoreClientTest, TheWakeDescriptorIsReadableExactlyWhileResponsesWait) {
  Link link;
  connect(link);
  auto& receiver = link.queues->second;
  const int fd = receiver.wake_fd();
  ASSERT_GE(fd, 0);
  // Connecting alone must not signal the descriptor.
  EXPECT_FALSE(readable(fd, 0ms));
  EXPECT_EQ(receiver.try_receive().error(), ReceiveError::Empty);

  link.peer->write(joined(
      {frame_of(CoreResponseMessage{res::ConnectOk{}}), frame_of(CoreResponseMessage{res::DisconnectResult{true}})}));
  ASSERT_TRUE(readable(fd, kBound));
  // The descriptor turns readable with the first response. Waiting for both makes sure that one is
  // left after the first is taken.
  ASSERT_TRUE(testing_support::wait_until([&] { return receiver.pending() == 2; }));
  EXPECT_EQ(receiver.try_receive(), CoreResponseMessage{res::ConnectOk{}});
  // Taking one of two must not clear the signal, or a watcher that handles one response per
  // wake-up would miss the second.
  EXPECT_TRUE(readable(fd, 0ms));
  EXPECT_EQ(receiver.try_receive(), CoreResponseMessage{res::DisconnectResult{true}});
  EXPECT_FALSE(readable(fd, 0ms));

  // The end is an event too, so a watcher learns of it without polling.
  link.peer->close();
  ASSERT_TRUE(readable(fd, kBound));
  ASSERT_TRUE(testing_support::wait_until([&] {
    const auto next = receiver.try_receive();
    return !next && next.error() == ReceiveError::Closed;
  }));
  // The end stays signalled even after it has been reported, and asking again gives Closed again,
  // as finish does next.
  EXPECT_TRUE(readable(fd, 0ms));
  finish(link);
}

TEST_F(CoreClientTest, TheDaemonClosingEndsBothQueues) {
  Link link;
  connect(link);
  link.peer->write(joined({frame_of(CoreResponseMessage{res::InitOk{"ok"}}),
                           frame_of(CoreResponseMessage{res::SignupFailed{std::nullopt}})}));
  ASSERT_TRUE(testing_support::wait_until([&] { return link.queues->second.pending() == 2; }));
  link.peer->close();
  // The sends below expect Closed, so the client must have noticed the end first.
  ASSERT_TRUE(lines_->wait_for("server closed the socket!"));

  // What arrived before the end is still delivered, then the end.
  auto& receiver = link.queues->second;
  EXPECT_EQ(receiver.receive(), CoreResponseMessage{res::InitOk{"ok"}});
  EXPECT_EQ(receiver.receive(), CoreResponseMessage{res::SignupFailed{std::nullopt}});
  // The plain receive reports the end as an empty value, whereas try_receive names the error.
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.try_receive().error(), ReceiveError::Closed);

  cd::RequestSender sender_copy = link.queues->first;
  // A copy made after the end must be refused just like the original.
  for (const cd::RequestSender* sender : {&link.queues->first, &sender_copy}) {
    const auto sent = sender->try_send(CoreRequestMessage{req::GetUserInfo{}});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), SendError::Closed);
    EXPECT_EQ(to_string(sent.error()), "channel closed");
  }
  EXPECT_EQ(lines_->count("server closed the socket!"), 1u);
  EXPECT_EQ(lines_->all(), std::vector<std::string>{"server closed the socket!"});
}

// ---- requests ------------------------------------------------------------------------------------

TEST_F(CoreClientTest, EachRequestIsWrittenAsItsFrame) {
  Link link;
  connect(link);
  auto sender = link.queues->first;  // a copy feeds the same queue
  ASSERT_TRUE(sender.try_send(CoreRequestMessage{req::Connect{}}).has_value());
  auto frame = link.peer->read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, (Bytes{0xAA, 0x00, 0x00, 0x04}));
  ASSERT_TRUE(lines_->wait_for("message sent ok: 4 bytes"));

  ASSERT_TRUE(link.queues->first.try_send(CoreRequestMessage{req::Login{"alice", "pw"}}).has_value());
  frame = link.peer->read_frame();
  ASSERT_TRUE(frame.has_value());
  // P is 9: the count 02, but not included in it, then 1 + 5 bytes for "alice" and 1 + 2 for "pw".
  // With 4 header bytes and the count byte the frame is 4 + 1 + 9 = 14 bytes long.
  EXPECT_EQ(*frame, (Bytes{0xAA, 0x00, 0x09, 0x03, 0x02, 0x05, 'a', 'l', 'i', 'c', 'e', 0x02, 'p', 'w'}));
  ASSERT_TRUE(lines_->wait_for("message sent ok: 14 bytes"));

  // A text the frame cannot carry is refused and the link goes on.
  ASSERT_TRUE(link.queues->first.try_send(CoreRequestMessage{req::Auth{std::string(300, 'x')}}).has_value());
  // The send itself succeeded, because it only queues the request; the length is found out when
  // the client encodes it, so the refusal appears as a line.
  ASSERT_TRUE(lines_->wait_for("message sent error: text longer than 255 bytes"));
  ASSERT_TRUE(link.queues->first.try_send(CoreRequestMessage{req::GetUserInfo{}}).has_value());
  frame = link.peer->read_frame();
  ASSERT_TRUE(frame.has_value());
  // This is the next frame after the login, so no byte of the refused request reached the socket.
  EXPECT_EQ(*frame, (Bytes{0xAA, 0x00, 0x00, 0x24}));
  finish(link);
}

TEST_F(CoreClientTest, ResponsesAfterTheWindowDroppedItsReceiverAreDiscarded) {
  Link link;
  connect(link);
  { auto gone = std::move(link.queues->second); }
  link.peer->write(CoreResponseMessage{res::ConnectOk{}});
  // The client learns that the receiver is gone only when it tries to deliver, so a response has
  // to arrive first.
  ASSERT_TRUE(lines_->wait_for("Failed to broadcast message: channel closed"));
  link.peer->write(joined(
      {frame_of(CoreResponseMessage{res::ConnectFailed{}}), frame_of(CoreResponseMessage{res::KeepAlive{5, 6, 1}})}));
  // The count runs from the start of the case: one line for the first response and one for each of
  // these two.
  ASSERT_TRUE(lines_->wait_for("Failed to broadcast message: channel closed", 3));
  // Requests still go out.
  ASSERT_TRUE(link.queues->first.try_send(CoreRequestMessage{req::Disconnect{}}).has_value());
  const auto frame = link.peer->read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(*frame, (Bytes{0xAA, 0x00, 0x00, 0x0F}));
  ASSERT_TRUE(lines_->wait_for("message sent ok: 4 bytes"));
  // The receiver has been moved away, so finish must not drain it. Without queues it only closes
  // the peer and waits for the closing line.
  link.queues.reset();
  finish(link);
}

}  // namespace

// The window's start against a stand-in daemon, on an X server and a session bus of this
// program's own: the daemon client connects, Init is the first frame the daemon receives, the
// window opens with its title, size and icon, and a second start of the real program raises it
// instead of opening a second window.
#include "app.hpp"
#include "core_daemon/frame_buffer.hpp"
#include "core_daemon/inner_protocol.hpp"
#include "device_info.hpp"

#include "gui_test_main.hpp"
#include "telvo_protocol/common/log.hpp"
#include "testing/process.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ip = telvo_gui::core_daemon::inner_protocol;

std::string g_skip_reason;

// A daemon that accepts one window, keeps every request it sends and answers Init and
// GetUserInfo (with a saved user but no secret: the name is only pre-filled).
class StandInDaemon {
 public:
  explicit StandInDaemon(const fs::path& socket_path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    bound_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             ::listen(listener_, 4) == 0;
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~StandInDaemon() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  bool bound() const { return bound_; }
  std::vector<ip::CoreRequestMessage> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    int client = -1;
    ip::FrameBuffer frames;
    std::vector<std::uint8_t> buffer(4096);
    while (!stop_) {
      pollfd p{client >= 0 ? client : listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      if (client < 0) {
        client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      const ssize_t n = ::read(client, buffer.data(), buffer.size());
      if (n <= 0) break;
      frames.feed(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)), [&](const auto& frame) {
        if (!frame) return;
        if (auto request = ip::receive_request(*frame)) {
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(*request);
          }
          if (std::holds_alternative<ip::request::Init>(*request)) answer(client, {ip::response::InitOk{"desk"}});
          if (std::holds_alternative<ip::request::GetUserInfo>(*request)) {
            answer(client, {ip::response::GetUserInfoResult{"alice@corp", "", ""}});
          }
        }
      });
    }
    if (client >= 0) ::close(client);
  }

  static void answer(int client, const ip::CoreResponseMessage& response) {
    std::array<std::uint8_t, 4096> frame{};
    if (auto length = response.fill_buffer(frame); length) {
      (void)::send(client, frame.data(), *length, MSG_NOSIGNAL);
    }
  }

  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ip::CoreRequestMessage> requests_;
};

using testing_support::gui_main::find_named;

struct Observed {
  std::string prefilled;
  int activations = 0;
  int windows = 0;
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = true;
  bool has_icon = false;
  GtkWindowPosition position = GTK_WIN_POS_NONE;
  std::optional<int> second_start_status;
  bool raised = false;
};

class WindowGui : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    char pattern[] = "/tmp/window_gui_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "home");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(WindowGui, InitComesFirstThenTheWindowOpensAndASecondStartRaisesIt) {
  StandInDaemon daemon(dir_ / "core_daemon.uds");
  ASSERT_TRUE(daemon.bound()) << std::strerror(errno);

  telvo_gui::app::Startup startup;
  startup.exe_path = TELVO_GUI_PROGRAM;
  startup.unit_name = "telvo_gui.service";
  startup.temp_dir = (dir_ / "telvo/").string();
  startup.autostart = {"telvo_gui", TELVO_GUI_PROGRAM, {}};
  auto application = telvo_gui::app::make_application(startup);

  Observed seen;
  g_signal_connect(application.get(), "activate",
                   G_CALLBACK(+[](GtkApplication*, gpointer data) { ++static_cast<Observed*>(data)->activations; }),
                   &seen);

  struct Driver {
    GtkApplication* application;
    Observed* seen;
    testing_support::PeerProcess second;
    bool second_started = false;
    int passes = 0;
  } driver{application.get(), &seen, {}, false, 0};

  // Checked every 50 ms; the pass count only keeps a broken start from hanging the test.
  g_timeout_add(50, +[](gpointer data) -> gboolean {
    auto& d = *static_cast<Driver*>(data);
    if (++d.passes > 1200) {
      g_application_quit(G_APPLICATION(d.application));
      return G_SOURCE_REMOVE;
    }
    GtkWindow* window = gtk_application_get_active_window(d.application);
    if (window == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window))) return G_SOURCE_CONTINUE;
    // The daemon's answers reach the pages through the interaction loop.
    GtkWidget* username = find_named(GTK_WIDGET(window), "auth.username");
    if (username == nullptr || std::strlen(gtk_entry_get_text(GTK_ENTRY(username))) == 0) return G_SOURCE_CONTINUE;
    if (!d.second_started) {
      d.seen->prefilled = gtk_entry_get_text(GTK_ENTRY(username));
      auto& s = *d.seen;
      s.windows = static_cast<int>(g_list_length(gtk_application_get_windows(d.application)));
      s.title = gtk_window_get_title(window) ? gtk_window_get_title(window) : "";
      gtk_window_get_default_size(window, &s.width, &s.height);
      s.resizable = gtk_window_get_resizable(window);
      s.has_icon = gtk_window_get_icon(window) != nullptr;
      g_object_get(window, "window-position", &s.position, nullptr);
      // A second start of the real program, on the same display and bus.
      d.second_started = d.second.start(TELVO_GUI_PROGRAM, {});
      if (!d.second_started) {
        g_application_quit(G_APPLICATION(d.application));
        return G_SOURCE_REMOVE;
      }
      return G_SOURCE_CONTINUE;
    }
    if (d.seen->activations >= 2) {
      d.seen->raised = true;
      d.seen->windows = static_cast<int>(g_list_length(gtk_application_get_windows(d.application)));
      d.seen->second_start_status = d.second.wait(std::chrono::seconds(20));
      g_application_quit(G_APPLICATION(d.application));
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &driver);

  g_application_run(G_APPLICATION(application.get()), 0, nullptr);

  const auto requests = daemon.requests();
  ASSERT_FALSE(requests.empty()) << "the daemon received nothing";
  const auto* init = std::get_if<ip::request::Init>(&requests.front());
  ASSERT_NE(init, nullptr) << "the first request was not Init";
  const auto facts = telvo_gui::device_info::read_facts();
  EXPECT_EQ(init->device_name, telvo_gui::device_info::device_name(facts));
  EXPECT_EQ(init->uuid.size(), 24u);
  EXPECT_TRUE(init->platform == "Laptop" || init->platform == "Desktop") << init->platform;
  EXPECT_EQ(init->client_version, "1.0.0");
  EXPECT_FALSE(init->is_en);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ip::request::GetUserInfo>(requests[1]));
  EXPECT_EQ(seen.prefilled, "alice@corp");

  EXPECT_EQ(seen.title, "Velmora");
  EXPECT_EQ(seen.width, 400);
  EXPECT_EQ(seen.height, 300);
  EXPECT_FALSE(seen.resizable);
  EXPECT_TRUE(seen.has_icon);
  EXPECT_EQ(seen.position, GTK_WIN_POS_CENTER);
  EXPECT_TRUE(driver.second_started);
  EXPECT_TRUE(seen.raised) << "the second start never reached the running window";
  EXPECT_EQ(seen.windows, 1);
  EXPECT_EQ(seen.second_start_status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto session = testing_support::gui_main::open(argc, argv, true);
  g_skip_reason = session.skip_reason;
  return RUN_ALL_TESTS();
}

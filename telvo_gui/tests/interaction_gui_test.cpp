// The interaction loop's answers to each daemon response, on the real pages, under an X server of
// this program's own.
#include "core_daemon/client/core_client_queue.hpp"
#include "gui_interaction.hpp"
#include "ui_design/main_ui.hpp"

#include "gui_test_main.hpp"
#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace gi = telvo_gui::gui_interaction;
namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace res = ip::response;
namespace req = ip::request;
using telvo_gui::core_daemon::CoreRequestMessage;
using telvo_gui::core_daemon::CoreResponseMessage;
using telvo_gui::core_daemon::ResponseReceiver;
using telvo_gui::core_daemon::SendError;
using telvo_gui::core_daemon::core_client_detail::ResponseQueue;

// Filled in by main before any test runs. An empty string lets the tests go ahead; otherwise the
// fixture's SetUp and the lifetime test skip with this text. The ConnectedLabel test doesn't look
// at it, since it touches no widget.
std::string g_skip_reason;

// The real pages, built into a window of the test's own; their requests at start are not this
// test's subject and go nowhere.
class Pages {
 public:
  // Takes a reference of its own on the window, so that the object outlives gtk_widget_destroy
  // until the destructor's matching unref. The widgets are collected last, because they exist only
  // once build has run.
  Pages() {
    window_ = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
    g_object_ref_sink(window_);
    pages_.emplace(telvo_gui::ui_design::main_ui::HandleWidget::build(
        [](CoreRequestMessage) -> telvo_protocol::expected<void, SendError> { return {}; },
        GTK_APPLICATION_WINDOW(window_), telvo_gui::autostart::AutostartEntry{"telvo_gui", "/usr/bin/telvo_gui", {}}));
    stack_ = GTK_WIDGET(pages_->stack.get());
    collect(window_);
  }
  // The order matters: the page record goes first, then the window is destroyed with the widgets
  // inside it, and the last step gives back the reference taken in the constructor.
  ~Pages() {
    pages_.reset();
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  GtkWindow* window() { return GTK_WINDOW(window_); }
  // An unknown name fails the test without ending it. The fresh label stands in for the widget so
  // that callers never pass a null pointer on to GTK.
  GtkWidget* operator[](const char* name) {
    const auto found = widgets_.find(name);
    if (found == widgets_.end()) {
      ADD_FAILURE() << "the pages have no widget named " << name;
      return gtk_label_new(nullptr);
    }
    return found->second;
  }
  std::string label(const char* name) { return gtk_label_get_text(GTK_LABEL((*this)[name])); }
  std::string button(const char* name) { return gtk_button_get_label(GTK_BUTTON((*this)[name])); }
  std::string entry(const char* name) { return gtk_entry_get_text(GTK_ENTRY((*this)[name])); }
  void type(const char* name, const char* text) { gtk_entry_set_text(GTK_ENTRY((*this)[name]), text); }
  std::string page() { return gtk_stack_get_visible_child_name(GTK_STACK(stack_)); }
  void show(const char* page) { gtk_stack_set_visible_child_name(GTK_STACK(stack_), page); }
  // Reads the byte through the pointer kept on the stack under "state", so each call sees the
  // present value. That data must already be set; the tests deliver InitOk before they ask.
  std::uint8_t state() { return *static_cast<std::uint8_t*>(g_object_get_data(G_OBJECT(stack_), "state")); }

 private:
  // Walks the widget tree depth first and borrows the pointers without taking references. GTK
  // gives an unnamed widget its type name, such as GtkLabel, so the dot is what picks out names
  // the pages set themselves. Where a name occurs twice, emplace keeps the first.
  void collect(GtkWidget* widget) {
    if (const char* name = gtk_widget_get_name(widget); name != nullptr && std::strchr(name, '.') != nullptr) {
      widgets_.emplace(name, widget);
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) collect(GTK_WIDGET(c->data));
    // Frees the list cells alone; the children still belong to their container.
    g_list_free(children);
  }

  GtkWidget* window_;
  GtkWidget* stack_ = nullptr;
  // Optional so that the destructor can drop the record before it destroys the window.
  std::optional<telvo_gui::ui_design::main_ui::HandleWidget> pages_;
  std::map<std::string, GtkWidget*> widgets_;
};

class Interaction : public ::testing::Test {
 protected:
  // The capture starts after the pages are built, so log lines from building them aren't in it.
  // Tests with a table call TearDown and SetUp for each row to get fresh pages, loop and log.
  // refuse_ is not reset here and carries over.
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    pages_.emplace();
    capture_.emplace();
    sent_.clear();
  }
  // The loop goes before the pages because it was given their window.
  void TearDown() override {
    loop_.reset();
    pages_.reset();
    capture_.reset();
  }

  // Builds the loop on first use, and that first call fixes is_auto: a later call with another
  // value gets the existing loop. A test that needs autostart must therefore call loop(true)
  // before its first handle().
  gi::Interaction& loop(bool is_auto = false) {
    if (!loop_) {
      loop_.emplace(pages_->window(), [this](CoreRequestMessage request) -> telvo_protocol::expected<void, SendError> {
        // Looked up at each send, so a test may set refuse_ before or after the loop is built. A
        // refused request is not recorded in sent_.
        if (refuse_) return telvo_protocol::make_unexpected(*refuse_);
        sent_.push_back(std::move(request));
        return {};
      }, is_auto);
    }
    return *loop_;
  }
  // Hands the response straight to the loop, with no queue or main context between, so its effects
  // can be checked as soon as this returns.
  void handle(CoreResponseMessage response) { loop().handle(response); }
  // Level, whole message and target must all match; part of a message is not enough.
  bool logged(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& r : capture_->sink().records()) {
      if (r.level == level && r.message == text && r.target == "telvo_gui::gui_interaction") return true;
    }
    return false;
  }
  bool any_log_contains(const std::string& text) { return capture_->sink().contains(text); }

  // Declared ahead of loop_, so that it is also destroyed after it.
  std::optional<Pages> pages_;
  std::optional<gi::Interaction> loop_;
  std::vector<CoreRequestMessage> sent_;
  std::optional<SendError> refuse_;
  std::optional<telvo_protocol::log::ScopedCapture> capture_;
};

TEST_F(Interaction, TheStateByteFollowsTheSessionAndTheButtonCountsConnectedSeconds) {
  auto& p = *pages_;
  handle({res::InitOk{"desk"}});
  EXPECT_EQ(p.state(), 2);
  // The log lines give the byte as it was before the response and state() gives it afterwards: 0
  // becomes 2 here, then 2 becomes 3, 3 becomes 4, and ConnectOk turns 4 into 5.
  EXPECT_TRUE(logged(spdlog::level::info, "StateStart data = 0"));
  handle({res::AuthOk{"token"}});
  EXPECT_EQ(p.page(), "login");
  EXPECT_EQ(p.state(), 3);
  EXPECT_TRUE(logged(spdlog::level::info, "auto Init data = 2"));
  p.type("login.password", "pw-Wonderland-42");
  handle({res::LoginOk{"alice@corp"}});
  EXPECT_EQ(p.entry("login.password"), "");  // not left for the next person at the desktop
  EXPECT_EQ(p.label("connect.label.user"), "alice@corp");
  EXPECT_EQ(p.page(), "connect");
  EXPECT_EQ(p.state(), 4);
  EXPECT_TRUE(logged(spdlog::level::info, "auto Auth data = 3"));

  // Connected reports before ConnectOk change nothing.
  handle({res::KeepAlive{10, 20, 1}});
  EXPECT_EQ(p.button("connect.connect_button"), "接入云网络");
  gtk_widget_set_sensitive(p["connect.connect_button"], FALSE);  // as its click handler leaves it
  handle({res::ConnectOk{}});
  EXPECT_TRUE(logged(spdlog::level::info, "UI Connect Ok"));
  EXPECT_TRUE(logged(spdlog::level::info, "old data when connect ok = 4"));
  EXPECT_EQ(p.state(), 5);
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 00:00:00");
  EXPECT_TRUE(gtk_widget_get_sensitive(p["connect.connect_button"]));
  EXPECT_NE(gtk_window_get_icon(p.window()), nullptr);  // the black icon

  // The count comes from the responses and not from a clock: each keep-alive with status 1 adds
  // one second. 3661 of them make 3600 + 60 + 1, shown as 01:01:01.
  for (int i = 0; i < 3661; ++i) handle({res::KeepAlive{1, 1, 1}});
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 01:01:01");
  // Other statuses neither add to the count nor reset it.
  for (const std::uint16_t status : {0, 2, 3, 4, 5}) handle({res::KeepAlive{1, 1, status}});
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 01:01:01");
  EXPECT_EQ(loop().seconds(), 3661u);

  // Even with false as its payload, the result takes the session back from 5 to 4, and keep-alives
  // with status 1 stop changing the button until the next ConnectOk.
  handle({res::DisconnectResult{false}});
  EXPECT_EQ(p.state(), 4);
  EXPECT_TRUE(logged(spdlog::level::info, "is disconnect:false"));
  EXPECT_EQ(p.button("connect.connect_button"), "云网络连接");
  handle({res::KeepAlive{1, 1, 1}});
  EXPECT_EQ(p.button("connect.connect_button"), "云网络连接");
  // A new connection counts from zero again, not from 3661.
  handle({res::ConnectOk{}});
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 00:00:00");
  // None of the responses above makes the loop send a request by itself.
  EXPECT_TRUE(sent_.empty());
}

TEST(ConnectedLabel, HoursAreNotWrapped) {
  EXPECT_EQ(gi::connected_label(0), "已连接 00:00:00");
  EXPECT_EQ(gi::connected_label(3661), "已连接 01:01:01");
  // 360000 / 3600 is 100, so the hours field grows to three digits instead of starting again after
  // a day.
  EXPECT_EQ(gi::connected_label(360000), "已连接 100:00:00");
}

TEST_F(Interaction, EveryKeepAliveIsASampleOfTheLastFifty) {
  // Status 0 is used on purpose: a sample is kept even while no connection is counted. These 51
  // and the one below make 52, so the two oldest fall out.
  for (std::uint64_t i = 1; i <= 51; ++i) handle({res::KeepAlive{i, i * 2, 0}});
  // Samples hold 32-bit signed values and keep the low 32 bits: 2^31 turns into the smallest
  // int32, and 2^32 + 5 leaves 5.
  handle({res::KeepAlive{std::uint64_t{1} << 31, (std::uint64_t{1} << 32) + 5, 1}});
  const auto samples = loop().history()->samples();
  ASSERT_EQ(samples.size(), 50u);
  EXPECT_EQ(samples.front().sent, 3);  // 1 and 2 dropped
  EXPECT_EQ(samples.back().sent, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(samples.back().received, 5);
}

TEST_F(Interaction, FailuresWithATextShowItOnTheirPage) {
  auto& p = *pages_;
  struct Row {
    CoreResponseMessage response;
    const char* hint;
    const char* text;
    const char* made_sensitive;  // or nullptr
  };
  const Row rows[] = {
      {{res::SignupCodeSendFailed{std::nullopt}}, "register.hint", "未知错误", "register.next"},
      {{res::SignupCodeSendFailed{"busy"}}, "register.hint", "busy", "register.next"},
      {{res::SignupCodeCheckFailed{std::nullopt}}, "register_code.hint", "未知错误", nullptr},
      {{res::SignupCodeCheckFailed{"wrong code"}}, "register_code.hint", "wrong code", nullptr},
      {{res::SignupFailed{std::nullopt}}, "account.hint", "错误", nullptr},
      {{res::ResetPasswdSendFailed{std::nullopt}}, "login.hint", "错误", "login.forget"},
      {{res::ResetPasswdCheckFailed{"expired"}}, "forget_passwd_code.hint", "expired", nullptr},
  };
  // The rows share one set of pages, so the second register row also shows that a new text
  // replaces the one before it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hint);
    // Puts the button in the state its click leaves it in, so that the check below proves the
    // failure gives it back for another try.
    if (row.made_sensitive) gtk_widget_set_sensitive(p[row.made_sensitive], FALSE);
    handle(row.response);
    EXPECT_EQ(p.label(row.hint), row.text);
    // Reads the widget's own visible flag, which doesn't depend on its page being the one in view.
    EXPECT_TRUE(gtk_widget_get_visible(p[row.hint]));
    if (row.made_sensitive) {
      EXPECT_TRUE(gtk_widget_get_sensitive(p[row.made_sensitive]));
    }
  }
}

TEST_F(Interaction, SuccessesSwitchPages) {
  auto& p = *pages_;
  struct Row {
    CoreResponseMessage response;
    const char* page;
    const char* made_sensitive;  // the button its request left waiting, or nullptr
  };
  const Row rows[] = {
      {{res::SignupCodeSendOk{}}, "register_code", "register.next"},
      {{res::SignupCodeCheckOk{}}, "account", nullptr},
      {{res::ResetPasswdSendOk{}}, "forget_passwd_code", "login.forget"},
      {{res::ResetPasswdCheckOk{}}, "new_passwd", nullptr},
      {{res::NewPasswdSetOk{}}, "auth", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    if (row.made_sensitive) gtk_widget_set_sensitive(p[row.made_sensitive], FALSE);
    handle(row.response);
    EXPECT_EQ(p.page(), row.page);
    if (row.made_sensitive) {
      EXPECT_TRUE(gtk_widget_get_sensitive(p[row.made_sensitive]));
    }
  }
  // The user name is the phone, "@" and the domain; an empty domain still leaves the "@" at the
  // end.
  for (const auto& [domain, expected] : {std::pair{"corp", "13800000000@corp"}, std::pair{"", "13800000000@"}}) {
    // Moves away from "auth" first. The previous step ended there, so without this the page check
    // below would pass even if nothing switched.
    p.show("account");
    p.type("register.phone", "13800000000");
    p.type("register.domain", domain);
    handle({res::SignupOk{}});
    EXPECT_EQ(p.entry("auth.username"), expected);
    EXPECT_EQ(p.page(), "auth");
  }
}

TEST_F(Interaction, ServiceTextsNeverBecomeMarkup) {
  auto& p = *pages_;
  // gtk_label_get_text returns text without its markup, so had the message been parsed as markup,
  // the tags would not come back as they were sent.
  handle({res::ErrorMessage{7, "<b>bad</b> & <span"}});
  EXPECT_EQ(p.label("auth.label.hint"), "<b>bad</b> & <span");
  EXPECT_TRUE(gtk_widget_get_visible(p["auth.label.hint"]));
}

// The failures that change nothing else say what failed in the hint of the page in view: the
// reason where the daemon sent one, a fixed text where the payload is only the user name.
TEST_F(Interaction, FailureHintsSayWhatFailedNeverTheUserName) {
  // Several failures carry the user name as their payload. No expected text below contains it, so
  // a hint that showed the payload would fail the comparison.
  constexpr const char* kUser = "alice@example.org";
  struct Row {
    const char* what;
    const char* page;
    // Delivered in order to one loop, since a reason in an ErrorMessage is kept for the AuthFailed
    // right behind it.
    std::vector<CoreResponseMessage> responses;
    const char* hint;
    std::string shown;
  };
  const Row rows[] = {
      {"AuthFailed after the engine's reason", "auth",
       {{res::ErrorMessage{1, "账号不存在 <x>"}}, {res::AuthFailed{kUser}}}, "auth.label.hint", "账号不存在 <x>"},
      {"AuthFailed without a reason", "auth", {{res::AuthFailed{kUser}}}, "auth.label.hint", gi::kAuthFailed},
      {"AuthFailed after an empty reason", "auth", {{res::ErrorMessage{1, ""}}, {res::AuthFailed{kUser}}},
       "auth.label.hint", gi::kAuthFailed},
      // A reason from an earlier attempt is not this failure's.
      {"AuthFailed after a reason and a keep-alive", "auth",
       {{res::ErrorMessage{1, "old"}}, {res::KeepAlive{1, 1, 0}}, {res::AuthFailed{kUser}}}, "auth.label.hint",
       gi::kAuthFailed},
      {"LoginFailed", "login", {{res::LoginFailed{kUser}}}, "login.hint", gi::kLoginFailed},
      {"CheckSecretFailed", "connect", {{res::CheckSecretFailed{kUser}}}, "connect.label.hint", gi::kLoginFailed},
      {"CheckSecretFailed on the account name page", "auth", {{res::CheckSecretFailed{kUser}}}, "auth.label.hint",
       gi::kLoginFailed},
      {"InitFailed", "auth", {{res::InitFailed{"the client engine could not start <&>"}}}, "auth.label.hint",
       "the client engine could not start <&>"},
      {"NewPasswordSetFailed with a reason", "new_passwd", {{res::NewPasswordSetFailed{"too short & weak"}}},
       "new_passwd.hint", "too short & weak"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    TearDown();
    SetUp();
    auto& p = *pages_;
    handle({res::InitOk{"desk"}});
    // Taken after InitOk so that the byte has a known start; none of these failures may move it or
    // change the page.
    const auto state = p.state();
    // The page in view decides which hint is filled: the same CheckSecretFailed lands in
    // connect.label.hint on "connect" and in auth.label.hint on "auth".
    p.show(row.page);
    for (const auto& response : row.responses) handle(response);
    EXPECT_EQ(p.label(row.hint), row.shown);
    EXPECT_TRUE(gtk_widget_get_visible(p[row.hint]));
    EXPECT_EQ(p.state(), state);
    EXPECT_EQ(p.page(), row.page);
  }
}

TEST_F(Interaction, TheSavedRecordLogsInOnlyWithAutostart) {
  struct Row {
    bool is_auto;
    ip::response::GetUserInfoResult record;
    bool sends;
  };
  // Each of the first three rows lacks one condition for logging in: autostart, a secret, a user
  // name. The last row has them all.
  const Row rows[] = {
      {false, {"alice", "s3cret", "key"}, false},
      {true, {"alice", "", "key"}, false},
      {true, {"", "s3cret", "key"}, false},
      {true, {"alice", "s3cret", "key"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.is_auto) + row.record.username + row.record.secret);
    TearDown();
    SetUp();
    auto& p = *pages_;
    // Must come before handle(), which would otherwise build the loop with is_auto false.
    loop(row.is_auto);
    handle({row.record});
    EXPECT_EQ(p.entry("auth.username"), row.record.username);
    EXPECT_TRUE(logged(spdlog::level::info, std::string("is_auto :") + (row.is_auto ? "true" : "false") +
                                                ", get user info username:" + row.record.username));
    // The name moves to the connect page only when a check is sent, whereas the entry on the auth
    // page is filled in for each row.
    EXPECT_EQ(p.label("connect.label.user"), row.sends ? row.record.username : "");
    if (row.sends) {
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0], (CoreRequestMessage{req::CheckSecret{"alice", "s3cret", "key"}}));
      EXPECT_TRUE(logged(spdlog::level::info, "send auth username:alice"));
    } else {
      EXPECT_TRUE(sent_.empty());
    }
    // The user name may be logged, the secret may not, whether or not a request went out.
    EXPECT_FALSE(any_log_contains("s3cret"));
  }
}

TEST_F(Interaction, CheckSecretOkConnectsAndMarksTheCheckOnlyWithAutostart) {
  for (const bool is_auto : {true, false}) {
    TearDown();
    SetUp();
    auto& p = *pages_;
    loop(is_auto);
    handle({res::CheckSecretOk{"ok"}});
    EXPECT_EQ(p.page(), "connect");
    EXPECT_TRUE(logged(spdlog::level::info, "check sectet ok"));
    EXPECT_TRUE(logged(spdlog::level::info, std::string("active:false, is_auto:") + (is_auto ? "true" : "false")));
    // The check mark is read from the generic state flags, so the test needn't know what type of
    // widget it is. It follows is_auto, while the Connect request goes out in both cases.
    const bool checked = (gtk_widget_get_state_flags(p["connect.auto_connect"]) & GTK_STATE_FLAG_CHECKED) != 0;
    EXPECT_EQ(checked, is_auto);
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0], CoreRequestMessage{req::Connect{}});
  }
}

TEST_F(Interaction, RequestsThatCannotBeQueuedAreLogged) {
  struct Row {
    CoreResponseMessage response;
    SendError error;
    std::string line;
    bool is_auto;
  };
  // Each response here makes the loop send something. The saved record does so only with
  // autostart, hence true in its row.
  const Row rows[] = {
      {{res::ConnectFailed{}}, SendError::Full, "Error to send disconnect message: no available capacity", false},
      {{res::CheckSecretOk{"x"}}, SendError::Closed, "Error to send connect message: channel closed", false},
      {{res::GetUserInfoResult{"alice", "s", "k"}}, SendError::Closed, "send auth :channel closed", true},
  };
  for (const auto& row : rows) {
    TearDown();
    SetUp();
    refuse_ = row.error;
    loop(row.is_auto);
    handle(row.response);
    EXPECT_TRUE(logged(spdlog::level::err, row.line)) << row.line;
  }
  // SetUp leaves refuse_ alone, so it is cleared by hand; otherwise the Disconnect expected below
  // would be refused too and sent_ would stay empty.
  refuse_.reset();
  TearDown();
  SetUp();
  handle({res::ConnectFailed{}});
  EXPECT_TRUE(logged(spdlog::level::info, "UI Auto Connect Failed"));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], CoreRequestMessage{req::Disconnect{}});
}

TEST_F(Interaction, WhenTheDaemonGoesThePageSaysSoAndNothingCanSend) {
  auto& p = *pages_;
  p.show("login");
  loop().closed();
  EXPECT_EQ(p.label("login.hint"), gi::kServiceGone);
  EXPECT_TRUE(gtk_widget_get_visible(p["login.hint"]));
  // The controls are on four different pages, so disabling just the page in view would not be
  // enough.
  for (const char* control : {"auth.username", "auth.buttons.next", "login.password", "login.forget",
                              "connect.connect_button", "connect.auto_connect", "register.next"}) {
    EXPECT_FALSE(gtk_widget_get_sensitive(p[control])) << control;
  }
}

// ---- The loop itself, on the main context, fed by the daemon client's queue ----

std::chrono::nanoseconds process_cpu_time() {
  // This clock adds up the CPU time of all threads in the process, and time spent asleep doesn't
  // count. A loop that waits quietly hardly moves it.
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Runs the thread-default main context for `duration` of wall time, however little happens.
void run_main_loop_for(std::chrono::milliseconds duration) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The lambda captures nothing, so the plus sign can turn it into the plain function pointer GLib
  // wants; the loop travels as the data argument. Returning G_SOURCE_REMOVE makes the timer fire
  // once, so it is gone before the loop is released.
  g_timeout_add(static_cast<guint>(duration.count()), +[](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Accepts each request and drops it, for tests that look only at the responses.
gi::Send no_requests() {
  return [](CoreRequestMessage) -> telvo_protocol::expected<void, SendError> { return {}; };
}

TEST_F(Interaction, TheLoopHandlesWhatArrivesThenEndsWithTheQueueAndLeavesTheThreadIdle) {
  auto& p = *pages_;
  // Shared between both ends: the test pushes as the daemon client would, and the receiver given
  // to interact takes the responses out.
  auto queue = std::make_shared<ResponseQueue>(telvo_gui::core_daemon::kCoreQueueCapacity);
  gi::interact(p.window(), ResponseReceiver(queue), no_requests(), false);
  ASSERT_TRUE(queue->push({res::InitOk{"desk"}}));
  ASSERT_TRUE(queue->push({res::AuthOk{"token"}}));
  run_main_loop_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.page(), "login");
  EXPECT_EQ(p.state(), 3);

  // The daemon closes the connection: what waits is still handled, then the page says so.
  ASSERT_TRUE(queue->push({res::LoginOk{"alice@corp"}}));
  // Closed with LoginOk still waiting. State 4 below proves it was handled first, and because it
  // switched to "connect", the closing text appears in that page's hint.
  queue->close_sending();
  run_main_loop_for(std::chrono::milliseconds(50));
  EXPECT_EQ(p.state(), 4);
  EXPECT_EQ(p.label("connect.label.hint"), gi::kServiceGone);
  EXPECT_TRUE(logged(spdlog::level::info, "the daemon closed the connection"));

  // The queue's descriptor stays readable once it has ended: a source left watching it would
  // hold the thread in a tight cycle. Idle, the process spends next to no CPU time.
  const auto before = process_cpu_time();
  run_main_loop_for(std::chrono::seconds(3));
  const auto spent = process_cpu_time() - before;
  // A source that kept firing would use close to the whole 3 s. A quarter of that leaves room for
  // a slow machine and still tells the two apart.
  EXPECT_LT(spent, std::chrono::milliseconds(750))
      << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count() << " ms of CPU in 3 s";
}

// As in the program: the pages' record is dropped once the loop runs, so destroying the window
// frees the widgets while responses still wait in the queue.
TEST(InteractionLifetime, ResponsesThatWaitWhenTheWindowIsDestroyedAreNeverHandled) {
  if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
  GtkWidget* window = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
  auto queue = std::make_shared<ResponseQueue>(telvo_gui::core_daemon::kCoreQueueCapacity);
  // Becomes a weak pointer below: GLib sets it to null when the stack is finalized, which shows
  // that nothing holds a reference any more.
  gpointer stack = nullptr;
  {
    auto pages = telvo_gui::ui_design::main_ui::HandleWidget::build(
        no_requests(), GTK_APPLICATION_WINDOW(window), telvo_gui::autostart::AutostartEntry{"telvo_gui", "/x", {}});
    stack = pages.stack.get();
    gi::interact(GTK_WINDOW(window), ResponseReceiver(queue), no_requests(), false);
  }
  g_object_add_weak_pointer(G_OBJECT(stack), &stack);
  for (const CoreResponseMessage& response :
       {CoreResponseMessage{res::AuthOk{"t"}}, CoreResponseMessage{res::LoginOk{"alice"}},
        CoreResponseMessage{res::ConnectOk{}}, CoreResponseMessage{res::KeepAlive{1, 2, 1}},
        CoreResponseMessage{res::LoginFailed{"alice"}}, CoreResponseMessage{res::SignupOk{}}}) {
    // The main context hasn't run since interact was called, so all six responses are still
    // waiting when the window is destroyed.
    ASSERT_TRUE(queue->push(response));
  }
  // GTK is not built with the sanitizer, so a freed widget handed to it shows as its warnings
  // about an object that is no longer one.
  int complaints = 0;
  // The handler is global to the process, so the previous one is kept and put back before the test
  // ends; this one writes to a local counter.
  const GLogFunc previous = g_log_set_default_handler(
      +[](const gchar*, GLogLevelFlags level, const gchar* message, gpointer count) {
        if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
          ++*static_cast<int*>(count);
          ADD_FAILURE() << message;
        }
      },
      &complaints);
  gtk_widget_destroy(window);
  // Gives the loop time to wake up after the window is gone, which is when a waiting response
  // could reach a freed widget.
  run_main_loop_for(std::chrono::milliseconds(300));
  g_log_set_default_handler(previous, nullptr);
  EXPECT_EQ(complaints, 0);
  // The loop went with the window: it let the stack go and dropped its receiver.
  EXPECT_EQ(stack, nullptr);
  // If the stack did survive, GLib would later write to this local variable, so the registration
  // must be undone before the function returns.
  if (stack != nullptr) g_object_remove_weak_pointer(G_OBJECT(stack), &stack);
  // With the receiver gone, the queue turns new responses away, so the sender learns that nobody
  // is listening.
  EXPECT_FALSE(queue->push({res::InitOk{"late"}}));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest has already taken its own flags out of argv by now. The session is a local of main,
  // so it lasts until all the tests have run.
  auto session = testing_support::gui_main::open(argc, argv, false);
  g_skip_reason = session.skip_reason;
  return RUN_ALL_TESTS();
}

// The interaction loop's answers to each daemon response, on the real pages, under an X server of
// this program's own.
#include "gui_interaction.hpp"
#include "ui_design/main_ui.hpp"

#include "gui_test_main.hpp"
#include "telvo_protocol/common/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

namespace gi = telvo_gui::gui_interaction;
namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace res = ip::response;
namespace req = ip::request;
using telvo_gui::core_daemon::CoreRequestMessage;
using telvo_gui::core_daemon::CoreResponseMessage;
using telvo_gui::core_daemon::SendError;

std::string g_skip_reason;

// The real pages, built into a window of the test's own; their requests at start are not this
// test's subject and go nowhere.
class Pages {
 public:
  Pages() {
    window_ = GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, nullptr));
    g_object_ref_sink(window_);
    pages_.emplace(telvo_gui::ui_design::main_ui::HandleWidget::build(
        [](CoreRequestMessage) -> telvo_protocol::expected<void, SendError> { return {}; },
        GTK_APPLICATION_WINDOW(window_), telvo_gui::autostart::AutostartEntry{"telvo_gui", "/usr/bin/telvo_gui", {}}));
    stack_ = GTK_WIDGET(pages_->stack.get());
    collect(window_);
  }
  ~Pages() {
    pages_.reset();
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  GtkWindow* window() { return GTK_WINDOW(window_); }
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
  std::uint8_t state() { return *static_cast<std::uint8_t*>(g_object_get_data(G_OBJECT(stack_), "state")); }

 private:
  void collect(GtkWidget* widget) {
    if (const char* name = gtk_widget_get_name(widget); name != nullptr && std::strchr(name, '.') != nullptr) {
      widgets_.emplace(name, widget);
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) collect(GTK_WIDGET(c->data));
    g_list_free(children);
  }

  GtkWidget* window_;
  GtkWidget* stack_ = nullptr;
  std::optional<telvo_gui::ui_design::main_ui::HandleWidget> pages_;
  std::map<std::string, GtkWidget*> widgets_;
};

class Interaction : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    pages_.emplace();
    capture_.emplace();
    sent_.clear();
  }
  void TearDown() override {
    loop_.reset();
    pages_.reset();
    capture_.reset();
  }

  gi::Interaction& loop(bool is_auto = false) {
    if (!loop_) {
      loop_.emplace(pages_->window(), [this](CoreRequestMessage request) -> telvo_protocol::expected<void, SendError> {
        if (refuse_) return telvo_protocol::make_unexpected(*refuse_);
        sent_.push_back(std::move(request));
        return {};
      }, is_auto);
    }
    return *loop_;
  }
  void handle(CoreResponseMessage response) { loop().handle(response); }
  bool logged(spdlog::level::level_enum level, const std::string& text) {
    for (const auto& r : capture_->sink().records()) {
      if (r.level == level && r.message == text && r.target == "telvo_gui::gui_interaction") return true;
    }
    return false;
  }
  bool any_log_contains(const std::string& text) { return capture_->sink().contains(text); }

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
  EXPECT_TRUE(logged(spdlog::level::info, "StateStart data = 0"));
  handle({res::AuthOk{"token"}});
  EXPECT_EQ(p.page(), "login");
  EXPECT_EQ(p.state(), 3);
  EXPECT_TRUE(logged(spdlog::level::info, "auto Init data = 2"));
  handle({res::LoginOk{"alice@corp"}});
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

  for (int i = 0; i < 3661; ++i) handle({res::KeepAlive{1, 1, 1}});
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 01:01:01");
  for (const std::uint16_t status : {0, 2, 3, 4, 5}) handle({res::KeepAlive{1, 1, status}});
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 01:01:01");
  EXPECT_EQ(loop().seconds(), 3661u);

  handle({res::DisconnectResult{false}});
  EXPECT_EQ(p.state(), 4);
  EXPECT_TRUE(logged(spdlog::level::info, "is disconnect:false"));
  EXPECT_EQ(p.button("connect.connect_button"), "云网络连接");
  handle({res::KeepAlive{1, 1, 1}});
  EXPECT_EQ(p.button("connect.connect_button"), "云网络连接");
  handle({res::ConnectOk{}});
  EXPECT_EQ(p.button("connect.connect_button"), "已连接 00:00:00");
  EXPECT_TRUE(sent_.empty());
}

TEST(ConnectedLabel, HoursAreNotWrapped) {
  EXPECT_EQ(gi::connected_label(0), "已连接 00:00:00");
  EXPECT_EQ(gi::connected_label(3661), "已连接 01:01:01");
  EXPECT_EQ(gi::connected_label(360000), "已连接 100:00:00");
}

TEST_F(Interaction, EveryKeepAliveIsASampleOfTheLastFifty) {
  for (std::uint64_t i = 1; i <= 51; ++i) handle({res::KeepAlive{i, i * 2, 0}});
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
  for (const auto& row : rows) {
    SCOPED_TRACE(row.hint);
    if (row.made_sensitive) gtk_widget_set_sensitive(p[row.made_sensitive], FALSE);
    handle(row.response);
    EXPECT_EQ(p.label(row.hint), row.text);
    EXPECT_TRUE(gtk_widget_get_visible(p[row.hint]));
    if (row.made_sensitive) {
      EXPECT_TRUE(gtk_widget_get_sensitive(p[row.made_sensitive]));
    }
  }
}

TEST_F(Interaction, SuccessesSwitchPages) {
  auto& p = *pages_;
  const std::pair<CoreResponseMessage, const char*> rows[] = {
      {{res::SignupCodeSendOk{}}, "register_code"}, {{res::SignupCodeCheckOk{}}, "account"},
      {{res::ResetPasswdSendOk{}}, "forget_passwd_code"}, {{res::ResetPasswdCheckOk{}}, "new_passwd"},
      {{res::NewPasswdSetOk{}}, "auth"},
  };
  for (const auto& [response, page] : rows) {
    handle(response);
    EXPECT_EQ(p.page(), page);
  }
  for (const auto& [domain, expected] : {std::pair{"corp", "13800000000@corp"}, std::pair{"", "13800000000@"}}) {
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
  handle({res::ErrorMessage{7, "<b>bad</b> & <span"}});
  EXPECT_EQ(p.label("auth.label.hint"), "<b>bad</b> & <span");
  EXPECT_TRUE(gtk_widget_get_visible(p["auth.label.hint"]));
  // The failures that change nothing else put their text in the hint of the page in view.
  p.show("login");
  handle({res::LoginFailed{"密码错误 <i>"}});
  EXPECT_EQ(p.label("login.hint"), "密码错误 <i>");
  const auto state = p.state();
  p.show("connect");
  handle({res::CheckSecretFailed{"expired & gone"}});
  EXPECT_EQ(p.label("connect.label.hint"), "expired & gone");
  EXPECT_EQ(p.state(), state);
}

TEST_F(Interaction, TheSavedRecordLogsInOnlyWithAutostart) {
  struct Row {
    bool is_auto;
    ip::response::GetUserInfoResult record;
    bool sends;
  };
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
    loop(row.is_auto);
    handle({row.record});
    EXPECT_EQ(p.entry("auth.username"), row.record.username);
    EXPECT_TRUE(logged(spdlog::level::info, std::string("is_auto :") + (row.is_auto ? "true" : "false") +
                                                ", get user info username:" + row.record.username));
    EXPECT_EQ(p.label("connect.label.user"), row.sends ? row.record.username : "");
    if (row.sends) {
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0], (CoreRequestMessage{req::CheckSecret{"alice", "s3cret", "key"}}));
      EXPECT_TRUE(logged(spdlog::level::info, "send auth username:alice"));
    } else {
      EXPECT_TRUE(sent_.empty());
    }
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
  for (const char* control : {"auth.username", "auth.buttons.next", "login.password", "login.forget",
                              "connect.connect_button", "connect.auto_connect", "register.next"}) {
    EXPECT_FALSE(gtk_widget_get_sensitive(p[control])) << control;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto session = testing_support::gui_main::open(argc, argv, false);
  g_skip_reason = session.skip_reason;
  return RUN_ALL_TESTS();
}

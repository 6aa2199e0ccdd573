// The window's eight pages on an X server of this program's own, built in-process with a send
// function that records every request: the stack and its page order, each page's rows, and every
// handler (typed texts, clicks, Enter, the autostart check) down to the exact request queued, the
// hint shown, the page in view and the log lines.
#include "lsan_suppressions.hpp"
#include "ui_design/auth_ui.hpp"
#include "ui_design/main_ui.hpp"

#include "telvo_protocol/common/log.hpp"
#include "testing/display.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace telvo_gui::core_daemon::inner_protocol {
// Readable failures: the kind's index and its texts.
void PrintTo(const CoreRequestMessage& message, std::ostream* out) {
  *out << "request#" << message.index();
  // The lambda is generic so that each requires test depends on the type of m; an alternative
  // without a field then drops that branch at compile time. A request with none of these fields
  // prints only its index. The cast passes std::visit the variant type itself.
  std::visit(
      [out](const auto& m) {
        if constexpr (requires { m.username; }) *out << " username=" << m.username;
        if constexpr (requires { m.password; }) *out << " password=" << m.password;
        if constexpr (requires { m.group_name; }) *out << " group=" << m.group_name;
        if constexpr (requires { m.phone_number; }) *out << " phone=" << m.phone_number;
        if constexpr (requires { m.code; }) *out << " code=" << m.code;
        if constexpr (requires { m.new_password; }) *out << " new=" << m.new_password;
        if constexpr (requires { m.device_key; }) *out << " key=" << m.device_key;
      },
      static_cast<const CoreRequestMessage::variant&>(message));
}
}  // namespace telvo_gui::core_daemon::inner_protocol

namespace {

namespace fs = std::filesystem;
namespace ip = telvo_gui::core_daemon::inner_protocol;
namespace req = ip::request;
namespace ui = telvo_gui::ui_design;
using telvo_gui::core_daemon::CoreRequestMessage;
using telvo_gui::core_daemon::SendError;
using ui::main_ui::HandleWidget;
using ui::main_ui::PageOptions;
using ui::main_ui::SendResult;

// The log target that logged() filters on. Messages under another target are left out of its exact
// comparisons, though any_log_contains() still sees them.
constexpr const char* kTarget = "telvo_gui::ui_design::main_ui";
// The hint expected for a text of 256 bytes or more. It is compared as a whole string, so a change
// of wording in the pages has to be made here too.
constexpr const char* kTooLong = "输入内容过长，最多255字节";

// Written only by main, before the tests run, and read by SetUp. Empty means that the display is
// up and GTK is initialised; otherwise each test is skipped with this text.
std::string g_skip_reason;
// Owns the X server from main's start until after RUN_ALL_TESTS, so one server serves all the
// tests of the run.
std::unique_ptr<testing_support::VirtualDisplay> g_display;

// Runs what is ready on the default main context; the bound only keeps a fault from hanging.
void drain() {
  // With FALSE the iteration does not block, and it returns FALSE once nothing was dispatched,
  // which ends the loop. A source that is not ready yet, such as a timer still to fire, is not
  // waited for.
  for (int i = 0; i < 10000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Depth-first search that tests the widget itself before its children and returns the first match,
// or null. A widget without a name of its own reports its class name, such as "GtkBox", so a
// lookup needs one of the dotted names to be precise. A widget that is not inside the tree, like
// the device key button, cannot be found this way.
GtkWidget* find_in(GtkWidget* widget, std::string_view name) {
  if (name == gtk_widget_get_name(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  // The caller owns the list but not the widgets in it, so only the list is freed.
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  // The found test in the loop condition ends the walk early without a return, so g_list_free is
  // still reached.
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find_in(GTK_WIDGET(c->data), name);
  g_list_free(children);
  return found;
}

// Gathers the names set on purpose, in tree order and with duplicates kept, so that the caller can
// count repeats.
void collect_names(GtkWidget* widget, std::vector<std::string>& names) {
  const std::string name = gtk_widget_get_name(widget);
  // The dot tells a given name from the default one: an unnamed box reports "GtkBox", which has no
  // dot, while "auth.username" has one.
  if (name.find('.') != std::string::npos) names.push_back(name);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr; c = c->next) collect_names(GTK_WIDGET(c->data), names);
  g_list_free(children);
}

// Direct children only, in the container's own order, which is what the row-by-row comparison
// relies on. The pointers are borrowed: they are good only while the container keeps its children.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> result;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* c = children; c != nullptr; c = c->next) result.push_back(GTK_WIDGET(c->data));
  g_list_free(children);
  return result;
}

// Reads the state flag that styling uses, not the button's "active" property. The autostart tests
// check both, so that what is drawn and what the button reports cannot drift apart.
bool checked(GtkWidget* widget) {
  return (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_CHECKED) != 0;
}

// The ending that the log lines are expected to have for a refused send. Anything other than Full
// gives "channel closed", so a further SendError value needs its own branch here.
std::string send_error_text(SendError error) {
  return error == SendError::Full ? "no available capacity" : "channel closed";
}

// Each test gets a fresh HOME below /tmp, a log capture and a recorder in place of the real send
// function. The usual course is open(), clear what the start itself sent and logged, act, drain(),
// compare, close(). A test that loops over cases must call close() before the next open(), since
// open() simply overwrites window_.
class PagesGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, but TearDown still runs.
    // TearDown therefore has to cope with a fixture on which nothing was set up.
    if (!g_skip_reason.empty()) GTEST_SKIP() << g_skip_reason;
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/pages_gui_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Set only after mkdtemp has succeeded. An empty dir_ later tells TearDown that there is no
    // directory to remove.
    dir_ = pattern;
    home_ = dir_ / "home";
    fs::create_directories(home_ / ".config");
    ::setenv("HOME", home_.c_str(), 1);
    // The capture starts before any window is built, so the messages logged during open() are
    // recorded as well.
    capture_.emplace();
  }
  // The window goes first, while the capture and the home directory still exist for whatever runs
  // during its destruction. This also covers a test that stopped at a failed ASSERT before its own
  // close().
  void TearDown() override {
    close();
    capture_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Builds the window and its pages and runs the main loop until it is idle. When it returns, the
  // start request has already been through the recorder: sent_ holds GetUserInfo unless refuse_
  // was set before the call.
  void open(PageOptions options = {}) {
    // GTK itself holds the reference to a toplevel window, so window_ is a plain pointer and the
    // window ends through gtk_widget_destroy in close(). The nullptr ends the variable argument
    // list.
    window_ =
        GTK_WIDGET(g_object_new(GTK_TYPE_APPLICATION_WINDOW, "default-width", 400, "default-height", 300, nullptr));
    pages_.emplace(HandleWidget::build(recorder(), GTK_APPLICATION_WINDOW(window_), autostart_, std::move(options)));
    drain();
  }
  // Can be called twice or without an open window, as happens when a test closes its window and
  // TearDown follows. It leaves sent_, refuse_, the log capture and the autostart file as they
  // are, so loops have to reset those themselves.
  void close() {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
    // Drops the record's own handles after the window is gone. Without this the device key button,
    // which sits in no container, would stay alive.
    pages_.reset();
    // Lets work queued during the destruction run now, not in the middle of the next case.
    drain();
  }

  // The send function given to the pages. It captures this, so the pages must not outlive the
  // fixture; close() in TearDown sees to that.
  ui::main_ui::Send recorder() {
    return [this](CoreRequestMessage request) -> SendResult {
      // refuse_ is looked up on every call, so a test can start or end a refusal while the window
      // is open. A refused request is not recorded, which is why sent_ is expected to be empty in
      // those cases.
      if (refuse_) return telvo_protocol::make_unexpected(*refuse_);
      sent_.push_back(std::move(request));
      return {};
    };
  }

  // A name that is not found fails the test without stopping it and yields null. Code that goes on
  // to use the result in a way that needs a real widget should ASSERT on it first.
  GtkWidget* widget(std::string_view name) {
    GtkWidget* found = find_in(window_, name);
    EXPECT_NE(found, nullptr) << "no widget named " << name;
    return found;
  }
  std::string label_text(std::string_view name) {
    GtkWidget* w = widget(name);
    // The placeholder makes a comparison fail readably where the lookup gave null, instead of
    // passing null to GTK.
    return w != nullptr ? gtk_label_get_text(GTK_LABEL(w)) : "<missing>";
  }
  std::string visible_page() {
    const char* name = gtk_stack_get_visible_child_name(pages_->stack.get());
    // GTK returns null when no child is visible or the visible one has no name, and a std::string
    // must not be built from null.
    return name != nullptr ? name : "";
  }
  // Points at the byte the stack carries, so a test can write through it to put the pages into a
  // state. Null when the stack has no such byte.
  std::uint8_t* state() { return ui::main_ui::find_state(pages_->stack.get()); }

  // The messages logged under the pages' target at `level`.
  std::vector<std::string> logged(spdlog::level::level_enum level) {
    std::vector<std::string> lines;
    for (const auto& r : capture_->sink().records()) {
      // Matches the level exactly, not "this level or above", and keeps the order of logging, so
      // the tests can compare whole lists.
      if (r.target == kTarget && r.level == level) lines.push_back(r.message);
    }
    return lines;
  }
  // Looks at every captured record whatever its target or level, unlike logged(). The checks that
  // passwords and keys stay out of the log need this wider view.
  bool any_log_contains(std::string_view text) {
    for (const auto& r : capture_->sink().records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Starts an empty capture in place of the old one, which is ended first so that the two never
  // overlap. Tests call it after open() to leave out what the start logged.
  void forget_logs() {
    capture_.reset();
    capture_.emplace();
  }

  // The path is spelled out here and not asked of autostart_, so the tests check independently
  // where the entry is written.
  fs::path autostart_file() const { return home_ / ".config" / "autostart" / "telvo_gui.desktop"; }

  fs::path dir_;
  // The HOME that the process sees during the test. SetUp creates .config in it, but the autostart
  // test replaces that directory case by case.
  fs::path home_;
  std::optional<telvo_protocol::log::ScopedCapture> capture_;
  // Constructed with the fixture, before SetUp changes HOME, while the tests look for its file
  // below the new HOME. The same object is handed to the pages and used directly by the tests to
  // create or remove the entry behind the window's back.
  telvo_gui::autostart::AutostartEntry autostart_{"telvo_gui", "/opt/telvo/telvo_gui", {}};
  // Null whenever no window is open; close() relies on this to avoid destroying one twice.
  GtkWidget* window_ = nullptr;
  std::optional<HandleWidget> pages_;
  // Accepted requests in the order they were queued. They add up across open() and close() until a
  // test clears them.
  std::vector<CoreRequestMessage> sent_;
  // Nothing means that the recorder accepts; a value is the error it returns for each request
  // until reset.
  std::optional<SendError> refuse_;
};

// ---- The stack ----

TEST_F(PagesGui, TheStackHoldsTheEightPagesInOrderAndShowsAuthFirst) {
  open();
  GtkWidget* stack = widget("main.stack");
  ASSERT_NE(stack, nullptr);
  // The lookup by name and the record must lead to the same object, or the later tests, which use
  // both ways, would be looking at different widgets.
  EXPECT_EQ(stack, GTK_WIDGET(pages_->stack.get()));
  EXPECT_EQ(gtk_widget_get_parent(stack), window_);
  EXPECT_EQ(gtk_stack_get_transition_type(GTK_STACK(stack)), GTK_STACK_TRANSITION_TYPE_OVER_RIGHT);

  std::vector<std::string> names;
  for (GtkWidget* page : children_of(stack)) {
    gchar* name = nullptr;
    // The page name is a child property of the stack, not the widget's name. GTK hands out a copy,
    // so it is freed after being stored.
    gtk_container_child_get(GTK_CONTAINER(stack), page, "name", &name, nullptr);
    names.emplace_back(name != nullptr ? name : "");
    g_free(name);
    EXPECT_TRUE(GTK_IS_BOX(page));
  }
  const std::vector<std::string> expected{"auth",     "login",         "connect", "forget_passwd_code",
                                          "register", "register_code", "account", "new_passwd"};
  EXPECT_EQ(names, expected);
  EXPECT_EQ(visible_page(), "auth");
  EXPECT_TRUE(gtk_widget_get_visible(window_));

  // A fatal check, because the next line reads through the pointer.
  ASSERT_NE(state(), nullptr) << "no state byte on the stack";
  EXPECT_EQ(*state(), 0);
}

// Three checks together: each name leads to the very widget that the record holds, no dotted name
// occurs twice, and the window has no dotted name beyond those listed. A widget added to a page
// with a dotted name therefore has to be added here as well.
TEST_F(PagesGui, EveryKeptWidgetCarriesItsDottedNameOnceAndIsTheRecordsWidget) {
  open();
  const HandleWidget& p = *pages_;
  struct Named {
    const char* name;
    void* object;
  };
  // The 32 widgets of the pages that have a record type of their own. The other three pages share
  // one type, and their 15 names are generated below, which makes 47.
  const std::vector<Named> table{
      {"auth.label.hint", p.auth.label.hint.get()},
      {"auth.label.title", p.auth.label.title.get()},
      {"auth.buttons.next", p.auth.buttons.next.get()},
      {"auth.buttons.open_account", p.auth.buttons.open_account.get()},
      {"auth.username", p.auth.username.get()},
      {"login.title", p.login.title.get()},
      {"login.hint", p.login.hint.get()},
      {"login.password", p.login.password.get()},
      {"login.login", p.login.login.get()},
      {"login.forget", p.login.forget.get()},
      {"login.back", p.login.back.get()},
      {"connect.label.hint", p.connect.label.hint.get()},
      {"connect.label.caption", p.connect.label.caption.get()},
      {"connect.label.row_end", p.connect.label.row_end.get()},
      {"connect.label.user", p.connect.label.user.get()},
      {"connect.connect_button", p.connect.connect_button.get()},
      {"connect.logout", p.connect.logout.get()},
      {"connect.auto_connect", p.connect.auto_connect.get()},
      {"connect.chart", p.connect.chart.get()},
      {"account.password", p.account.password.get()},
      {"account.name", p.account.name.get()},
      {"account.comment", p.account.comment.get()},
      {"account.signup", p.account.signup.get()},
      {"account.back", p.account.back.get()},
      {"account.title", p.account.title.get()},
      {"account.hint", p.account.hint.get()},
      {"register.title", p.register_.title.get()},
      {"register.hint", p.register_.hint.get()},
      {"register.next", p.register_.next.get()},
      {"register.back", p.register_.back.get()},
      {"register.domain", p.register_.domain.get()},
      {"register.phone", p.register_.phone.get()},
  };
  // Must be complete before the loop further down takes c_str() pointers into it: a later
  // push_back could move the strings and leave those pointers dangling.
  std::vector<std::string> expected_names;
  for (const char* page : {"forget_passwd_code", "register_code", "new_passwd"}) {
    for (const char* field : {"title", "hint", "entry", "next", "back"}) {
      expected_names.push_back(std::string(page) + "." + field);
    }
  }
  // The same page order as in the name loop above, since names and objects are paired by index
  // alone.
  const ui::new_passwd_ui::NewPasswdWidget* shared[] = {&p.forget_passwd_code, &p.register_code, &p.new_passwd};
  std::vector<Named> all = table;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& r = *shared[i];
    // Must follow the field order title, hint, entry, next, back used for the names.
    void* objects[] = {r.title.get(), r.hint.get(), r.entry.get(), r.next.get(), r.back.get()};
    // Five names per page, so page i starts at i * 5. For i = 1 and f = 2 the index is 7, which is
    // "register_code.entry" and pairs with r.entry.
    for (std::size_t f = 0; f < 5; ++f) all.push_back({expected_names[i * 5 + f].c_str(), objects[f]});
  }
  for (const auto& [name, object] : all) {
    SCOPED_TRACE(name);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(widget(name), GTK_WIDGET(object));
  }
  std::vector<std::string> found;
  collect_names(window_, found);
  // A multiset keeps repeats, so a name carried by two widgets counts 2 and fails below. A plain
  // set would hide it.
  const std::multiset<std::string> counted(found.begin(), found.end());
  for (const auto& name : counted) EXPECT_EQ(counted.count(name), 1u) << name;
  // The 47 kept widgets and the stack; "设置key" is kept but on no page.
  EXPECT_EQ(found.size(), all.size() + 1);
}

// ---- The rows of each page ----

enum class Kind { Label, Entry, Button, Check, Row, Chart };

// What one row of a page should look like. The defaults describe the common row, so the table
// states only the differences. Designated initialisers must follow the order of these fields, so
// moving a field means reordering the table's entries.
struct RowShape {
  Kind kind;
  // Left empty for a widget without a dotted name, such as a caption; the name check is then
  // skipped.
  const char* name = "";
  // For a label this is the source text, including any markup tags; for a button it is the
  // caption. Entries ignore it, as they are expected to start empty.
  const char* text = "";
  guint padding = 5;
  bool markup = false;
  GtkAlign halign = GTK_ALIGN_FILL;
  GtkReliefStyle relief = GTK_RELIEF_NORMAL;
  // For entries only: the text is hidden and '*' is shown for each character.
  bool secret = false;
  // Stands for both packing flags, expand and fill, which are expected to be equal in every row.
  bool grows = false;
};

struct PageShape {
  const char* page;
  // True expects vertical alignment CENTER for the page's box, false expects FILL.
  bool centred;  // box kind A
  std::vector<RowShape> rows;
};

// The titles are kept as markup because gtk_label_get_label returns the source string with its
// tags; gtk_label_get_text would return only the words between them.
const char* kAuthTitle = "<span font_desc='18'>网络账号</span>";
const char* kVerifyTitle = "<span font_desc='18'>身份验证</span>";
const char* kSignupTitle = "<span font_desc='18'>开通网络账号</span>";
constexpr GtkAlign kStart = GTK_ALIGN_START;
constexpr GtkReliefStyle kFlat = GTK_RELIEF_NONE;

// The expected layout of all eight pages, built once on the first call. The order of rows within a
// page matters, since the test pairs row i of the table with child i of the box; the order of
// pages does not, since a page is looked up by its name.
const std::vector<PageShape>& page_shapes() {
  static const std::vector<PageShape> shapes{
      {"auth",
       true,
       {{.kind = Kind::Label, .name = "auth.label.hint"},
        {.kind = Kind::Label,
         .name = "auth.label.title",
         .text = kAuthTitle,
         .padding = 2,
         .markup = true,
         .halign = kStart},
        {.kind = Kind::Entry, .name = "auth.username"},
        {.kind = Kind::Button, .name = "auth.buttons.next", .text = "下一步"},
        {.kind = Kind::Button, .name = "auth.buttons.open_account", .text = "开通网络账号", .relief = kFlat}}},
      {"login",
       false,
       {{.kind = Kind::Label, .name = "login.hint"},
        {.kind = Kind::Label, .name = "login.title", .text = kVerifyTitle, .markup = true, .halign = kStart},
        {.kind = Kind::Label, .text = "账号密码", .halign = kStart},
        {.kind = Kind::Entry, .name = "login.password", .secret = true},
        {.kind = Kind::Button, .name = "login.login", .text = "登录"},
        {.kind = Kind::Button, .name = "login.forget", .text = "忘记密码"},
        {.kind = Kind::Button, .name = "login.back", .text = "返回", .relief = kFlat}}},
      {"connect",
       true,
       {{.kind = Kind::Label, .name = "connect.label.hint"},
        {.kind = Kind::Row},
        {.kind = Kind::Label, .name = "connect.label.user"},
        {.kind = Kind::Button, .name = "connect.connect_button", .text = "接入云网络"},
        {.kind = Kind::Chart, .name = "connect.chart", .padding = 0, .halign = GTK_ALIGN_END, .grows = true},
        {.kind = Kind::Button, .name = "connect.logout", .text = "退出登录", .relief = kFlat},
        {.kind = Kind::Check, .name = "connect.auto_connect", .text = "自动连接"}}},
      {"forget_passwd_code",
       false,
       {{.kind = Kind::Label, .name = "forget_passwd_code.hint", .halign = kStart},
        {.kind = Kind::Label,
         .name = "forget_passwd_code.title",
         .text = kVerifyTitle,
         .markup = true,
         .halign = kStart},
        {.kind = Kind::Label, .text = "短信验证码", .halign = kStart},
        {.kind = Kind::Entry, .name = "forget_passwd_code.entry"},
        {.kind = Kind::Button, .name = "forget_passwd_code.next", .text = "下一步"},
        {.kind = Kind::Button, .name = "forget_passwd_code.back", .text = "返回", .relief = kFlat}}},
      {"register",
       true,
       {{.kind = Kind::Label, .name = "register.hint", .padding = 0},
        {.kind = Kind::Label,
         .name = "register.title",
         .text = kSignupTitle,
         .padding = 0,
         .markup = true,
         .halign = kStart},
        {.kind = Kind::Label, .text = "服务域", .padding = 0, .halign = kStart},
        {.kind = Kind::Entry, .name = "register.domain", .padding = 0},
        {.kind = Kind::Label, .text = "手机号", .padding = 0, .halign = kStart},
        {.kind = Kind::Entry, .name = "register.phone", .padding = 0},
        {.kind = Kind::Button, .name = "register.next", .text = "下一步"},
        {.kind = Kind::Button, .name = "register.back", .text = "返回", .relief = kFlat}}},
      {"register_code",
       false,
       {{.kind = Kind::Label, .name = "register_code.hint", .halign = kStart},
        {.kind = Kind::Label, .name = "register_code.title", .text = kSignupTitle, .markup = true, .halign = kStart},
        {.kind = Kind::Label, .text = "短信验证码", .halign = kStart},
        {.kind = Kind::Entry, .name = "register_code.entry"},
        {.kind = Kind::Button, .name = "register_code.next", .text = "下一步"},
        {.kind = Kind::Button, .name = "register_code.back", .text = "返回", .relief = kFlat}}},
      {"account",
       false,
       {{.kind = Kind::Label, .name = "account.hint"},
        {.kind = Kind::Label, .name = "account.title", .text = kSignupTitle, .markup = true, .halign = kStart},
        {.kind = Kind::Label, .text = "设置账号密码", .halign = kStart},
        {.kind = Kind::Entry, .name = "account.password", .secret = true},
        {.kind = Kind::Label, .text = "姓名", .halign = kStart},
        {.kind = Kind::Entry, .name = "account.name"},
        {.kind = Kind::Label, .text = "备注"},
        {.kind = Kind::Entry, .name = "account.comment"},
        {.kind = Kind::Button, .name = "account.signup", .text = "开通网络账号"},
        {.kind = Kind::Button, .name = "account.back", .text = "返回", .relief = kFlat}}},
      {"new_passwd",
       false,
       {{.kind = Kind::Label, .name = "new_passwd.hint", .halign = kStart},
        {.kind = Kind::Label, .name = "new_passwd.title", .text = kVerifyTitle, .markup = true, .halign = kStart},
        {.kind = Kind::Label, .text = "新密码", .halign = kStart},
        {.kind = Kind::Entry, .name = "new_passwd.entry", .secret = true},
        {.kind = Kind::Button, .name = "new_passwd.next", .text = "修改密码"},
        {.kind = Kind::Button, .name = "new_passwd.back", .text = "返回"}}},
  };
  return shapes;
}

// A check button is also a toggle button and a button in GTK's class tree. Kind::Button therefore
// rules out toggle buttons, or a check box would pass for an ordinary button.
bool is_kind(GtkWidget* w, Kind kind) {
  switch (kind) {
    case Kind::Label:
      return GTK_IS_LABEL(w);
    case Kind::Entry:
      return GTK_IS_ENTRY(w);
    case Kind::Button:
      return GTK_IS_BUTTON(w) && !GTK_IS_TOGGLE_BUTTON(w);
    case Kind::Check:
      return GTK_IS_CHECK_BUTTON(w);
    case Kind::Row:
      return GTK_IS_BOX(w);
    case Kind::Chart:
      return GTK_IS_DRAWING_AREA(w);
  }
  return false;
}

// Walks the table and the real widgets in step. Failures inside a row are mostly non-fatal, so one
// run reports several differences, while a wrong child count or widget kind ends the test, because
// the checks after it would read the wrong thing.
TEST_F(PagesGui, EachPageHasItsRowsInOrderWithTheirTextsAndPacking) {
  open();
  GtkStack* stack = pages_->stack.get();
  for (const PageShape& shape : page_shapes()) {
    SCOPED_TRACE(shape.page);
    GtkWidget* page = gtk_stack_get_child_by_name(stack, shape.page);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(GTK_IS_BOX(page));
    EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(page)), GTK_ORIENTATION_VERTICAL);
    EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(page)), 55u);
    EXPECT_EQ(gtk_widget_get_valign(page), shape.centred ? GTK_ALIGN_CENTER : GTK_ALIGN_FILL);
    EXPECT_EQ(gtk_box_get_baseline_position(GTK_BOX(page)), GTK_BASELINE_POSITION_CENTER);
    const auto rows = children_of(page);
    // Fatal, because the loop indexes both lists with the same i.
    ASSERT_EQ(rows.size(), shape.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const RowShape& row = shape.rows[i];
      GtkWidget* w = rows[i];
      SCOPED_TRACE("row " + std::to_string(i + 1));
      ASSERT_TRUE(is_kind(w, row.kind)) << G_OBJECT_TYPE_NAME(w);
      if (*row.name != '\0') {
        EXPECT_STREQ(gtk_widget_get_name(w), row.name);
      }
      // The pack type starts as END although START is expected, so a query that wrote nothing
      // would be noticed.
      gboolean expand = FALSE, fill = FALSE;
      guint padding = 0;
      GtkPackType pack_type = GTK_PACK_END;
      gtk_box_query_child_packing(GTK_BOX(page), w, &expand, &fill, &padding, &pack_type);
      EXPECT_EQ(expand, row.grows);
      EXPECT_EQ(fill, row.grows);
      EXPECT_EQ(padding, row.padding);
      EXPECT_EQ(pack_type, GTK_PACK_START);
      // The connect page's inner row is itself a box; its cells and their alignment are checked in
      // the next test.
      if (row.kind != Kind::Row) {
        EXPECT_EQ(gtk_widget_get_halign(w), row.halign);
      }
      EXPECT_TRUE(gtk_widget_get_visible(w));
      switch (row.kind) {
        case Kind::Label:
          EXPECT_STREQ(gtk_label_get_label(GTK_LABEL(w)), row.text);
          EXPECT_EQ(gtk_label_get_use_markup(GTK_LABEL(w)), row.markup);
          break;
        case Kind::Button:
        case Kind::Check:
          EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(w)), row.text);
          // Check buttons share the caption test but not this one: the table gives no relief for
          // them.
          if (row.kind == Kind::Button) {
            EXPECT_EQ(gtk_button_get_relief(GTK_BUTTON(w)), row.relief);
          }
          break;
        case Kind::Entry:
          EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(w)), "");
          EXPECT_EQ(gtk_entry_get_visibility(GTK_ENTRY(w)), !row.secret);
          if (row.secret) {
            EXPECT_EQ(gtk_entry_get_invisible_char(GTK_ENTRY(w)), gunichar('*'));
          }
          break;
        case Kind::Row:
        case Kind::Chart:
          break;
      }
    }
  }
}

// Single properties that would need a column of their own in the table for one or two widgets, and
// the contents of the connect page's inner row.
TEST_F(PagesGui, TheRowsDetailsThatTheTableDoesNotCover) {
  open();
  // The hint lines are made hidden; showing the window shows them, empty until a text is set.
  for (const char* hint : {"auth.label.hint", "login.hint", "register.hint"}) {
    SCOPED_TRACE(hint);
    EXPECT_TRUE(gtk_widget_get_visible(widget(hint)));
    EXPECT_EQ(label_text(hint), "");
  }
  EXPECT_EQ(gtk_label_get_lines(GTK_LABEL(widget("auth.label.hint"))), 1);
  EXPECT_TRUE(gtk_widget_get_events(widget("auth.buttons.next")) & GDK_KEY_PRESS_MASK);
  EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(widget("login.title"))), 55);
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(widget("login.title"))), std::string("身份验证"));
  EXPECT_EQ(gtk_label_get_max_width_chars(GTK_LABEL(widget("forget_passwd_code.title"))), 33);
  EXPECT_EQ(gtk_entry_get_width_chars(GTK_ENTRY(widget("login.password"))), 14);

  // The remark's caption is aligned to the top only, so its text stays centred.
  GtkWidget* account = gtk_stack_get_child_by_name(pages_->stack.get(), "account");
  // Index 6 counts from 0 through hint, title, password caption, password, name caption and name
  // to the remark's caption. The caption has no dotted name, so it can only be reached by
  // position; a row inserted above it shifts the index.
  GtkWidget* remark = children_of(account)[6];
  EXPECT_EQ(gtk_widget_get_valign(remark), GTK_ALIGN_START);

  // The connect page's second row: "用户名" at the start, an empty label at the end.
  GtkWidget* connect = gtk_stack_get_child_by_name(pages_->stack.get(), "connect");
  // Index 1, right after the hint line. The row has no dotted name either.
  GtkWidget* row = children_of(connect)[1];
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(row)), GTK_ORIENTATION_HORIZONTAL);
  EXPECT_EQ(gtk_container_get_border_width(GTK_CONTAINER(row)), 5u);
  struct Cell {
    const char* name;
    const char* text;
    GtkAlign halign;
    GtkPackType pack;
  };
  const Cell cells[] = {{"connect.label.caption", "用户名", GTK_ALIGN_START, GTK_PACK_START},
                        {"connect.label.row_end", "", GTK_ALIGN_END, GTK_PACK_END}};
  const auto in_row = children_of(row);
  ASSERT_EQ(in_row.size(), 2u);
  for (const Cell& cell : cells) {
    SCOPED_TRACE(cell.name);
    GtkWidget* w = widget(cell.name);
    EXPECT_EQ(gtk_widget_get_parent(w), row);
    EXPECT_EQ(label_text(cell.name), cell.text);
    EXPECT_EQ(gtk_widget_get_halign(w), cell.halign);
    // Both flags start as TRUE, so the checks for FALSE below show that the query really wrote
    // them.
    gboolean expand = TRUE, fill = TRUE;
    guint padding = 0;
    GtkPackType pack = GTK_PACK_START;
    gtk_box_query_child_packing(GTK_BOX(row), w, &expand, &fill, &padding, &pack);
    EXPECT_FALSE(expand);
    EXPECT_FALSE(fill);
    EXPECT_EQ(padding, 5u);
    EXPECT_EQ(pack, cell.pack);
  }
  int width = 0, height = 0;
  gtk_widget_get_size_request(widget("connect.chart"), &width, &height);
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 120);

  // "设置key" is kept but on no page, so it never shows.
  GtkButton* set_key = pages_->register_.set_key.get();
  // The button can only be reached through the record, since no container holds it. That is why
  // the device key tests click it by way of pages_ and not by name.
  ASSERT_NE(set_key, nullptr);
  EXPECT_STREQ(gtk_button_get_label(set_key), "设置key");
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(set_key)), "register.set_key");
  EXPECT_EQ(gtk_widget_get_parent(GTK_WIDGET(set_key)), nullptr);
  EXPECT_EQ(find_in(window_, "register.set_key"), nullptr);
}

// ---- The start ----

TEST_F(PagesGui, GetUserInfoIsAskedAtStartAndAutoLoginIsLoggedFirstWhenTheEntryExists) {
  // The request is sent while the pages are being built, so both the autostart entry and the
  // refusal have to be in place before open(). Each case then presses a button, to show that a
  // refusal at the start leaves the page working.
  struct Case {
    const char* what;
    bool entry_present;
    std::optional<SendError> refuse;
    std::vector<std::string> info;
    std::vector<std::string> error;
  };
  const std::vector<Case> cases{
      {"no entry", false, std::nullopt, {}, {}},
      {"entry present", true, std::nullopt, {"auto login"}, {}},
      {"queue full", false, SendError::Full, {}, {"get userinfo err:no available capacity"}},
      {"queue closed, entry present", true, SendError::Closed, {"auto login"}, {"get userinfo err:channel closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.entry_present) {
      // Creates the file itself. The pages find it when they start, and that is what leads to the
      // "auto login" line.
      ASSERT_TRUE(autostart_.enable());
    }
    refuse_ = c.refuse;
    open();
    // A refused request never reaches sent_, so the expected list is empty exactly when the case
    // refuses.
    const std::vector<CoreRequestMessage> expected =
        c.refuse ? std::vector<CoreRequestMessage>{} : std::vector<CoreRequestMessage>{req::GetUserInfo{}};
    EXPECT_EQ(sent_, expected);
    EXPECT_EQ(logged(spdlog::level::info), c.info);
    EXPECT_EQ(logged(spdlog::level::err), c.error);
    // The page works as usual after a refusal.
    refuse_.reset();
    // Drops the start's GetUserInfo so that the comparison below sees only the click.
    sent_.clear();
    gtk_entry_set_text(pages_->auth.username.get(), "alice");
    gtk_button_clicked(pages_->auth.buttons.next.get());
    EXPECT_EQ(sent_, std::vector<CoreRequestMessage>{req::Auth{"alice"}});
    close();
    sent_.clear();
    // Removes the entry so that it does not leak into the next case. It has to succeed also for
    // the cases that never created one.
    ASSERT_TRUE(autostart_.disable());
    forget_logs();
  }
}

// ---- The handlers ----

struct Typed {
  const char* entry;
  std::string text;
};

// One user action and everything that may follow from it. The defaults mean "nothing happens": no
// request, an empty hint, the same page, no log line, no disabled button. A case therefore names
// only its effects, and an unexpected one still fails.
struct HandlerCase {
  const char* what;
  std::vector<Typed> typed = {};
  const char* start_page;
  const char* emitter;                        // a button is clicked, an entry activated (Enter)
  std::vector<CoreRequestMessage> sent = {};  // none: the handler queues nothing
  // The hint line of the page where the action starts. It is checked in every case, so a text that
  // should not be there is noticed too.
  const char* hint_label;
  const char* hint = "";           // what the page's hint line shows afterwards
  const char* end_page = nullptr;  // nullptr: the start page stays
  std::vector<std::string> info = {};
  // The button that should be greyed out afterwards; the others on the test's list must stay
  // usable.
  const char* made_insensitive = nullptr;
  // Texts that must not occur anywhere in the log, under any target or level.
  std::vector<std::string> never_logged = {};
  const char* emptied = nullptr;  // an entry the handler empties
};

// The two sides of the length limit: 255 bytes is the longest text accepted, 256 the shortest
// refused.
const std::string k255(255, 'n');
const std::string k256(256, 'n');
// Lengths are bytes: 85 three-byte characters fit, 86 do not.
std::string chinese(int count) {
  // Three bytes per character in UTF-8: 85 give exactly 255, and 86 give 258, over the limit
  // although there are far fewer than 255 characters.
  std::string s;
  for (int i = 0; i < count; ++i) s += "一";
  return s;
}

// The requests take their texts from several pages: login and password reset use the name typed on
// the auth page, and the later sign-up steps use the domain and phone of the register page. The
// cases also fix the order of checks: with no domain and the phone "123" the hint asks for the
// domain first. The phone is judged by length only: 10 and 12 digits are refused, while the 11
// letters "abcdefghijk" are sent.
std::vector<HandlerCase> handler_cases() {
  // Typed into the auth page's entry even when a case starts elsewhere, because that is where the
  // login and reset handlers read the name.
  const Typed alice{"auth.username", "alice"};
  const Typed domain{"register.domain", "corp.example"};
  // Exactly 11 bytes, the one length at which the register page queues its request.
  const Typed phone{"register.phone", "13800000000"};
  // clang-format off
  return {
      {.what = "next with an empty name", .start_page = "auth", .emitter = "auth.buttons.next",
       .hint_label = "auth.label.hint", .hint = "请输入用户名！", .info = {"clicked auth ui"}},
      {.what = "next with a name", .typed = {alice}, .start_page = "auth", .emitter = "auth.buttons.next",
       .sent = {req::Auth{"alice"}}, .hint_label = "auth.label.hint", .info = {"clicked auth ui"}},
      {.what = "next with spaces only", .typed = {{"auth.username", "   "}}, .start_page = "auth",
       .emitter = "auth.buttons.next", .sent = {req::Auth{"   "}}, .hint_label = "auth.label.hint",
       .info = {"clicked auth ui"}},
      {.what = "next with 255 bytes", .typed = {{"auth.username", k255}}, .start_page = "auth",
       .emitter = "auth.buttons.next", .sent = {req::Auth{k255}}, .hint_label = "auth.label.hint",
       .info = {"clicked auth ui"}},
      {.what = "next with 256 bytes", .typed = {{"auth.username", k256}}, .start_page = "auth",
       .emitter = "auth.buttons.next", .hint_label = "auth.label.hint", .hint = kTooLong, .info = {"clicked auth ui"}},
      {.what = "next with 85 chinese characters", .typed = {{"auth.username", chinese(85)}}, .start_page = "auth",
       .emitter = "auth.buttons.next", .sent = {req::Auth{chinese(85)}}, .hint_label = "auth.label.hint",
       .info = {"clicked auth ui"}},
      {.what = "next with 86 chinese characters", .typed = {{"auth.username", chinese(86)}}, .start_page = "auth",
       .emitter = "auth.buttons.next", .hint_label = "auth.label.hint", .hint = kTooLong, .info = {"clicked auth ui"}},
      {.what = "enter in the name", .typed = {{"auth.username", "bob"}}, .start_page = "auth",
       .emitter = "auth.username", .sent = {req::Auth{"bob"}}, .hint_label = "auth.label.hint",
       .info = {"next clicked", "clicked auth ui"}},
      {.what = "enter in an empty name", .start_page = "auth", .emitter = "auth.username",
       .hint_label = "auth.label.hint", .hint = "请输入用户名！", .info = {"next clicked", "clicked auth ui"}},
      {.what = "open account", .start_page = "auth", .emitter = "auth.buttons.open_account",
       .hint_label = "auth.label.hint", .end_page = "register"},

      {.what = "login without a password", .typed = {alice}, .start_page = "login", .emitter = "login.login",
       .hint_label = "login.hint", .hint = "请输入密码", .info = {"username:alice"}},
      {.what = "login", .typed = {alice, {"login.password", "s3cret!"}}, .start_page = "login",
       .emitter = "login.login", .sent = {req::Login{"alice", "s3cret!"}}, .hint_label = "login.hint",
       .info = {"username:alice"}, .never_logged = {"s3cret!"}},
      {.what = "login with an empty name is the daemon's to judge", .typed = {{"login.password", "pw"}},
       .start_page = "login", .emitter = "login.login", .sent = {req::Login{"", "pw"}}, .hint_label = "login.hint",
       .info = {"username:"}},
      {.what = "enter in the password", .typed = {alice, {"login.password", "s3cret!"}}, .start_page = "login",
       .emitter = "login.password", .sent = {req::Login{"alice", "s3cret!"}}, .hint_label = "login.hint",
       .info = {"username:alice"}, .never_logged = {"s3cret!"}},
      {.what = "login with a 256-byte password", .typed = {alice, {"login.password", k256}}, .start_page = "login",
       .emitter = "login.login", .hint_label = "login.hint", .hint = kTooLong, .info = {"username:alice"},
       .never_logged = {k256}},
      {.what = "login with a 256-byte name", .typed = {{"auth.username", k256}, {"login.password", "pw"}},
       .start_page = "login", .emitter = "login.login", .hint_label = "login.hint", .hint = kTooLong,
       .info = {"username:" + k256}},
      {.what = "forgotten password", .typed = {alice}, .start_page = "login", .emitter = "login.forget",
       .sent = {req::ResetPasswdSend{"alice"}}, .hint_label = "login.hint", .made_insensitive = "login.forget"},
      {.what = "forgotten password of a 256-byte name", .typed = {{"auth.username", k256}}, .start_page = "login",
       .emitter = "login.forget", .hint_label = "login.hint", .hint = kTooLong},
      {.what = "back from login", .start_page = "login", .emitter = "login.back", .hint_label = "login.hint",
       .end_page = "auth"},

      {.what = "reset code", .typed = {alice, {"forget_passwd_code.entry", "1234"}},
       .start_page = "forget_passwd_code", .emitter = "forget_passwd_code.next",
       .sent = {req::ResetPasswdCheck{"alice", "1234"}}, .hint_label = "forget_passwd_code.hint"},
      {.what = "empty reset code goes as it is", .typed = {alice}, .start_page = "forget_passwd_code",
       .emitter = "forget_passwd_code.next", .sent = {req::ResetPasswdCheck{"alice", ""}},
       .hint_label = "forget_passwd_code.hint"},
      {.what = "256-byte reset code", .typed = {alice, {"forget_passwd_code.entry", k256}},
       .start_page = "forget_passwd_code", .emitter = "forget_passwd_code.next",
       .hint_label = "forget_passwd_code.hint", .hint = kTooLong},
      {.what = "back from the reset code", .start_page = "forget_passwd_code", .emitter = "forget_passwd_code.back",
       .hint_label = "forget_passwd_code.hint", .end_page = "login"},

      {.what = "new password", .typed = {alice, {"new_passwd.entry", "n3w"}}, .start_page = "new_passwd",
       .emitter = "new_passwd.next", .sent = {req::NewPasswdSet{"alice", "n3w"}}, .hint_label = "new_passwd.hint",
       .never_logged = {"n3w"}},
      {.what = "256-byte new password", .typed = {alice, {"new_passwd.entry", k256}}, .start_page = "new_passwd",
       .emitter = "new_passwd.next", .hint_label = "new_passwd.hint", .hint = kTooLong},
      {.what = "back from the new password", .start_page = "new_passwd", .emitter = "new_passwd.back",
       .hint_label = "new_passwd.hint", .end_page = "auth"},

      {.what = "sign-up code without a domain", .typed = {{"register.phone", "123"}}, .start_page = "register",
       .emitter = "register.next", .hint_label = "register.hint", .hint = "请输入服务域"},
      {.what = "sign-up code with 10 digits", .typed = {domain, {"register.phone", "1380000000"}},
       .start_page = "register", .emitter = "register.next", .hint_label = "register.hint", .hint = "请输入手机号"},
      {.what = "sign-up code with 12 digits", .typed = {domain, {"register.phone", "138000000000"}},
       .start_page = "register", .emitter = "register.next", .hint_label = "register.hint", .hint = "请输入手机号"},
      {.what = "sign-up code", .typed = {domain, phone}, .start_page = "register", .emitter = "register.next",
       .sent = {req::SignupSendCode{"corp.example", "13800000000"}}, .hint_label = "register.hint",
       .made_insensitive = "register.next"},
      {.what = "sign-up code with 11 bytes that are not digits", .typed = {domain, {"register.phone", "abcdefghijk"}},
       .start_page = "register", .emitter = "register.next",
       .sent = {req::SignupSendCode{"corp.example", "abcdefghijk"}}, .hint_label = "register.hint",
       .made_insensitive = "register.next"},
      {.what = "sign-up code with a 256-byte domain", .typed = {{"register.domain", k256}, phone},
       .start_page = "register", .emitter = "register.next", .hint_label = "register.hint", .hint = kTooLong},
      {.what = "back from sign-up", .start_page = "register", .emitter = "register.back",
       .hint_label = "register.hint", .end_page = "auth"},

      {.what = "sign-up code check", .typed = {domain, phone, {"register_code.entry", "5678"}},
       .start_page = "register_code", .emitter = "register_code.next",
       .sent = {req::SignupCodeCheck{"corp.example", "13800000000", "5678"}}, .hint_label = "register_code.hint"},
      {.what = "sign-up code check with a 256-byte code", .typed = {domain, phone, {"register_code.entry", k256}},
       .start_page = "register_code", .emitter = "register_code.next", .hint_label = "register_code.hint",
       .hint = kTooLong},
      {.what = "back from the sign-up code", .start_page = "register_code", .emitter = "register_code.back",
       .hint_label = "register_code.hint", .end_page = "auth"},

      {.what = "sign-up",
       .typed = {domain, phone, {"account.password", "pw"}, {"account.name", "Li Lei"}, {"account.comment", "desk 4"}},
       .start_page = "account", .emitter = "account.signup",
       .sent = {req::Signup{"corp.example", "13800000000", "pw", "Li Lei", "desk 4"}}, .hint_label = "account.hint",
       .never_logged = {"pw"}},
      {.what = "sign-up with empty texts", .start_page = "account", .emitter = "account.signup",
       .sent = {req::Signup{"", "", "", "", ""}}, .hint_label = "account.hint"},
      {.what = "sign-up with a 256-byte remark", .typed = {domain, phone, {"account.comment", k256}},
       .start_page = "account", .emitter = "account.signup", .hint_label = "account.hint", .hint = kTooLong},
      {.what = "back from the account", .start_page = "account", .emitter = "account.back",
       .hint_label = "account.hint", .end_page = "auth"},

      {.what = "log-out", .typed = {{"login.password", "pw-Wonderland-42"}}, .start_page = "connect",
       .emitter = "connect.logout", .sent = {req::Disconnect{}}, .hint_label = "connect.label.hint",
       .end_page = "auth", .emptied = "login.password"},
  };
  // clang-format on
}

// Each case has a window of its own, so texts, hints and disabled buttons cannot carry over. The
// start page is set directly, without walking through the pages before it.
TEST_F(PagesGui, EachHandlerQueuesItsRequestOrShowsItsHint) {
  for (const HandlerCase& c : handler_cases()) {
    SCOPED_TRACE(c.what);
    open();
    // Removes the GetUserInfo sent by open(), which would otherwise stand first in the comparison;
    // the next line does the same for the log.
    sent_.clear();
    forget_logs();
    gtk_stack_set_visible_child_name(pages_->stack.get(), c.start_page);
    // Setting the text does not emit "activate", so filling an entry cannot trigger its Enter
    // handler before the action under test.
    for (const Typed& t : c.typed) gtk_entry_set_text(GTK_ENTRY(widget(t.entry)), t.text.c_str());
    GtkWidget* emitter = widget(c.emitter);
    ASSERT_NE(emitter, nullptr);
    // Activating an entry emits the same signal as pressing Enter in it, while a button gets its
    // "clicked" signal.
    if (GTK_IS_ENTRY(emitter)) {
      gtk_widget_activate(emitter);
    } else {
      gtk_button_clicked(GTK_BUTTON(emitter));
    }
    drain();
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(label_text(c.hint_label), c.hint);
    EXPECT_EQ(visible_page(), c.end_page != nullptr ? c.end_page : c.start_page);
    EXPECT_EQ(logged(spdlog::level::info), c.info);
    EXPECT_TRUE(logged(spdlog::level::err).empty());
    for (const auto& secret : c.never_logged) EXPECT_FALSE(any_log_contains(secret)) << secret;
    for (const Typed& t : c.typed) {
      // Typed texts must survive the action, so that the user can correct them or go back. The one
      // exception is the entry that the case declares as emptied: the password after a log-out.
      const bool emptied = c.emptied != nullptr && std::string_view(t.entry) == c.emptied;
      EXPECT_EQ(gtk_entry_get_text(GTK_ENTRY(widget(t.entry))), emptied ? std::string() : t.text) << t.entry;
    }
    // Only a handler whose request went out makes its own button wait.
    for (const char* button : {"login.forget", "register.next", "connect.connect_button"}) {
      // All three buttons are checked in each case, so disabling the wrong one fails as well as
      // not disabling the right one.
      const bool expect_insensitive = c.made_insensitive != nullptr && std::string_view(button) == c.made_insensitive;
      EXPECT_EQ(gtk_widget_get_sensitive(widget(button)), !expect_insensitive) << button;
    }
    close();
  }
}

// The key comes in through PageOptions and is sent as it is. It must stay out of the log both when
// the request is accepted and when it is refused and an error is logged.
TEST_F(PagesGui, TheDeviceKeyButtonSendsTheInstallationsKey) {
  open(PageOptions{std::string("0123456789")});
  sent_.clear();
  // gtk_button_clicked emits the signal directly, so it works on a button that is in no window.
  gtk_button_clicked(pages_->register_.set_key.get());
  EXPECT_EQ(sent_, std::vector<CoreRequestMessage>{req::SetDeviceKey{"0123456789"}});
  EXPECT_FALSE(any_log_contains("0123456789"));
  // Set with the window still open; the recorder looks at it on the next click.
  refuse_ = SendError::Closed;
  gtk_button_clicked(pages_->register_.set_key.get());
  EXPECT_EQ(logged(spdlog::level::err), std::vector<std::string>{"set device key:channel closed"});
  EXPECT_FALSE(any_log_contains("0123456789"));
}

// With default options there is no key to send, and the click must do nothing instead of sending
// an empty one.
TEST_F(PagesGui, WithoutADeviceKeyTheButtonSendsNothing) {
  open();
  sent_.clear();
  gtk_button_clicked(pages_->register_.set_key.get());
  EXPECT_TRUE(sent_.empty());
}

// ---- Refused sends ----

struct RefusedCase {
  const char* what;
  // Just enough text to get past the page's own checks, so that the request reaches the recorder
  // and is refused there.
  std::vector<Typed> typed;
  const char* start_page;
  const char* button;
  const char* error_prefix;  // nullptr: the refusal is dropped without a word
  // The page expected afterwards; nullptr means the start page stays. Only log-out sets it: it
  // goes to the auth page even though its request was refused.
  const char* end_page = nullptr;
};

// Runs nine actions against both kinds of refusal, 18 windows in all. Each must leave its button
// sensitive, including the two that are greyed out when their request is accepted, or the user
// could not try again.
TEST_F(PagesGui, ARefusedRequestIsLoggedAndLeavesTheButtonUsable) {
  const Typed alice{"auth.username", "alice"};
  const Typed domain{"register.domain", "d"};
  const Typed phone{"register.phone", "13800000000"};
  const std::vector<RefusedCase> cases{
      {"auth", {alice}, "auth", "auth.buttons.next", nullptr},
      {"login", {alice, {"login.password", "pw"}}, "login", "login.login", nullptr},
      {"forgotten password", {alice}, "login", "login.forget", "new passwd send code err:"},
      {"reset code", {alice}, "forget_passwd_code", "forget_passwd_code.next", "resetpasswd err:"},
      {"new password", {alice}, "new_passwd", "new_passwd.next", "new passwd err:"},
      {"sign-up code", {domain, phone}, "register", "register.next", "register send code err:"},
      {"sign-up code check", {domain, phone}, "register_code", "register_code.next", "register code err:"},
      {"sign-up", {domain, phone}, "account", "account.signup", "signup err:"},
      {"log-out", {}, "connect", "connect.logout", "Error to send disconnect message: ", "auth"},
  };
  for (const SendError refusal : {SendError::Full, SendError::Closed}) {
    for (const RefusedCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / " + send_error_text(refusal));
      open();
      forget_logs();
      sent_.clear();
      // Set only after open(), so the start's own GetUserInfo is accepted and adds no error line
      // to the log.
      refuse_ = refusal;
      gtk_stack_set_visible_child_name(pages_->stack.get(), c.start_page);
      for (const Typed& t : c.typed) gtk_entry_set_text(GTK_ENTRY(widget(t.entry)), t.text.c_str());
      gtk_button_clicked(GTK_BUTTON(widget(c.button)));
      drain();
      EXPECT_TRUE(sent_.empty());
      // The expected line is the prefix followed by the error's text, for example "signup
      // err:channel closed". Without a prefix no error line at all may be logged.
      const std::vector<std::string> expected =
          c.error_prefix != nullptr ? std::vector<std::string>{c.error_prefix + send_error_text(refusal)}
                                    : std::vector<std::string>{};
      EXPECT_EQ(logged(spdlog::level::err), expected);
      EXPECT_TRUE(gtk_widget_get_sensitive(widget(c.button)));
      EXPECT_EQ(visible_page(), c.end_page != nullptr ? c.end_page : c.start_page);
      // Ends the refusal before the next case builds its window, whose start request goes through
      // the same recorder.
      refuse_.reset();
      close();
    }
  }
}

// ---- The connect button ----

TEST_F(PagesGui, TheConnectButtonAsksWhatTheStateAllows) {
  struct Case {
    // Written into the stack's byte before the click. It is optional so that a stack without the
    // byte can be told from state 0.
    std::optional<std::uint8_t> state;  // nothing: no state byte on the stack
    std::optional<SendError> refuse = std::nullopt;
    std::vector<CoreRequestMessage> sent = {};
    std::vector<std::string> info;
    std::vector<std::string> error = {};
    // Has no default on purpose to be read with each case: false only where a request went out.
    bool sensitive_after;
  };
  const std::vector<std::string> just_clicked{"clicked connect ui"};
  const std::vector<std::string> to_connect{"clicked connect ui", "Notify to connect!"};
  const std::vector<std::string> to_disconnect{"clicked connect ui", "Notify to disconnect!"};
  // clang-format off
  const std::vector<Case> cases{
      {.state = std::nullopt, .info = just_clicked, .sensitive_after = true},
      {.state = 0, .info = just_clicked, .sensitive_after = true},
      {.state = 2, .info = just_clicked, .sensitive_after = true},
      {.state = 3, .info = just_clicked, .sensitive_after = true},
      {.state = 4, .sent = {req::Connect{}}, .info = to_connect, .sensitive_after = false},
      {.state = 5, .sent = {req::Disconnect{}}, .info = to_disconnect, .sensitive_after = false},
      {.state = 4, .refuse = SendError::Full, .info = to_connect,
       .error = {"Error to send connect message: no available capacity"}, .sensitive_after = true},
      {.state = 4, .refuse = SendError::Closed, .info = to_connect,
       .error = {"Error to send connect message: channel closed"}, .sensitive_after = true},
      {.state = 5, .refuse = SendError::Full, .info = to_disconnect,
       .error = {"Error to send disconnect message: no available capacity"}, .sensitive_after = true},
      {.state = 5, .refuse = SendError::Closed, .info = to_disconnect,
       .error = {"Error to send disconnect message: channel closed"}, .sensitive_after = true},
      {.state = 3, .refuse = SendError::Closed, .info = just_clicked, .sensitive_after = true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + (c.state ? std::to_string(*c.state) : std::string("missing")) + " refuse " +
                 (c.refuse ? send_error_text(*c.refuse) : std::string("none")));
    open();
    sent_.clear();
    forget_logs();
    gtk_stack_set_visible_child_name(pages_->stack.get(), "connect");
    // The byte is set through the pointer from state(), after open(), because a new window starts
    // with 0.
    if (c.state) {
      *state() = *c.state;
    } else {
      // Clearing the object data under this key takes the byte away from the stack, which the next
      // line confirms through find_state.
      g_object_set_data(G_OBJECT(pages_->stack.get()), "state", nullptr);
      ASSERT_EQ(state(), nullptr);
    }
    refuse_ = c.refuse;
    gtk_button_clicked(pages_->connect.connect_button.get());
    drain();
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(logged(spdlog::level::info), c.info);
    EXPECT_EQ(logged(spdlog::level::err), c.error);
    EXPECT_EQ(gtk_widget_get_sensitive(widget("connect.connect_button")), c.sensitive_after);
    EXPECT_EQ(visible_page(), "connect");
    // The click itself must not change the caption, whichever way the request went.
    EXPECT_STREQ(gtk_button_get_label(pages_->connect.connect_button.get()), "接入云网络");
    refuse_.reset();
    close();
  }
}

// ---- The autostart check ----

TEST_F(PagesGui, TheAutostartCheckWritesAndRemovesTheEntryAndItsMarkFollowsTheFile) {
  // What stands at ~/.config: a directory, nothing (the entry makes it), or a file (nothing can
  // be made under it).
  enum class Config { Directory, Missing, File };
  // One starting situation and the clicks made in it. after_clicks also sets the number of clicks,
  // and info must list one line for each of them.
  struct Case {
    const char* what;
    Config config;
    // Whether the entry file exists before the window opens, and so what the check must show at
    // first.
    bool present_at_start;
    std::vector<bool> after_clicks;  // the file's presence after each click
    std::vector<std::string> info;
  };
  const std::vector<Case> cases{
      {"absent, two clicks", Config::Directory, false, {true, false}, {"auto launch enable", "auto launch disable"}},
      {"present, two clicks", Config::Directory, true, {false, true}, {"auto launch disable", "auto launch enable"}},
      {"three clicks",
       Config::Directory,
       false,
       {true, false, true},
       {"auto launch enable", "auto launch disable", "auto launch enable"}},
      {"a new account without ~/.config", Config::Missing, false, {true, false},
       {"auto launch enable", "auto launch disable"}},
      {"the entry cannot be written", Config::File, false, {false, false}, {"auto launch enable", "auto launch enable"}},
  };
  ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears whatever the last case left at this path, be it a directory or a plain file;
    // remove_all handles both.
    fs::remove_all(home_ / ".config");
    if (c.config == Config::Directory) fs::create_directories(home_ / ".config");
    // With a regular file at this path no directory can be made below it, so writing the entry
    // fails without any need to change permissions. The temporary stream is closed at the end of
    // the statement.
    if (c.config == Config::File) std::ofstream(home_ / ".config") << "not a directory\n";
    if (c.present_at_start) {
      ASSERT_TRUE(autostart_.enable());
    }
    // Opened after the files are arranged, since the check takes its first mark from what is on
    // disk.
    open();
    forget_logs();
    GtkWidget* check = widget("connect.auto_connect");
    EXPECT_EQ(checked(check), c.present_at_start);
    EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)), c.present_at_start);
    // The mark is compared with the file after every click, not with the number of clicks. Where
    // the entry cannot be written, the first click tries to enable, no file appears and the mark
    // goes back to off; the second click therefore tries to enable again, which is why that case
    // logs "auto launch enable" twice.
    for (std::size_t i = 0; i < c.after_clicks.size(); ++i) {
      SCOPED_TRACE("click " + std::to_string(i + 1));
      gtk_button_clicked(GTK_BUTTON(check));
      drain();
      // Also works where .config is a regular file: a path below a non-directory counts as not
      // existing and raises no error.
      const bool present = fs::exists(autostart_file());
      EXPECT_EQ(present, c.after_clicks[i]);
      EXPECT_EQ(checked(check), present);
      EXPECT_EQ(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)), present);
      if (present) {
        std::ifstream in(autostart_file());
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), autostart_.content());
        // The full mode must be 0644. The umask of 022 set before the loop keeps the result from
        // depending on the shell that started the test.
        EXPECT_EQ(fs::status(autostart_file()).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
      }
    }
    // The exact list also shows that putting the mark right does not run the handler a second
    // time, which would add a line.
    EXPECT_EQ(logged(spdlog::level::info), c.info);
    // Only the start's GetUserInfo: the check sends nothing.
    EXPECT_EQ(sent_, std::vector<CoreRequestMessage>{req::GetUserInfo{}});
    close();
    // sent_ outlives the window, and the next case again expects exactly one GetUserInfo.
    sent_.clear();
    (void)autostart_.disable();
  }
}

// Covers both directions, an entry that appears and one that disappears while another page is in
// view.
TEST_F(PagesGui, TheAutostartMarkIsReadAgainWhenTheConnectPageShows) {
  open();
  GtkWidget* check = widget("connect.auto_connect");
  // Fatal, because a mark that was already set would make the check after the page change prove
  // nothing.
  ASSERT_FALSE(checked(check));
  // Written by another program while the window runs.
  ASSERT_TRUE(autostart_.enable());
  gtk_stack_set_visible_child_name(pages_->stack.get(), "connect");
  drain();
  EXPECT_TRUE(checked(check));
  EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)));
  // Leaves the connect page first: making the page that is already visible visible again would be
  // no change, and nothing would be read again.
  gtk_stack_set_visible_child_name(pages_->stack.get(), "auth");
  ASSERT_TRUE(autostart_.disable());
  gtk_stack_set_visible_child_name(pages_->stack.get(), "connect");
  drain();
  EXPECT_FALSE(checked(check));
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(check)));
}

// ---- Texts from the daemon ----

TEST_F(PagesGui, AnErrorTextFromTheDaemonIsShownInRedAsItIs) {
  // The plain text sent by the daemon and the label source it should become.
  struct Case {
    std::string text;
    std::string markup;
  };
  // The second case holds characters that mean something in markup. They must arrive escaped, so
  // that "<b>x</b>" is shown literally and not as a bold x. The empty text leaves an empty span
  // and not the text shown before it.
  const std::vector<Case> cases{
      {"密码错误", "<span foreground='red'>密码错误</span>"},
      {"<b>x</b> & 'y'", "<span foreground='red'>&lt;b&gt;x&lt;/b&gt; &amp; &apos;y&apos;</span>"},
      {"", "<span foreground='red'></span>"},
  };
  // One window serves all cases, so each text also has to replace the one before.
  open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ui::auth_ui::show_error(pages_->auth, c.text);
    GtkLabel* hint = pages_->auth.label.hint.get();
    // get_text gives what the user reads and must equal the input; get_label, on the next line,
    // gives the source with the colour and the escapes.
    EXPECT_EQ(gtk_label_get_text(hint), c.text);
    EXPECT_EQ(gtk_label_get_label(hint), c.markup);
  }
}

// ---- Lifetime ----

TEST_F(PagesGui, DestroyingTheWindowReleasesThePagesAndTheirHandlers) {
  // Takes raw pointers and registers them as weak pointers, which GObject sets to null when the
  // object goes away. They are copied before close(), because the record no longer exists after
  // it.
  open();
  gpointer stack = pages_->stack.get();
  gpointer username = pages_->auth.username.get();
  gpointer check = pages_->connect.auto_connect.get();
  // Not part of the window's tree, so destroying the window does not reach it. It goes only when
  // close() resets the record that holds it.
  gpointer set_key = pages_->register_.set_key.get();
  g_object_add_weak_pointer(G_OBJECT(stack), &stack);
  g_object_add_weak_pointer(G_OBJECT(username), &username);
  g_object_add_weak_pointer(G_OBJECT(check), &check);
  g_object_add_weak_pointer(G_OBJECT(set_key), &set_key);
  // Does both halves, destroying the window and dropping the record's handles, and then drains the
  // main loop before the pointers are looked at.
  close();
  EXPECT_EQ(stack, nullptr);
  EXPECT_EQ(username, nullptr);
  EXPECT_EQ(check, nullptr);
  EXPECT_EQ(set_key, nullptr);
}

}  // namespace

// The display has to be up and DISPLAY set before GTK is initialised, and GTK before any test
// builds a widget. If either step fails, the tests still run but are reported as skipped, with the
// reason.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  // Null on failure, with the explanation left in why.
  if (!(g_display = testing_support::VirtualDisplay::start(&why))) {
    g_skip_reason = "no X server: " + why;
  } else {
    ::setenv("DISPLAY", g_display->name().c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // No accessibility bus: it would outlive the test as a process of its own.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Unlike gtk_init, this returns FALSE when the display cannot be opened and does not end the
    // process, so the failure can become a skip reason.
    if (!gtk_init_check(&argc, &argv)) g_skip_reason = "GTK cannot open " + g_display->name();
  }
  const int status = RUN_ALL_TESTS();
  // Stops the server here, once the last window is gone, and not during the destruction of globals
  // after main.
  g_display.reset();
  return status;
}

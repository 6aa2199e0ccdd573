/*
 * Checks an editor of resolv.conf: text is parsed into a model, the tunnel's name server is put
 * first or taken out, and the canonical rendering replaces the file. Tables of before and after
 * text drive the first tests; later ones change the file, its links or their owners between calls
 * or from inside the edit callback. The fixture gives each test its own directory, so a listing
 * shows files left behind. Captured log records are compared whole, next to the typed error. Tests
 * of a connection carry the same position, hold state and written version from configure_dns
 * through keep_first to clear_dns, in that order.
 */
#include "core_daemon/route/resolv_conf.hpp"

#include "safe_dir.hpp"
#include "telvo_protocol/common/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
namespace rc = telvo_gui::core_daemon::route_operations::resolv_conf;
using rc::address_v4;
using Level = spdlog::level::level_enum;

// lines() keeps the records of this log target and drops the others, so log output from elsewhere
// in the process cannot upset a comparison.
constexpr std::string_view kTarget = "telvo_gui::core_daemon::route_operations";

// Binary mode keeps CR bytes visible to the comparisons. A file that cannot be opened reads as an
// empty string, because the stream's iterators are at their end at once.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and rewrites in place, so an existing file keeps its inode, mode and owner, unlike
// with rename_over. The temporary stream is closed at the end of the statement, so the content is
// there before the caller goes on.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Sorted because directory iteration has no defined order. Names that begin with a dot are listed
// too, so a hidden temporary file left by an edit makes the comparison fail.
std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Level and text are what a test compares of a log record; the defaulted equality lets whole
// vectors of them go into EXPECT_EQ.
struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Line. A failed comparison then shows level and text instead of raw bytes.
void PrintTo(const Line& line, std::ostream* os) {
  *os << spdlog::level::to_string_view(line.level).data() << ": " << line.message;
}

// Copies what the capture has recorded so far, in order. An empty result is how the tests state
// that an edit logged nothing under this target.
std::vector<Line> lines(telvo_protocol::log::ScopedCapture& capture) {
  std::vector<Line> out;
  for (const auto& record : capture.sink().records()) {
    if (record.target != kTarget) continue;
    out.push_back({record.level, record.message});
  }
  return out;
}

// The tunnel's server in most tests, the same address that the tables spell as 10.8.0.1.
const address_v4 kDns = address_v4({10, 8, 0, 1});
// Owners below this are system accounts; given here so that no case reads the host's login.defs.
const rc::Trust kTrust{.first_user_uid = 1000};
// Not below kTrust's limit of 1000, so a directory or file it owns counts as a person's and a link
// into it is refused.
constexpr uid_t kNobody = 65534;
// Below kTrust's limit of 1000, so a link that ends at a file of this owner is still followed.
constexpr uid_t kSystemAccount = 101;

// Lets one loop or table drive both operations, since a refusal has to hold for configuring and
// for clearing alike.
enum class Step { Configure, Clear };

// Uses the shortest overloads, without hold state, position, version or trust. Clear in this form
// takes out each entry equal to dns, as the edit table shows.
telvo_protocol::expected<void, rc::FileError> run(Step step, const fs::path& path, address_v4 dns) {
  return step == Step::Configure ? rc::configure_dns(path, dns) : rc::clear_dns(path, dns);
}

// Each test works in a fresh directory, preferably one that only root can change, and removes it
// afterwards. root_only_ tells the tests which kind they got, because absolute links are followed
// only when the directories above are protected too.
class ResolvConfFile : public ::testing::Test {
 protected:
  // Tries for a root-only directory first and falls back to one under GoogleTest's temporary
  // directory. An empty path from the helper is taken to mean that none could be made.
  void SetUp() override {
    dir_ = testing_support::make_root_only_temp_dir("resolv_conf");
    root_only_ = !dir_.empty();
    if (root_only_) return;
    std::string pattern = (fs::path(::testing::TempDir()) / "resolv_conf.XXXXXX").string();
    // mkdtemp overwrites the six X characters in the buffer, so it needs writable storage, and the
    // string holds the real name only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw for a file system error, so a failed cleanup does not
    // turn a passed test into a failed one. Links inside are removed as links, without touching
    // what they point to.
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
  // No one but root can write the directories above dir_: an absolute link into it is followed.
  bool root_only_ = false;
};

// --- The text: every keyword and option, in and out ------------------------------------------

struct EditCase {
  // Shown through SCOPED_TRACE when a check fails, as the loop itself does not tell which row was
  // running.
  const char* name;
  const char* before;
  Step step;
  // Text form because a constexpr table is easiest to read that way; the test turns it into an
  // address for each row.
  const char* dns;
  // Has to be in canonical form itself, since the test also parses this text and expects the
  // rendering to give back the same bytes.
  const char* after;
};

// The expected texts fix the canonical order: a signature, name servers, domain and search in the
// order of their last lines, sortlist, numeric options, then flags in a fixed order, one option to
// a line. Numbers at their defaults vanish: "ndots:1 timeout:5 attempts:2" renders nothing. A
// later number replaces an earlier one, so ndots:4 followed by ndots:007 becomes ndots:7, while
// sortlist lines add up. Configure adds its server without looking for an equal entry; Clear
// removes each equal one.
constexpr EditCase kEdits[] = {
    {"empty file", "", Step::Configure, "10.8.0.1", "nameserver 10.8.0.1\n"},
    {"comment dropped, old server second", "# written by hand\nnameserver 192.168.1.1\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"servers keep their order after the new one", "nameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 9.9.9.9\n",
     Step::Configure, "10.8.0.1", "nameserver 10.8.0.1\nnameserver 1.1.1.1\nnameserver 8.8.8.8\nnameserver 9.9.9.9\n"},
    {"blank lines, blanks, tabs, CRLF and both comment marks",
     "\n   \n; semicolon comment\n\t nameserver\t192.168.1.1   # trailing\r\n\r\nnameserver 192.168.1.2;x\n",
     Step::Configure, "10.8.0.1", "nameserver 10.8.0.1\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n"},
    {"no final newline", "nameserver 192.168.1.1", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"an equal entry is not looked for", "nameserver 10.8.0.1\nnameserver 192.168.1.1\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nnameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"IPv6 servers in their usual form, zone kept",
     "nameserver 2001:DB8:0:0::53\nnameserver fe80:0::1%eth0\nnameserver ::ffff:10.8.0.1\n", Step::Configure,
     "10.8.0.1", "nameserver 10.8.0.1\nnameserver 2001:db8::53\nnameserver fe80::1%eth0\nnameserver ::ffff:10.8.0.1\n"},
    {"domain", "domain example.com\n", Step::Configure, "10.8.0.1", "nameserver 10.8.0.1\ndomain example.com\n"},
    {"search with several names", "search a.example  b.example\tc.example\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nsearch a.example b.example c.example\n"},
    {"domain before search keeps its place", "domain d.example\nsearch s.example\nnameserver 1.1.1.1\n",
     Step::Configure, "10.8.0.1", "nameserver 10.8.0.1\nnameserver 1.1.1.1\ndomain d.example\nsearch s.example\n"},
    {"search before domain keeps its place", "search s.example\ndomain d.example\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nsearch s.example\ndomain d.example\n"},
    {"the last domain and the last search win, in their last order",
     "domain one.example\nsearch s1.example\ndomain two.example\nsearch s2.example s3.example\n", Step::Configure,
     "10.8.0.1", "nameserver 10.8.0.1\ndomain two.example\nsearch s2.example s3.example\n"},
    {"sortlist with and without netmask, lines add up",
     "sortlist 130.155.160.0/255.255.240.0 130.155.0.0\nsortlist 10.0.0.0/255.0.0.0\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nsortlist 130.155.160.0/255.255.240.0 130.155.0.0 10.0.0.0/255.0.0.0\n"},
    {"options debug", "options debug\n", Step::Configure, "10.8.0.1", "nameserver 10.8.0.1\noptions debug\n"},
    {"numbers away from their defaults", "options ndots:3 timeout:7 attempts:4\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\noptions ndots:3\noptions timeout:7\noptions attempts:4\n"},
    {"numbers at their defaults are left out", "options ndots:1 timeout:5 attempts:2\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\n"},
    {"the last number wins, leading zeros read", "options ndots:4\noptions ndots:007 timeout:0\n", Step::Configure,
     "10.8.0.1", "nameserver 10.8.0.1\noptions ndots:7\noptions timeout:0\n"},
    {"every flag, one per line in the fixed order",
     "options trust-ad no-reload use-vc no-tld-query single-request-reopen single-request\n"
     "options edns0 ip6-dotint ip6-bytestring inet6 no-check-names rotate debug\n",
     Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\noptions debug\noptions rotate\noptions no-check-names\noptions inet6\n"
     "options ip6-bytestring\noptions ip6-dotint\noptions edns0\noptions single-request\n"
     "options single-request-reopen\noptions no-tld-query\noptions use-vc\noptions no-reload\noptions trust-ad\n"},
    {"no_tld_query is no-tld-query", "options no_tld_query\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\noptions no-tld-query\n"},
    {"no-ip6-dotint undoes ip6-dotint", "options ip6-dotint\noptions no-ip6-dotint edns0\n", Step::Configure,
     "10.8.0.1", "nameserver 10.8.0.1\noptions edns0\n"},
    {"a repeated flag is one line", "options rotate rotate\noptions rotate\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\noptions rotate\n"},
    {"a whole file in disorder comes back in the canonical order",
     "# Generated by a resolver service\noptions edns0 trust-ad ndots:2\nsortlist 192.168.0.0/255.255.0.0\n"
     "search lan.example\nnameserver 127.0.0.53\n\ndomain home.example\nnameserver 192.168.1.1\n",
     Step::Configure, "10.8.0.1",
     "# Generated by a resolver service\n"
     "nameserver 10.8.0.1\nnameserver 127.0.0.53\nnameserver 192.168.1.1\nsearch lan.example\n"
     "domain home.example\nsortlist 192.168.0.0/255.255.0.0\noptions ndots:2\noptions edns0\noptions trust-ad\n"},
    // So that the manager knows the file as its own and never keeps the daemon's as the machine's.
    {"a manager's signature stays at the top, other comments go",
     "# Generated by resolvconf\n# another comment\nnameserver 192.168.1.1 # the router\n", Step::Configure, "10.8.0.1",
     "# Generated by resolvconf\nnameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"a signature of a file saved with CRLF line ends loses the CR",
     "#Generated by NetworkManager \r\nnameserver 192.168.1.1\r\n", Step::Configure, "10.8.0.1",
     "#Generated by NetworkManager\nnameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"a signature below the first line is a comment like any other",
     "nameserver 192.168.1.1\n# Generated by resolvconf\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"a first comment that signs nothing goes", "# Generated\nnameserver 192.168.1.1\n", Step::Configure, "10.8.0.1",
     "nameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"a signature without a name signs nothing", "# Generated by \t\nnameserver 192.168.1.1\n", Step::Configure,
     "10.8.0.1", "nameserver 10.8.0.1\nnameserver 192.168.1.1\n"},
    {"clear: the signature stays", "# Generated by dhcpcd from eth0.dhcp\nnameserver 10.8.0.1\nnameserver 1.1.1.1\n",
     Step::Clear, "10.8.0.1", "# Generated by dhcpcd from eth0.dhcp\nnameserver 1.1.1.1\n"},
    {"clear of a signed file's last server leaves the signature", "# Generated by resolvconf\nnameserver 10.8.0.1\n",
     Step::Clear, "10.8.0.1", "# Generated by resolvconf\n"},
    {"clear: every equal entry goes, the rest keep their order",
     "nameserver 10.8.0.1\nnameserver 1.1.1.1\nnameserver 10.8.0.1\nnameserver 8.8.8.8\nsearch x.example\n",
     Step::Clear, "10.8.0.1", "nameserver 1.1.1.1\nnameserver 8.8.8.8\nsearch x.example\n"},
    {"clear: a file without the address is rewritten all the same", "# comment\noptions   rotate\nnameserver 1.1.1.1\n",
     Step::Clear, "10.8.0.1", "nameserver 1.1.1.1\noptions rotate\n"},
    {"clear: the IPv4-mapped IPv6 form is another address", "nameserver ::ffff:10.8.0.1\nnameserver 10.8.0.1\n",
     Step::Clear, "10.8.0.1", "nameserver ::ffff:10.8.0.1\n"},
    {"clear before any configure: 0.0.0.0", "nameserver 0.0.0.0\nnameserver 1.1.1.1\n", Step::Clear, "0.0.0.0",
     "nameserver 1.1.1.1\n"},
    {"clear of the last server leaves an empty file", "nameserver 10.8.0.1\n", Step::Clear, "10.8.0.1", ""},
};

// Runs each row against a real file and then checks that its expected text is a fixed point of
// parse and render. Without that second check a row could accept output that the next edit would
// change again.
TEST_F(ResolvConfFile, EditsAndCanonicalForm) {
  const fs::path path = dir_ / "resolv.conf";
  for (const EditCase& c : kEdits) {
    SCOPED_TRACE(c.name);
    write_file(path, c.before);
    // Made anew for each row after the file is set up, so the records belong to this one edit.
    telvo_protocol::log::ScopedCapture capture;
    const auto result = run(c.step, path, address_v4::from_string(c.dns));
    EXPECT_TRUE(result);
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(lines(capture), std::vector<Line>{});
    // The only entry left must be the file itself: a temporary file that outlives a successful
    // edit would be a second name here.
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"resolv.conf"});
    // What was written reads back to itself.
    auto again = rc::parse(c.after);
    // ASSERT rather than EXPECT, because the value is dereferenced on the next line.
    ASSERT_TRUE(again) << rc::to_string(again.error());
    EXPECT_EQ(rc::render(*again), c.after);
  }
}

// Text that must be refused whole, with the exact reason. The same rows serve the test on files
// and the test on bare text.
struct RejectCase {
  const char* name;
  // A view instead of a C string, so that one row can carry text beyond an embedded NUL by giving
  // its length.
  std::string_view text;
  const char* error;
};

// "SECRET" marks file content that must never reach the log.
constexpr RejectCase kRejects[] = {
    {"unknown option", "nameserver 1.1.1.1\noptions rotate SECRET\n", "line 2: options: unknown option"},
    {"option newer than the grammar", "options no-aaaa\n", "line 1: options: unknown option"},
    {"flag with a value", "options debug:1\n", "line 1: options: unknown option"},
    {"option names are case-sensitive", "options Rotate\n", "line 1: options: unknown option"},
    {"unknown keyword", "\n\nSECRET 1.2.3.4\n", "line 3: unknown keyword"},
    {"keywords are case-sensitive", "Nameserver 1.1.1.1\n", "line 1: unknown keyword"},
    {"keyword glued to more letters", "nameservers 1.1.1.1\n", "line 1: unknown keyword"},
    {"nameserver without address", "nameserver   # none\n", "line 1: nameserver: missing value"},
    {"nameserver with two addresses", "nameserver 1.1.1.1 SECRET\n", "line 1: nameserver: extra value"},
    {"nameserver with a name", "nameserver SECRET.example\n", "line 1: nameserver: invalid address"},
    {"short IPv4", "nameserver 10.8.1\n", "line 1: nameserver: invalid address"},
    {"IPv4 with leading zero", "nameserver 010.8.0.1\n", "line 1: nameserver: invalid address"},
    {"IPv4 with a port", "nameserver 10.8.0.1:53\n", "line 1: nameserver: invalid address"},
    {"IPv4 with a zone", "nameserver 10.8.0.1%eth0\n", "line 1: nameserver: invalid address"},
    {"IPv6 with an empty zone", "nameserver fe80::1%\n", "line 1: nameserver: invalid address"},
    {"IPv6 with two zones", "nameserver fe80::1%a%b\n", "line 1: nameserver: invalid address"},
    {"domain without name", "domain\n", "line 1: domain: missing value"},
    {"domain with two names", "domain a.example SECRET\n", "line 1: domain: extra value"},
    {"search without name", "search\t\n", "line 1: search: missing value"},
    {"sortlist without entry", "sortlist\n", "line 1: sortlist: missing value"},
    {"sortlist with a name", "sortlist 10.0.0.0 SECRET\n", "line 1: sortlist: invalid entry"},
    {"sortlist with a prefix length", "sortlist 10.0.0.0/8\n", "line 1: sortlist: invalid entry"},
    {"sortlist with an empty netmask", "sortlist 10.0.0.0/\n", "line 1: sortlist: invalid entry"},
    {"sortlist with an IPv6 address", "sortlist ::1\n", "line 1: sortlist: invalid entry"},
    {"options without option", "options\n", "line 1: options: missing value"},
    {"number without value", "options ndots\n", "line 1: options: missing value of ndots"},
    {"number empty", "options timeout:\n", "line 1: options: invalid value of timeout"},
    {"number not decimal", "options attempts:0x3\n", "line 1: options: invalid value of attempts"},
    {"number negative", "options ndots:-1\n", "line 1: options: invalid value of ndots"},
    {"number with a sign", "options ndots:+1\n", "line 1: options: invalid value of ndots"},
    {"number too large", "options timeout:4294967296\n", "line 1: options: invalid value of timeout"},
    {"control character in a name", "search a.example b\x01SECRET\n", "line 1: control character"},
    {"NUL after an address", std::string_view("nameserver 1.1.1.1\0SECRET\n", 27), "line 1: control character"},
    {"not UTF-8", "domain ok.example\nsearch \xff\xfe\n", "line 2: not UTF-8"},
};

// Clear is as strict as Configure: a file with one line outside the grammar is not rewritten at
// all, because rendering the model would silently drop what the parser did not understand.
TEST_F(ResolvConfFile, RejectedTextLeavesTheFileUnchanged) {
  const fs::path path = dir_ / "resolv.conf";
  for (const RejectCase& c : kRejects) {
    for (const Step step : {Step::Configure, Step::Clear}) {
      SCOPED_TRACE(c.name);
      // Built from the view, so it keeps the embedded NUL and the later comparison covers the
      // bytes after it.
      const std::string before(c.text);
      write_file(path, before);
      // A lambda called on the spot lets the result be const. Inside it EXPECT is used because
      // GoogleTest's ASSERT macros return without a value and so do not compile in a function that
      // returns one.
      const struct stat st_before = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st;
      }();
      telvo_protocol::log::ScopedCapture capture;
      const auto result = run(step, path, kDns);
      ASSERT_FALSE(result);
      // The error is a variant with one alternative for each stage that can fail; ParseFailed
      // carries the parser's own error, whose text the table gives.
      const auto* failed = std::get_if<rc::ParseFailed>(&result.error());
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(rc::to_string(failed->error), c.error);
      // Exactly one record at error level, made of a fixed prefix and the parser's reason.
      // Comparing the whole text also proves that nothing from the file was appended.
      EXPECT_EQ(lines(capture), (std::vector<Line>{{Level::err, std::string("resolv parse err:") + c.error}}));
      EXPECT_EQ(read_file(path), before);
      struct stat st_after {};
      ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
      EXPECT_EQ(st_after.st_ino, st_before.st_ino);  // not even replaced by an equal copy
      EXPECT_EQ(entries(dir_), std::vector<std::string>{"resolv.conf"});
    }
  }
}

// Goes through the fmt formatter, where the file test uses to_string; both must give the table's
// text. The search for the marker states the rule directly, should someone ever put file content
// into a row's expected message.
TEST(ResolvConfText, ParseErrorsNameTheLineAndNeverTheContent) {
  for (const RejectCase& c : kRejects) {
    SCOPED_TRACE(c.name);
    const auto parsed = rc::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(fmt::format("{}", parsed.error()), c.error);
    EXPECT_EQ(fmt::format("{}", parsed.error()).find("SECRET"), std::string::npos);
  }
}

// Compares the parsed model field by field with one built by hand, then renders it. The round
// trips in the edit table would not notice two parser and renderer mistakes that cancel each other
// out.
TEST(ResolvConfText, ModelOfAFullFile) {
  const auto parsed = rc::parse(
      "nameserver 192.168.1.1\nnameserver fe80::1%wlan0\nsearch b.example\ndomain a.example\n"
      "sortlist 10.0.0.0/255.0.0.0 172.16.0.0\noptions ndots:2 timeout:1 attempts:3 rotate edns0 trust-ad\n");
  ASSERT_TRUE(parsed) << rc::to_string(parsed.error());
  rc::Config expected;
  // The second member is the zone, kept apart from the address: "fe80::1%wlan0" becomes the
  // address fe80::1 and the text wlan0. An entry without a zone has {} there.
  expected.nameservers = {{address_v4({192, 168, 1, 1}), {}}, {rc::address_v6::from_string("fe80::1"), "wlan0"}};
  expected.domain = "a.example";
  expected.search = {"b.example"};
  // Domain and search live in separate fields, so their order in the file needs this flag. Without
  // it the rendering could not put search first again, as the input has it.
  expected.search_before_domain = true;
  expected.sortlist = {{address_v4({10, 0, 0, 0}), address_v4({255, 0, 0, 0})}, {address_v4({172, 16, 0, 0}), {}}};
  expected.options.ndots = 2;
  expected.options.timeout = 1;
  expected.options.attempts = 3;
  expected.options.rotate = true;
  expected.options.edns0 = true;
  expected.options.trust_ad = true;
  EXPECT_TRUE(*parsed == expected);
  // The single options line of the input comes back as six lines, numbers first and then flags.
  EXPECT_EQ(rc::render(*parsed),
            "nameserver 192.168.1.1\nnameserver fe80::1%wlan0\nsearch b.example\ndomain a.example\n"
            "sortlist 10.0.0.0/255.0.0.0 172.16.0.0\noptions ndots:2\noptions timeout:1\noptions attempts:3\n"
            "options rotate\noptions edns0\noptions trust-ad\n");
}

TEST(ResolvConfText, EditsOnTheModel) {
  rc::Config config;
  config.nameservers = {{address_v4({1, 1, 1, 1}), {}}, {kDns, {}}};
  rc::put_first(config, kDns);
  // ASSERT, because the checks below index the vector and would read past its end if an entry were
  // missing.
  ASSERT_EQ(config.nameservers.size(), 3u);
  EXPECT_EQ(config.nameservers[0].to_string(), "10.8.0.1");
  EXPECT_EQ(config.nameservers[1].to_string(), "1.1.1.1");
  EXPECT_EQ(config.nameservers[2].to_string(), "10.8.0.1");
  rc::take_out(config, kDns);
  ASSERT_EQ(config.nameservers.size(), 1u);
  EXPECT_EQ(config.nameservers[0].to_string(), "1.1.1.1");
  // With no equal entry left, the call is a no-op and not an error; the size stays 1.
  rc::take_out(config, kDns);
  EXPECT_EQ(config.nameservers.size(), 1u);
}

// --- The file step ------------------------------------------------------------------------------

TEST_F(ResolvConfFile, ConfigureThenClearGivesTheCanonicalOriginal) {
  // Clear does not restore the original bytes. It gives the canonical form of the original, so the
  // comment and the blank line are gone and "edns0 rotate" has become two lines with rotate first.
  const fs::path path = dir_ / "resolv.conf";
  write_file(path, "# managed by hand\nnameserver 192.168.1.1\n\nsearch lan.example\noptions edns0 rotate\n");
  telvo_protocol::log::ScopedCapture capture;
  ASSERT_TRUE(rc::configure_dns(path, kDns));
  EXPECT_EQ(read_file(path),
            "nameserver 10.8.0.1\nnameserver 192.168.1.1\nsearch lan.example\noptions rotate\noptions edns0\n");
  ASSERT_TRUE(rc::clear_dns(path, kDns));
  EXPECT_EQ(read_file(path), "nameserver 192.168.1.1\nsearch lan.example\noptions rotate\noptions edns0\n");
  // Two Configures without a Clear list the address twice; one Clear takes out both.
  ASSERT_TRUE(rc::configure_dns(path, kDns));
  ASSERT_TRUE(rc::configure_dns(path, kDns));
  EXPECT_EQ(read_file(path),
            "nameserver 10.8.0.1\nnameserver 10.8.0.1\nnameserver 192.168.1.1\nsearch lan.example\n"
            "options rotate\noptions edns0\n");
  ASSERT_TRUE(rc::clear_dns(path, kDns));
  EXPECT_EQ(read_file(path), "nameserver 192.168.1.1\nsearch lan.example\noptions rotate\noptions edns0\n");
  // The capture spans all five edits above, so a single stray record from one of them fails here.
  EXPECT_EQ(lines(capture), std::vector<Line>{});
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"resolv.conf"});
}

// In global mode `options rotate` would send every other look-up to the machine's own name
// servers first, outside the tunnel.
rc::Nameserver server(const char* text) {
  // The result is dereferenced at once, so the argument has to be a literal that parses as an
  // address, with a zone where one is wanted.
  return *rc::parse_nameserver(text);
}

// Either would send look-ups to the machine's own servers outside the tunnel: `options rotate`
// every other time, a server listed after the tunnel's whenever the tunnel's is slow to answer.
TEST_F(ResolvConfFile, GlobalModeHoldsRotateAndTheMachinesServersOutUntilClear) {
  // Follows what moves between the file and GlobalHold. With hold set, rotate and the machine's
  // servers leave the file and are kept in the struct; with hold unset, or on Clear, they go back.
  // The first table checks single Configure calls, the blocks after it check whole connections.
  const fs::path path = dir_ / "resolv.conf";
  struct Case {
    const char* name;
    const char* before;
    // State before the call: hold is the mode wanted now, while rotate_held and servers are what
    // an earlier global Configure has already taken out of the file.
    rc::GlobalHold rotate;
    const char* after;
    // Whether the option is kept out after the call. It stays false when the file had no rotate,
    // so that a later Clear does not add an option the machine did not have.
    bool held_after;
    std::vector<rc::Nameserver> servers_after;
  };
  const Case cases[] = {
      {"global mode holds it out",
       "nameserver 192.168.1.1\noptions rotate edns0\n",
       {.hold = true, .rotate_held = false},
       "nameserver 10.8.0.1\noptions edns0\n",
       true,
       {server("192.168.1.1")}},
      {"a second global Configure finds both held already",
       "nameserver 10.8.0.1\n",
       {.hold = true, .rotate_held = true, .servers = {server("192.168.1.1")}},
       "nameserver 10.8.0.1\nnameserver 10.8.0.1\n",
       true,
       {server("192.168.1.1")}},
      {"global mode without the option holds the servers alone",
       "nameserver 192.168.1.1\n",
       {.hold = true, .rotate_held = false},
       "nameserver 10.8.0.1\n",
       false,
       {server("192.168.1.1")}},
      {"IPv6 servers, on the link's prefix or link-local, are held too",
       "nameserver 2001:db8:1::1\nnameserver fe80::1%eth0\nnameserver 192.168.1.1\n",
       {.hold = true},
       "nameserver 10.8.0.1\n",
       false,
       {server("2001:db8:1::1"), server("fe80::1%eth0"), server("192.168.1.1")}},
      {"split mode leaves them",
       "nameserver 192.168.1.1\noptions rotate\n",
       {.hold = false, .rotate_held = false},
       "nameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate\n",
       false,
       {}},
      {"split mode after global gives both back",
       "nameserver 10.8.0.1\n",
       {.hold = false, .rotate_held = true, .servers = {server("192.168.1.1")}},
       "nameserver 10.8.0.1\nnameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate\n",
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.before);
    // Handed to configure_dns and later to clear_dns, so that the machine's own entry of the
    // tunnel's server can go back to its place. Fresh for each row, since a value from another
    // file would be wrong here.
    std::optional<std::size_t> listed_at;
    // A copy, because configure_dns updates the hold in place and the table is const.
    rc::GlobalHold rotate = c.rotate;
    ASSERT_TRUE(rc::configure_dns(path, kDns, listed_at, rotate));
    EXPECT_EQ(read_file(path), c.after);
    EXPECT_EQ(rotate.rotate_held, c.held_after);
    EXPECT_EQ(rotate.servers, c.servers_after);
  }

  // The machine's own entry of the tunnel's server and its place come back with the rest.
  write_file(path, "nameserver 192.168.1.1\nnameserver 10.8.0.1\nnameserver 192.168.1.2\n");
  {
    std::optional<std::size_t> listed_at;
    rc::GlobalHold held{.hold = true};
    ASSERT_TRUE(rc::configure_dns(path, kDns, listed_at, held));
    EXPECT_EQ(read_file(path), "nameserver 10.8.0.1\nnameserver 10.8.0.1\n");
    // No version of the written file is given, so Clear cannot compare and gives back what was
    // held. ClearFollowsTheManagersNewerFile covers the calls that do pass one.
    std::optional<rc::Version> unknown;
    ASSERT_TRUE(rc::clear_dns(path, kDns, listed_at, held, unknown));
    // The machine's entry returns between the two held servers, where it stood, and not at the
    // front where the tunnel's entry was.
    EXPECT_EQ(read_file(path), "nameserver 192.168.1.1\nnameserver 10.8.0.1\nnameserver 192.168.1.2\n");
  }

  // Connected in global mode; the manager rewrites the file as it had it, twice; then Clear.
  const std::string machines = "# Generated by resolvconf\nnameserver 192.168.1.1\noptions rotate edns0\n";
  // The state that Configure has to reach and that each later keep_first has to bring back,
  // whatever the manager wrote in between.
  const std::string connected = "# Generated by resolvconf\nnameserver 10.8.0.1\noptions edns0\n";
  write_file(path, machines);
  std::optional<std::size_t> listed_at;
  rc::GlobalHold rotate{.hold = true};
  ASSERT_TRUE(rc::configure_dns(path, kDns, listed_at, rotate));
  EXPECT_EQ(read_file(path), connected);
  for (const char* rewrite :
       {"# Generated by resolvconf\nnameserver 192.168.1.1\noptions rotate edns0\n",
        // The tunnel's server kept first, the option back all the same.
        "# Generated by resolvconf\nnameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate edns0\n"}) {
    SCOPED_TRACE(rewrite);
    write_file(path, rewrite);
    // The result has two levels: whether the call succeeded, and inside it whether the file had to
    // be written. A rewrite by the manager gives true, a file that is already right gives false.
    const auto rewritten = rc::keep_first(path, kDns, rotate);
    ASSERT_TRUE(rewritten);
    EXPECT_TRUE(*rewritten);
    EXPECT_EQ(read_file(path), connected);
    EXPECT_TRUE(rotate.rotate_held);
    // Right already: not touched again.
    const auto again = rc::keep_first(path, kDns, rotate);
    ASSERT_TRUE(again);
    // Matters for a caller that watches the file: if a correct file were written again, each write
    // would raise the next change and the watch would never come to rest.
    EXPECT_FALSE(*again);
  }
  ASSERT_TRUE(rc::clear_dns(path, kDns, listed_at, rotate, std::nullopt));
  // Rotate and the server come back although two rewrites happened in between, because keep_first
  // left them in the hold. The options now stand on separate lines, as rendered.
  EXPECT_EQ(read_file(path), "# Generated by resolvconf\nnameserver 192.168.1.1\noptions rotate\noptions edns0\n");
  // Compares models, so the different layout of the options line does not count as a difference.
  EXPECT_EQ(rc::parse(read_file(path)), rc::parse(machines));

  // Split mode: a rewrite with the option is left as it is, the server put first.
  write_file(path, machines);
  // A default hold behaves as split mode: keep_first moves the tunnel's server to the front and
  // leaves rotate and the machine's server in the file.
  rc::GlobalHold split;
  const auto rewritten = rc::keep_first(path, kDns, split);
  ASSERT_TRUE(rewritten);
  EXPECT_TRUE(*rewritten);
  EXPECT_EQ(read_file(path),
            "# Generated by resolvconf\nnameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate\noptions edns0\n");
  EXPECT_FALSE(split.rotate_held);
}

// A manager puts its newer file in place by a rename, as resolvconf and NetworkManager do.
void rename_over(const fs::path& path, std::string_view content) {
  // The new file is made in the same directory, because a rename is atomic only within one file
  // system. Afterwards path has another inode and the temporary name is gone, so entries() still
  // sees one file.
  const fs::path fresh = path.parent_path() / ".manager.new";
  write_file(fresh, content);
  fs::rename(fresh, path);
}

// The callback of edit_file runs after the read and before the write, so a change made from it
// falls exactly into the gap a manager could hit. An edit based on the old text must be dropped
// and done again on the newer one, up to a fixed number of attempts.
TEST_F(ResolvConfFile, NewerFileRenamedOverDuringTheEditIsEditedInstead) {
  const fs::path path = dir_ / "resolv.conf";
  const std::string newer = "nameserver 192.168.2.1\nsearch cafe.example\n";
  struct Case {
    const char* name;
    // What the manager does while the daemon's edit runs, at the edit's `attempt` (0 first).
    void (*meanwhile)(const fs::path& path, const std::string& newer, int attempt);
    // Whether the edit succeeds in the end; after is compared only if it does.
    bool written;
    const char* after;
  };
  // The lambdas capture nothing, because they have to convert to plain function pointers; file,
  // text and attempt come in as arguments.
  const Case cases[] = {
      {"renamed over once",
       [](const fs::path& file, const std::string& text, int attempt) {
         if (attempt == 0) rename_over(file, text);
       },
       true, "nameserver 10.8.0.1\nnameserver 192.168.2.1\nsearch cafe.example\n"},
      {"written in place once",
       [](const fs::path& file, const std::string& text, int attempt) {
         // This keeps the inode, so comparing inodes alone would not reveal the change.
         if (attempt == 0) write_file(file, text);
       },
       true, "nameserver 10.8.0.1\nnameserver 192.168.2.1\nsearch cafe.example\n"},
      {"renamed over at every attempt",
       [](const fs::path& file, const std::string& text, int attempt) {
         rename_over(file, text + "nameserver 192.168.2." + std::to_string(10 + attempt) + "\n");
       },
       false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "nameserver 192.168.1.1\nsearch home.example\n");
    // Counts the callback's runs, and so the reads of the file. It must start at 0 for each row,
    // since the row's function acts on that value.
    int attempt = 0;
    const auto result = rc::edit_file(
        path,
        [&](rc::Config& config) {
          rc::put_first(config, kDns);
          // Runs after the model was changed but before anything is written. The increment hands 0
          // to the first run.
          c.meanwhile(path, newer, attempt++);
        },
        kTrust);
    EXPECT_EQ(static_cast<bool>(result), c.written);
    if (c.written) {
      EXPECT_EQ(attempt, 2);
      EXPECT_EQ(read_file(path), c.after);
    } else {
      ASSERT_FALSE(result);
      // Giving up is a refusal and not a write error: nothing went wrong with the file, somebody
      // else kept changing it.
      ASSERT_TRUE(std::holds_alternative<rc::Refused>(result.error()));
      EXPECT_TRUE(telvo_gui::utils::atomic_file::is_replaced_meanwhile(std::get<rc::Refused>(result.error()).error));
      // The callback ran once for each allowed attempt, so the last rewrite ends in 10 plus
      // kEditAttempts minus 1.
      EXPECT_EQ(attempt, rc::kEditAttempts);
      // The manager's last version stands, untouched.
      EXPECT_EQ(read_file(path), newer + "nameserver 192.168.2." + std::to_string(10 + rc::kEditAttempts - 1) + "\n");
    }
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"resolv.conf"});
  }
}

TEST_F(ResolvConfFile, ClearFollowsTheManagersNewerFile) {
  const fs::path path = dir_ / "resolv.conf";
  struct Case {
    const char* name;
    const char* machines;
    // Becomes the hold flag. The rows about rotate need global mode; those about the tunnel's own
    // entry use split mode, where the machine's servers stay in the file.
    bool global;
    // The manager's newer file, renamed over the daemon's while connected.
    const char* newer;
    // Whether the daemon sees the change (its watch) before the Clear.
    bool kept_first;
    const char* after_clear;
  };
  // The last two rows differ in where the manager lists 10.8.0.1. In second place it is the
  // manager's own entry and survives Clear; in first place it is the daemon's entry carried over,
  // and goes.
  const Case cases[] = {
      {"rotate dropped by the manager stays dropped", "nameserver 192.168.1.1\noptions rotate edns0\n", true,
       "nameserver 192.168.2.1\noptions edns0\n", true, "nameserver 192.168.2.1\noptions edns0\n"},
      {"the same, Clear before the watch saw it", "nameserver 192.168.1.1\noptions rotate edns0\n", true,
       "nameserver 192.168.2.1\noptions edns0\n", false, "nameserver 192.168.2.1\noptions edns0\n"},
      {"rotate the manager keeps comes back", "nameserver 192.168.1.1\noptions rotate\n", true,
       "nameserver 192.168.2.1\noptions rotate\n", true, "nameserver 192.168.2.1\noptions rotate\n"},
      {"the user's tunnel entry dropped by the manager stays dropped", "nameserver 10.8.0.1\nnameserver 192.168.1.1\n",
       false, "nameserver 192.168.2.1\n", true, "nameserver 192.168.2.1\n"},
      {"the same, Clear before the watch saw it", "nameserver 10.8.0.1\nnameserver 192.168.1.1\n", false,
       "nameserver 192.168.2.1\n", false, "nameserver 192.168.2.1\n"},
      {"the manager's own entry of it stays where it put it", "nameserver 192.168.1.1\n", false,
       "nameserver 192.168.2.1\nnameserver 10.8.0.1\n", true, "nameserver 192.168.2.1\nnameserver 10.8.0.1\n"},
      {"the tunnel's entry carried over is still the tunnel's", "nameserver 192.168.1.1\n", false,
       "nameserver 10.8.0.1\nnameserver 192.168.2.1\n", true, "nameserver 192.168.2.1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.machines);
    std::optional<std::size_t> listed_at;
    rc::GlobalHold rotate{.hold = c.global};
    // Filled in by configure_dns and passed on to keep_first and clear_dns. The same variable has
    // to go through the whole sequence, as each step judges the file against the last write.
    std::optional<rc::Version> written;
    ASSERT_TRUE(rc::configure_dns(path, kDns, listed_at, rotate, written, kTrust));
    ASSERT_TRUE(written);
    rename_over(path, c.newer);
    // When this step is left out, clear_dns is the first to meet the newer file and has to reach
    // the same result by itself.
    if (c.kept_first) {
      ASSERT_TRUE(rc::keep_first(path, kDns, rotate, listed_at, written, kTrust));
      // Index 0 is the front of the list: resolvers ask servers in order, so the tunnel's has to
      // be there while connected.
      EXPECT_EQ(rc::position_of(*rc::parse(read_file(path)), kDns), std::size_t{0});
    }
    ASSERT_TRUE(rc::clear_dns(path, kDns, listed_at, rotate, written, kTrust));
    EXPECT_EQ(read_file(path), c.after_clear);
  }

  // The daemon's own file, however often the watch looked at it, gives back what the machine had.
  write_file(path, "nameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate\n");
  std::optional<std::size_t> listed_at;
  rc::GlobalHold rotate{.hold = true};
  std::optional<rc::Version> written;
  ASSERT_TRUE(rc::configure_dns(path, kDns, listed_at, rotate, written, kTrust));
  // A look at the daemon's own unchanged file must neither write nor forget what is held;
  // otherwise the Clear below would lose the entry and the option.
  const auto untouched = rc::keep_first(path, kDns, rotate, listed_at, written, kTrust);
  ASSERT_TRUE(untouched);
  EXPECT_FALSE(*untouched);
  ASSERT_TRUE(rc::clear_dns(path, kDns, listed_at, rotate, written, kTrust));
  EXPECT_EQ(read_file(path), "nameserver 10.8.0.1\nnameserver 192.168.1.1\noptions rotate\n");
}

// Each kind of unreadable path gives ReadFailed and one error record, and whatever stands at the
// path stays the same kind of thing. In particular a missing file is not created.
TEST_F(ResolvConfFile, FileThatCannotBeReadIsLeftAlone) {
  struct Case {
    const char* name;
    void (*setup)(const fs::path& dir, const fs::path& path);
    const char* log;
  };
  // The numbers in the messages are Linux errno values, 2, 40 and 21; the last two rows are the
  // editor's own checks and have none. A plain open of a FIFO for reading waits for a writer, so a
  // blocking open would show as a test that never ends.
  const Case cases[] = {
      {"missing", [](const fs::path&, const fs::path&) {}, "read resolv.conf:No such file or directory (os error 2)"},
      {"dangling link", [](const fs::path&, const fs::path& path) { fs::create_symlink("gone/resolv.conf", path); },
       "read resolv.conf:No such file or directory (os error 2)"},
      {"link loop", [](const fs::path&, const fs::path& path) { fs::create_symlink(path.filename(), path); },
       "read resolv.conf:Too many levels of symbolic links (os error 40)"},
      {"a directory", [](const fs::path&, const fs::path& path) { fs::create_directory(path); },
       "read resolv.conf:Is a directory (os error 21)"},
      {"a FIFO does not block",
       [](const fs::path&, const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       "read resolv.conf:not a regular file"},
      {"too large",
       [](const fs::path&, const fs::path& path) { write_file(path, std::string(rc::kMaxFileSize + 1, '\n')); },
       "read resolv.conf:file too large"},
  };
  const fs::path path = dir_ / "resolv.conf";
  for (const Case& c : cases) {
    for (const Step step : {Step::Configure, Step::Clear}) {
      SCOPED_TRACE(c.name);
      std::error_code ignored;
      // Clears whatever the previous round left, be it a link, a directory or a FIFO. A link is
      // removed itself and not followed.
      fs::remove_all(path, ignored);
      c.setup(dir_, path);
      // Taken after the setup, so that it describes the state the edit must leave alone; in the
      // first row that is an empty directory.
      const auto before = entries(dir_);
      // symlink_status does not follow links, so a link that had been replaced by a regular file
      // would show as a changed type.
      const auto status_before = fs::symlink_status(path, ignored).type();
      telvo_protocol::log::ScopedCapture capture;
      const auto result = run(step, path, kDns);
      ASSERT_FALSE(result);
      EXPECT_TRUE(std::holds_alternative<rc::ReadFailed>(result.error()));
      EXPECT_EQ(lines(capture), (std::vector<Line>{{Level::err, c.log}}));
      EXPECT_EQ(entries(dir_), before);
      EXPECT_EQ(fs::symlink_status(path, ignored).type(), status_before);
    }
  }
  // A file of exactly the limit is still read.
  fs::remove_all(path);
  // Newlines alone are valid text without entries, so the size is the one thing under test and the
  // result is just the new server's line. One byte more is the refused case in the table.
  write_file(path, std::string(rc::kMaxFileSize, '\n'));
  EXPECT_TRUE(rc::configure_dns(path, kDns));
  EXPECT_EQ(read_file(path), "nameserver 10.8.0.1\n");
}

// The link stays a link; the file at the end of the chain is replaced, beside itself, with its
// mode and owner.
TEST_F(ResolvConfFile, SymlinkedFileIsReplacedWhereItLies) {
  // A non-root process cannot give files away with chown, so the check that the owner survives
  // could not be set up.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  struct Link {
    const char* at;      // relative to the test directory
    const char* points;  // "@" stands for the test directory's absolute path
  };
  struct Case {
    const char* name;
    Link links[3];
    // How many of the links are in use. The rest of the array is zero-initialised and holds null
    // pointers, so loops must stop here.
    std::size_t count;
  };
  const Case cases[] = {
      {"absolute link", {{"etc/resolv.conf", "@/run/resolved/resolv.conf"}}, 1},
      {"relative link", {{"etc/resolv.conf", "../run/resolved/resolv.conf"}}, 1},
      {"chain of relative and absolute links",
       {{"etc/resolv.conf", "../run/resolvconf/resolv.conf"},
        {"run/resolvconf/resolv.conf", "@/run/stub.conf"},
        {"run/stub.conf", "resolved/resolv.conf"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Rebuilt for each row, because links from the row before would otherwise stay and become part
    // of the next chain.
    for (const char* sub : {"etc", "run"}) fs::remove_all(dir_ / sub, ignored);
    for (const char* sub : {"etc", "run/resolved", "run/resolvconf"}) fs::create_directories(dir_ / sub);
    const fs::path target = dir_ / "run/resolved/resolv.conf";
    write_file(target, "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\n");
    // A mode that a newly created file would not normally get, so finding it later shows that it
    // was carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // As a resolver service's own file.
    ASSERT_EQ(::chown(target.c_str(), kSystemAccount, kSystemAccount + 1), 0);
    bool absolute = false;
    for (std::size_t i = 0; i < c.count; ++i) absolute |= c.links[i].points[0] == '@';
    // An absolute link is walked from the root directory, so the directories above the test's own
    // have to be protected as well. Relative links do not need this and run either way.
    if (absolute && !root_only_) {
      // As root there is always one (/run at least); without root the case cannot be made.
      if (::geteuid() == 0) ADD_FAILURE() << "no root-only directory for " << c.name;
      std::printf("%s not run: no directory only root can change\n", c.name);
      continue;
    }
    for (std::size_t i = 0; i < c.count; ++i) {
      std::string points = c.links[i].points;
      // The rest of the text after the @ begins with a slash, so "@/run/stub.conf" becomes the
      // test directory's path followed by /run/stub.conf.
      if (points.front() == '@') points = dir_.string() + points.substr(1);
      fs::create_symlink(points, dir_ / c.links[i].at);
    }
    const fs::path path = dir_ / "etc/resolv.conf";

    telvo_protocol::log::ScopedCapture capture;
    ASSERT_TRUE(rc::configure_dns(path, kDns, kTrust));
    EXPECT_EQ(read_file(target), "nameserver 10.8.0.1\nnameserver 127.0.0.53\noptions edns0\noptions trust-ad\n");
    ASSERT_TRUE(rc::clear_dns(path, kDns, std::nullopt, kTrust));
    EXPECT_EQ(read_file(target), "nameserver 127.0.0.53\noptions edns0\noptions trust-ad\n");
    EXPECT_EQ(lines(capture), std::vector<Line>{});

    // Both edits are done by now. Each link of the chain must still be a link with its original
    // text; an editor that renames onto the path it was given would have turned the first into a
    // regular file.
    for (std::size_t i = 0; i < c.count; ++i) {
      const fs::path link = dir_ / c.links[i].at;
      EXPECT_TRUE(fs::is_symlink(link)) << link;
      std::string points = c.links[i].points;
      if (points.front() == '@') points = dir_.string() + points.substr(1);
      EXPECT_EQ(fs::read_symlink(link).string(), points);
    }
    struct stat st {};
    // lstat, so that a link put in place of the target would be seen as a link and not as the file
    // behind it.
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, kSystemAccount);
    EXPECT_EQ(st.st_gid, kSystemAccount + 1);
    // No temporary file left anywhere: not beside the target, not beside any link.
    EXPECT_EQ(entries(dir_ / "run/resolved"), std::vector<std::string>{"resolv.conf"});
    EXPECT_EQ(entries(dir_ / "etc"), std::vector<std::string>{"resolv.conf"});
  }
}

// The link the daemon follows leads into a place a local user could change: the user could swap
// the file for a link to any file of root's between the read and the write. The file is left
// alone, with one warn line, and nothing is made anywhere.
TEST_F(ResolvConfFile, LinkIntoAPlaceAUserCanChangeIsLeftAlone) {
  // Owners and modes of others have to be set up here, which takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another owner needs root";
  struct Case {
    const char* name;
    uid_t owner;      // of run/place
    mode_t mode;      // of run/place
    uid_t file_owner;
    mode_t file_mode;
    const char* link;  // etc/resolv.conf's text
    const char* login_defs;  // the machine's UID_MIN line, or nullptr for kTrust
    const char* refused;  // the place named, relative to the test directory; nullptr: followed
  };
  // The place refused is the one on the way that others can change, even if the file lies deeper:
  // with a user's run/place and the file in run/place/sub, the message names run/place. The sticky
  // bit does not excuse a world-writable directory. Owner 1500 is followed when UID_MIN is 2000,
  // being below it, and refused when it is 1000.
  const Case cases[] = {
      {"a user's directory (0755)", kNobody, 0755, 0, 0644, "../run/place/resolv.conf", nullptr, "run/place"},
      {"a user's directory on the way", kNobody, 0755, 0, 0644, "../run/place/sub/resolv.conf", nullptr,
       "run/place"},
      {"a user's file in root's directory", 0, 0755, kNobody, 0644, "../run/place/resolv.conf", nullptr,
       "run/place/resolv.conf"},
      {"group-writable directory", 0, 0775, 0, 0644, "../run/place/resolv.conf", nullptr, "run/place"},
      {"world-writable directory", 0, 0757, 0, 0644, "../run/place/resolv.conf", nullptr, "run/place"},
      {"sticky world-writable directory, as /tmp", 0, 01777, 0, 0644, "../run/place/resolv.conf", nullptr,
       "run/place"},
      {"group-writable file", 0, 0755, 0, 0664, "../run/place/resolv.conf", nullptr, "run/place/resolv.conf"},
      {"an owner the machine counts as a system account", 1500, 0755, 1500, 0644, "../run/place/resolv.conf",
       "UID_MIN 2000\n", nullptr},
      {"the same owner where people's uids start lower", 1500, 0755, 1500, 0644, "../run/place/resolv.conf",
       "UID_MIN 1000\n", "run/place"},
      {"root's directory, a system account's file", 0, 0755, kSystemAccount, 0644, "../run/place/resolv.conf",
       nullptr, nullptr},
  };
  const std::string before = "nameserver 192.168.1.1\nsearch user.example\n";
  for (const Case& c : cases) {
    for (const Step step : {Step::Configure, Step::Clear}) {
      SCOPED_TRACE(c.name);
      std::error_code ignored;
      for (const char* sub : {"etc", "run"}) fs::remove_all(dir_ / sub, ignored);
      const fs::path place = dir_ / "run" / "place";
      fs::create_directories(place / "sub");
      fs::create_directories(dir_ / "etc");
      // Works on the text alone, so etc/../run/place/resolv.conf becomes run/place/resolv.conf
      // without asking the file system; the file need not exist yet.
      const fs::path file = (dir_ / "etc" / c.link).lexically_normal();
      write_file(file, before);
      ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
      ASSERT_EQ(::chown(file.c_str(), c.file_owner, c.file_owner), 0);
      // Only run/place changes hands; its sub directory stays root's. The row with the file in sub
      // therefore fails on the directory above it and on nothing else.
      ASSERT_EQ(::chown(place.c_str(), c.owner, c.owner), 0);
      ASSERT_EQ(::chmod(place.c_str(), c.mode), 0);
      fs::create_symlink(c.link, dir_ / "etc" / "resolv.conf");
      rc::Trust trust = kTrust;
      if (c.login_defs != nullptr) {
        write_file(dir_ / "login.defs", c.login_defs);
        // first_user_uid is not given here, so the limit comes from the UID_MIN line just written.
        // The other rows use the fixed 1000 of kTrust.
        trust = rc::Trust{.login_defs = dir_ / "login.defs"};
      }
      // Snapshots for the refused rows: after the call the same names must be there, with no
      // temporary file next to the target or next to the link.
      const auto place_entries = entries(place);
      const auto etc_entries = entries(dir_ / "etc");

      telvo_protocol::log::ScopedCapture capture;
      const auto result = step == Step::Configure ? rc::configure_dns(dir_ / "etc/resolv.conf", kDns, trust)
                                                  : rc::clear_dns(dir_ / "etc/resolv.conf", kDns, std::nullopt, trust);
      if (c.refused == nullptr) {
        ASSERT_TRUE(result);
        EXPECT_EQ(lines(capture), std::vector<Line>{});
        EXPECT_EQ(read_file(file), step == Step::Configure ? "nameserver 10.8.0.1\n" + before : before);
        continue;
      }
      ASSERT_FALSE(result);
      EXPECT_TRUE(std::holds_alternative<rc::Refused>(result.error()));
      // Builds the expected reason from the row. A refused path that ends in .conf is the file
      // itself, otherwise it is the directory; in both cases a foreign owner is named by uid and a
      // wrong mode by the other wording. For owner 1500 this gives "belongs to uid 1500".
      const std::string why = std::string(c.refused).ends_with(".conf")
                                  ? (c.file_owner == kNobody ? "belongs to uid 65534" : "is writable by others than its owner")
                                  : (c.owner != 0 ? fmt::format("belongs to uid {}", c.owner)
                                                  : std::string("is writable by others than its owner"));
      // Warn and not error level: leaving the file alone is a decision, while read, parse and
      // write failures are logged as errors.
      EXPECT_EQ(lines(capture), (std::vector<Line>{{Level::warn, fmt::format("resolv.conf left alone:link not followed: {} {}",
                                                                              (dir_ / c.refused).string(), why)}}));
      EXPECT_EQ(read_file(file), before);
      EXPECT_EQ(entries(place), place_entries);
      EXPECT_EQ(entries(dir_ / "etc"), etc_entries);
      EXPECT_TRUE(fs::is_symlink(dir_ / "etc" / "resolv.conf"));
    }
  }
}

// The attack itself: the user's directory holds a link to a file of root's that does not exist.
TEST_F(ResolvConfFile, LinkPlantedInAUsersDirectoryMakesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory another owner needs root";
  fs::create_directories(dir_ / "etc");
  fs::create_directories(dir_ / "home");
  // Owned by a person's account, so the link in etc leads through a place that kTrust rules out.
  ASSERT_EQ(::chown((dir_ / "home").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);  // the user may pass through to their directory
  // The user makes the link, as the user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after giving up the root uid the process may no longer change
    // its groups. Code 1 stands for this step and 2 for a failed symlink. _exit leaves the child
    // without running the parent's exit handlers or flushing its buffers a second time.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(1);
    ::_exit(::symlink("../etc/anything", (dir_ / "home" / "resolv.conf").c_str()) == 0 ? 0 : 2);
  }
  int status = 0;
  // Waiting makes sure that the user's link exists before the edit begins; a child that failed
  // ends the test here with its status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::create_symlink("../home/resolv.conf", dir_ / "etc" / "resolv.conf");
  for (const Step step : {Step::Configure, Step::Clear}) {
    telvo_protocol::log::ScopedCapture capture;
    const auto result = step == Step::Configure ? rc::configure_dns(dir_ / "etc/resolv.conf", kDns, kTrust)
                                                : rc::clear_dns(dir_ / "etc/resolv.conf", kDns, std::nullopt, kTrust);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<rc::Refused>(result.error()));
    EXPECT_EQ(lines(capture).size(), 1u);
    // The planted link points at etc/anything, so an editor that followed it and created the file
    // would add that name here.
    EXPECT_EQ(entries(dir_ / "etc"), std::vector<std::string>{"resolv.conf"});
    EXPECT_EQ(entries(dir_ / "home"), std::vector<std::string>{"resolv.conf"});
  }
}

// The directory behind the link exists and only the file is missing, so a write through the link
// would succeed and create it. The edit stops at the read instead, for both steps.
TEST_F(ResolvConfFile, MissingTargetIsNeverCreated) {
  fs::create_directories(dir_ / "etc");
  fs::create_directories(dir_ / "run" / "resolve");
  fs::create_symlink("../run/resolve/stub-resolv.conf", dir_ / "etc" / "resolv.conf");
  for (const Step step : {Step::Configure, Step::Clear}) {
    telvo_protocol::log::ScopedCapture capture;
    const auto result = run(step, dir_ / "etc" / "resolv.conf", kDns);
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<rc::ReadFailed>(result.error()));
    EXPECT_EQ(lines(capture), (std::vector<Line>{{Level::err, "read resolv.conf:No such file or directory (os error 2)"}}));
    EXPECT_EQ(entries(dir_ / "run" / "resolve"), std::vector<std::string>{});
  }
}

// Whatever happens to the link between the read and the write, the write goes to the file that
// was read, in the directory the read walked to, or nowhere.
TEST_F(ResolvConfFile, ChangeBetweenReadAndWriteCannotRedirectTheWrite) {
  // The swaps run inside the edit callback, between read and write. The write has to use the
  // directory found by the read and not walk the path again; run/b with its other server shows at
  // once if it does.
  const std::string original = "nameserver 192.168.1.1\n";
  const std::string other = "nameserver 10.99.0.1\n";
  using Swap = void (*)(const fs::path& dir);
  struct Case {
    const char* name;
    Swap swap;
    // A null pointer means that the file is gone, and then the check is that nothing was created
    // in its place.
    const char* read;  // where the file read lies afterwards, relative to the test directory
    bool written;      // and it took the edit
  };
  // In the rows that change the link or move the directory, the file that was read still exists
  // under its name in the directory that was read, so it takes the edit wherever it lies now. In
  // the other two that name no longer leads to the file, and the edit must fail.
  const Case cases[] = {
      {"the link retargeted to another file",
       [](const fs::path& dir) {
         // A symlink cannot be created over an existing name, so it is made under another one and
         // renamed into place, which also leaves no moment without a link.
         fs::create_symlink("../run/b/resolv.conf", dir / "etc" / ".swap");
         fs::rename(dir / "etc" / ".swap", dir / "etc" / "resolv.conf");
       },
       "run/a/resolv.conf", true},
      {"the link retargeted to a missing file",
       [](const fs::path& dir) {
         fs::create_symlink("../run/b/made", dir / "etc" / ".swap");
         fs::rename(dir / "etc" / ".swap", dir / "etc" / "resolv.conf");
       },
       "run/a/resolv.conf", true},
      {"the target's directory moved away and another put in its place",
       [](const fs::path& dir) {
         // The edit should land in run/a.read, because that is the directory that was read; the
         // new run/a merely has its old name.
         fs::rename(dir / "run" / "a", dir / "run" / "a.read");
         fs::create_directories(dir / "run" / "a");
         std::ofstream(dir / "run" / "a" / "resolv.conf") << "nameserver 10.99.0.1\n";
       },
       "run/a.read/resolv.conf", true},
      {"the target removed", [](const fs::path& dir) { fs::remove(dir / "run" / "a" / "resolv.conf"); }, nullptr,
       false},
      {"the target replaced by a link to another file",
       [](const fs::path& dir) {
         fs::create_symlink("../b/resolv.conf", dir / "run" / "a" / ".swap");
         fs::rename(dir / "run" / "a" / ".swap", dir / "run" / "a" / "resolv.conf");
       },
       "run/a/resolv.conf", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const char* sub : {"etc", "run"}) fs::remove_all(dir_ / sub, ignored);
    for (const char* sub : {"etc", "run/a", "run/b"}) fs::create_directories(dir_ / sub);
    write_file(dir_ / "run/a/resolv.conf", original);
    write_file(dir_ / "run/b/resolv.conf", other);
    fs::create_symlink("../run/a/resolv.conf", dir_ / "etc" / "resolv.conf");

    // edit_file is called directly instead of configure_dns, since its callback is what gives the
    // test a foothold between read and write.
    const auto result = rc::edit_file(
        dir_ / "etc" / "resolv.conf",
        [&](rc::Config& config) {
          rc::put_first(config, kDns);
          c.swap(dir_);
        },
        kTrust);
    EXPECT_EQ(static_cast<bool>(result), c.written);
    if (c.written) {
      EXPECT_EQ(read_file(dir_ / c.read), "nameserver 10.8.0.1\nnameserver 192.168.1.1\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(std::holds_alternative<rc::WriteFailed>(result.error()));
      if (c.read != nullptr) {
        // The link that took the target's place must still be there: the edit neither replaced it
        // nor wrote through it.
        EXPECT_TRUE(fs::is_symlink(dir_ / c.read));
      }
    }
    // Holds for each row, since run/b is where a redirected write would end up.
    EXPECT_EQ(read_file(dir_ / "run/b/resolv.conf"), other);
    EXPECT_FALSE(fs::exists(dir_ / "run/b/made"));
    EXPECT_EQ(entries(dir_ / "run/b"), std::vector<std::string>{"resolv.conf"});
    // No temporary file left beside the file read.
    const fs::path read_dir = c.read != nullptr ? (dir_ / c.read).parent_path() : dir_ / "run" / "a";
    // With the target removed the directory must stay empty; a recreated file would show up as
    // well as a leftover temporary one.
    EXPECT_EQ(entries(read_dir), c.read != nullptr ? std::vector<std::string>{"resolv.conf"} : std::vector<std::string>{});
  }
}

// No link is involved here: the file at the given path is replaced, and the replacement has to
// take over its metadata. Mode 0604 and the different numbers for user and group are unlikely to
// come about by default.
TEST_F(ResolvConfFile, ModeAndOwnerOfAPlainFileKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  const fs::path path = dir_ / "resolv.conf";
  write_file(path, "nameserver 1.1.1.1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_EQ(::chown(path.c_str(), 4242, 4343), 0);
  ASSERT_TRUE(rc::configure_dns(path, kDns));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
}

// A file-size limit makes the write into the temporary file fail, for root as for anyone.
class FileSizeLimit {
 public:
  // Writing beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignoring it
  // first makes the write fail with EFBIG instead. Just the soft limit is lowered, so that the
  // destructor may raise it again without privileges.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  // The limit goes back before the signal handler does, so no write in between can meet the low
  // limit with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the old limit and handler when it is destroyed, while the other object
  // still relies on the lowered ones.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  // Tests assert this first; if the limit could not be set, the write would succeed and the
  // failure would be misread.
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// The new text goes to a temporary file that replaces the old one only when complete, so a write
// that stops halfway costs nothing: old content, no leftover, one error record.
TEST_F(ResolvConfFile, FailedWriteLeavesTheOldFileWhole) {
  const fs::path path = dir_ / "resolv.conf";
  const std::string before = "# keep me\nnameserver 192.168.1.1\nnameserver 192.168.1.2\nsearch lan.example\n";
  write_file(path, before);
  for (const Step step : {Step::Configure, Step::Clear}) {
    telvo_protocol::log::ScopedCapture capture;
    // Declared outside the inner block, so that the checks run after the limit is lifted. The
    // limit holds for the whole process and would also hit test output that goes to a file.
    telvo_protocol::expected<void, rc::FileError> result;
    {
      // Smaller than either rendering, larger than nothing: the write starts and then fails.
      FileSizeLimit limit(16);
      ASSERT_TRUE(limit.ok());
      // An address that the file lists, so that Clear has an entry to remove. What it would write
      // is 42 bytes long, 23 for the remaining server and 19 for the search line, well above the
      // limit of 16.
      result = run(step, path, address_v4({192, 168, 1, 1}));
    }
    ASSERT_FALSE(result);
    const auto* failed = std::get_if<rc::WriteFailed>(&result.error());
    ASSERT_NE(failed, nullptr);
    // The system's error has to survive the cleanup of the temporary file; a later call that
    // overwrote errno would show up as another number here.
    EXPECT_EQ(failed->error.os_error(), EFBIG);
    EXPECT_EQ(lines(capture), (std::vector<Line>{{Level::err, "write resolv.conf err:File too large (os error 27)"}}));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"resolv.conf"});
  }
}

TEST(ResolvConfText, DefaultPath) {
  EXPECT_EQ(rc::kDefaultPath, "/etc/resolv.conf");
}

}  // namespace

TEST(ResolvedStub, OnlyAFileListingResolvedsOwnListenersAloneIsItsStub) {
  const struct {
    const char* text;
    bool stub;
  } cases[] = {
      {"nameserver 127.0.0.53\noptions edns0 trust-ad\n", true},
      {"nameserver 127.0.0.54\n", true},
      {"nameserver 127.0.0.53\nnameserver 127.0.0.54\n", true},
      {"nameserver 127.0.0.53\nnameserver 192.168.1.1\n", false},
      {"nameserver 192.168.1.1\n", false},
      {"options edns0\n", false},
      {"nameserver ::1\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto config = rc::parse(c.text);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(rc::is_resolved_stub(*config), c.stub);
  }
}

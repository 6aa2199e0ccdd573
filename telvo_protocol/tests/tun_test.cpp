// The parts of the TUN module that need no privileges: error texts, the request block the device
// hands to the kernel, descriptor ownership, and the Internet checksum of the offload path.
#include "telvo_protocol/common/fd.hpp"
#include "telvo_protocol/tun/error.hpp"
#include "telvo_protocol/tun/platform/linux/device.hpp"
#include "telvo_protocol/tun/virtio_net.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

using namespace telvo_protocol::tun;
using error::Error;
namespace req = platform::linux::device::request;
using telvo_protocol::Fd;

namespace {

// Rows pass a bare Error::Kind for the error field, so this aggregate relies on Kind converting to
// Error implicitly; an explicit constructor would stop the table from compiling.
struct TextCase {
  Error error;
  std::string display;
  std::string debug;
};

class ErrorText : public ::testing::TestWithParam<TextCase> {};

// The two io rows expect Linux numbering, where EPERM is 1 and EAGAIN is 11, and the system's
// English message text in front of the number.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorText,
    ::testing::Values(TextCase{Error::Kind::InvalidConfiguration, "invalid configuration", "InvalidConfiguration"},
                      TextCase{Error::Kind::NotImplemented, "not implementated", "NotImplemented"},
                      TextCase{Error::Kind::DeviceNameTooLong, "device name too long", "DeviceNameTooLong"},
                      TextCase{Error::Kind::InvalidDeviceName, "invalid device name", "InvalidDeviceName"},
                      TextCase{Error::Kind::InvalidAddress, "invalid address", "InvalidAddress"},
                      TextCase{Error::Kind::InvalidFileDescriptor, "invalid file descriptor", "InvalidFileDescriptor"},
                      TextCase{Error::Kind::UnsupportedNetworkLayer, "unsuported network layer of operation",
                               "UnsupportedNetworkLayer"},
                      TextCase{Error::Kind::InvalidQueuesNumber, "invalid queues number", "InvalidQueuesNumber"},
                      TextCase{Error::io(EPERM), "Operation not permitted (os error 1)", "Io(1)"},
                      TextCase{Error::io(EAGAIN), "Resource temporarily unavailable (os error 11)", "Io(11)"},
                      TextCase{Error::nul(3), "nul byte found in provided data at position: 3", "Nul(3)"},
                      TextCase{Error::parse_int("invalid digit found in string"), "invalid digit found in string",
                               "ParseInt(\"invalid digit found in string\")"}));

TEST_P(ErrorText, DisplayAndDebug) {
  EXPECT_EQ(error::to_string(GetParam().error), GetParam().display);
  EXPECT_EQ(error::debug_string(GetParam().error), GetParam().debug);
  // Formatting through fmt must give the display text, not the debug one, so a log line and
  // to_string() agree.
  EXPECT_EQ(fmt::format("{}", GetParam().error), GetParam().display);
}

TEST(ErrorPayload, OnlyTheMatchingKindCarriesIt) {
  EXPECT_EQ(Error::io(EACCES).os_error(), EACCES);
  // An accessor that does not fit the kind answers zero instead of failing. As zero is also a real
  // NUL position, a caller has to look at kind() before trusting it.
  EXPECT_EQ(Error::io(EACCES).nul_position(), 0u);
  EXPECT_EQ(Error::nul(7).nul_position(), 7u);
  EXPECT_EQ(Error::nul(7).os_error(), 0);
  EXPECT_NE(Error::io(EACCES), Error::io(EPERM));
  // errno is set directly before the call that reads it, since a library call in between could
  // overwrite it.
  errno = ENOENT;
  EXPECT_EQ(Error::last_os_error(), Error::io(ENOENT));
}

// kind and nul_at count only when ok is false, and nul_at only for the Nul kind; the {} and 0 in
// other rows are fillers.
struct NameCase {
  std::string name;
  bool ok;
  Error::Kind kind;
  std::size_t nul_at;
};

class RequestName : public ::testing::TestWithParam<NameCase> {};

using namespace std::string_literals;
// Fifteen characters is the longest name accepted, which leaves one byte of the 16-byte field for
// the terminator. Rows with an inner NUL need the s suffix: a plain literal would end at the NUL,
// so "ut\0n9" would arrive as the valid name "ut".
INSTANTIATE_TEST_SUITE_P(Table, RequestName,
                         ::testing::Values(NameCase{"", true, {}, 0}, NameCase{"utun9", true, {}, 0},
                                           NameCase{std::string(15, 'a'), true, {}, 0},
                                           NameCase{std::string(16, 'a'), false, Error::Kind::DeviceNameTooLong, 0},
                                           NameCase{std::string(40, 'a'), false, Error::Kind::DeviceNameTooLong, 0},
                                           NameCase{"ut\0n9"s, false, Error::Kind::Nul, 2},
                                           NameCase{"\0"s, false, Error::Kind::Nul, 0},
                                           // The NUL check comes first, even on an over-long name.
                                           NameCase{std::string(20, 'a') + '\0', false, Error::Kind::Nul, 20}));

TEST_P(RequestName, FollowsTheKernelLimit) {
  const auto& c = GetParam();
  auto r = req::with_name(c.name);
  // This has to be an ASSERT, because the code below reads either r.error() or *r, and each is
  // valid in one of the two states only.
  ASSERT_EQ(r.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.kind == Error::Kind::Nul) {
      EXPECT_EQ(r.error().nul_position(), c.nul_at);
      EXPECT_EQ(error::to_string(r.error()),
                "nul byte found in provided data at position: " + std::to_string(c.nul_at));
    } else {
      EXPECT_EQ(error::to_string(r.error()), "device name too long");
    }
    return;
  }
  // Zero-filled behind the name, so the field is always NUL-terminated.
  for (std::size_t i = 0; i < 40; ++i) {
    // For "utun9", bytes 0 to 4 hold the letters and bytes 5 to 39 must be zero, which covers the
    // rest of the name field and the whole payload behind it.
    const std::uint8_t want = i < c.name.size() ? static_cast<std::uint8_t>(c.name[i]) : 0;
    EXPECT_EQ((*r)[i], want) << "byte " << i;
  }
  EXPECT_EQ(req::name(*r), c.name);
}

TEST(RequestName, InvalidUtf8IsReplaced) {
  auto r = req::with_name("tun\xff");
  ASSERT_TRUE(r);
  // The byte 0xFF cannot occur in UTF-8, yet with_name() accepts it; the name read back has U+FFFD
  // in its place, three bytes long.
  EXPECT_EQ(req::name(*r), "tun\xEF\xBF\xBD");
}

// An empty layer is expected to act as Layer::Network and an empty queues as a single queue.
struct FlagCase {
  std::optional<Layer> layer;
  bool packet_information;
  std::optional<std::uint32_t> queues;
  std::uint16_t flags;
};

class RequestFlags : public ::testing::TestWithParam<FlagCase> {};

// The expected value is a sum of bits: 1 for the network layer or 2 for the link layer, 0x1000
// when packet_information is off, and 0x0100 when there is more than one queue. Link without the
// header and with 3 queues gives 0x0002 + 0x1000 + 0x0100 = 0x1102.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestFlags,
    ::testing::Values(FlagCase{std::nullopt, false, std::nullopt, 0x1001}, FlagCase{Layer::Network, true, 1, 0x0001},
                      FlagCase{Layer::Link, false, 1, 0x1002}, FlagCase{Layer::Link, true, std::nullopt, 0x0002},
                      FlagCase{Layer::Network, false, 2, 0x1101}, FlagCase{Layer::Network, true, 8, 0x0101},
                      FlagCase{Layer::Link, false, 3, 0x1102}));

TEST_P(RequestFlags, FromLayerHeaderAndQueues) {
  const auto& c = GetParam();
  TunConfiguration config;
  config.name = "utun9";
  config.layer = c.layer;
  config.packet_information = c.packet_information;
  config.queues = c.queues;
  auto r = req::attach(config);
  ASSERT_TRUE(r) << error::to_string(r.error());
  // The flags take bytes 16 and 17, right behind the name, which is why the zero scan below starts
  // at 18.
  EXPECT_EQ(req::flags(*r), c.flags);
  EXPECT_EQ(req::name(*r), "utun9");
  // Nothing but the name and the 16-bit flags is set.
  for (std::size_t i = 18; i < 40; ++i) EXPECT_EQ((*r)[i], 0) << "byte " << i;
}

TEST(RequestAttach, ZeroQueuesIsRefused) {
  TunConfiguration config;
  // An explicit zero is not the same as an unset value: unset means one queue, zero is an error.
  config.queues = 0;
  auto r = req::attach(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(error::to_string(r.error()), "invalid queues number");
}

TEST(RequestAttach, NameErrorsComeThrough) {
  TunConfiguration config;
  config.name = std::string(16, 'x');
  auto r = req::attach(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::DeviceNameTooLong);
}

TEST(RequestLayout, AddressIsASockaddrIn) {
  auto r = req::with_name("utun9");
  ASSERT_TRUE(r);
  // The address is written from byte 16, where the flags and the MTU also start, so one request
  // can carry only one of them at a time. The name in front must survive the write.
  req::set_address(*r, {10, 9, 0, 1});
  // Family 2 in native order, port 0, the address in network order, then 8 zero bytes.
  const std::uint16_t family = 2;
  std::uint8_t family_bytes[2];
  std::memcpy(family_bytes, &family, 2);
  const std::vector<std::uint8_t> want = {family_bytes[0], family_bytes[1], 0, 0, 10, 9, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(r->begin() + 16, r->begin() + 32), want);
  EXPECT_EQ(req::address(*r), (Ipv4Address{10, 9, 0, 1}));
  EXPECT_EQ(req::name(*r), "utun9");
}

TEST(RequestLayout, MtuIsA32BitValue) {
  auto r = req::with_name("utun9");
  ASSERT_TRUE(r);
  // Both -1 and 65535 are here because they share the same low 16 bits and differ only in the
  // upper half. The one request is reused, so 65535 must also clear the upper 0xFF bytes that -1
  // left.
  for (std::int32_t mtu : {1400, 0, -1, 65535}) {
    req::set_mtu(*r, mtu);
    EXPECT_EQ(req::mtu(*r), mtu);
    std::int32_t raw;
    std::memcpy(&raw, r->data() + 16, 4);
    EXPECT_EQ(raw, mtu);
  }
}

// F_GETFD changes nothing and fails on a number that is not open. The kernel reuses numbers, so a
// "closed" answer means something only if no other descriptor was opened since.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FdOwnership, ClosesOnDropAndFollowsMoves) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The plain numbers are kept so that they can still be probed after their owners have moved or
  // gone.
  const int r = fds[0];
  const int w = fds[1];
  {
    Fd a{r};
    EXPECT_TRUE(a.valid());
    Fd b{std::move(a)};
    // The source of a move must end up at -1; if it kept the number, both destructors would close
    // it.
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.get(), -1);   // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.get(), r);
    EXPECT_TRUE(is_open(r));

    Fd c{w};
    c = std::move(b);  // closes w, takes r
    EXPECT_FALSE(is_open(w));
    EXPECT_TRUE(is_open(r));
    EXPECT_EQ(c.get(), r);
  }
  // At the end of the block c alone still owns r, so this shows that the descriptor passed through
  // two moves and was closed by its last owner.
  EXPECT_FALSE(is_open(r));
}

TEST(FdOwnership, ReleaseHandsTheDescriptorBack) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    Fd a{fds[0]};
    EXPECT_EQ(a.release(), fds[0]);
    EXPECT_FALSE(a);
  }
  // The block has ended, so a's destructor has run; the descriptor being open shows that release()
  // gave up ownership, and the test must close it by hand.
  EXPECT_TRUE(is_open(fds[0]));
  ::close(fds[0]);
  Fd w{fds[1]};
  // reset() has to close at once, as the check below runs while w is still in scope.
  w.reset();
  EXPECT_FALSE(is_open(fds[1]));
  Fd empty;  // a negative descriptor is never closed
  EXPECT_EQ(empty.get(), -1);
}

// A copy would give one descriptor two owners, and the second close could hit an unrelated file
// that had been given the same number.
static_assert(!std::is_copy_constructible_v<Fd> && !std::is_copy_assignable_v<Fd>);
static_assert(std::is_nothrow_move_constructible_v<Fd> && std::is_nothrow_move_assignable_v<Fd>);

}  // namespace

namespace {

// The checksum as RFC 1071 spells it: big-endian 16-bit words, an odd last byte padded with
// zero, carries folded back in; returned as the two bytes it is stored as, read in the machine's
// order, which is how add_bytes() keeps it.
std::uint16_t slow_checksum_sum(std::span<const std::uint8_t> bytes) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // A missing low byte counts as zero: the bytes 01 02 03 add up as 0x0102 + 0x0300 = 0x0402.
    sum += std::uint64_t{bytes[i]} << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0u);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The sum 0x0402 is stored as 04 02, which a little-endian machine reads back as 0x0204. The
  // final complement of the Internet checksum is not taken here.
  const std::uint8_t stored[2] = {static_cast<std::uint8_t>(sum >> 8), static_cast<std::uint8_t>(sum)};
  std::uint16_t native = 0;
  std::memcpy(&native, stored, sizeof native);
  return native;
}

}  // namespace

TEST(InternetChecksum, EveryLengthAndAlignmentSumsAsTheSlowWay) {
  namespace vn = virtio_net;
  std::mt19937 random(7);
  // The spare 64 bytes cover the furthest read: offset 39, plus 65535 bytes, plus the 20 in front,
  // ends at 65594 of 65599.
  std::vector<std::uint8_t> bytes(65535 + 64);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {1399u, 1400u, 1448u, 1472u, 9001u, 65534u, 65535u}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    // Long inputs step by 13 to save time; the offsets 0, 13, 26 and 39 still mix even and odd
    // starts.
    for (std::size_t at = 0; at < 40; at += (n > 300 ? 13 : 1)) {
      const std::span<const std::uint8_t> part(bytes.data() + at, n);
      ASSERT_EQ(vn::fold(vn::add_bytes(part)), slow_checksum_sum(part)) << n << " bytes at " << at;
      // A sum carried in, as the pseudo-header's is: the same as summing both in one go.
      const std::span<const std::uint8_t> whole(bytes.data() + at, n + 20);
      // Splitting at 20 works because it is even, so bytes pair into the same words on both sides;
      // an odd first part would shift the pairing of the rest.
      ASSERT_EQ(vn::fold(vn::add_bytes(whole.subspan(20), vn::add_bytes(whole.first(20)))), slow_checksum_sum(whole))
          << n << " bytes at " << at << " behind 20";
    }
  }
  // All ones: the largest word sums a packet can make.
  const std::vector<std::uint8_t> ones(65535, 0xFF);
  // The 32767 full words vanish modulo 0xFFFF and the padded last byte adds 0xFF00, so the folded
  // big-endian sum is 0xFF00.
  EXPECT_EQ(vn::fold(vn::add_bytes(ones)), slow_checksum_sum(ones));
}


// Since 0x10000 leaves 1 modulo 0xFFFF, adding the high part to the low part keeps the remainder.
// A nonzero multiple such as 0x1FFFE therefore ends as 0xFFFF, not 0.
TEST(InternetChecksum, FoldingKeepsTheSumModulo0xFFFFAndZeroOnlyForZero) {
  const auto slow_fold = [](std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
  };
  // Several values sit where one round of folding is not enough: 0x1FFFF becomes 0xFFFF + 1 =
  // 0x10000, and only a second round gives 1.
  std::vector<std::uint64_t> sums = {0,           1,           0xFFFE,          0xFFFF,          0x10000,
                                     0x1FFFE,     0x1FFFF,     0xFFFFFFFF,      0x100000000,     0x1FFFFFFFE,
                                     0xFFFF0000,  0xFFFEFFFF,  0xFFFFFFFFFFFF, 0x8000000080000000, ~std::uint64_t{0}};
  std::mt19937_64 random(11);
  // The shift spreads the samples over all widths from 64 bits down to 1; unshifted values would
  // nearly all be large. It stays below 64, as a shift by the full width is undefined.
  for (int i = 0; i < 100000; ++i) sums.push_back(random() >> (i % 64));
  for (const std::uint64_t sum : sums) ASSERT_EQ(virtio_net::fold(sum), slow_fold(sum)) << sum;
}

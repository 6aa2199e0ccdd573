// A glued read's datagram size, from the control area the kernel filled in, and the cut of the
// read into its datagrams. Control areas are written here byte for byte, as the kernel lays
// them out, including ones it cut short.
#include "telvo_protocol/common/udp_offload.hpp"

#include <gtest/gtest.h>

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

namespace uo = telvo_protocol::udp_offload;

// One control message after another, each at its aligned place.
struct Control {
  alignas(cmsghdr) std::uint8_t bytes[128] = {};
  std::size_t length = 0;

  Control& add(int level, int type, const void* data, std::size_t size) {
    cmsghdr header{};
    header.cmsg_len = CMSG_LEN(size);
    header.cmsg_level = level;
    header.cmsg_type = type;
    std::memcpy(bytes + length, &header, sizeof header);
    std::memcpy(bytes + length + CMSG_LEN(0), data, size);
    length += CMSG_SPACE(size);
    return *this;
  }
  Control& gro(int size) { return add(SOL_UDP, UDP_GRO, &size, sizeof size); }

  msghdr message(std::size_t controllen) {
    msghdr m{};
    m.msg_control = bytes;
    m.msg_controllen = controllen;
    return m;
  }
  msghdr message() { return message(length); }
};

TEST(GroSegmentSize, IsTheWholeReadWithoutAControl) {
  Control none;
  msghdr m = none.message();
  EXPECT_EQ(uo::gro_segment_size(m, 1400), 1400u);
}

TEST(GroSegmentSize, IsTheControlsSizeAtMostTheRead) {
  Control c;
  c.gro(1200);
  msghdr m = c.message();
  EXPECT_EQ(uo::gro_segment_size(m, 3000), 1200u);
  EXPECT_EQ(uo::gro_segment_size(m, 800), 800u);
}

TEST(GroSegmentSize, FindsItBehindAnotherControl) {
  const std::int64_t stamp[2] = {1, 2};
  Control c;
  c.add(SOL_SOCKET, SO_TIMESTAMP, stamp, sizeof stamp).gro(100);
  msghdr m = c.message();
  EXPECT_EQ(uo::gro_segment_size(m, 1000), 100u);
}

TEST(GroSegmentSize, IgnoresASizeThatIsNoSize) {
  for (const int size : {0, -5}) {
    Control c;
    c.gro(size);
    msghdr m = c.message();
    EXPECT_EQ(uo::gro_segment_size(m, 900), 900u) << size;
  }
}

// The header says its size follows, but the control length ends inside it: those bytes are
// not the read's, and the size read from them would cut the read wrongly.
TEST(GroSegmentSize, IgnoresASizeBeyondTheControlLength) {
  Control c;
  c.gro(100);
  for (std::size_t cut = sizeof(cmsghdr); cut < CMSG_LEN(sizeof(int)); ++cut) {
    msghdr m = c.message(cut);
    EXPECT_EQ(uo::gro_segment_size(m, 1000), 1000u) << cut;
  }
  msghdr whole = c.message(CMSG_LEN(sizeof(int)));
  EXPECT_EQ(uo::gro_segment_size(whole, 1000), 100u);
}

std::vector<std::size_t> cut(std::size_t length, std::size_t segment) {
  std::vector<std::uint8_t> read(length);
  std::vector<std::size_t> sizes;
  const std::uint8_t* next = read.data();
  const std::size_t count = uo::for_each_datagram(std::span<std::uint8_t>(read), segment,
                                                  [&](std::span<std::uint8_t> datagram) {
                                                    EXPECT_EQ(datagram.data(), next);
                                                    next += datagram.size();
                                                    sizes.push_back(datagram.size());
                                                  });
  EXPECT_EQ(count, sizes.size());
  return sizes;
}

TEST(ForEachDatagram, CutsAtTheSizeWithTheLastShorter) {
  EXPECT_EQ(cut(3000, 1200), (std::vector<std::size_t>{1200, 1200, 600}));
  EXPECT_EQ(cut(2400, 1200), (std::vector<std::size_t>{1200, 1200}));
  EXPECT_EQ(cut(500, 500), (std::vector<std::size_t>{500}));
  EXPECT_EQ(cut(0, 1200), (std::vector<std::size_t>{0}));
  EXPECT_EQ(cut(700, 0), (std::vector<std::size_t>{700}));
}

}  // namespace

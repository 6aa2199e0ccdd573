// The bounded whole-file read: sizes on both sides of the limit in both modes, through a
// descriptor and through a path, and the errors of a failed open or read.
#include "telvo_protocol/common/whole_file.hpp"
#include "telvo_protocol/common/fd.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

namespace {

namespace wf = telvo_protocol::whole_file;
using telvo_protocol::Fd;
using wf::Past;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

struct Case {
  const char* name;
  std::size_t size;
  std::size_t limit;
  Past past;
  // What comes back: the first `kept` bytes and whether the read stopped, or too_large.
  std::size_t kept;
  bool stopped;
  bool too_large;
};

class WholeFile : public ::testing::TestWithParam<Case> {};

// Larger sizes cross the read's chunk (8 KiB), where an off-by-one in the room left would show.
INSTANTIATE_TEST_SUITE_P(Table, WholeFile,
                         ::testing::Values(Case{"EmptyStop", 0, 16, Past::Stop, 0, false, false},
                                           Case{"EmptyRefuse", 0, 16, Past::Refuse, 0, false, false},
                                           Case{"BelowStop", 10, 16, Past::Stop, 10, false, false},
                                           Case{"BelowRefuse", 10, 16, Past::Refuse, 10, false, false},
                                           Case{"AtStop", 16, 16, Past::Stop, 16, false, false},
                                           Case{"AtRefuse", 16, 16, Past::Refuse, 16, false, false},
                                           Case{"AboveStop", 17, 16, Past::Stop, 16, true, false},
                                           Case{"AboveRefuse", 17, 16, Past::Refuse, 0, false, true},
                                           Case{"ZeroLimitStop", 1, 0, Past::Stop, 0, true, false},
                                           Case{"ZeroLimitRefuse", 1, 0, Past::Refuse, 0, false, true},
                                           Case{"ManyChunksAboveStop", 20000, 10000, Past::Stop, 10000, true, false},
                                           Case{"ManyChunksAboveRefuse", 20000, 10000, Past::Refuse, 0, false, true},
                                           Case{"ManyChunksAtStop", 20000, 20000, Past::Stop, 20000, false, false},
                                           Case{"ChunkAtRefuse", 8192, 8192, Past::Refuse, 8192, false, false},
                                           Case{"ChunkAboveRefuse", 8193, 8192, Past::Refuse, 0, false, true},
                                           Case{"UnboundedStop", 20000, kUnbounded, Past::Stop, 20000, false, false},
                                           Case{"UnboundedRefuse", 20000, kUnbounded, Past::Refuse, 20000, false,
                                                false}),
                         [](const auto& row) { return std::string(row.param.name); });

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// A file in memory holding `bytes`, positioned at its start.
Fd file_holding(const std::string& bytes) {
  Fd fd(::memfd_create("whole_file_test", MFD_CLOEXEC));
  if (!fd) return fd;
  if (::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0)
    return Fd{};
  return fd;
}

TEST_P(WholeFile, KeepsWhatTheModeAllows) {
  const Case& c = GetParam();
  const std::string bytes = pattern(c.size);
  for (const bool by_path : {false, true}) {
    SCOPED_TRACE(by_path ? "by path" : "by descriptor");
    const Fd fd = file_holding(bytes);
    ASSERT_TRUE(fd) << std::strerror(errno);
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    const auto read = by_path ? wf::read(path.c_str(), c.limit, c.past) : wf::read(fd.get(), c.limit, c.past);
    if (c.too_large) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), (wf::Error{.os_error = 0, .too_large = true}));
      continue;
    }
    ASSERT_TRUE(read) << read.error().os_error;
    EXPECT_EQ(read->bytes, bytes.substr(0, c.kept));
    EXPECT_EQ(read->stopped, c.stopped);
  }
}

TEST(WholeFileErrors, CarryTheErrnoOfTheOpenOrReadThatFailed) {
  // A directory opens but does not read.
  const Fd directory(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  for (const Past past : {Past::Stop, Past::Refuse}) {
    const auto read = wf::read(directory.get(), 16, past);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), wf::Error{.os_error = EISDIR});
    const auto by_path = wf::read("/proc/self", 16, past);
    ASSERT_FALSE(by_path);
    EXPECT_EQ(by_path.error(), wf::Error{.os_error = EISDIR});
    const auto missing = wf::read("/proc/self/fd/-1", 16, past);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), wf::Error{.os_error = ENOENT});
  }
}

// Where a file is expected, anything else is refused unread: a FIFO without a writer would hold
// the reader for ever, a device could be endless.
TEST(WholeFileErrors, WhatIsNotARegularFileIsRefusedAtOnce) {
  char pattern[] = "/tmp/whole_file_test.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string fifo = std::string(pattern) + "/resolv.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  for (const char* path : {fifo.c_str(), "/dev/null", "/dev/zero"}) {
    SCOPED_TRACE(path);
    const auto read = wf::read(path, 16, Past::Stop);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), wf::Error{.not_regular = true});
  }
  ::unlink(fifo.c_str());
  ::rmdir(pattern);
}

}  // namespace

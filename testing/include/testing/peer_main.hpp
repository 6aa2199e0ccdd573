#pragma once
// What the peers' standalone programs share: reading numeric flags, and serving until the
// developer (or the test that started it) closes stdin or sends SIGINT/SIGTERM.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

// A peer program's main: `run`, with anything it throws reported as "<program>: unexpected
// failure" and exit code 1.
int guarded_main(const char* program, int (*run)(int, char**), int argc, char** argv);

// A decimal number no larger than `max`; absent for anything else.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);

// Writes `text` to `path` (created 0644 or truncated); false when any step failed.
bool write_file(const std::string& path, const std::string& text);

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (so in every thread started after it) and
  // takes them through a signalfd. Make it before any serving thread starts.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // False, with `error` set, when the signalfd could not be made.
  bool ok(std::string* error = nullptr) const;

  // Returns once stdin reaches its end or a stop signal arrives.
  void wait_for_stdin_end_or_signal() const;

 private:
  int fd_ = -1;
  int errno_ = 0;
};

}  // namespace testing_support

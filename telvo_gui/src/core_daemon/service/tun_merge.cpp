#include "core_daemon/service/tun_merge.hpp"

#include <cstring>

namespace telvo_gui::core_daemon::core_service {
namespace {

namespace tc = telvo_protocol::tun::tcp_coalesce;

const std::array<std::uint8_t, telvo_protocol::tun::kVirtioHeaderSize> kPlainHeader{};

}  // namespace

TunMerge::TunMerge() {
  for (auto& buffer : buffers_) buffer.bytes.resize(tc::kMaxLength);
}

std::span<const TunMerge::Write> TunMerge::add(std::span<const std::uint8_t> packet) {
  due_count_ = 0;
  const auto segment = passes_marked_ ? tc::mergeable(packet) : std::nullopt;
  if (run_) {
    if (segment && run_->same_flow(packet) && run_->join(packet, *segment)) {
      // Only the payload is kept: the super-packet carries the first segment's headers.
      const std::size_t at = run_->length() - segment->payload;
      std::memcpy(buffers_[current_].bytes.data() + at, packet.data() + segment->header, segment->payload);
      if (!run_->open()) write_held();
      return {due_.data(), due_count_};
    }
    write_held();
  }
  if (segment && !segment->push) {
    // The other buffer: the run just written may still be in this one.
    current_ ^= 1;
    std::uint8_t* bytes = buffers_[current_].bytes.data();
    std::memcpy(bytes, packet.data(), packet.size());
    run_.emplace(std::span<std::uint8_t>(bytes, packet.size()), *segment);
  } else {
    write_alone(packet);
  }
  return {due_.data(), due_count_};
}

std::span<const TunMerge::Write> TunMerge::end_pass() {
  due_count_ = 0;
  passes_marked_ = true;
  if (run_) write_held();
  return {due_.data(), due_count_};
}

void TunMerge::drop() noexcept {
  run_.reset();
}

void TunMerge::write_held() {
  Buffer& buffer = buffers_[current_];
  buffer.header = run_->finish();
  due_[due_count_++] = Write{iovec{&buffer.header, sizeof buffer.header}, iovec{buffer.bytes.data(), run_->length()}};
  run_.reset();
}

void TunMerge::write_alone(std::span<const std::uint8_t> packet) {
  // A whole packet with its checksums: the header says so by being all zero.
  due_[due_count_++] = Write{iovec{const_cast<std::uint8_t*>(kPlainHeader.data()), kPlainHeader.size()},
                             iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
}

}  // namespace telvo_gui::core_daemon::core_service

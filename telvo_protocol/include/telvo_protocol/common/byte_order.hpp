#pragma once
// Network byte order for the readers and writers of packets and frames: every big-endian field
// of the project is read and written through these, so there is one set of shifts to trust.
// The caller has checked the length; the span forms only add the offset.
#include <boost/endian/conversion.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace telvo_protocol::byte_order {

inline std::uint16_t load16(const std::uint8_t* p) noexcept { return boost::endian::load_big_u16(p); }
inline std::uint32_t load32(const std::uint8_t* p) noexcept { return boost::endian::load_big_u32(p); }
inline std::uint64_t load64(const std::uint8_t* p) noexcept { return boost::endian::load_big_u64(p); }

inline void store16(std::uint8_t* p, std::uint16_t value) noexcept { boost::endian::store_big_u16(p, value); }
inline void store32(std::uint8_t* p, std::uint32_t value) noexcept { boost::endian::store_big_u32(p, value); }
inline void store64(std::uint8_t* p, std::uint64_t value) noexcept { boost::endian::store_big_u64(p, value); }

inline std::uint16_t load16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return load16(bytes.data() + at);
}
inline std::uint32_t load32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return load32(bytes.data() + at);
}
inline std::uint64_t load64(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return load64(bytes.data() + at);
}

inline void store16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) noexcept {
  store16(bytes.data() + at, value);
}
inline void store32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept {
  store32(bytes.data() + at, value);
}
inline void store64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) noexcept {
  store64(bytes.data() + at, value);
}

}  // namespace telvo_protocol::byte_order

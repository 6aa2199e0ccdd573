#pragma once
// Texts of an enumeration held in an array in the enumerators' order, instead of a switch per
// enumeration: a table one text short or one too long does not compile, where a switch that
// misses a new enumerator would quietly give its fallback.
//
// The enumeration is numbered 0, 1, … and names its last enumerator beside itself, where whoever
// adds one sees it; argument-dependent lookup finds it (a hidden friend for a class member):
//   enum class Colour { Red, Green, Blue };
//   constexpr Colour last_enumerator(Colour) noexcept { return Colour::Blue; }
// An enumeration of another library that carries its own count passes that count instead.
// Make the table with std::to_array<std::string_view>, which counts the texts it is given; an
// array of a stated size would take a short list and fill the rest with empty texts.
#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace telvo_protocol::enum_text {

// The text of `value` among `Count` enumerators; `fallback` for a value outside them, which
// only a cast can make. A text is whatever the table holds: string_view, or const char* where
// a caller needs the terminating NUL.
template <std::size_t Count, typename E, typename Text, std::size_t N>
constexpr Text text(const std::array<Text, N>& texts, E value, std::type_identity_t<Text> fallback) noexcept {
  static_assert(std::is_enum_v<E>);
  static_assert(N == Count, "one text for each enumerator");
  const auto index = static_cast<std::size_t>(value);
  return index < N ? texts[index] : fallback;
}

template <typename E, typename Text, std::size_t N>
constexpr Text text(const std::array<Text, N>& texts, E value, std::type_identity_t<Text> fallback) noexcept {
  return text<static_cast<std::size_t>(last_enumerator(E{})) + 1>(texts, value, fallback);
}

}  // namespace telvo_protocol::enum_text

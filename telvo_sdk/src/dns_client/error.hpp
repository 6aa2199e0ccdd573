#pragma once
// Failures of the DNS stub client: a kind and a text, like an operating system's I/O error. The
// resolution chain only tells success from failure and logs the text.
#include <string>
#include <utility>

namespace vmsdk::dns_client {

enum class ErrorKind {
  TimedOut,      // "Timeout"
  InvalidData,   // a reply that is too large, unexpected or unparsable
  InvalidInput,  // a query that cannot be built or sent
  NotFound,      // no server to ask, or none answered
  Io,            // a failed system operation (its own text)
};

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string text;

  const std::string& display() const { return text; }
  bool operator==(const Error&) const = default;

  static Error timeout() { return {ErrorKind::TimedOut, "Timeout"}; }
  static Error response_too_large() { return {ErrorKind::InvalidData, "Response too large"}; }
  static Error unexpected_response() { return {ErrorKind::InvalidData, "Unexpected response"}; }
  static Error no_question() { return {ErrorKind::InvalidInput, "No DNS question"}; }
  static Error no_response() { return {ErrorKind::NotFound, "No response received from any servers"}; }
  static Error no_upstream_servers() { return {ErrorKind::NotFound, "No upstream servers found"}; }
  static Error io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
};

}  // namespace vmsdk::dns_client

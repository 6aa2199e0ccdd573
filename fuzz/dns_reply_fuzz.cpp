// DNS replies come from the network: the parser must refuse any malformed message without
// crashing, and what it takes from one it accepts must agree with the message's own header.
#include "dns_client/dns_client.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

namespace dc = vmsdk::dns_client;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto message = dc::parse_message(bytes);
  if (!message) {
    check(!message.error().text.empty());
    return 0;
  }
  check(size >= 12);
  check(message->id == (data[0] << 8 | data[1]));
  check(message->flags == (data[2] << 8 | data[3]));
  check(message->answer_count == static_cast<std::size_t>(data[6] << 8 | data[7]));
  check(message->a_records.size() <= message->answer_count);

  if (!message->question) {
    check(!dc::matches_query(*message, message->id, dc::Question{"", dc::kTypeA, dc::kClassIn}));
    return 0;
  }
  const dc::Question& question = *message->question;
  for (const char c : question.name) check(c < 'A' || c > 'Z');
  check(question.name.empty() || question.name.back() != '.' ||
        (question.name.size() >= 2 && question.name[question.name.size() - 2] == '\\'));
  // The reply checks: its own ID and question match, another ID or type does not.
  check(dc::matches_query(*message, message->id, question));
  check(!dc::matches_query(*message, static_cast<std::uint16_t>(message->id + 1), question));
  dc::Question other_type = question;
  other_type.type = static_cast<std::uint16_t>(question.type + 1);
  check(!dc::matches_query(*message, message->id, other_type));

  // A query for the reply's question name asks for that same name.
  if (const auto query = dc::build_a_query(question.name, message->id)) {
    const auto again = dc::parse_message(*query);
    check(again.has_value() && again->question.has_value());
    check(again->question->name == question.name);
    check(again->flags == dc::kFlagRd && again->answer_count == 0);
  }
  return 0;
}

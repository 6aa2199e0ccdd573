// The engine reads every account reply with its bounded JSON reader, and a reply is whatever
// the network (or a server in the middle) sent. The input is a depth limit byte and the reply's
// text. The reader must agree with the library's own unbounded reader on every text whose
// nesting keeps within the limit, refuse every deeper one without building it, and its failure
// text must keep nothing of the text it refused: no token of it, since a reply may carry keys.
#include "http/bounded_json.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

void require(bool ok) {
  if (!ok) std::abort();
}

// Levels of objects and arrays, walked without recursion: the unbounded tree may be deep.
int depth_of(const json& root) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [value, above] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, above + 1);
    for (const auto& member : *value) todo.emplace_back(&member, above + 1);
  }
  return deepest;
}

// The library's own message and the token it stopped at, which may be a piece of a string: what
// the reader says must be that message with the token, and only the token, left out.
struct LastToken : nlohmann::json_sax<json> {
  std::string token;
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    token = last_token;
    message = ex.what();
    return false;
  }

  std::string without_token() const {
    std::string out = message;
    if (const auto prefix = out.find("] "); out.starts_with("[json.exception.") && prefix != std::string::npos) {
      out.erase(0, prefix + 2);
    }
    const std::string quoted = "; last read: '" + token + "'";
    if (const auto at = out.find("; last read: '"); at != std::string::npos) {
      require(out.compare(at, quoted.size(), quoted) == 0);
      out.erase(at, quoted.size());
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int limit = data[0] % 80;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto bounded = vmsdk::http::parse_json(text, limit);
  const json plain = json::parse(text, nullptr, false);
  if (plain.is_discarded()) {
    require(!bounded);
  } else {
    const int depth = depth_of(plain);
    require(bounded.has_value() == (depth <= limit));
    if (bounded) require(*bounded == plain);
  }
  if (bounded) return 0;
  const std::string& error = bounded.error();
  if (error.starts_with("nesting deeper than")) {
    require(error == "nesting deeper than " + std::to_string(limit) + " levels");
    require(plain.is_discarded() || depth_of(plain) > limit);
    return 0;
  }
  LastToken sax;
  require(!json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true));
  require(error == sax.without_token());
  return 0;
}

#include "http/bounded_json.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <utility>

namespace vmsdk::http {
namespace {

using json = nlohmann::json;

// The reader's message names the token it stopped at ("; last read: '…'"), which is a piece of
// the body and, inside a string, may hold any text at all ("; expected" too): exactly that token
// is cut out. The rest (what was expected, line and column) is kept.
std::string without_body_text(std::string message, const std::string& token) {
  if (auto prefix = message.find("] "); message.rfind("[json.exception.", 0) == 0 &&
                                        prefix != std::string::npos) {
    message.erase(0, prefix + 2);
  }
  const std::string quoted = "; last read: '" + token + "'";
  if (const auto start = message.find(quoted); start != std::string::npos) message.erase(start, quoted.size());
  return message;
}

// The library's own tree builder, with a depth bound so a hostile reply can neither exhaust the
// stack of the recursive destructor nor the heap with nesting.
class BoundedSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  BoundedSax(json& tree, int depth_limit)
      : json_sax_dom_parser(tree, false), depth_limit_(depth_limit) {}

  bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
  bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }
  // `token` is the very text the message quotes after "last read".
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    error_ = without_body_text(ex.what(), token);
    return json_sax_dom_parser::parse_error(position, token, ex);
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ <= depth_limit_) return true;
    error_ = fmt::format("nesting deeper than {} levels", depth_limit_);
    return false;
  }

  int depth_limit_;
  int depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

telvo_protocol::expected<json, std::string> parse_json(const std::string& text, int depth_limit) {
  json root;
  BoundedSax sax(root, depth_limit);
  const bool ok = json::sax_parse(text, &sax, nlohmann::detail::input_format_t::json, true);
  if (ok && !sax.error()) return root;
  return telvo_protocol::make_unexpected(sax.error().value_or("not a JSON text"));
}

}  // namespace vmsdk::http

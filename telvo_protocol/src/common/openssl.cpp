// The OpenSSL error queue: drained into one text, or cleared.
#include "telvo_protocol/common/openssl.hpp"

#include <openssl/err.h>

namespace telvo_protocol::ossl {

std::string error_text() {
  std::string out;
  char buf[256];
  while (unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  if (out.empty()) out = "no OpenSSL error reported";
  return out;
}

void clear_errors() { ERR_clear_error(); }

}  // namespace telvo_protocol::ossl

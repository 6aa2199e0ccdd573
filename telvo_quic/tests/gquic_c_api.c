/* Compiled as C: proves gquic.h is a C header and the routines link with C linkage. */
#include "telvo_quic/gquic.h"

#include <stdlib.h>
#include <string.h>

int gquic_c_smoke(void);

/* 0 when every check passes, else the number of the first check that failed. */
int gquic_c_smoke(void) {
  static const uint8_t varint[] = {0x9d, 0x7f, 0x3e, 0x7d};
  /* The length byte, the name, then enough bytes after it that the scan's bound admits it. */
  static const uint8_t tcp[] =
      "\x01\x02\x03\x0b"
      "example.com"
      "\x00\x00\x00\x00\x00\x00\x00\x00";
  uint8_t datagram[1000];
  const uint8_t* cursor = varint;
  uint64_t value = 0;
  char* name = (char*)datagram; /* must be reset by the call */
  uint32_t name_len = 77;
  char* found;
  gquic_parser* parser;

  if (buffer_pull_uint_var(varint + sizeof varint, &cursor, &value) != GQUIC_OK) return 1;
  if (value != 494878333u || cursor != varint + 4) return 2;
  if (buffer_pull_uint_var(varint + 3, &cursor, &value) != GQUIC_ERR_TRUNCATED) return 3;

  parser = create_gquic_parser();
  if (parser == NULL) return 4;
  memset(datagram, 0, sizeof datagram);
  if (pull_gquic_sni(parser, datagram, 999, &name, &name_len) != GQUIC_ERR_SHORT_DATAGRAM) return 5;
  if (name != NULL || name_len != 0) return 6;
  datagram[0] = 0x40; /* short header */
  if (pull_gquic_sni(parser, datagram, sizeof datagram, &name, &name_len) != GQUIC_ERR_SHORT_HEADER) return 7;
  if (cleanup_gquic_parser(parser) != GQUIC_OK) return 8;
  if (cleanup_gquic_parser(NULL) != GQUIC_ERR_NULL_PARSER) return 9;
  if (GQUIC_ERR_NULL_PARSER != (int32_t)-2147090432) return 10; /* 0x80060000 */

  found = tcp_tls_sni(tcp, (int32_t)(sizeof tcp - 1));
  if (found == NULL) return 11;
  if (strcmp(found, "example.com") != 0) {
    free(found);
    return 12;
  }
  free(found);
  return 0;
}

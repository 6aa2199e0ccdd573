/*
 * Server name of a client's first QUIC packet (IETF QUIC Initial, or the CHLO of Google QUIC),
 * plus the heuristic host-name scans used when the strict reading finds nothing.
 *
 * Plain C interface: every routine returns 0 or a negative 32-bit code and never throws. A name
 * handed out is a NUL-terminated copy allocated with malloc; the caller releases it with free.
 * One parser serves one thread at a time (it owns cipher contexts and a work buffer).
 */
#ifndef TELVO_QUIC_GQUIC_H
#define TELVO_QUIC_GQUIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes are written as the 32-bit patterns they are known by; this turns one into its int32 value
 * without relying on implementation-defined unsigned-to-signed conversion. */
#define GQUIC_CODE(pattern) ((int32_t)((int64_t)(pattern)-INT64_C(0x100000000)))

#define GQUIC_OK 0
#define GQUIC_ERR_SHORT_DATAGRAM (-1)                 /* fewer than 1000 bytes */
#define GQUIC_ERR_TRUNCATED GQUIC_CODE(0x80010000)    /* header or varint runs past the end */
#define GQUIC_ERR_SHORT_HEADER GQUIC_CODE(0x80020000) /* first bit 0 */
#define GQUIC_ERR_NO_SALT GQUIC_CODE(0x80020001)      /* version without Initial salt */
#define GQUIC_ERR_RETRY GQUIC_CODE(0x80040000)
/* A long header of a version with a salt that is not an Initial (0-RTT, Handshake, fixed bit
 * clear): Initial keys do not apply to it. */
#define GQUIC_ERR_NOT_INITIAL GQUIC_CODE(0x80050000)
#define GQUIC_ERR_NULL_PARSER GQUIC_CODE(0x80060000)
#define GQUIC_ERR_DECRYPT GQUIC_CODE(0x80070000) /* packet number past the end, or auth failure */
#define GQUIC_ERR_NO_NAME GQUIC_CODE(0x80080000) /* no name, and not a gQUIC client hello */
#define GQUIC_ERR_GQUIC_NO_SNI GQUIC_CODE(0x80090000)
/* Over 1516 bytes: the decrypted form would not fit the parser's 1500-byte work buffer. */
#define GQUIC_ERR_TOO_LARGE GQUIC_CODE(0x800A0000)

/* Packet-number offset above 73 bytes; the same value is also the failure of the HKDF info for
 * the header-protection key. */
#define GQUIC_ERR_PN_OFFSET GQUIC_CODE(0x80030014)

/* Initial key derivation, one code per step that can fail (each fails only when OpenSSL itself
 * does). The derivation runs as HMAC-SHA256 with each salt keyed once, so EXTRACT_MODE,
 * EXPAND_MODE and EMPTY_SALT no longer occur; their values stay reserved. */
#define GQUIC_ERR_KDF_INIT GQUIC_CODE(0x80030002)
#define GQUIC_ERR_KDF_EXTRACT_MODE GQUIC_CODE(0x80030003)
#define GQUIC_ERR_KDF_DIGEST GQUIC_CODE(0x80030004)
#define GQUIC_ERR_KDF_SALT GQUIC_CODE(0x80030005)
#define GQUIC_ERR_KDF_DCID GQUIC_CODE(0x80030006)
#define GQUIC_ERR_KDF_EXTRACT GQUIC_CODE(0x80030007)
#define GQUIC_ERR_KDF_EXPAND_MODE GQUIC_CODE(0x80030009)
#define GQUIC_ERR_KDF_EMPTY_SALT GQUIC_CODE(0x8003000A)
#define GQUIC_ERR_KDF_INITIAL_SECRET GQUIC_CODE(0x8003000B)
#define GQUIC_ERR_KDF_CLIENT_INFO GQUIC_CODE(0x8003000C)
#define GQUIC_ERR_KDF_CLIENT_SECRET GQUIC_CODE(0x8003000D)
#define GQUIC_ERR_KDF_KEY_SECRET GQUIC_CODE(0x8003000F)
#define GQUIC_ERR_KDF_KEY_INFO GQUIC_CODE(0x80030010)
#define GQUIC_ERR_KDF_KEY GQUIC_CODE(0x80030011)
#define GQUIC_ERR_KDF_IV_INFO GQUIC_CODE(0x80030012)
#define GQUIC_ERR_KDF_IV GQUIC_CODE(0x80030013)
#define GQUIC_ERR_KDF_HP_INFO GQUIC_CODE(0x80030014)
#define GQUIC_ERR_KDF_HP GQUIC_CODE(0x80030015)

typedef struct gquic_parser gquic_parser;

/* A new parser, or NULL when an allocation fails. */
gquic_parser* create_gquic_parser(void);

/* Reads the server name of one UDP payload. *name and *name_len are first set to NULL and 0; on
 * 0 they hold the name (malloc'd, NUL-terminated) unless the packet was a gQUIC hello whose name
 * value is too long to take. A NULL parser, output pointer or datagram (with a length) gives
 * GQUIC_ERR_NULL_PARSER. */
int32_t pull_gquic_sni(gquic_parser* parser, const uint8_t* datagram, uint32_t datagram_len, char** name,
                       uint32_t* name_len);

/* Frees the parser: 0, or GQUIC_ERR_NULL_PARSER for NULL. */
int32_t cleanup_gquic_parser(gquic_parser* parser);

/* One QUIC variable-length integer at *cursor, which advances past it: 0, or GQUIC_ERR_TRUNCATED
 * (cursor and value untouched) when its bytes pass `end`. */
int32_t buffer_pull_uint_var(const uint8_t* end, const uint8_t** cursor, uint64_t* value);

/* Heuristic scan of a TCP payload for a length byte followed by a dotted host name: a new
 * NUL-terminated name, or NULL. */
char* tcp_tls_sni(const uint8_t* data, int32_t len);

/* The stages of pull_gquic_sni after decryption, for tests and fuzzing. Same output rules.
 *
 * gquic_read_payload: the CRYPTO frame walk, the ClientHello reader and the scans below, over a
 * decrypted Initial payload. */
int32_t gquic_read_payload(const uint8_t* payload, uint32_t payload_len, char** name, uint32_t* name_len);

/* The dotted-name scan of gathered handshake data: 0 with a name, or GQUIC_ERR_NO_NAME. */
int32_t gquic_dotted_name_scan(const uint8_t* data, uint32_t len, char** name, uint32_t* name_len);

/* The payload fallbacks (dotted names, the gQUIC SNI/SFCW pattern, the gQUIC CHLO tag table):
 * 0 (with or without a name), GQUIC_ERR_NO_NAME or GQUIC_ERR_GQUIC_NO_SNI. */
int32_t gquic_payload_fallbacks(const uint8_t* payload, uint32_t payload_len, char** name, uint32_t* name_len);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TELVO_QUIC_GQUIC_H */

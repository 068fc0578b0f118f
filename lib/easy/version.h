/*
 * Version information: the version line and the version record.
 *
 * Plain C (it is also read by the command-line tool) until the public header carries the record.
 */
#pragma once

#include <telk/telk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fields in their fixed order; the unnamed ones are always 0 or null in this build. */
typedef struct telk_version_info_data {
    unsigned int generation;           /* 11 */
    const char* version_text;          /* "8.13.0" */
    unsigned int version_number;       /* 0xMMmmpp */
    const char* build_target;          /* the target triplet of the build */
    unsigned int feature_bits;
    const char* tls_text;
    unsigned int unused6;
    const char* zlib_text;
    const char* const* protocols;      /* null-terminated scheme names */
    const char* unused9;
    unsigned int unused10;
    const char* unused11;
    unsigned int unused12;
    const char* ssh_text;
    unsigned int brotli_number;
    const char* brotli_text;
    unsigned int unused16;
    const char* unused17;
    const char* unused18;
    const char* default_ca_file;       /* null: no built-in CA bundle */
    const char* default_ca_path;       /* null: no built-in CA directory */
    unsigned int zstd_number;
    const char* zstd_text;
    const char* unused23;
    const char* unused24;
    const char* const* feature_names;  /* null-terminated */
    const char* unused26;
} telk_version_info_data;

TELK_EXPORT const char* telk_version(void);
/* The generation asked for is not looked at: the record is always generation 11. */
TELK_EXPORT telk_version_info_data* telk_version_info(int generation);

#ifdef __cplusplus
} /* extern "C" */

#include <cstddef>

namespace telk {

/* Joins parts with single spaces into out (size bytes with the NUL). A part goes in only while its
   length plus 2 is less than the room left; the first one that does not fit ends the join. */
void Telk_version_join(char const* const* parts, size_t count, char* out, size_t size);

} /* namespace telk */
#endif

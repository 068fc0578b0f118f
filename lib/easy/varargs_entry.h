/*
 * The variadic entry points of the public interface take their arguments in C (varargs.c) and hand
 * them on as a va_list to these functions. In C an enumeration is compatible with an unpromoted integer
 * type, so va_start after an enumeration parameter is well defined there; in C++ it is not.
 */
#ifndef TELK_VARARGS_ENTRY_H
#define TELK_VARARGS_ENTRY_H

#include <stdarg.h>
#include <telk/telk.h>

#ifdef __cplusplus
extern "C" {
#endif

TELKcode Telk_easy_vsetopt(TELK* handle, TELKoption option, va_list args);
TELKcode Telk_easy_vgetinfo(TELK* handle, TELKINFO info, va_list args);
TELKMcode Telk_multi_vsetopt(TELKM* handle, TELKMoption option, va_list args);
TELKSHcode Telk_share_vsetopt(TELKSH* handle, TELKSHoption option, va_list args);

#ifdef __cplusplus
}
#endif

#endif

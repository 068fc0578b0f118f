// The library's own printf engine.
//
// All message and protocol text is formatted here, never by the platform's printf, so that the result is
// the same everywhere: 64-bit integers, sizes and positional arguments (%2$s) behave identically on every
// platform. Only the floating-point conversions are handed to the platform's snprintf.
//
// Beyond what C's printf does: a format of more than PRINTF_MAX_SEGMENTS segments (text runs and
// conversions), or one that refers to more than PRINTF_MAX_ARGS arguments, or one that mixes positional
// and sequential conversions, produces nothing; a null %s prints "(nil)" (only when no precision below 5
// is given); %S and %#s put double quotes around the string; an unknown conversion is copied as text.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <telk/telk.h>

namespace telk {

inline constexpr int PRINTF_MAX_SEGMENTS = 128;
inline constexpr int PRINTF_MAX_ARGS = 128;
// Limit of the buffer behind telk_maprintf and Telk_aprintf, counting the NUL.
inline constexpr size_t PRINTF_APRINTF_MAX = 8000000;

// Receives one output character; returning false refuses it, which ends the formatting.
using PrintfSink = bool (*)(void* ctx, unsigned char c);

// Formats into the sink and returns the number of characters it accepted. A format the engine refuses
// (see above) outputs nothing and returns 0.
int Telk_printf_engine(PrintfSink sink, void* ctx, char const* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// A new NUL-terminated string from the allocation hooks (an empty output gives a new empty string), or
// null when memory ran out or the output reached PRINTF_APRINTF_MAX.
[[nodiscard]] char* Telk_aprintf(char const* format, ...) __attribute__((format(printf, 1, 2)));
[[nodiscard]] char* Telk_vaprintf(char const* format, va_list args) __attribute__((format(printf, 1, 0)));

// Bounded formatting with the telk_msnprintf rules: with size 0 nothing is stored and the full length is
// returned; otherwise the text is cut to size - 1 characters, NUL-terminated, and the number of
// characters kept is returned.
int Telk_msnprintf(char* buffer, size_t size, char const* format, ...) __attribute__((format(printf, 3, 4)));
int Telk_mvsnprintf(char* buffer, size_t size, char const* format, va_list args)
    __attribute__((format(printf, 3, 0)));

} // namespace telk

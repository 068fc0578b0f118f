// The "mqtt" scheme (MQTT 3.1.1, quality of service 0): with post data it publishes the data to the
// topic the URL path names and disconnects; without, it subscribes to that topic and delivers each
// received PUBLISH packet (topic length, topic, message) as body until the server disconnects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <telk/telk.h>

namespace telk {

struct ProtocolHandler;

extern ProtocolHandler const Telk_mqtt_handler;

// The largest remaining length the 4-byte field can carry.
inline constexpr size_t MQTT_MAX_REMAINING = 268435455;

// Encodes a remaining length into out (4 bytes); returns the number of bytes, 0 above the largest.
size_t Telk_mqtt_encode_length(size_t len, unsigned char* out);

// Feeds one byte of a remaining-length field: *count bytes were seen before it (kept in *value).
// TELKE_OK with *complete when this byte ends the field, TELKE_WEIRD_SERVER_REPLY for a fourth
// byte that still has its continuation bit.
[[nodiscard]] TELKcode Telk_mqtt_length_byte(unsigned char byte, unsigned* count, size_t* value,
                                             bool* complete);

} // namespace telk

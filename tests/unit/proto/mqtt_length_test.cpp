// The MQTT remaining-length field: encoding at the group boundaries and the largest value, and the
// byte-by-byte decoder with its four-byte limit.
#include "proto/mqtt.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(MqttLength, EncodesAndDecodesAtTheGroupBoundaries)
{
    struct Case {
        size_t value;
        std::vector<unsigned char> bytes;
    } const cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {2097152, {0x80, 0x80, 0x80, 0x01}},
        {telk::MQTT_MAX_REMAINING, {0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (Case const& c : cases) {
        unsigned char out[4] = {};
        size_t n = telk::Telk_mqtt_encode_length(c.value, out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.bytes) << c.value;
        unsigned count = 0;
        size_t value = 0;
        bool complete = false;
        for (unsigned char b : c.bytes)
            ASSERT_EQ(telk::Telk_mqtt_length_byte(b, &count, &value, &complete), TELKE_OK);
        EXPECT_TRUE(complete);
        EXPECT_EQ(value, c.value);
    }
    unsigned char out[4];
    EXPECT_EQ(telk::Telk_mqtt_encode_length(telk::MQTT_MAX_REMAINING + 1, out), 0u);
}

TEST(MqttLength, FourthByteWithContinuationIsMalformed)
{
    unsigned count = 0;
    size_t value = 0;
    bool complete = true;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(telk::Telk_mqtt_length_byte(0xFF, &count, &value, &complete), TELKE_OK);
        EXPECT_FALSE(complete);
    }
    EXPECT_EQ(telk::Telk_mqtt_length_byte(0xFF, &count, &value, &complete), TELKE_WEIRD_SERVER_REPLY);
}

} // namespace

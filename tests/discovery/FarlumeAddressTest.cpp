/*
 * Checks the Base58 text form of byte strings in both directions, then the address built from a
 * 16-byte id and a 4-byte pin joined by a dash. One table of vectors drives encoding and decoding,
 * with the width of the output buffer given by the caller. The later tests cover rejected texts,
 * short texts and the size reporting of the buffer functions.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/FarlumeAddress.h"

namespace {

std::vector<uint8_t> hexBytes(const std::string& hex)
{
    std::vector<uint8_t> out;
    // Takes two digits per byte; an odd last digit is dropped, and std::stoul throws on a pair
    // that does not start with a hex digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Vectors from an independent Base58 implementation (Debian's python3-base58).
struct Vector {
    // Each leading zero byte becomes one "1": 00000001 gives "111" for three zeros, then "2" for
    // the value 1.
    const char* hex;
    const char* text;
} const vectors[] = {
    {"00000000000000000000000000000000", "1111111111111111"},
    {"000001ffffffffffffffffffffffffff", "11jeScHwzWnNz3fb1M6n"},
    {"0102030405060708090a0b0c0d0e0f10", "8DfbjXLth7APvt3qQPgtf"},
    {"ffffffffffffffffffffffffffffffff", "YcVfxkQb6JRzqk5kF2tNLv"},
    {"00000000", "1111"},
    {"00000001", "1112"},
    {"ffffffff", "7YXq9G"},
    {"12345678", "TzMhH"},
};

TEST(FarlumeAddress, EncodesAndDecodesIndependentVectors)
{
    for (const Vector& v : vectors) {
        auto bytes = hexBytes(v.hex);
        EXPECT_EQ(FarlumeAddress::encode(bytes.data(), bytes.size()), v.text) << v.hex;
        // The 0xEE filler makes a byte that decode leaves unwritten show up in the comparison.
        std::vector<uint8_t> back(bytes.size(), 0xEE);
        ASSERT_TRUE(FarlumeAddress::decode(v.text, back.data(), back.size())) << v.text;
        EXPECT_EQ(back, bytes) << v.text;
    }
}

TEST(FarlumeAddress, DecodeRejectsBadTextsAndPadsShortOnes)
{
    uint8_t pin[4] = {9, 9, 9, 9};
    for (const char* bad : {"0", "1O11", "11l1", "I", "abc-", "7YXq9H" /* 2^32 */, "\xc3\xa9"}) {
        EXPECT_FALSE(FarlumeAddress::decode(bad, pin, 4)) << bad;
        // A failed decode must leave the first output byte as it was.
        EXPECT_EQ(pin[0], 9);
    }
    ASSERT_TRUE(FarlumeAddress::decode("2", pin, 4));
    const uint8_t one[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(pin, one, 4), 0);
    uint8_t id[16];
    EXPECT_FALSE(FarlumeAddress::decode("YcVfxkQb6JRzqk5kF2tNLw", id, 16)); // 2^128
}

TEST(FarlumeAddress, AddressFormatAndBufferSizes)
{
    uint8_t id[16] = {};
    uint8_t pin[4] = {0x12, 0x34, 0x56, 0x78};
    std::string address = FarlumeAddress::format(id, pin);
    EXPECT_EQ(address, "1111111111111111-TzMhH");
    // Starts nonzero, so parse has to write the zeros itself.
    uint8_t id2[16] = {1};
    uint8_t pin2[4] = {};
    ASSERT_TRUE(FarlumeAddress::parse(address, id2, pin2));
    EXPECT_EQ(std::memcmp(id2, id, 16), 0);
    EXPECT_EQ(std::memcmp(pin2, pin, 4), 0);
    EXPECT_FALSE(FarlumeAddress::parse("1111-2222-3333", id2, pin2));
    EXPECT_FALSE(FarlumeAddress::parse("11111111111111111111", id2, pin2));

    char buffer[30];
    size_t size = 17; // sixteen "1"s need 17 with the terminator
    EXPECT_TRUE(encodeFarlumeId(id, buffer, &size));
    EXPECT_EQ(size, 17u);
    EXPECT_STREQ(buffer, "1111111111111111");
    // One byte short: the call fails but still reports the 17 needed.
    size = 16;
    EXPECT_FALSE(encodeFarlumeId(id, buffer, &size));
    EXPECT_EQ(size, 17u);
    size = 10;
    EXPECT_TRUE(encodeFarlumePin(pin, buffer, &size));
    EXPECT_STREQ(buffer, "TzMhH");
}

} // namespace

/*
 * Converts between hex text and bytes for test data, two digits per byte with the high half first,
 * so "0aff" and the bytes 10, 255 stand for each other.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Hex texts for the rendezvous tests' byte tables.
inline std::vector<uint8_t> bytesFromHex(const std::string& text)
{
    std::vector<uint8_t> out;
    // Reads whole pairs only, so "abc" gives the single byte 0xab. A pair that does not start as a
    // number makes std::stoul throw.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Exactly N bytes: a shorter text leaves zeros at the end.
template <size_t N>
std::array<uint8_t, N> fromHex(const std::string& text)
{
    std::array<uint8_t, N> out = {};
    const std::vector<uint8_t> bytes = bytesFromHex(text);
    for (size_t i = 0; i < N && i < bytes.size(); ++i)
        out[i] = bytes[i];
    return out;
}

inline std::string hexOf(const uint8_t* data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < size; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

template <size_t N>
std::string hexOf(const std::array<uint8_t, N>& a)
{
    return hexOf(a.data(), N);
}

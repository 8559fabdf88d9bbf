/*
 * Turns byte strings into Base58 text and back by long arithmetic on digit arrays, so no integer
 * wider than unsigned is needed. Formatting and parsing of a whole address, and the two C-style
 * functions that fill a caller's buffer, rest on the same encoder and decoder.
 */
#include "discovery/FarlumeAddress.h"

#include <cstring>
#include <vector>

namespace {
const char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digitValue(char c)
{
    // strchr also finds the terminator, so '\0' is kept out; it would otherwise count as digit 58.
    const char* at = c != '\0' ? std::strchr(alphabet, c) : nullptr;
    return at != nullptr ? int(at - alphabet) : -1;
}

bool encodeInto(const uint8_t* bytes, size_t count, char* buffer, size_t* size)
{
    if (bytes == nullptr || size == nullptr)
        return false;
    std::string text = FarlumeAddress::encode(bytes, count);
    if (buffer == nullptr || *size < text.size() + 1) {
        *size = text.size() + 1;
        return false;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = text.size() + 1;
    return true;
}
}

std::string FarlumeAddress::encode(const uint8_t* bytes, size_t size)
{
    size_t zeros = 0;
    while (zeros < size && bytes[zeros] == 0)
        ++zeros;
    // Base-58 digits, least significant first, by repeated division.
    std::vector<uint8_t> digits;
    // Each byte multiplies the number so far by 256 and adds itself. Bytes 1, 0: the digits are
    // {1}, then 256 leaves 24 with carry 4, giving {24, 4}, read backwards as "5R".
    for (size_t i = zeros; i < size; ++i) {
        unsigned carry = bytes[i];
        for (uint8_t& d : digits) {
            carry += unsigned(d) << 8;
            d = uint8_t(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(uint8_t(carry % 58));
            carry /= 58;
        }
    }
    std::string text(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it)
        text.push_back(alphabet[*it]);
    return text;
}

bool FarlumeAddress::decode(const std::string& text, uint8_t* out, size_t size)
{
    std::vector<uint8_t> number(size, 0); // big-endian
    for (char c : text) {
        int value = digitValue(c);
        if (value < 0)
            return false;
        // Multiplies the number by 58 and adds the digit, from the last byte up. A carry left
        // after the first byte means overflow: "5R" into one byte gives 4, then 4 * 58 + 24 = 256,
        // and is refused.
        unsigned carry = unsigned(value);
        for (size_t i = size; i-- > 0;) {
            carry += unsigned(number[i]) * 58;
            number[i] = uint8_t(carry);
            carry >>= 8;
        }
        if (carry != 0)
            return false;
    }
    std::memcpy(out, number.data(), size);
    return true;
}

std::string FarlumeAddress::format(const uint8_t (&id)[idSize], const uint8_t (&pin)[pinSize])
{
    return encode(id, idSize) + "-" + encode(pin, pinSize);
}

bool FarlumeAddress::parse(const std::string& address, uint8_t (&id)[idSize], uint8_t (&pin)[pinSize])
{
    size_t dash = address.find('-');
    if (dash == std::string::npos || address.find('-', dash + 1) != std::string::npos)
        return false;
    // Decoded into locals first, so a bad pin half does not leave the caller with a new id.
    uint8_t idBytes[idSize];
    uint8_t pinBytes[pinSize];
    if (!decode(address.substr(0, dash), idBytes, idSize) || !decode(address.substr(dash + 1), pinBytes, pinSize))
        return false;
    std::memcpy(id, idBytes, idSize);
    std::memcpy(pin, pinBytes, pinSize);
    return true;
}

bool encodeFarlumeId(const uint8_t* id, char* buffer, size_t* size)
{
    return encodeInto(id, FarlumeAddress::idSize, buffer, size);
}

bool encodeFarlumePin(const uint8_t* pin, char* buffer, size_t* size)
{
    return encodeInto(pin, FarlumeAddress::pinSize, buffer, size);
}

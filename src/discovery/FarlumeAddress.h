#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Rendezvous ids (16 bytes) and pins (4 bytes) as people see and type them:
// Base58 of the big-endian number, one "1" per leading zero byte, no checksum.
// A rendezvous address is the id text, "-", the pin text.
class FarlumeAddress {
public:
    static constexpr size_t idSize = 16;
    static constexpr size_t pinSize = 4;

    static std::string encode(const uint8_t* bytes, size_t size);
    // Decodes into exactly size bytes (shorter numbers get leading zeros).
    // False for a character outside the alphabet or a number that needs more
    // than size bytes; out is then unchanged.
    static bool decode(const std::string& text, uint8_t* out, size_t size);

    static std::string format(const uint8_t (&id)[idSize], const uint8_t (&pin)[pinSize]);
    // Splits at the one "-" and decodes both halves.
    static bool parse(const std::string& address, uint8_t (&id)[idSize], uint8_t (&pin)[pinSize]);
};

// Write the text with its terminator into buffer; size is the buffer size on
// entry and the text length plus one on success. When the buffer is too small
// the result is false and size holds what is needed.
bool encodeFarlumeId(const uint8_t* id, char* buffer, size_t* size);
bool encodeFarlumePin(const uint8_t* pin, char* buffer, size_t* size);

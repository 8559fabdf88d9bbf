#pragma once

#include <cstddef>
#include <cstdint>

// The largest message, header included, that the client accepts from a
// server for each message type. The framing checks the size a prefix claims
// against the limit of the message's type before it allocates the message,
// so a server cannot make the client reserve 50 MiB for a few bytes of text
// on the wire. Types whose layout is fixed get a few KiB, texts and other
// variable records up to a size their readers can use; USB answers, driver
// replies and types the client does not read keep the framing's maximum.
uint32_t receiveLimitOfType(uint8_t type);
// No type's limit is below this: a message up to it needs no check.
constexpr uint32_t smallestReceiveLimit = 4096;

// What a message that is handled costs besides its own block while its
// events wait for the main thread: a text message becomes a wide text of up
// to four bytes for each of its bytes.
size_t extraHandlingCost(uint8_t type, size_t size);

#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/string.h>

class DeviceEvent;
class ServerConfigChangedEvent;

// Reading and rewriting server messages, apart from any connection, thread
// or event: functions over one message block. Everything in a block came
// from a server; nothing here reads past the payload length, which the
// framing has checked against the bytes received.

// The most packet records a compact isochronous answer may have.
constexpr uint32_t isoMaxPackets = 65535;

// True when the payload holds at least need bytes; otherwise logs that the
// message was dropped and returns false.
bool payloadHolds(const uint8_t* message, uint32_t need);

// A text of a fixed-width field: up to its first zero byte, never beyond the
// field. UTF-8, or the current locale's multibyte encoding.
wxString fieldTextUtf8(const uint8_t* field, size_t width);
wxString fieldTextLocal(const uint8_t* field, size_t width);
// A zero-terminated text at a payload offset, ended by the payload when the
// server left out the terminator; empty when the offset is beyond it.
wxString payloadTextUtf8(const uint8_t* message, uint32_t payloadOffset);
wxString payloadTextLocal(const uint8_t* message, uint32_t payloadOffset);

// The message's fields of a device event (the connection's own fields are
// left alone). False when the payload is shorter than the part every device
// event has.
bool parseDeviceEvent(const uint8_t* message, DeviceEvent& out);

// The message's fields of a configuration change (not the connection id).
// False when the payload is shorter than the name and serial.
bool parseServerConfigChanged(const uint8_t* message, ServerConfigChangedEvent& out);

// What a bind result means for the client.
struct BindOutcome {
    bool deferred = false;   // the server will answer later: no bind result event
    int32_t status = 0;      // the bind result event's status
    bool forward = false;    // the driver attaches the device
};
BindOutcome bindOutcome(int32_t result);

// True when a control answer echoes a standard GET_DESCRIPTOR of the
// configuration descriptor (the payload must hold the fixed part).
bool isConfigDescriptorAnswer(const uint8_t* message);

// Turns every mass-storage interface with the UAS protocol in the descriptor
// data of a control answer into bulk-only transport; returns how many. The
// walk stays inside both the stated actual length and the payload, and ends
// at a descriptor whose length byte is below 2.
size_t hideUasInterfaces(uint8_t* message);

// The isochronous request an answer belongs to, as the kernel gave it.
struct IsoRequest {
    bool in = false;
    uint32_t bufferLength = 0;   // the transfer buffer's length
    uint32_t packets = 0;        // its number of packets
};

// Rewrites a compact isochronous answer into the layout in which every
// packet's data sits at the sum of the buffer lengths before it; the type
// becomes the plain isochronous answer. An answer to an OUT request carries
// no data: its records, error count and start frame pass unchanged and
// whatever it packed is dropped. The block may move: the result replaces
// message (never null). An answer whose counts and lengths do not add up,
// or that claims more packets or a larger buffer than the request has, comes
// back as a failed transfer (status -EPROTO, no packets) and consistent is
// false, so the request still completes; nothing is grown beyond what the
// request asked for.
uint8_t* rewriteIsoV2Ack(uint8_t* message, const IsoRequest& request, bool& consistent);

// The record count of an available-gadgets answer when all records fit its
// payload; false otherwise.
bool gadgetRecordCount(const uint8_t* message, uint32_t& count);

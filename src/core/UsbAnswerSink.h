#pragma once

#include <cstdint>

// What a request still waiting for its server's answer asked for, as the
// kernel gave it: what an answer may be turned into before it reaches the
// driver queue.
struct PendingRequestShape {
    uint8_t requestType = 0;   // the message type sent to the server
    bool in = false;
    uint32_t bufferLength = 0;
    uint32_t packets = 0;
};

// Where a connection's protocol handler hands what the server says for the
// local USB side (USB answers, bind and unbind acks): the client driver's
// queue, as the program composes it. Any protocol thread calls it, at any
// time, also while no driver exists yet.
class UsbAnswerSink {
public:
    virtual ~UsbAnswerSink() = default;

    // Puts the message on the driver queue, which then owns it, and returns
    // true; false when there is no driver: the caller still owns the message.
    virtual bool putAnswer(uint8_t* message, uint16_t connectionId) = 0;
    // The shape of the request of that connection's device waiting under that
    // tag; false when none waits (or there is no driver).
    virtual bool pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag,
                                     PendingRequestShape& out) = 0;
};

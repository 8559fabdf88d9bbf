#pragma once

#include <cstdint>

#include "core/UsbAnswerSink.h"

class ClientDriver;

// The protocol handlers' way to whatever driver the program's slot holds when
// an answer comes. The main thread fills the slot when the driver is first
// needed (createClientDriver stores it with release order, once started)
// while protocol threads already hand answers here, so the slot is read with
// acquire order; an empty slot takes nothing.
class DriverSlotAnswers : public UsbAnswerSink {
public:
    explicit DriverSlotAnswers(ClientDriver*& slot) : slot(slot) {}

    bool putAnswer(uint8_t* message, uint16_t connectionId) override;
    bool pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag,
                             PendingRequestShape& out) override;

private:
    ClientDriver* current() const;
    ClientDriver*& slot;
};

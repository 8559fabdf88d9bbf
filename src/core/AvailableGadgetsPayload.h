#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/object.h>

// The gadgets a server offers for one device: count records of recordSize bytes,
// carried opaquely. Each copy owns its own malloc'ed buffer.
class AvailableGadgetsPayload : public wxObject {
public:
    static constexpr size_t recordSize = 130;

    uint16_t connectionId = 0;
    uint32_t address = 0;
    uint32_t count = 0;
    uint8_t* entries = nullptr;

    AvailableGadgetsPayload() = default;
    AvailableGadgetsPayload(const AvailableGadgetsPayload& other);
    AvailableGadgetsPayload& operator=(const AvailableGadgetsPayload& other);
    ~AvailableGadgetsPayload() override;

    // Takes a copy of recordCount records.
    void setEntries(const uint8_t* records, uint32_t recordCount);
};

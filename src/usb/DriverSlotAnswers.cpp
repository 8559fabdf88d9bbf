/*
 * Hands answers and request queries to the driver in the slot; while the slot is empty, both calls
 * return false.
 */
#include "usb/DriverSlotAnswers.h"

#include "usb/ClientDriver.h"

ClientDriver* DriverSlotAnswers::current() const
{
    return __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
}

bool DriverSlotAnswers::putAnswer(uint8_t* message, uint16_t connectionId)
{
    // One load serves the test and the call, so both use the same pointer.
    ClientDriver* driver = current();
    if (driver == nullptr)
        return false;
    driver->driverTxPut(message, connectionId);
    return true;
}

bool DriverSlotAnswers::pendingRequestShape(uint16_t connectionId, uint32_t address, uint32_t tag,
                                            PendingRequestShape& out)
{
    ClientDriver* driver = current();
    return driver != nullptr && driver->pendingRequestShape(connectionId, address, tag, out);
}

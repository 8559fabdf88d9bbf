/*
 * Defines the static state through which the fixture steers FakeDriver.
 */
#include "app/DeviceWorkflowFixture.h"

wxEvtHandler* FakeDriver::testBus = nullptr;
int FakeDriver::made = 0;
bool FakeDriver::failStart = false;

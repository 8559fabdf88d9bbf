// A lower folder reaching sideways past the layers, in each way an include
// can step up: each line is refused.
#include "../usb/ClientDriver.h"
#  include "../../src/usb/UsbIpCodec.h"
#include <../core/ByteOrder.h>
#include "server/../usb/VhciPorts.h"

// libFuzzer target: one datagram as an mDNS reply, through the reader and
// the evaluation against the service types the client searches for.

#include <cstddef>
#include <cstdint>

#include "discovery/MdnsCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A datagram is never longer than this.
    if (size > 65535)
        return 0;
    mdns::readReplyForFuzzing(data, size);
    return 0;
}

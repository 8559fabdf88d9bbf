// libFuzzer target: one datagram from the rendezvous service or a peer,
// through every reader, both as it arrived and decrypted; encryption must
// give back what it was given.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "discovery/FarlumeRendezvousCodec.h"

using Codec = FarlumeRendezvousCodec;

namespace {

void readAll(const Codec::Datagram& d)
{
    Codec::KeyAnswer key;
    Codec::readKeyAnswer(d, key);
    bool accepted = false;
    Codec::readRegistrationAnswer(d, accepted);
    Codec::Introduction introduction;
    Codec::readIntroduction(d, introduction);
    Codec::Punch punch;
    Codec::readPunch(d, punch);
    Codec::readPunchAnswer(d, punch);
    Codec::Rejection rejection;
    Codec::readRejection(d, rejection);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Only datagrams of the one size are taken; the key comes after it.
    if (size < Codec::datagramSize)
        return 0;
    Codec::Datagram d;
    std::memcpy(d.data(), data, d.size());
    Codec::Key key = {};
    std::memcpy(key.data(), data + d.size(), std::min(key.size(), size - d.size()));
    readAll(d);
    Codec::Datagram plain = d;
    Codec::decrypt(plain, key);
    readAll(plain);
    Codec::Datagram again = plain;
    Codec::encrypt(again, key);
    if (again != d)
        std::abort();
    return 0;
}

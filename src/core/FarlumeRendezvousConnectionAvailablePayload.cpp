/*
 * Closes the socket at destruction unless take() already left -1.
 */
#include "core/FarlumeRendezvousConnectionAvailablePayload.h"

#include <unistd.h>

HandedOverSocket::~HandedOverSocket()
{
    int left = fd.exchange(-1);
    if (left >= 0)
        ::close(left);
}

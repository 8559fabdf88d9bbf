/*
 * Turns fields into 90-byte rendezvous datagrams and back, encrypts them, and derives the 32-byte
 * key that the encryption uses. A caller makes a key pair, sends the public value, feeds the
 * answered one to sharedSecret and passes the result to encrypt and decrypt. Builders start from a
 * zeroed datagram, readers test the type byte before copying anything out, and the fixed offsets
 * in both must match the other side. The functions keep no state between calls, so the session
 * number and the keys are the caller's to hold.
 */
#include "discovery/FarlumeRendezvousCodec.h"

#include <cstring>

#include <mbedtls/blowfish.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/ecp.h>
#include <mbedtls/platform_util.h>

#include "core/ByteOrder.h"

namespace {
using Codec = FarlumeRendezvousCodec;

Codec::Datagram empty(uint8_t type, uint32_t session)
{
    Codec::Datagram d = {};
    d[0] = type;
    putBE32(&d[1], session);
    return d;
}

template <size_t N>
void copyOut(const Codec::Datagram& d, size_t offset, std::array<uint8_t, N>& out)
{
    // N comes from the array type and no bounds are checked, so offset + N must not pass 90. The
    // text of a punch just fits, as 53 + 37 = 90.
    std::memcpy(out.data(), &d[offset], N);
}

template <size_t N>
void copyIn(Codec::Datagram& d, size_t offset, const std::array<uint8_t, N>& in)
{
    std::memcpy(&d[offset], in.data(), N);
}

// Port (2 bytes) then IPv4 address (4 bytes), network order as on the wire.
sockaddr_in endpointAt(const Codec::Datagram& d, size_t offset)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // Both fields are copied without swapping, because sockaddr_in holds them in network order
    // too: the bytes 01 bb are port 443.
    std::memcpy(&a.sin_port, &d[offset], 2);
    std::memcpy(&a.sin_addr, &d[offset + 2], 4);
    return a;
}

void crypt(Codec::Datagram& d, const Codec::Key& key, int mode)
{
    mbedtls_blowfish_context context;
    mbedtls_blowfish_init(&context);
    mbedtls_blowfish_setkey(&context, key.data(), unsigned(key.size() * 8));
    unsigned char iv[8];
    // The cipher advances the vector as it works, so it gets a copy; each datagram then starts
    // from the same state and can be decrypted alone.
    std::memcpy(iv, Codec::cipherIv, sizeof iv);
    size_t offset = 0;
    Codec::Datagram out;
    // CFB needs no padding: 90 bytes are 11 blocks of 8 and 2 more, and the length stays the same.
    mbedtls_blowfish_crypt_cfb64(&context, mode, d.size(), &offset, iv, d.data(), out.data());
    d = out;
    mbedtls_blowfish_free(&context);
    mbedtls_platform_zeroize(out.data(), out.size());
}

// The curve, a scalar and two points, freed together.
struct Curve {
    mbedtls_ecp_group group;
    mbedtls_mpi scalar;
    mbedtls_mpi secret;
    mbedtls_ecp_point own;
    mbedtls_ecp_point peer;

    Curve()
    {
        // Every member is initialised up front, so the destructor can free them all after a
        // failure at any step.
        mbedtls_ecp_group_init(&group);
        mbedtls_mpi_init(&scalar);
        mbedtls_mpi_init(&secret);
        mbedtls_ecp_point_init(&own);
        mbedtls_ecp_point_init(&peer);
    }
    ~Curve()
    {
        mbedtls_ecp_point_free(&peer);
        mbedtls_ecp_point_free(&own);
        mbedtls_mpi_free(&secret);
        mbedtls_mpi_free(&scalar);
        mbedtls_ecp_group_free(&group);
    }
    Curve(const Curve&) = delete;
    Curve& operator=(const Curve&) = delete;

    int load() { return mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_CURVE25519); }
};
}

Codec::Datagram FarlumeRendezvousCodec::buildKeyOffer(const Key& publicValue)
{
    // Bytes 1 to 4 stay zero, since the session number only arrives with the key answer.
    Datagram d = {};
    d[0] = keyOffer;
    copyIn(d, 5, publicValue);
    return d;
}

Codec::Datagram FarlumeRendezvousCodec::buildRegistration(uint32_t session, const Id& ownId, const Pin& ownPin,
                                                          uint8_t role, const sockaddr_storage& local)
{
    Datagram d = empty(registration, session);
    copyIn(d, 5, ownId);
    copyIn(d, 21, ownPin);
    // The id fills bytes 5 to 20 and the pin 21 to 24; bytes 25 to 28 stay zero.
    d[29] = role;
    if (local.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(local);
        std::memcpy(&d[30], &v4.sin_port, 2);
        std::memcpy(&d[32], &v4.sin_addr, 4);
    }
    return d;
}

Codec::Datagram FarlumeRendezvousCodec::buildKeepalive(uint32_t session)
{
    return empty(keepalive, session);
}

Codec::Datagram FarlumeRendezvousCodec::buildIntroductionRequest(uint32_t session, const Id& serverId,
                                                                 const Pin& serverPin)
{
    Datagram d = empty(introductionRequest, session);
    copyIn(d, 5, serverId);
    copyIn(d, 21, serverPin);
    return d;
}

Codec::Datagram FarlumeRendezvousCodec::buildPunch(uint32_t session, const Id& ownId, const Key& ownKey,
                                                   const char* roleText)
{
    Datagram d = empty(punch, session);
    copyIn(d, 5, ownId);
    copyIn(d, 21, ownKey);
    // At most 36 bytes are copied: a text of 40 characters fills bytes 53 to 88, and byte 89 stays
    // zero as its NUL.
    if (roleText != nullptr)
        std::memcpy(&d[53], roleText, strnlen(roleText, textSize - 1));
    return d;
}

Codec::Datagram FarlumeRendezvousCodec::buildPunchAnswer(uint32_t session, const Id& ownId, const Text& answeredText,
                                                         const Key& ownKey)
{
    Datagram d = empty(punchAnswer, session);
    copyIn(d, 5, ownId);
    // The text comes before the key here, the reverse of a punch: 5 + 16 = 21, 21 + 37 = 58 and 58
    // + 32 = 90, so the datagram is full.
    copyIn(d, 21, answeredText);
    copyIn(d, 58, ownKey);
    return d;
}

Codec::Datagram FarlumeRendezvousCodec::buildPunchConfirm(uint32_t session)
{
    return empty(punchConfirm, session);
}

bool FarlumeRendezvousCodec::readKeyAnswer(const Datagram& d, KeyAnswer& out)
{
    if (d[0] != keyAnswer)
        return false;
    out.session = getBE32(&d[1]);
    copyOut(d, 5, out.publicValue);
    return true;
}

bool FarlumeRendezvousCodec::readRegistrationAnswer(const Datagram& d, bool& accepted)
{
    if (d[0] != registrationAnswer)
        return false;
    // One nonzero bit anywhere in bytes 9 to 12 means accepted, so their byte order does not
    // matter.
    accepted = (d[9] | d[10] | d[11] | d[12]) != 0;
    return true;
}

bool FarlumeRendezvousCodec::readIntroduction(const Datagram& d, Introduction& out)
{
    if (d[0] != introduction)
        return false;
    copyOut(d, 5, out.serverKey);
    // The second endpoint comes first on the wire, at 5 + 32 = 37; the one to try first follows 6
    // bytes later, at 43.
    out.second = endpointAt(d, 37);
    out.first = endpointAt(d, 43);
    return true;
}

bool FarlumeRendezvousCodec::readPunch(const Datagram& d, Punch& out)
{
    if (d[0] != punch)
        return false;
    copyOut(d, 5, out.id);
    copyOut(d, 21, out.key);
    copyOut(d, 53, out.text);
    return true;
}

bool FarlumeRendezvousCodec::readPunchAnswer(const Datagram& d, Punch& out)
{
    if (d[0] != punchAnswer)
        return false;
    copyOut(d, 5, out.id);
    copyOut(d, 21, out.text);
    copyOut(d, 58, out.key);
    return true;
}

bool FarlumeRendezvousCodec::readRejection(const Datagram& d, Rejection& out)
{
    if (d[0] != rejectedAddress)
        return false;
    copyOut(d, 5, out.id);
    copyOut(d, 21, out.pin);
    return true;
}

void FarlumeRendezvousCodec::encrypt(Datagram& d, const Key& key)
{
    crypt(d, key, MBEDTLS_BLOWFISH_ENCRYPT);
}

void FarlumeRendezvousCodec::decrypt(Datagram& d, const Key& key)
{
    crypt(d, key, MBEDTLS_BLOWFISH_DECRYPT);
}

int FarlumeRendezvousCodec::generateKeyPair(Key& privateScalar, Key& publicValue, Random random, void* randomState,
                                            KeyStep& failedStep)
{
    Curve curve;
    // Set before each step, so an early return leaves the name of the step that failed.
    failedStep = KeyStep::group;
    int result = curve.load();
    if (result != 0)
        return result;
    failedStep = KeyStep::generate;
    if (random == nullptr)
        return MBEDTLS_ERR_ECP_BAD_INPUT_DATA;
    result = mbedtls_ecdh_gen_public(&curve.group, &curve.scalar, &curve.own, random, randomState);
    if (result != 0)
        return result;
    failedStep = KeyStep::write;
    // Only the X coordinate is exchanged on this curve. The write pads with leading zeros to the
    // full 32 bytes.
    result = mbedtls_mpi_write_binary(&curve.own.X, publicValue.data(), publicValue.size());
    if (result == 0)
        result = mbedtls_mpi_write_binary(&curve.scalar, privateScalar.data(), privateScalar.size());
    if (result != 0)
        return result;
    failedStep = KeyStep::none;
    return 0;
}

int FarlumeRendezvousCodec::publicValueOf(const Key& privateScalar, Key& publicValue)
{
    Curve curve;
    int result = curve.load();
    if (result == 0)
        result = mbedtls_mpi_read_binary(&curve.scalar, privateScalar.data(), privateScalar.size());
    // The scalar comes from the caller, so it is checked against the curve's rules before it is
    // multiplied.
    if (result == 0)
        result = mbedtls_ecp_check_privkey(&curve.group, &curve.scalar);
    if (result == 0)
        result = mbedtls_ecp_mul(&curve.group, &curve.own, &curve.scalar, &curve.group.G, nullptr, nullptr);
    if (result == 0)
        result = mbedtls_mpi_write_binary(&curve.own.X, publicValue.data(), publicValue.size());
    return result;
}

int FarlumeRendezvousCodec::sharedSecret(const Key& privateScalar, const Key& peerPublic, Key& secret, Random random,
                                         void* randomState)
{
    Curve curve;
    int result = curve.load();
    if (result == 0)
        result = mbedtls_mpi_read_binary(&curve.scalar, privateScalar.data(), privateScalar.size());
    if (result == 0)
        result = mbedtls_mpi_read_binary(&curve.peer.X, peerPublic.data(), peerPublic.size());
    // Z = 1 marks X as a plain affine coordinate; a freshly initialised point has Z = 0, which
    // stands for the point at infinity.
    if (result == 0)
        result = mbedtls_mpi_lset(&curve.peer.Z, 1);
    if (result == 0)
        result = mbedtls_ecdh_compute_shared(&curve.group, &curve.secret, &curve.peer, &curve.scalar, random,
                                             randomState);
    if (result == 0)
        result = mbedtls_mpi_write_binary(&curve.secret, secret.data(), secret.size());
    return result;
}

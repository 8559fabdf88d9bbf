/*
 * Checks the rendezvous codec without any network traffic, by comparing its results with bytes
 * spelled out in hex. Expected datagrams are put together from pieces at fixed offsets, so the
 * tests also pin down the wire layout: a type byte, then big-endian numbers, then fixed-size
 * fields. Builders are compared with whole datagrams, and readers are given such datagrams and
 * have their output fields compared. The cipher and the key agreement are run against known
 * vectors, with keys turned from little-endian into the big-endian wire form first. Generated key
 * pairs are then checked against each other, because random keys have no fixed expected value.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>

#include "discovery/FarlumeRendezvousCodec.h"
#include "discovery/RendezvousTestBytes.h"
#include "discovery/SeededRandom.h"

namespace {
using Codec = FarlumeRendezvousCodec;

template <size_t N>
std::array<uint8_t, N> fixed(const std::string& text)
{
    // Two hex digits make one byte, so a 16-byte id needs 32 characters; a mistyped constant is
    // reported here together with its text.
    EXPECT_EQ(text.size(), 2 * N) << text;
    return fromHex<N>(text);
}

// A datagram written as (offset, hex bytes) pieces; all other bytes zero.
Codec::Datagram layout(std::initializer_list<std::pair<size_t, std::string>> pieces)
{
    // Starting from zero matters: bytes that no piece names are compared too, so a builder that
    // leaves stray data in an unused field fails its case.
    Codec::Datagram d = {};
    for (const auto& piece : pieces) {
        auto bytes = bytesFromHex(piece.second);
        // A piece may end exactly at the end of the datagram: a 32-byte key at offset 58 fills
        // bytes 58 to 89 of the 90.
        EXPECT_LE(piece.first + bytes.size(), d.size());
        std::copy(bytes.begin(), bytes.end(), d.begin() + long(piece.first));
    }
    return d;
}

// Takes its argument by value, so the caller's array keeps its order.
template <size_t N>
std::array<uint8_t, N> reversed(std::array<uint8_t, N> a)
{
    std::reverse(a.begin(), a.end());
    return a;
}

std::string repeated(const std::string& piece, int times)
{
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

const std::string idHex = "00112233445566778899aabbccddeeff";
const std::string pinHex = "a1b2c3d4";
const std::string keyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Takes the port in host order and stores it in network order, so 0x1f90 is expected on the wire
// as the bytes 1f 90.
sockaddr_storage ipv4(const char* address, uint16_t port)
{
    sockaddr_storage s = {};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, address, &v4.sin_addr);
    return s;
}

TEST(FarlumeRendezvousCodec, BuildsTheDatagramsThisClientSends)
{
    const auto id = fixed<16>(idHex);
    const auto pin = fixed<4>(pinHex);
    const auto key = fixed<32>(keyHex);
    Codec::Text text = {};
    std::memcpy(text.data(), "server-text", 11);
    // In the punch answer the text begins at offset 21, so index 36 lands on byte 57, directly
    // before the key at 58.
    text[36] = 0x7e; // the whole 37 bytes travel back, not just up to a NUL
    // Only the family is set. The expected registration for this address has zeros from byte 30
    // on, where the IPv4 case carries port and address.
    sockaddr_storage v6 = {};
    v6.ss_family = AF_INET6;

    struct Case {
        const char* what;
        Codec::Datagram built;
        // The limits of the text field show in the punch cases: it starts at 53 and has 37 bytes.
        // Fifty x characters are cut to 36, filling bytes 53 to 88, and byte 89 stays zero as the
        // terminator.
        Codec::Datagram expected;
    } const cases[] = {
        {"key offer", Codec::buildKeyOffer(key), layout({{0, "01"}, {5, keyHex}})},
        {"registration, IPv4",
         Codec::buildRegistration(0x01020304, id, pin, 0, ipv4("192.0.2.7", 0x1f90)),
         layout({{0, "0301020304"}, {5, idHex}, {21, pinHex}, {29, "00"}, {30, "1f90"}, {32, "c0000207"}})},
        {"registration, role 1, not IPv4", Codec::buildRegistration(0xfffffffe, id, pin, 1, v6),
         layout({{0, "03fffffffe"}, {5, idHex}, {21, pinHex}, {29, "01"}})},
        {"keep-alive", Codec::buildKeepalive(0x0a0b0c0d), layout({{0, "050a0b0c0d"}})},
        {"introduction request", Codec::buildIntroductionRequest(7, id, pin),
         layout({{0, "0600000007"}, {5, idHex}, {21, pinHex}})},
        {"punch", Codec::buildPunch(0x11223344, id, key, "client"),
         layout({{0, "0811223344"}, {5, idHex}, {21, keyHex}, {53, "636c69656e7400"}})},
        {"punch, role text cut to 36 bytes", Codec::buildPunch(0, id, key, std::string(50, 'x').c_str()),
         layout({{0, "08"}, {5, idHex}, {21, keyHex}, {53, repeated("78", 36)}})},
        {"punch answer", Codec::buildPunchAnswer(0x55667788, id, text, key),
         layout({{0, "0955667788"}, {5, idHex}, {21, "7365727665722d74657874"}, {57, "7e"}, {58, keyHex}})},
        {"punch confirm", Codec::buildPunchConfirm(0x80000001), layout({{0, "0b80000001"}})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hexOf(c.built), hexOf(c.expected)) << c.what;
}

TEST(FarlumeRendezvousCodec, ReadsTheDatagramsTheClientReceives)
{
    Codec::KeyAnswer answer;
    // The key occupies bytes 5 to 36; the ffff at 37 lies just behind it and must not show up in
    // the public value.
    ASSERT_TRUE(Codec::readKeyAnswer(layout({{0, "02fedcba98"}, {5, keyHex}, {37, "ffff"}}), answer));
    EXPECT_EQ(answer.session, 0xfedcba98u);
    EXPECT_EQ(hexOf(answer.publicValue), keyHex);

    // Acceptance is bytes 9-12; bytes 5-8 mean nothing to the client.
    struct Acceptance {
        // The cases set a bit at either end of the field (01 in byte 9, 80 in byte 12), and one
        // fills the neighbouring bytes 5 to 8 and 13 to show that they have no influence.
        Codec::Datagram d;
        bool accepted;
    } const acceptances[] = {
        {layout({{0, "04"}}), false},
        {layout({{0, "04"}, {5, "ffffffff"}, {13, "ff"}}), false},
        {layout({{0, "04"}, {9, "01"}}), true},
        {layout({{0, "04"}, {12, "80"}}), true},
    };
    for (const Acceptance& a : acceptances) {
        // Starts as the opposite of the expected answer, so a reader that returns true without
        // writing its output fails the case.
        bool accepted = !a.accepted;
        ASSERT_TRUE(Codec::readRegistrationAnswer(a.d, accepted));
        EXPECT_EQ(accepted, a.accepted) << hexOf(a.d);
    }

    Codec::Introduction intro;
    ASSERT_TRUE(Codec::readIntroduction(
        layout({{0, "07"}, {5, keyHex}, {37, "1389"}, {39, "7f000002"}, {43, "0016"}, {45, "c6336401"}}), intro));
    EXPECT_EQ(hexOf(intro.serverKey), keyHex);
    // The order is swapped between wire and struct: the pair at bytes 43 to 48 becomes first, and
    // the pair at 37 to 42 becomes second. Hence first has port 0x0016 = 22 and second has 0x1389
    // = 5001. Ports and addresses stay in network order in the struct.
    EXPECT_EQ(intro.first.sin_family, AF_INET);
    EXPECT_EQ(ntohs(intro.first.sin_port), 22);
    EXPECT_EQ(ntohl(intro.first.sin_addr.s_addr), 0xc6336401u);
    EXPECT_EQ(ntohs(intro.second.sin_port), 5001);
    EXPECT_EQ(ntohl(intro.second.sin_addr.s_addr), 0x7f000002u);

    // Six bytes of text, 30 zero bytes and a final 99 make 37 bytes. The last one proves that
    // reading goes on past the first NUL.
    const std::string text37 = "636c69656e74" + std::string(60, '0') + "99";
    Codec::Punch punch;
    ASSERT_TRUE(Codec::readPunch(layout({{0, "0800000001"}, {5, idHex}, {21, keyHex}, {53, text37}}), punch));
    EXPECT_EQ(hexOf(punch.id), idHex);
    EXPECT_EQ(hexOf(punch.key), keyHex);
    EXPECT_EQ(hexOf(punch.text), text37);

    Codec::Punch answered;
    // Both punch forms fill the same struct but order their fields differently: a punch has the
    // key at 21 and the text at 53, an answer has the text at 21 and the key at 58.
    ASSERT_TRUE(
        Codec::readPunchAnswer(layout({{0, "0900000001"}, {5, idHex}, {21, text37}, {58, keyHex}}), answered));
    EXPECT_EQ(hexOf(answered.id), idHex);
    EXPECT_EQ(hexOf(answered.text), text37);
    EXPECT_EQ(hexOf(answered.key), keyHex);

    Codec::Rejection rejection;
    ASSERT_TRUE(Codec::readRejection(layout({{0, "0c"}, {5, idHex}, {21, pinHex}}), rejection));
    EXPECT_EQ(hexOf(rejection.id), idHex);
    EXPECT_EQ(hexOf(rejection.pin), pinHex);

    // Every reader refuses a datagram of another type.
    const Codec::Datagram other = layout({{0, "0d"}});
    bool accepted;
    EXPECT_FALSE(Codec::readKeyAnswer(other, answer));
    EXPECT_FALSE(Codec::readRegistrationAnswer(other, accepted));
    EXPECT_FALSE(Codec::readIntroduction(other, intro));
    // The two punch readers are each given the other's type, since mixing them up would exchange
    // key and text bytes unnoticed.
    EXPECT_FALSE(Codec::readPunch(layout({{0, "09"}}), punch));
    EXPECT_FALSE(Codec::readPunchAnswer(layout({{0, "08"}}), punch));
    EXPECT_FALSE(Codec::readRejection(other, rejection));
}

// Ciphertexts from an independent implementation (Python's cryptography:
// Blowfish, 256-bit key, CFB with the same initial vector).
TEST(FarlumeRendezvousCodec, CipherMatchesIndependentVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    } const vectors[] = {
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "030102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
         "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f50515253545556575859",
         "7ce3bdd94f3925293222ae53b2d5f319985025e3148c60c93f6737a597988a2a98b0b8835aea9a42b6a4644cfb1a4685"
         "493c18d0b998489a42e7b01447b4dd930af2b5c329fe79679fc0d1bb63f402fe95f99ea29e6fad0d2f7d"},
        {"f4f50fe4f7dfc49ddd5ae18f7700574c79ab7d96b2db4fe1fd3b3965fa7f199f",
         "196b2e39c210136b52aa6efcd9e3d1ffba8d9f09f40f914a5c4077084ad3543a51edcc7ae97e3072ac3b31817dc19968"
         "129093b0b05a45970c0243409aa5c05570b95dda51d38a2842c8d59875035d1ee9ecee8f367400c2968f",
         "4144dcba661bbded5f502692bff4a74927d2e2c953416356688ff0bed4deb6a4810d56dd7bb4bc62e094acea640ca70f"
         "b9119e02f77c99f5d5cdb90f398c91ec56a38cdbd9b0909e7952ed61357d2c543c1c64db8f6d86f45d3c"},
    };
    for (const Vector& v : vectors) {
        const auto key = fixed<32>(v.key);
        // Ninety bytes are eleven 8-byte Blowfish blocks and two bytes more. CFB needs no padding,
        // so the ciphertext has the same length and replaces the plaintext in place.
        auto d = fixed<90>(v.plain);
        Codec::encrypt(d, key);
        EXPECT_EQ(hexOf(d), v.cipher);
        // Each datagram starts afresh: the same input gives the same output.
        auto again = fixed<90>(v.plain);
        Codec::encrypt(again, key);
        EXPECT_EQ(hexOf(again), v.cipher);
        // Decrypts the ciphertext left in d by the first encryption, so the round trip starts from
        // bytes already matched to the vector.
        Codec::decrypt(d, key);
        EXPECT_EQ(hexOf(d), v.plain);
    }
}

// RFC 7748 keys are little-endian with the scalar clamped on use; the wire
// form here is the big-endian number.
Codec::Key wireScalar(const std::string& rfcPrivateKey)
{
    auto k = fixed<32>(rfcPrivateKey);
    // Clamping has to come before the reversal, because these indices count from the little-endian
    // end. For the first vector, 77 becomes 70 and the last byte 2a becomes 6a, so the wire form
    // starts with 6a and ends with 70.
    k[0] &= 248;
    k[31] &= 127;
    k[31] |= 64;
    return reversed(k);
}

TEST(FarlumeRendezvousCodec, KeyAgreementMatchesIndependentVectors)
{
    struct Vector {
        const char* what;
        const char* privateKey; // RFC 7748 form
        const char* publicKey;  // RFC 7748 form, of privateKey
        const char* peerPublic; // RFC 7748 form
        const char* shared;     // RFC 7748 form
    } const vectors[] = {
        {"RFC 7748 section 6.1", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"RFC 7748 section 6.1, other side", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"Python cryptography", "68a9fc8d23f4f5afe3bf8e5c0c85355d5d2305c19b80bed242ba7dcd474d2942", nullptr,
         "a0f6cf9e60efd8680a188b0c7a5db079464da167356c5d497a4f10f0618cdd23",
         "c17e34a040181ef26589ee0b955f838ebd3a639381722ac3a05d60ed494c7a15"},
    };
    for (const Vector& v : vectors) {
        const Codec::Key scalar = wireScalar(v.privateKey);
        // The vector without a public key checks only the shared secret.
        if (v.publicKey != nullptr) {
            Codec::Key pub = {};
            ASSERT_EQ(Codec::publicValueOf(scalar, pub), 0) << v.what;
            EXPECT_EQ(hexOf(pub), hexOf(reversed(fixed<32>(v.publicKey)))) << v.what;
        }
        Codec::Key secret = {};
        // The agreement must also succeed without a random source, unlike key pair generation.
        ASSERT_EQ(Codec::sharedSecret(scalar, reversed(fixed<32>(v.peerPublic)), secret, nullptr, nullptr), 0)
            << v.what;
        EXPECT_EQ(hexOf(secret), hexOf(reversed(fixed<32>(v.shared)))) << v.what;
    }
}

TEST(FarlumeRendezvousCodec, GeneratedKeyPairsAgreeAndBadPeerValuesFail)
{
    SeededRandom random;
    ASSERT_TRUE(random.ok);
    Codec::Key scalarA, publicA, scalarB, publicB, checked;
    // Preset to a failure step, so the check for none below shows that a successful call writes
    // it.
    Codec::KeyStep step = Codec::KeyStep::group;
    ASSERT_EQ(Codec::generateKeyPair(scalarA, publicA, mbedtls_ctr_drbg_random, &random.drbg, step), 0);
    EXPECT_EQ(step, Codec::KeyStep::none);
    ASSERT_EQ(Codec::generateKeyPair(scalarB, publicB, mbedtls_ctr_drbg_random, &random.drbg, step), 0);
    // Both pairs draw on the same generator, whose state moves on between the calls; equal keys
    // would mean the random source was not used.
    EXPECT_NE(hexOf(publicA), hexOf(publicB));
    // Recomputing the public value from the scalar shows that the two outputs of one call belong
    // together.
    ASSERT_EQ(Codec::publicValueOf(scalarA, checked), 0);
    EXPECT_EQ(hexOf(checked), hexOf(publicA));

    Codec::Key ab, ba;
    ASSERT_EQ(Codec::sharedSecret(scalarA, publicB, ab, mbedtls_ctr_drbg_random, &random.drbg), 0);
    ASSERT_EQ(Codec::sharedSecret(scalarB, publicA, ba, mbedtls_ctr_drbg_random, &random.drbg), 0);
    EXPECT_EQ(hexOf(ab), hexOf(ba));

    // A peer value of small order (0, 1) gives no secret; without a random
    // source no key pair is made.
    Codec::Key zero = {}, one = {};
    // The wire form is big-endian, so the last byte is the lowest and this is the number 1.
    one[31] = 1;
    EXPECT_NE(Codec::sharedSecret(scalarA, zero, ab, mbedtls_ctr_drbg_random, &random.drbg), 0);
    EXPECT_NE(Codec::sharedSecret(scalarA, one, ab, mbedtls_ctr_drbg_random, &random.drbg), 0);
    // Passes scalarA as an output again, so it stays behind the agreements that need the earlier
    // value. The step still holds none from the second pair and must change to generate.
    EXPECT_NE(Codec::generateKeyPair(scalarA, publicA, nullptr, nullptr, step), 0);
    EXPECT_EQ(step, Codec::KeyStep::generate);
}

} // namespace

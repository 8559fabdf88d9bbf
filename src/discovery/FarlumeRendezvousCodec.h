#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>

// The rendezvous datagrams: their fixed 90-byte layouts, the cipher that all
// but the first two travel under, and the key agreement whose result is the
// cipher key. Functions over bytes only: no sockets, no threads, no clocks.
//
// Byte order on the wire: the session number is big-endian; ports and IPv4
// addresses are in network order, as the socket layer holds them; ids, pins
// and keys are plain bytes. Public values and shared secrets are 32-byte
// big-endian numbers (the reverse of the little-endian form common elsewhere).
class FarlumeRendezvousCodec {
public:
    static constexpr size_t datagramSize = 90;
    static constexpr size_t keySize = 32;
    static constexpr size_t idSize = 16;
    static constexpr size_t pinSize = 4;
    static constexpr size_t textSize = 37;

    using Datagram = std::array<uint8_t, datagramSize>;
    using Key = std::array<uint8_t, keySize>;
    using Id = std::array<uint8_t, idSize>;
    using Pin = std::array<uint8_t, pinSize>;
    using Text = std::array<uint8_t, textSize>;
    // A random source in the form the crypto library takes (a CTR-DRBG).
    using Random = int (*)(void* state, unsigned char* output, size_t size);

    enum Type : uint8_t {
        keyOffer = 1,            // client to rendezvous, clear
        keyAnswer = 2,           // rendezvous to client, clear
        registration = 3,        // client to rendezvous
        registrationAnswer = 4,  // rendezvous to client
        keepalive = 5,           // client to rendezvous
        introductionRequest = 6, // client to rendezvous: the server it wants
        introduction = 7,        // rendezvous to client: where the server is
        punch = 8,               // peer to peer
        punchAnswer = 9,         // peer to peer
        keepaliveAnswer = 10,    // rendezvous to client
        punchConfirm = 11,       // peer to peer
        rejectedAddress = 12,    // rendezvous to client: id and pin refused
    };

    // The cipher's fixed initial vector; the rendezvous service and the
    // servers use the same value.
    static constexpr uint8_t cipherIv[8] = {0x3a, 0x71, 0x5c, 0x0e, 0x92, 0xd4, 0x27, 0xb8};

    static uint8_t typeOf(const Datagram& d) { return d[0]; }

    // Builders of what this client sends. Every byte not set is zero.
    static Datagram buildKeyOffer(const Key& publicValue);
    // The local endpoint fills the port and IPv4 fields; both stay zero when it
    // is not IPv4.
    static Datagram buildRegistration(uint32_t session, const Id& ownId, const Pin& ownPin, uint8_t role,
                                      const sockaddr_storage& local);
    static Datagram buildKeepalive(uint32_t session);
    static Datagram buildIntroductionRequest(uint32_t session, const Id& serverId, const Pin& serverPin);
    // The role text is cut so that it ends with a NUL inside its 37 bytes.
    static Datagram buildPunch(uint32_t session, const Id& ownId, const Key& ownKey, const char* roleText);
    static Datagram buildPunchAnswer(uint32_t session, const Id& ownId, const Text& answeredText, const Key& ownKey);
    static Datagram buildPunchConfirm(uint32_t session);

    // Readers of what this client receives, already decrypted. Each checks the
    // type byte and returns false for another type.
    struct KeyAnswer {
        uint32_t session = 0;
        Key publicValue = {};
    };
    struct Introduction {
        Key serverKey = {};
        sockaddr_in first = {};  // address A, tried first
        sockaddr_in second = {}; // address B
    };
    // Type 8 and type 9 carry the same three fields at different places.
    struct Punch {
        Id id = {};
        Key key = {};
        Text text = {};
    };
    struct Rejection {
        Id id = {};
        Pin pin = {};
    };
    static bool readKeyAnswer(const Datagram& d, KeyAnswer& out);
    static bool readRegistrationAnswer(const Datagram& d, bool& accepted);
    static bool readIntroduction(const Datagram& d, Introduction& out);
    static bool readPunch(const Datagram& d, Punch& out);
    static bool readPunchAnswer(const Datagram& d, Punch& out);
    static bool readRejection(const Datagram& d, Rejection& out);

    // Blowfish with a 256-bit key in CFB64 over all 90 bytes, the initial
    // vector fresh and the offset 0 for each datagram.
    static void encrypt(Datagram& d, const Key& key);
    static void decrypt(Datagram& d, const Key& key);

    // Key agreement on Curve25519. Scalars, public values and secrets are the
    // 32-byte big-endian numbers described above. Results are the crypto
    // library's error codes, 0 on success; failedStep says where it failed.
    enum class KeyStep { none, group, generate, write };
    static int generateKeyPair(Key& privateScalar, Key& publicValue, Random random, void* randomState,
                               KeyStep& failedStep);
    // The public value of a given (valid) scalar.
    static int publicValueOf(const Key& privateScalar, Key& publicValue);
    static int sharedSecret(const Key& privateScalar, const Key& peerPublic, Key& secret, Random random,
                            void* randomState);
};

#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

// A CTR-DRBG seeded from the platform's entropy, as the lookup service keeps
// one for the rendezvous keys.
class SeededRandom {
public:
    SeededRandom()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0;
    }
    ~SeededRandom()
    {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    SeededRandom(const SeededRandom&) = delete;
    SeededRandom& operator=(const SeededRandom&) = delete;

    bool ok = false;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

/*
 * Fills one 64-bit value per call from OpenSSL's RAND_bytes, whose success result is 1; anything
 * else ends the process.
 */
#include "VantryCore/SecureRandom.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace vantry {

SecureRandom::result_type SecureRandom::operator()() {
  result_type value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    std::fputs("vantry: the secure random source failed\n", stderr);
    std::abort();
  }
  return value;
}

}  // namespace vantry

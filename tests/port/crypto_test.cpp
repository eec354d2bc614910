// The cryptographic service of the posix backend.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_hex.h"

namespace {

// Drives the plat_ crypto calls in the order their handles need: open a provider, create a hash
// from it, feed the hash, then read its value or derive an RC4 key from it, and at the end release
// key, hash and provider in reverse. Digest and key stream are compared with fixed hex strings,
// not with a second run of the same code.
TEST(Crypto, BothProvidersOpenAndOthersDoNot) {
  for (int provider : {PLAT_PROVIDER_DEFAULT, PLAT_PROVIDER_ENHANCED}) {
    PlatCrypto* crypto = nullptr;
    ASSERT_EQ(plat_crypto_open(provider, &crypto), 1);
    EXPECT_NE(crypto, nullptr);
    plat_crypto_close(crypto);
  }
  PlatCrypto* crypto = nullptr;
  EXPECT_EQ(plat_crypto_open(7, &crypto), 0);
}

TEST(Crypto, Md5OfPiecesIsTheDigestOfTheWhole) {
  PlatCrypto* crypto = nullptr;
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_DEFAULT, &crypto), 1);
  PlatHash* hash = nullptr;
  ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
  EXPECT_EQ(plat_md5_update(hash, "message", 7), 1);
  // A null pointer with length zero is accepted and adds nothing, so the digest below is still
  // that of "message digest".
  EXPECT_EQ(plat_md5_update(hash, nullptr, 0), 1);
  EXPECT_EQ(plat_md5_update(hash, " digest", 7), 1);
  uint8_t digest[16] = {};
  ASSERT_EQ(plat_md5_value(hash, digest), 1);
  EXPECT_EQ(HexOf(digest, 16, false), "f96b697d7cb7938d525a2f31aaf161d0");
  // A finished hash takes no more data and keeps its value.
  EXPECT_EQ(plat_md5_update(hash, "x", 1), 0);
  uint8_t again[16] = {};
  ASSERT_EQ(plat_md5_value(hash, again), 1);
  EXPECT_EQ(std::memcmp(digest, again, 16), 0);
  plat_md5_destroy(hash);
  plat_crypto_close(crypto);
}

// The key's 16 bytes are the MD5 of "abc"; the expected stream is RC4
// keyed with 900150983cd24fb0d6963f7d28e17f72.
TEST(Crypto, Rc4KeyIsTheMd5DigestOfTheHash) {
  PlatCrypto* crypto = nullptr;
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_ENHANCED, &crypto), 1);
  PlatHash* hash = nullptr;
  ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
  ASSERT_EQ(plat_md5_update(hash, "abc", 3), 1);
  PlatKey* key = nullptr;
  ASSERT_EQ(plat_rc4_key_from_md5(crypto, hash, &key), 1);
  // Encryption works in place, so 32 zero bytes come out as the bare key stream: zero XOR k is k.
  std::vector<uint8_t> data(32, 0);
  uint32_t produced = 0;
  ASSERT_EQ(plat_rc4_encrypt(key, data.data(), 32, &produced), 1);
  EXPECT_EQ(produced, 32u);
  EXPECT_EQ(HexOf(data.data(), 32, false),
            "2be4e9c0308482ea75ae551293fbbdad"
            "4c97c516b61dc20e825290767707d33a");
  // Starts at 99 so that the zero checked below must have been written by the call.
  uint32_t none = 99;
  EXPECT_EQ(plat_rc4_encrypt(key, nullptr, 0, &none), 1);
  EXPECT_EQ(none, 0u);
  plat_rc4_destroy(key);
  plat_md5_destroy(hash);
  plat_crypto_close(crypto);
}

}  // namespace

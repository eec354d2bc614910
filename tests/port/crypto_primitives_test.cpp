// MD5 and RC4 of the posix side against the published test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "crypto_primitives.h"
#include "test_hex.h"

namespace {

// RFC 1321, appendix A.5.
struct Md5Case {
  std::string message;
  std::string digest;
};

const Md5Case kMd5Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890"
     "1234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, MatchesTheRfc1321Suite) {
  for (const Md5Case& c : kMd5Suite) {
    uint8_t digest[16] = {};
    ASSERT_EQ(md5_digest(c.message.data(), c.message.size(), digest), 1);
    EXPECT_EQ(HexOf(digest, 16, false), c.digest) << '"' << c.message << '"';
  }
}

// Feeding the message in uneven pieces gives the digest of the whole.
TEST(Md5, PiecewiseInputGivesTheSameDigest) {
  for (const Md5Case& c : kMd5Suite) {
    Md5State state;
    ASSERT_EQ(md5_begin(&state), 1);
    size_t step = 1;
    for (size_t done = 0; done < c.message.size(); done += step, step += 2)
      ASSERT_EQ(md5_add(&state, c.message.data() + done, std::min(step, c.message.size() - done)),
                1);
    EXPECT_EQ(md5_add(&state, nullptr, 0), 1) << "an empty piece adds nothing";
    uint8_t digest[16] = {};
    EXPECT_EQ(md5_finish(&state, digest), 1);
    EXPECT_EQ(HexOf(digest, 16, false), c.digest) << '"' << c.message << '"';
  }
}

TEST(Md5, RefusesAMissingStateOrBuffer) {
  uint8_t digest[16] = {};
  Md5State state;
  ASSERT_EQ(md5_begin(&state), 1);
  EXPECT_EQ(md5_begin(nullptr), 0);
  EXPECT_EQ(md5_add(nullptr, "a", 1), 0);
  EXPECT_EQ(md5_add(&state, nullptr, 1), 0);
  EXPECT_EQ(md5_finish(nullptr, digest), 0);
  EXPECT_EQ(md5_finish(&state, nullptr), 0);
}

// RFC 6229, section 2: keystream bytes at several offsets.
struct Rc4Row {
  const char* key;
  size_t offset;
  const char* stream;
};

const Rc4Row kRc4Rows[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
    {"01020304050607", 1520, "d2aa902bd42d0d7cfd340cd45810529f"},
    {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
    {"0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f"},
    {"0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297"},
    {"0102030405060708090a0b0c0d0e0f10", 1536, "ffa0b514647ec04f6306b892ae661181"},
    {"0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
     "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4096,
     "f3e4c0a2e02d1d01f7f0a74618af2b48"},
    {"833222772a", 0, "80ad97bdc973df8a2e879e92a497efda"},
    {"833222772a", 1536, "6251d87fd4aaae9a7e4ad5c217d3f300"},
};

// Enciphering zeros yields the keystream itself.
std::vector<uint8_t> keystream(const std::vector<uint8_t>& key, size_t size, size_t chunk) {
  Rc4State state;
  rc4_init(&state, key.data(), key.size());
  std::vector<uint8_t> stream(size, 0);
  for (size_t done = 0; done < size; done += chunk)
    rc4_apply(&state, stream.data() + done, std::min(chunk, size - done));
  return stream;
}

TEST(Rc4, MatchesTheRfc6229Keystreams) {
  for (const Rc4Row& row : kRc4Rows) {
    std::vector<uint8_t> stream = keystream(BytesOfHex(row.key), row.offset + 16, row.offset + 16);
    EXPECT_EQ(HexOf(stream.data() + row.offset, 16, false), row.stream)
        << "key " << row.key << " offset " << row.offset;
  }
}

// The state carries over between calls: a stream applied in odd pieces is
// the stream applied at once.
TEST(Rc4, PiecewiseApplicationContinuesTheStream) {
  for (const Rc4Row& row : kRc4Rows) {
    std::vector<uint8_t> stream = keystream(BytesOfHex(row.key), row.offset + 16, 7);
    EXPECT_EQ(HexOf(stream.data() + row.offset, 16, false), row.stream)
        << "key " << row.key << " offset " << row.offset;
  }
}

}  // namespace

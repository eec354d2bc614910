// The rules at the top of platform.h, as one table of cases that every
// backend must pass: this file is compiled against the posix backend, the
// Win32 backend (run under Wine) and the test fake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

#if defined(ZENTOR_CONTRACT_FAKE)
#include "fake_platform.h"
#elif defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#endif

namespace {

// The bytes of a file the backend wrote, read back by the means of the
// machine behind it; "(missing)" when there is none.
std::string ReadBack(const std::u16string& path) {
#if defined(ZENTOR_CONTRACT_FAKE)
  // The fake keeps its files in a map from path to bytes, so no disk is read.
  auto found = fake_machine().files.find(path);
  return found == fake_machine().files.end() ? "(missing)" : found->second;
#elif defined(_WIN32)
  HANDLE file = CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // The marker text keeps a missing file apart from an empty one, which gives an empty string.
  if (file == INVALID_HANDLE_VALUE) return "(missing)";
  std::string bytes;
  char block[4096];
  DWORD got = 0;
  while (ReadFile(file, block, sizeof block, &got, nullptr) && got > 0) bytes.append(block, got);
  CloseHandle(file);
  return bytes;
#else
  std::string native;
  for (char16_t unit : path) native += static_cast<char>(unit);  // ASCII paths only
  std::ifstream in(native, std::ios::binary);
  if (!in) return "(missing)";
  return std::string(std::istreambuf_iterator<char>(in), {});
#endif
}

#if !defined(ZENTOR_CONTRACT_FAKE) && !defined(_WIN32)
// The port's machine for these cases: a scratch root with its application
// data folder, so that nothing is written under the real /var/lib.
class ScratchRoot : public ::testing::Environment {
 public:
  // Runs before the first test, so the root is in place when a case first asks for the
  // application-data folder.
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zentor-contract-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, which is why it gets the writable
    // data(); afterwards pattern holds the real folder name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The cases open the application-data folder without creating it, so it has to exist
    // beforehand.
    std::filesystem::create_directories(root_ / "var/lib");
    // The last argument makes this replace a ZENTOR_ROOT that is already set in the environment.
    setenv("ZENTOR_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    // The error_code form reports a failed removal here instead of throwing, so cleanup cannot
    // fail the run.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

 private:
  std::filesystem::path root_;
};

// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it, so nothing here may do so.
const ::testing::Environment* const kScratchRoot =
    ::testing::AddGlobalTestEnvironment(new ScratchRoot);
#endif

// Upper-case digits, high nibble first, to match the expected literals in the cases below: the
// byte 0x9A gives "9A".
std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

// The application-data folder and, below it, a name that is not there.
std::u16string AppData() {
  zchar path[PLAT_PATH_CAPACITY] = {};
  // On failure the result is an empty string, which callers can tell from a real path.
  if (plat_common_app_data(path) != 1) return u"";
  return path;
}

// No case may create this name, since the missing-folder cases depend on its absence. The case
// that writes files uses a different folder name.
std::u16string MissingFolder() {
  zchar path[PLAT_PATH_CAPACITY] = {};
  if (plat_common_app_data(path) != 1 ||
      plat_path_append(path, u"zentor-contract-no-such-folder") != 1)
    return u"";
  return path;
}

}  // namespace

// These calls return nothing to compare, so the case passes when all of them come back. Cleanup
// code can therefore release a handle that was never opened without testing it first.
TEST(Contract, ReleasesAcceptNull) {
  plat_heap_free(nullptr);
  plat_settings_close(nullptr);
  plat_security_free(nullptr);
  plat_folder_close(nullptr);
  plat_file_discard(nullptr);
  plat_crypto_close(nullptr);
  plat_md5_destroy(nullptr);
  plat_rc4_destroy(nullptr);
  SUCCEED() << "no release crashed on null";
}

TEST(Contract, HeapBlocksAreZeroFilledAndSizeZeroIsABlock) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}}) {
    uint8_t* block = static_cast<uint8_t*>(plat_heap_alloc(size));
    // A null result would mean failure, so a request for zero bytes must still give a block, and
    // one that can be freed like the others.
    ASSERT_NE(block, nullptr) << size;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << i;
    plat_heap_free(block);
  }
}

// Each call gets a null where it needs a pointer and must answer with its own failure value: 0 for
// most, a named status for settings, folders and directories, and a null pointer for the
// extension. No object is opened here; arguments beside a real object have their own case.
TEST(Contract, NullArgumentsFailWithTheFailureResult) {
  PlatSettings* key = nullptr;
  uint32_t size = 0;
  uint8_t data[8];
  EXPECT_EQ(plat_settings_open(nullptr, &key), PLAT_SETTING_UNREADABLE);
  EXPECT_EQ(plat_settings_open(u"Software\\Kestrin\\Zentor", nullptr), PLAT_SETTING_UNREADABLE);
  EXPECT_EQ(plat_settings_read(nullptr, u"guid", data, sizeof data, &size),
            PLAT_SETTING_UNREADABLE);

  EXPECT_EQ(plat_os_version(nullptr), 0);
  // There is no result to check; the call only has to return.
  plat_local_time(nullptr);
  EXPECT_EQ(plat_zone_bias(nullptr), 0);

  char utf8[8];
  zchar wide[8];
  EXPECT_EQ(plat_utf16_to_utf8(nullptr, utf8, sizeof utf8), 0);
  EXPECT_EQ(plat_utf16_to_utf8(nullptr, nullptr, 0), 0);
  // A null buffer asks for the size only together with a capacity of 0. With a capacity of 8 it is
  // a bad argument.
  EXPECT_EQ(plat_utf16_to_utf8(u"abc", nullptr, 8), 0);
  EXPECT_EQ(plat_utf16_to_utf8_part(nullptr, 1, utf8, sizeof utf8), 0);
  EXPECT_EQ(plat_utf16_to_utf8_part(u"abc", 3, nullptr, 8), 0);
  EXPECT_EQ(plat_ansi_to_utf16(nullptr, wide, 8), 0);
  EXPECT_EQ(plat_ansi_to_utf16(nullptr, nullptr, 0), 0);
  EXPECT_EQ(plat_ansi_to_utf16("abc", nullptr, 8), 0);
  PlatAnsiText* ansi = nullptr;
  // A value that no successful read gives, so that a write to it on failure shows.
  int units = -1;
  EXPECT_EQ(plat_ansi_text_open(nullptr, &ansi), 0);
  EXPECT_EQ(plat_ansi_text_open("abc", nullptr), 0);
  EXPECT_EQ(plat_ansi_text_read(nullptr, wide, 8, &units), 0);
  EXPECT_EQ(units, -1) << "written on failure";
  plat_ansi_text_close(nullptr);

  // A valid path, so that the null name is the only reason for the second append to fail.
  zchar path[PLAT_PATH_CAPACITY] = u"base";
  EXPECT_EQ(plat_common_app_data(nullptr), 0);
  EXPECT_EQ(plat_path_append(nullptr, u"x"), 0);
  EXPECT_EQ(plat_path_append(path, nullptr), 0);
  EXPECT_EQ(plat_path_extension(nullptr), nullptr);
  EXPECT_EQ(plat_path_kind(nullptr), PLAT_PATH_NONE);

  PlatSecurity* security = nullptr;
  EXPECT_EQ(plat_security_from_sddl(nullptr, &security), 0);
  // The text is not null here, so the missing out-parameter alone must cause the failure.
  EXPECT_EQ(plat_security_from_sddl(u"D:", nullptr), 0);
  EXPECT_EQ(plat_directory_create(nullptr, nullptr), PLAT_CREATE_FAILED);

  PlatFolder* folder = nullptr;
  EXPECT_EQ(plat_folder_open(nullptr, &folder), PLAT_OPEN_FAILED);
  // The folder exists, as other cases open it, so only the null out-parameter can make this fail.
  EXPECT_EQ(plat_folder_open(AppData().c_str(), nullptr), PLAT_OPEN_FAILED);
  EXPECT_EQ(plat_folder_open_child(nullptr, u"x", &folder), PLAT_OPEN_FAILED);

  PlatFile* file = nullptr;
  uint32_t written = 0;
  EXPECT_EQ(plat_file_create_temp(nullptr, &file), 0);
  EXPECT_EQ(plat_file_write(nullptr, data, 1, &written), 0);
  EXPECT_EQ(plat_file_write_at(nullptr, 0, data, 1, &written), 0);
  EXPECT_EQ(plat_file_commit(nullptr, nullptr, u"x"), 0);

  PlatCrypto* crypto = nullptr;
  PlatHash* hash = nullptr;
  PlatKey* key_out = nullptr;
  uint8_t digest[16];
  uint32_t produced = 0;
  // The provider is a known one, which leaves the null out-parameter as the cause.
  EXPECT_EQ(plat_crypto_open(PLAT_PROVIDER_DEFAULT, nullptr), 0);
  EXPECT_EQ(plat_md5_create(nullptr, &hash), 0);
  EXPECT_EQ(plat_md5_update(nullptr, data, 1), 0);
  EXPECT_EQ(plat_md5_value(nullptr, digest), 0);
  EXPECT_EQ(plat_rc4_key_from_md5(nullptr, nullptr, &key_out), 0);
  EXPECT_EQ(plat_rc4_encrypt(nullptr, data, 1, &produced), 0);
  EXPECT_EQ(plat_rc4_encrypt_part(nullptr, data, 1, &produced), 0);
  (void)crypto;
}

// Arguments that need an open object: the object is real, the other
// argument is null.
TEST(Contract, NullArgumentsBesideAnOpenObjectFail) {
  PlatFolder* folder = nullptr;
  ASSERT_EQ(plat_folder_open(AppData().c_str(), &folder), PLAT_OPEN_DONE);
  PlatFolder* child = nullptr;
  EXPECT_EQ(plat_folder_open_child(folder, nullptr, &child), PLAT_OPEN_FAILED);
  EXPECT_EQ(plat_folder_open_child(folder, u"x", nullptr), PLAT_OPEN_FAILED);
  EXPECT_EQ(plat_file_create_temp(folder, nullptr), 0);
  plat_folder_close(folder);

  PlatCrypto* crypto = nullptr;
  // The RC4 cases open this provider as well; the key below is made through it.
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_ENHANCED, &crypto), 1);
  EXPECT_EQ(plat_md5_create(crypto, nullptr), 0);
  PlatHash* hash = nullptr;
  ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
  EXPECT_EQ(plat_md5_update(hash, nullptr, 1), 0);
  // Null data is refused for its size, not for being null: one byte fails, zero bytes succeed.
  EXPECT_EQ(plat_md5_update(hash, nullptr, 0), 1) << "a zero-size update needs no data";
  EXPECT_EQ(plat_md5_value(hash, nullptr), 0);
  EXPECT_EQ(plat_rc4_key_from_md5(crypto, hash, nullptr), 0);
  EXPECT_EQ(plat_rc4_key_from_md5(crypto, nullptr, nullptr), 0);
  PlatKey* key = nullptr;
  // The same hash still gives a key after the refused calls above, so those calls did not spoil
  // it.
  ASSERT_EQ(plat_rc4_key_from_md5(crypto, hash, &key), 1);
  uint8_t data[4] = {0, 0, 0, 0};
  uint32_t produced = 0;
  EXPECT_EQ(plat_rc4_encrypt(key, data, sizeof data, nullptr), 0) << "*produced is required";
  EXPECT_EQ(plat_rc4_encrypt(key, nullptr, sizeof data, &produced), 0);
  EXPECT_EQ(plat_rc4_encrypt_part(key, data, sizeof data, nullptr), 0);
  EXPECT_EQ(plat_rc4_encrypt_part(key, nullptr, sizeof data, &produced), 0);
  // Released in the reverse order of creation: the key came from the hash, and the hash from the
  // provider.
  plat_rc4_destroy(key);
  plat_md5_destroy(hash);
  plat_crypto_close(crypto);
}

TEST(Contract, UnknownEnumValuesFail) {
  PlatCrypto* crypto = nullptr;
  // Values on both sides of the known providers: one below zero and two above.
  for (int provider : {-1, 2, 7}) {
    EXPECT_EQ(plat_crypto_open(provider, &crypto), 0) << provider;
    EXPECT_EQ(crypto, nullptr) << "an out-parameter is written only on success";
  }
}

// MD5 of "abc" (RFC 1321) from both providers; no data after the digest.
TEST(Contract, HashTakesNoDataAfterItsDigest) {
  // Both providers must give the same digest, so code that uses either one gets the same MD5.
  for (int provider : {PLAT_PROVIDER_DEFAULT, PLAT_PROVIDER_ENHANCED}) {
    PlatCrypto* crypto = nullptr;
    ASSERT_EQ(plat_crypto_open(provider, &crypto), 1) << provider;
    PlatHash* hash = nullptr;
    ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
    ASSERT_EQ(plat_md5_update(hash, "a", 1), 1);
    // The message arrives as "a" and then "bc"; the digest must be that of "abc", whatever the
    // split.
    ASSERT_EQ(plat_md5_update(hash, "bc", 2), 1);
    uint8_t digest[16], again[16];
    ASSERT_EQ(plat_md5_value(hash, digest), 1);
    EXPECT_EQ(Hex(digest, 16), "900150983CD24FB0D6963F7D28E17F72");
    // Reading the digest finishes the hash, so more data is refused rather than ignored.
    EXPECT_EQ(plat_md5_update(hash, "d", 1), 0) << provider;
    // The refused update must not have changed the state: a second read gives the same 16 bytes.
    ASSERT_EQ(plat_md5_value(hash, again), 1);
    EXPECT_EQ(Hex(again, 16), Hex(digest, 16));
    plat_md5_destroy(hash);
    plat_crypto_close(crypto);
  }
}

// RC4 keyed with the 16 bytes of MD5("abc"), over zeros: the key stream.
TEST(Contract, Rc4KeyIsTheRawDigest) {
  PlatCrypto* crypto = nullptr;
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_ENHANCED, &crypto), 1);
  PlatHash* hash = nullptr;
  ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
  ASSERT_EQ(plat_md5_update(hash, "abc", 3), 1);
  PlatKey* key = nullptr;
  // The key is taken from the hash without reading the digest first, so plat_md5_value is not a
  // required step before it.
  ASSERT_EQ(plat_rc4_key_from_md5(crypto, hash, &key), 1);
  // RC4 combines data with its key stream by XOR, so zeros come out as the stream itself.
  uint8_t data[8] = {};
  uint32_t produced = 0;
  ASSERT_EQ(plat_rc4_encrypt(key, data, sizeof data, &produced), 1);
  // A stream cipher adds no padding: eight bytes in, eight bytes out.
  EXPECT_EQ(produced, sizeof data);
  EXPECT_EQ(Hex(data, sizeof data), "2BE4E9C0308482EA");
  plat_rc4_destroy(key);
  plat_md5_destroy(hash);
  plat_crypto_close(crypto);
}

// Blocks that are not final go on with one key stream; the final block
// ends it, and the next block starts the stream again.
TEST(Contract, Rc4PartsGoOnWithOneStreamAndTheFinalBlockStartsItAgain) {
  PlatCrypto* crypto = nullptr;
  ASSERT_EQ(plat_crypto_open(PLAT_PROVIDER_ENHANCED, &crypto), 1);
  PlatHash* hash = nullptr;
  ASSERT_EQ(plat_md5_create(crypto, &hash), 1);
  ASSERT_EQ(plat_md5_update(hash, "abc", 3), 1);
  PlatKey* key = nullptr;
  ASSERT_EQ(plat_rc4_key_from_md5(crypto, hash, &key), 1);
  // Three zero blocks, so that each one shows which stretch of the key stream it was given.
  uint8_t first[8] = {}, second[8] = {}, again[8] = {};
  uint32_t produced = 0;
  // Takes stream bytes 0 to 7 and leaves the key at byte 8.
  ASSERT_EQ(plat_rc4_encrypt_part(key, first, sizeof first, &produced), 1);
  EXPECT_EQ(produced, sizeof first);
  // The final block still takes bytes 8 to 15; the restart comes after it, not before.
  ASSERT_EQ(plat_rc4_encrypt(key, second, sizeof second, &produced), 1);
  EXPECT_EQ(produced, sizeof second);
  // Back at byte 0, so this block must equal the first one.
  ASSERT_EQ(plat_rc4_encrypt_part(key, again, sizeof again, &produced), 1);
  // The first half is the same eight bytes that the single-block case expects for this key.
  EXPECT_EQ(Hex(first, 8) + Hex(second, 8), "2BE4E9C0308482EA75AE551293FBBDAD");
  EXPECT_EQ(Hex(again, 8), "2BE4E9C0308482EA");
  plat_rc4_destroy(key);
  plat_md5_destroy(hash);
  plat_crypto_close(crypto);
}

// A text converted in parts that never split a pair gives the bytes of the
// whole; a high surrogate that ends a part is lone.
TEST(Contract, TextConvertsInPartsAsAWhole) {
  // a, U+00E9, U+20AC, U+1F600 as a pair, a lone low and a lone high surrogate.
  const zchar text[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0xDC00, u'z', 0xD800, 0};
  // The units before the terminator; the part conversion takes a count and needs no terminator.
  const int units = 8;
  const std::string expected = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBDz\xEF\xBF\xBD";
  char whole[32];
  // The characters take 1 + 2 + 3 + 4 + 3 + 1 + 3 = 17 bytes, and the whole conversion also counts
  // its terminator, so it gives 18.
  ASSERT_EQ(plat_utf16_to_utf8(text, whole, sizeof whole), static_cast<int>(expected.size()) + 1);
  EXPECT_EQ(std::string(whole), expected);
  for (int split = 0; split <= units; ++split) {
    // A cut here would make each half lone and give two U+FFFD, six bytes, in place of the four
    // bytes of U+1F600.
    if (split == 4) continue;  // between the two units of the pair
    char parts[32];
    int used = 0;
    // A part of no units gives 0, the same as a failure, so the empty side of a split at either
    // end is not converted.
    if (split > 0) used = plat_utf16_to_utf8_part(text, split, parts, sizeof parts);
    int rest = split < units ? plat_utf16_to_utf8_part(text + split, units - split, parts + used,
                                                       static_cast<int>(sizeof parts) - used)
                             : 0;
    // The length is passed because the parts are joined by count alone; no terminator is relied
    // on.
    EXPECT_EQ(std::string(parts, used + rest), expected) << "split at " << split;
  }
  char out[8];
  // The low surrogate stands right behind this unit in the array, but the count of 1 must keep the
  // conversion from looking at it.
  ASSERT_EQ(plat_utf16_to_utf8_part(text + 3, 1, out, sizeof out), 3) << "a high surrogate alone";
  EXPECT_EQ(std::string(out, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(plat_utf16_to_utf8_part(text, 0, out, sizeof out), 0) << "no units";
  // The units a, U+00E9 and U+20AC take 1 + 2 + 3 bytes. No room for a terminator is asked, so 6
  // is enough below.
  EXPECT_EQ(plat_utf16_to_utf8_part(text, 3, out, 5), 0) << "six bytes need six of room";
  EXPECT_EQ(plat_utf16_to_utf8_part(text, 3, out, 6), 6);
}

TEST(Contract, TextConversionSizesAndRoom) {
  // U+00E9 and a lone surrogate (U+FFFD): 2 + 3 bytes and the terminator.
  const zchar text[] = {0x00E9, 0xD800, 0};
  // The size query: a null buffer and capacity 0 give the bytes needed, terminator included.
  EXPECT_EQ(plat_utf16_to_utf8(text, nullptr, 0), 6);
  char utf8[6];
  // Five bytes would hold the text but not its terminator, and that counts as failure, not as a
  // cut text.
  EXPECT_EQ(plat_utf16_to_utf8(text, utf8, 5), 0) << "too small";
  ASSERT_EQ(plat_utf16_to_utf8(text, utf8, 6), 6);
  // Comparing six bytes takes in the terminator; on the right, the literal's own terminator is the
  // sixth.
  EXPECT_EQ(std::string(utf8, 6), std::string("\xC3\xA9\xEF\xBF\xBD", 6));
  zchar wide[4];
  EXPECT_EQ(plat_ansi_to_utf16("abc", nullptr, 0), 4);
  EXPECT_EQ(plat_ansi_to_utf16("abc", wide, 3), 0) << "too small";
  ASSERT_EQ(plat_ansi_to_utf16("abc", wide, 4), 4);
  EXPECT_EQ(std::u16string(wide), u"abc");
}

// An ANSI text read piece by piece gives the units of the whole conversion
// and then 0 units; room below the least is refused. ASCII is the same in
// every backend's code page.
TEST(Contract, AnsiTextConvertsPieceByPieceAsAWhole) {
  const std::string text = "piece by piece, as the whole text converts";
  PlatAnsiText* ansi = nullptr;
  ASSERT_EQ(plat_ansi_text_open(text.c_str(), &ansi), 1);
  // The smallest buffer a read accepts, so the text goes through at the tightest legal size.
  zchar out[PLAT_ANSI_PIECE_MIN];
  int units = -1;
  EXPECT_EQ(plat_ansi_text_read(ansi, out, PLAT_ANSI_PIECE_MIN - 1, &units), 0)
      << "too little room";
  EXPECT_EQ(plat_ansi_text_read(ansi, out, PLAT_ANSI_PIECE_MIN, nullptr), 0);
  EXPECT_EQ(plat_ansi_text_read(ansi, nullptr, PLAT_ANSI_PIECE_MIN, &units), 0);
  // None of the three refused reads may write the count. They must not use up text either, since
  // the loop below still expects it from the first character.
  EXPECT_EQ(units, -1);
  std::u16string pieces;
  // The limit keeps a backend that never reports the end from hanging the test.
  for (int reads = 0; reads < 100; ++reads) {
    ASSERT_EQ(plat_ansi_text_read(ansi, out, PLAT_ANSI_PIECE_MIN, &units), 1);
    ASSERT_GE(units, 0);
    ASSERT_LE(units, PLAT_ANSI_PIECE_MIN);
    // Zero units with a result of 1 means the end of the text; a result of 0 is reserved for
    // failure.
    if (units == 0) break;
    pieces.append(out, static_cast<size_t>(units));
  }
  // Widening each char gives the right UTF-16 because the text is ASCII.
  EXPECT_EQ(pieces, std::u16string(text.begin(), text.end()));
  ASSERT_EQ(plat_ansi_text_read(ansi, out, PLAT_ANSI_PIECE_MIN, &units), 1);
  EXPECT_EQ(units, 0) << "the end stays the end";
  plat_ansi_text_close(ansi);
  ASSERT_EQ(plat_ansi_text_open("", &ansi), 1);
  ASSERT_EQ(plat_ansi_text_read(ansi, out, PLAT_ANSI_PIECE_MIN, &units), 1);
  // The end comes on the first read: opening an empty text succeeds, and no separate failure marks
  // it.
  EXPECT_EQ(units, 0) << "an empty text";
  plat_ansi_text_close(ansi);
}

TEST(Contract, PathsJoinFindExtensionsAndKinds) {
  zchar path[PLAT_PATH_CAPACITY] = u"base";
  ASSERT_EQ(plat_path_append(path, u"a.b.c"), 1);
  std::u16string joined = path;
  // Four units of "base", one separator and five of "a.b.c".
  EXPECT_EQ(joined.size(), 10u);
  // Backends may differ in the separator they insert, so either one passes.
  EXPECT_TRUE(joined[4] == u'\\' || joined[4] == u'/');
  // The extension starts at the last dot and includes it: ".c", not ".b.c".
  EXPECT_EQ(std::u16string(plat_path_extension(path)), u".c");
  zchar plain[PLAT_PATH_CAPACITY] = u"app";
  // The result can be read without a null test when the path itself is not null.
  EXPECT_EQ(*plat_path_extension(plain), 0) << "no extension: the terminator";
  // The name alone fills the capacity, so no room is left for the base, the separator or a
  // terminator.
  std::u16string too_long(PLAT_PATH_CAPACITY, u'n');
  EXPECT_EQ(plat_path_append(path, too_long.c_str()), 0);
  EXPECT_EQ(plat_path_kind(AppData().c_str()), PLAT_PATH_DIRECTORY);
  EXPECT_EQ(plat_path_kind(MissingFolder().c_str()), PLAT_PATH_NONE);
}

TEST(Contract, FoldersOpenOrSayTheyAreMissing) {
  PlatFolder* folder = nullptr;
  // An empty string means the path could not be built; without this check the next line would test
  // an empty path instead of a missing folder.
  ASSERT_NE(MissingFolder(), u"");
  // A missing folder has its own result, apart from PLAT_OPEN_FAILED, so a caller can tell absence
  // from an error.
  EXPECT_EQ(plat_folder_open(MissingFolder().c_str(), &folder), PLAT_OPEN_MISSING);
  EXPECT_EQ(folder, nullptr);
  ASSERT_EQ(plat_folder_open(AppData().c_str(), &folder), PLAT_OPEN_DONE);
  PlatFolder* child = nullptr;
  // The same distinction holds for a child opened through its parent's handle.
  EXPECT_EQ(plat_folder_open_child(folder, u"zentor-contract-no-such-folder", &child),
            PLAT_OPEN_MISSING);
  EXPECT_EQ(child, nullptr);
  plat_folder_close(folder);
}

TEST(Contract, SettingsOfAMissingKeyAreAbsent) {
  PlatSettings* key = nullptr;
  // A key that does not exist is absent, not unreadable; the null-argument case expects the other
  // value.
  EXPECT_EQ(plat_settings_open(u"Software\\Kestrin\\ZentorContractNoSuchKey", &key),
            PLAT_SETTING_ABSENT);
  EXPECT_EQ(key, nullptr);
}

// Bytes already written can be written over, never past the end, and the
// plain writes after that still go on at the end.
TEST(Contract, WritesAtAnOffsetStayWithinWhatWasWritten) {
  std::u16string path = AppData();
  ASSERT_NE(path, u"");
  zchar folderPath[PLAT_PATH_CAPACITY] = {};
  // The extra unit copies the terminator. The path came out of a buffer of this same capacity, so
  // it fits.
  std::memcpy(folderPath, path.c_str(), (path.size() + 1) * sizeof(zchar));
  ASSERT_EQ(plat_path_append(folderPath, u"zentor-contract-files"), 1);
  int created = plat_directory_create(folderPath, nullptr);
  // A folder left by an earlier run is accepted, so the case can be repeated on a machine that
  // keeps its files.
  ASSERT_TRUE(created == PLAT_CREATE_DONE || created == PLAT_CREATE_EXISTS);
  PlatFolder* folder = nullptr;
  ASSERT_EQ(plat_folder_open(folderPath, &folder), PLAT_OPEN_DONE);
  PlatFile* file = nullptr;
  ASSERT_EQ(plat_file_create_temp(folder, &file), 1);
  uint32_t written = 0;
  // Even offset 0 is past the end while the file is empty; this call can only replace bytes, not
  // add them.
  EXPECT_EQ(plat_file_write_at(file, 0, "x", 1, &written), 0) << "nothing is written yet";
  ASSERT_EQ(plat_file_write(file, "0123456789", 10, &written), 1);
  EXPECT_EQ(written, 10u);
  // Turns "0123456789" into "01ab456789"; the length stays 10.
  ASSERT_EQ(plat_file_write_at(file, 2, "ab", 2, &written), 1);
  EXPECT_EQ(written, 2u);
  // Offset 9 plus two bytes reaches 11, one more than was written, so the whole write is refused,
  // including the byte that would fit.
  EXPECT_EQ(plat_file_write_at(file, 9, "yz", 2, &written), 0) << "passes the end";
  // The offset is checked even when there is nothing to write.
  EXPECT_EQ(plat_file_write_at(file, 11, "", 0, &written), 0) << "starts past the end";
  // 8 + 2 = 10 is just within the limit and gives "01ab4567XY".
  ASSERT_EQ(plat_file_write_at(file, 8, "XY", 2, &written), 1) << "ends at the end";
  // Lands at offset 10, although the last write at an offset could have left the file position
  // elsewhere.
  ASSERT_EQ(plat_file_write(file, "tail", 4, &written), 1);
  ASSERT_EQ(plat_file_write_at(file, 0, "A", 1, &written), 1);
  // The folder handle has to stay open until here, because the commit names the record relative to
  // it.
  ASSERT_EQ(plat_file_commit(file, folder, u"contract.KTQ"), 1);
  plat_folder_close(folder);
  zchar record[PLAT_PATH_CAPACITY] = {};
  // Both arrays have the same capacity, so the whole block is copied, terminator included.
  std::memcpy(record, folderPath, sizeof record);
  ASSERT_EQ(plat_path_append(record, u"contract.KTQ"), 1);
  // The final text proves the order of effects: "ab" at 2, "XY" at 8, "tail" at the end, then "A"
  // at 0. No "y" or "z" from the refused write may appear.
  EXPECT_EQ(ReadBack(record), "A1ab4567XYtail");
}

// With the enhanced provider unavailable, the DLL still writes its record,
// with the XOR mask. Wine's registry names the providers; this test points
// the enhanced one at a library that does not exist and makes the default
// full RSA provider the base one, and puts both back afterwards. ctest runs
// it alone, as every other record would change cipher meanwhile.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "record_check.h"
#include "zentor/appinfo.h"

using namespace record_check;

namespace {

const wchar_t kProviders[] = L"Software\\Microsoft\\Cryptography\\Defaults\\Provider\\";
const wchar_t kEnhanced[] = L"Microsoft Enhanced Cryptographic Provider v1.0";
const wchar_t kBase[] = L"Microsoft Base Cryptographic Provider v1.0";
const wchar_t kFullRsaType[] =
    L"Software\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 001";

std::optional<std::wstring> ReadText(const std::wstring& key, const wchar_t* value) {
  wchar_t text[512] = {};
  DWORD size = sizeof text - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text);
}

bool WriteText(const std::wstring& key, const wchar_t* value, const std::wstring& text) {
  return RegSetKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, REG_SZ, text.c_str(),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// The payload undone with the MD5 of the date text, repeated every 16 bytes.
std::optional<std::string> UnmaskPayload(const Record& record) {
  std::optional<std::string> masked = FromHex(record.payloadHex);
  if (!masked) return std::nullopt;
  Digest mask = Md5(record.date);
  for (size_t i = 0; i < masked->size(); ++i) (*masked)[i] ^= static_cast<char>(mask[i % 16]);
  return masked;
}

class WithoutEnhancedProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ReadText(kProviders + std::wstring(kEnhanced), L"Image Path");
    type_name_ = ReadText(kFullRsaType, L"Name");
    ASSERT_TRUE(image_ && type_name_) << "Wine's provider keys are not where they were";
    ASSERT_TRUE(WriteText(kProviders + std::wstring(kEnhanced), L"Image Path",
                          L"C:\\windows\\system32\\zentor-no-such-provider.dll"));
    ASSERT_TRUE(WriteText(kFullRsaType, L"Name", kBase));
  }
  void TearDown() override {
    if (image_) {
      EXPECT_TRUE(WriteText(kProviders + std::wstring(kEnhanced), L"Image Path", *image_));
    }
    if (type_name_) {
      EXPECT_TRUE(WriteText(kFullRsaType, L"Name", *type_name_));
    }
  }
  std::optional<std::wstring> image_, type_name_;
};

}  // namespace

TEST_F(WithoutEnhancedProvider, TheRecordIsWrittenWithTheXorMask) {
  const std::string text = "seventeen bytes!!";  // the 17th byte reuses mask byte 0
  ASSERT_EQ(WriteAppInfoA("provider-xor.txt", "", text.c_str()), 1);
  Record record;
  ASSERT_TRUE(ReadRecord(L"provider-xor.KTQ", &record));
  EXPECT_EQ(record.cipher, "X");
  EXPECT_EQ(record.sum, Md5Hex(record.body));
  EXPECT_EQ(UnmaskPayload(record), text);
}

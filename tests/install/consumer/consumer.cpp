// A C++ caller of the installed library: one record through each entry
// point. ZENTOR_CONSUMER_NAME names the records (set by the build); exit
// status 0 when both calls wrote theirs.
#include <zentor/appinfo.h>

#include <cstdio>
#include <string>

int main() {
  const std::basic_string<ZentorWideChar> name = ZENTOR_TEXT(ZENTOR_CONSUMER_NAME ".txt");
  const std::basic_string<ZentorWideChar> text = ZENTOR_TEXT("Grüße from C++ ✓");
  int wide = WriteAppInfoW(name.c_str(), nullptr, text.c_str());
  int ansi = WriteAppInfoA(ZENTOR_CONSUMER_NAME "-ansi.txt", "", "from C++");
  std::printf("WriteAppInfoW %d, WriteAppInfoA %d\n", wide, ansi);
  return wide == 1 && ansi == 1 ? 0 : 1;
}

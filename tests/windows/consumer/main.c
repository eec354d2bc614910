#include <zentor/appinfo.h>

/* Exit status 0 when both entry points wrote their record. */
int main(void) {
  int wide = WriteAppInfoW(L"installed-consumer.txt", NULL, L"from C");
  int ansi = WriteAppInfoA("installed-consumer-ansi.txt", "", "from C");
  return wide == 1 && ansi == 1 ? 0 : 1;
}

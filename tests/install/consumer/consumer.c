/* A C caller of the installed library: one record through each entry point.
   ZENTOR_CONSUMER_NAME names the records (set by the build); exit status 0
   when both calls wrote theirs. */
#include <stdio.h>
#include <zentor/appinfo.h>

int main(void) {
  int wide = WriteAppInfoW(ZENTOR_TEXT(ZENTOR_CONSUMER_NAME ".txt"), NULL,
                           ZENTOR_TEXT("Grüße from C ✓"));
  int ansi = WriteAppInfoA(ZENTOR_CONSUMER_NAME "-ansi.txt", "", "from C");
  printf("WriteAppInfoW %d, WriteAppInfoA %d\n", wide, ansi);
  return wide == 1 && ansi == 1 ? 0 : 1;
}

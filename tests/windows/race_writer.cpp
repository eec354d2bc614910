// Writes one record name many times; the exit code is the number of calls
// that returned 0. Started by the Windows tests, several at once.
#include <stdlib.h>
#include <wchar.h>

#include "zentor/appinfo.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 255;
  int calls = _wtoi(argv[2]);
  int zeros = 0;
  for (int i = 0; i < calls; ++i)
    if (WriteAppInfoW(argv[1], nullptr, L"race writer") != 1) ++zeros;
  return zeros;
}

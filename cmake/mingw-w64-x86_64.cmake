# Cross-builds for 64-bit Windows; tests run under Wine (see
# mingw-w64-common.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZENTOR_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

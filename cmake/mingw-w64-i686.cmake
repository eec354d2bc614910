# Cross-builds for 32-bit x86 Windows from the same sources; tests run under
# Wine in a WoW64 prefix (see mingw-w64-common.cmake).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZENTOR_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

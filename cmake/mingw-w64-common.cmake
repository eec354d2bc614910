# What both Windows toolchains share: mingw-w64 with the posix thread model
# for ZENTOR_MINGW_TRIPLET, and every Windows program run under Wine through
# tests/windows/wine-run.sh (which starts 32-bit programs with wine, 64-bit
# ones with wine64), in a prefix of the build folder's own that is booted on
# first use. Included by mingw-w64-x86_64.cmake and mingw-w64-i686.cmake.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZENTOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTOR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZENTOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages installed into a scratch prefix (CMAKE_PREFIX_PATH) are found too.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

get_filename_component(ZENTOR_WINE_RUN
    "${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZENTOR_WINE_RUN};${CMAKE_BINARY_DIR}/wineprefix")

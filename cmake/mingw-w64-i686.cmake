# Cross-builds for 32-bit x86 Windows with mingw-w64 (posix thread model) and
# runs the resulting programs under Wine in a WoW64 prefix of the build
# folder's own. The same sources as the x86_64 toolchain build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(ZENTOR_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENTOR_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENTOR_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENTOR_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZENTOR_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages installed into a scratch prefix (CMAKE_PREFIX_PATH) are found too.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Every Windows program runs through the Wine wrapper (which starts 32-bit
# programs with wine, 64-bit ones with wine64); its first argument is the
# prefix, which lives in the build folder and is booted on first use.
get_filename_component(ZENTOR_WINE_RUN
    "${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run.sh" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${ZENTOR_WINE_RUN};${CMAKE_BINARY_DIR}/wineprefix")

# The one list of warning and language flags. Every target of the project
# links zentor_flags (the tests, ktq and the benchmarks included); the
# library's own code links zentor_library_flags, which adds the library's
# language rules. Warnings are errors unless ZENTOR_WERROR is OFF.
option(ZENTOR_WERROR "Treat warnings as errors" ON)

add_library(zentor_flags INTERFACE)
target_compile_features(zentor_flags INTERFACE cxx_std_17)
target_compile_options(zentor_flags INTERFACE -Wall -Wextra $<$<BOOL:${ZENTOR_WERROR}>:-Werror>)

add_library(zentor_library_flags INTERFACE)
target_link_libraries(zentor_library_flags INTERFACE zentor_flags)
target_compile_options(zentor_library_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)

# Fails the configure step when a target that compiles code of ours does not
# link zentor_flags, so that no target is left out by accident.
function(zentor_check_flags directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT links MATCHES "zentor_(library_)?flags")
        message(FATAL_ERROR "target ${target} in ${directory} does not link zentor_flags")
      endif()
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    if(NOT subdirectory MATCHES "googletest")
      zentor_check_flags(${subdirectory})
    endif()
  endforeach()
endfunction()

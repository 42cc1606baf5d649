# SPDX-License-Identifier: ISC
# Finds the board's wiringPi: the header wiringPi.h and libwiringPi.so.
# Gives the imported target WiringPi::WiringPi.
find_path(WiringPi_INCLUDE_DIR wiringPi.h)
find_library(WiringPi_LIBRARY wiringPi)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(WiringPi
  REQUIRED_VARS WiringPi_LIBRARY WiringPi_INCLUDE_DIR
  REASON_FAILURE_MESSAGE
    "wiringPi is not installed here (wiringPi.h and libwiringPi.so). Install it on the board, point CMAKE_PREFIX_PATH at it, or build on the simulated board with: cmake --preset sim")

if(WiringPi_FOUND AND NOT TARGET WiringPi::WiringPi)
  add_library(WiringPi::WiringPi SHARED IMPORTED)
  set_target_properties(WiringPi::WiringPi PROPERTIES
    IMPORTED_LOCATION "${WiringPi_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${WiringPi_INCLUDE_DIR}")
endif()
mark_as_advanced(WiringPi_INCLUDE_DIR WiringPi_LIBRARY)

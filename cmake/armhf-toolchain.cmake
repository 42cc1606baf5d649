# SPDX-License-Identifier: ISC
# 32-bit ARM Linux, armv7-A hard-float, with Debian's cross compiler.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(KELVARO_TRIPLET arm-linux-gnueabihf)
set(KELVARO_QEMU qemu-arm)
set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)

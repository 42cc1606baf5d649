# SPDX-License-Identifier: ISC
# 64-bit ARM Linux, armv8-A, with Debian's cross compiler.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(KELVARO_TRIPLET aarch64-linux-gnu)
set(KELVARO_QEMU qemu-aarch64)
set(CMAKE_C_FLAGS_INIT "-march=armv8-a")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain.cmake)

# SPDX-License-Identifier: ISC
# What the cross toolchains share: Debian's cross compiler for the triplet
# KELVARO_TRIPLET, searching only its sysroot and the prefixes given in
# CMAKE_PREFIX_PATH, and running the programs under KELVARO_QEMU.
set(CMAKE_SYSTEM_NAME Linux)

set(KELVARO_SYSROOT /usr/${KELVARO_TRIPLET})
set(CMAKE_C_COMPILER ${KELVARO_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KELVARO_TRIPLET}-g++)

# A prefix given on the command line (a cross-built wiringPi, say) is a root
# of its own, so it is searched as it stands; every other path is taken
# inside the sysroot, so that a library of the host's is never found.
set(CMAKE_FIND_ROOT_PATH ${KELVARO_SYSROOT} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Runs the programs here. The guest finds the simulated board through the
# build tree's RPATH; the host's LD_LIBRARY_PATH would be read by qemu itself.
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVARO_QEMU} -L ${KELVARO_SYSROOT})

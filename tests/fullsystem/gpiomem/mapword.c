// SPDX-License-Identifier: ISC
/* mapword DEVICE OFFSET INDEX: maps a page of DEVICE at OFFSET, shared, and
   prints its 32-bit word INDEX in hex, as the test reads the GPIO block
   through the device. Exits 1 on any failure, saying which call failed. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fputs("usage: mapword DEVICE OFFSET INDEX\n", stderr);
    return 2;
  }
  int fd = open(argv[1], O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  void *page = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                    (off_t)strtoull(argv[2], NULL, 0));
  if (page == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  unsigned long index = strtoul(argv[3], NULL, 0) % 1024;
  printf("0x%08x\n", (unsigned)((volatile uint32_t *)page)[index]);
  return 0;
}

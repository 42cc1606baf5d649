/* SPDX-License-Identifier: ISC */
/* A QEMU TCG plugin that logs a guest's accesses to the GPIO register page
   of a board's wiringPi, mapped from a plain register file: each store with
   the word it left there, and runs of loads of one register counted.

   Arguments: registers=FILE (the host's copy of the guest's register
   file), offset=BYTES (where the page lies in it), log=FILE.

   Only the plugin entry points used here are declared; they are those of
   QEMU's plugin API, version 1. */
#include <fcntl.h>
#include <inttypes.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef uint64_t qemu_plugin_id_t;
typedef uint32_t qemu_plugin_meminfo_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct qemu_info_t qemu_info_t;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
enum qemu_plugin_mem_rw {
  QEMU_PLUGIN_MEM_R = 1,
  QEMU_PLUGIN_MEM_W,
  QEMU_PLUGIN_MEM_RW
};

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id,
                                               struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_mem_cb_t)(unsigned int vcpu_index,
                                          qemu_plugin_meminfo_t info,
                                          uint64_t vaddr, void *userdata);
typedef void (*qemu_plugin_vcpu_syscall_cb_t)(
    qemu_plugin_id_t id, unsigned int vcpu_index, int64_t num, uint64_t a1,
    uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
    uint64_t a7, uint64_t a8);
typedef void (*qemu_plugin_vcpu_syscall_ret_cb_t)(qemu_plugin_id_t id,
                                                  unsigned int vcpu_idx,
                                                  int64_t num, int64_t ret);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *
qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
void qemu_plugin_register_vcpu_mem_cb(struct qemu_plugin_insn *insn,
                                      qemu_plugin_vcpu_mem_cb_t cb,
                                      enum qemu_plugin_cb_flags flags,
                                      enum qemu_plugin_mem_rw rw,
                                      void *userdata);
bool qemu_plugin_mem_is_store(qemu_plugin_meminfo_t info);
void qemu_plugin_register_vcpu_syscall_cb(qemu_plugin_id_t id,
                                          qemu_plugin_vcpu_syscall_cb_t cb);
void qemu_plugin_register_vcpu_syscall_ret_cb(
    qemu_plugin_id_t id, qemu_plugin_vcpu_syscall_ret_cb_t cb);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
                                    qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

enum { PAGE = 4096, MMAP2 = 192 };

static FILE *logfile;
static const volatile uint32_t *registers;
static uint64_t pageOffset;
static uint64_t base;
static bool mapping;
/* A run of loads of one register that found one word. The word is read
   from the file just after the load, so a write from outside that lands
   in between may count one load to the new word. */
static unsigned runRegister;
static uint32_t runWord;
static unsigned long long runCount;

static void flush(void) {
  if (runCount > 0)
    fprintf(logfile, "R %02x %08" PRIx32 " x%llu\n", runRegister, runWord,
            runCount);
  runCount = 0;
}

/* The access has been made when this runs, so a store's word is in the file. */
static void memaccess(unsigned int vcpu, qemu_plugin_meminfo_t info,
                      uint64_t vaddr, void *data) {
  (void)vcpu;
  (void)data;
  if (base == 0 || vaddr < base || vaddr >= base + PAGE)
    return;
  unsigned reg = (unsigned)(vaddr - base);
  if (qemu_plugin_mem_is_store(info)) {
    flush();
    fprintf(logfile, "W %02x %08" PRIx32 "\n", reg, registers[reg / 4]);
    return;
  }
  uint32_t word = registers[reg / 4];
  if (runCount > 0 && (runRegister != reg || runWord != word))
    flush();
  runRegister = reg;
  runWord = word;
  ++runCount;
}

static void translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  size_t count = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < count; ++i)
    qemu_plugin_register_vcpu_mem_cb(qemu_plugin_tb_get_insn(tb, i), memaccess,
                                     QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
                                     NULL);
}

/* The GPIO page is the first shared, writable mapping at the register
   file's offset; the loader maps libraries private. */
static void syscallentry(qemu_plugin_id_t id, unsigned int vcpu, int64_t num,
                         uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
  (void)id, (void)vcpu, (void)a1, (void)a2, (void)a5, (void)a7, (void)a8;
  mapping = num == MMAP2 && base == 0 && a3 == (PROT_READ | PROT_WRITE) &&
            (a4 & MAP_SHARED) != 0 && a6 * PAGE == pageOffset;
}

static void syscallreturn(qemu_plugin_id_t id, unsigned int vcpu, int64_t num,
                          int64_t ret) {
  (void)id, (void)vcpu;
  if (mapping && num == MMAP2 && ret > 0 && (ret & (PAGE - 1)) == 0) {
    base = (uint64_t)ret;
    fprintf(logfile, "M\n");
  }
  mapping = false;
}

static void finish(qemu_plugin_id_t id, void *data) {
  (void)id;
  (void)data;
  flush();
  fclose(logfile);
}

__attribute__((visibility("default"))) int
qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                    char **argv) {
  (void)info;
  const char *file = NULL;
  const char *log = NULL;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "registers=", 10) == 0)
      file = argv[i] + 10;
    else if (strncmp(argv[i], "log=", 4) == 0)
      log = argv[i] + 4;
    else if (strncmp(argv[i], "offset=", 7) == 0)
      pageOffset = strtoull(argv[i] + 7, NULL, 0);
  }
  int fd = file != NULL ? open(file, O_RDONLY | O_CLOEXEC) : -1;
  logfile = log != NULL ? fopen(log, "we") : NULL;
  if (fd < 0 || logfile == NULL) {
    fprintf(stderr, "gpiowatch: usage: registers=FILE,offset=BYTES,log=FILE\n");
    return -1;
  }
  registers = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, fd, (off_t)pageOffset);
  close(fd);
  if (registers == MAP_FAILED) {
    perror("gpiowatch: mmap");
    return -1;
  }
  setvbuf(logfile, NULL, _IOLBF, 0);
  qemu_plugin_register_vcpu_tb_trans_cb(id, translate);
  qemu_plugin_register_vcpu_syscall_cb(id, syscallentry);
  qemu_plugin_register_vcpu_syscall_ret_cb(id, syscallreturn);
  qemu_plugin_register_atexit_cb(id, finish, NULL);
  return 0;
}

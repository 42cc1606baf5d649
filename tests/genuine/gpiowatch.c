/* SPDX-License-Identifier: ISC */
/* A QEMU TCG plugin that logs a guest's accesses to the GPIO register block
   of a board's wiringPi, mapped from a plain register file: each store with
   the word it left there, and runs of loads of one register counted.

   Arguments:
     registers=FILE  the host's copy of the guest's register file;
     at=BYTES        where the block lies in it; without it, the block is
                     wherever the library maps the file, as a Pi's gpiomem
                     driver serves it at any offset;
     size=BYTES      the block's length (default 4096);
     log=FILE;
     script=REG/WORD*N/.../WORD  optional: the word each load of register
                     REG finds, N loads at a time, the last one for good;
     readcost=NS     optional, with a script: each load of REG spins for NS
                     ns, as a slower board's read.
   The log starts with "M OFFSET" when the block is mapped.

   Only the plugin entry points used here are declared; they are those of
   QEMU's plugin API, version 1. */
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

typedef uint64_t qemu_plugin_id_t;
typedef uint32_t qemu_plugin_meminfo_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
/* Only the first member of QEMU's own struct is read. */
typedef struct qemu_info_t {
  const char *target_name;
} qemu_info_t;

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

enum { PAGE = 4096, SCRIPT_STEPS = 16 };

static FILE *logfile;
static char registerPath[PATH_MAX];
static volatile uint32_t *registers;
static bool anyOffset;
static uint64_t blockOffset;
static uint64_t blockSize = PAGE;
static uint64_t base;
/* The guest's mmap: arm's mmap2 counts its offset in pages, aarch64's mmap
   in bytes. */
static int64_t mmapNumber;
static uint64_t offsetUnit;
static bool mapping;
static uint64_t mappingOffset;
/* A run of loads of one register that found one word. The word is read
   from the file just after the load, so a write from outside that lands
   in between may count one load to the new word. */
static unsigned runRegister;
static uint32_t runWord;
static unsigned long long runCount;

static unsigned scriptRegister;
static unsigned scriptSteps;
static unsigned scriptStep;
static uint32_t scriptWord[SCRIPT_STEPS];
static unsigned long long scriptCount[SCRIPT_STEPS];
static unsigned long long scriptDone;
static long long readCost;

static long long monotonic(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000 + now.tv_nsec;
}

/* Busy, so that a CPU-time limit counts it. The monotonic clock needs no
   system call; a CPU-time clock's, made at each read, kept the host's
   timer signal from the guest. */
static void spend(long long ns) {
  long long until = monotonic() + ns;
  while (monotonic() < until)
    ;
}

static void flush(void) {
  if (runCount > 0)
    fprintf(logfile, "R %02x %08" PRIx32 " x%llu\n", runRegister, runWord,
            runCount);
  runCount = 0;
}

/* After a load of the scripted register, the word the next one finds. */
static void advance(void) {
  if (scriptStep + 1 >= scriptSteps || ++scriptDone < scriptCount[scriptStep])
    return;
  ++scriptStep;
  scriptDone = 0;
  registers[scriptRegister / 4] = scriptWord[scriptStep];
}

/* The access has been made when this runs, so a store's word is in the file. */
static void memaccess(unsigned int vcpu, qemu_plugin_meminfo_t info,
                      uint64_t vaddr, void *data) {
  (void)vcpu;
  (void)data;
  if (base == 0 || vaddr < base || vaddr >= base + blockSize)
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
  if (scriptSteps > 0 && reg == scriptRegister) {
    advance();
    if (readCost > 0)
      spend(readCost);
  }
}

static void translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  size_t count = qemu_plugin_tb_n_insns(tb);
  for (size_t i = 0; i < count; ++i)
    qemu_plugin_register_vcpu_mem_cb(qemu_plugin_tb_get_insn(tb, i), memaccess,
                                     QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_MEM_RW,
                                     NULL);
}

/* Whether the guest's descriptor is the register file: qemu-user hands the
   guest the host's descriptors, so /proc/self/fd tells. */
static bool isregisterfile(uint64_t fd) {
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", (int)fd);
  ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0)
    return false;
  target[length] = '\0';
  return strcmp(target, registerPath) == 0;
}

/* The block is the first shared, writable mapping of the register file at
   its offset; the loader maps libraries private. */
static void syscallentry(qemu_plugin_id_t id, unsigned int vcpu, int64_t num,
                         uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                         uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
  (void)id, (void)vcpu, (void)a1, (void)a2, (void)a7, (void)a8;
  mappingOffset = a6 * offsetUnit;
  mapping = num == mmapNumber && base == 0 && a3 == (PROT_READ | PROT_WRITE) &&
            (a4 & MAP_SHARED) != 0 &&
            (anyOffset || mappingOffset == blockOffset) && isregisterfile(a5);
}

static void syscallreturn(qemu_plugin_id_t id, unsigned int vcpu, int64_t num,
                          int64_t ret) {
  (void)id, (void)vcpu;
  if (mapping && num == mmapNumber && ret > 0 && (ret & (PAGE - 1)) == 0) {
    int fd = open(registerPath, O_RDWR | O_CLOEXEC);
    void *block = fd < 0 ? MAP_FAILED
                         : mmap(NULL, blockSize, PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, (off_t)mappingOffset);
    if (fd >= 0)
      close(fd);
    if (block == MAP_FAILED) {
      perror("gpiowatch: mmap");
      abort();
    }
    registers = block;
    base = (uint64_t)ret;
    if (scriptSteps > 0)
      registers[scriptRegister / 4] = scriptWord[0];
    fprintf(logfile, "M %" PRIx64 "\n", mappingOffset);
  }
  mapping = false;
}

static void finish(qemu_plugin_id_t id, void *data) {
  (void)id;
  (void)data;
  flush();
  fclose(logfile);
}

/* REG/WORD*N/.../WORD, all in hexadecimal but N. */
static bool readscript(const char *text) {
  char *end;
  scriptRegister = (unsigned)strtoul(text, &end, 16);
  if (end == text || scriptRegister % 4 != 0 || scriptRegister >= blockSize)
    return false;
  while (*end == '/' && scriptSteps < SCRIPT_STEPS) {
    const char *word = end + 1;
    scriptWord[scriptSteps] = (uint32_t)strtoul(word, &end, 16);
    if (end == word)
      return false;
    scriptCount[scriptSteps] = 0;
    if (*end == '*') {
      const char *count = end + 1;
      scriptCount[scriptSteps] = strtoull(count, &end, 10);
      if (end == count || scriptCount[scriptSteps] == 0)
        return false;
    }
    ++scriptSteps;
  }
  return *end == '\0' && scriptSteps > 0;
}

__attribute__((visibility("default"))) int
qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                    char **argv) {
  const char *file = NULL;
  const char *log = NULL;
  const char *script = NULL;
  anyOffset = true;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "registers=", 10) == 0)
      file = argv[i] + 10;
    else if (strncmp(argv[i], "log=", 4) == 0)
      log = argv[i] + 4;
    else if (strncmp(argv[i], "at=", 3) == 0) {
      blockOffset = strtoull(argv[i] + 3, NULL, 0);
      anyOffset = false;
    } else if (strncmp(argv[i], "size=", 5) == 0)
      blockSize = strtoull(argv[i] + 5, NULL, 0);
    else if (strncmp(argv[i], "script=", 7) == 0)
      script = argv[i] + 7;
    else if (strncmp(argv[i], "readcost=", 9) == 0)
      readCost = strtoll(argv[i] + 9, NULL, 10);
  }
  if (strcmp(info->target_name, "aarch64") == 0) {
    mmapNumber = 222;
    offsetUnit = 1;
  } else {
    mmapNumber = 192;
    offsetUnit = PAGE;
  }
  bool usable = file != NULL && realpath(file, registerPath) != NULL &&
                blockSize > 0 && blockSize % PAGE == 0 &&
                (script == NULL || readscript(script)) &&
                (readCost == 0 || (script != NULL && readCost > 0));
  logfile = usable && log != NULL ? fopen(log, "we") : NULL;
  if (logfile == NULL) {
    fprintf(stderr, "gpiowatch: usage: registers=FILE[,at=BYTES][,size=BYTES]"
                    ",log=FILE[,script=REG/WORD*N/.../WORD[,readcost=NS]]"
                    "\n");
    return -1;
  }
  setvbuf(logfile, NULL, _IOLBF, 0);
  qemu_plugin_register_vcpu_tb_trans_cb(id, translate);
  qemu_plugin_register_vcpu_syscall_cb(id, syscallentry);
  qemu_plugin_register_vcpu_syscall_ret_cb(id, syscallreturn);
  qemu_plugin_register_atexit_cb(id, finish, NULL);
  return 0;
}

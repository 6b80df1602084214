// Stack walk over the frame records and function-name lookup from the
// executable's own symbol table.
#include "lib/log/btrace.h"

#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/log/log.h"

struct btrace_sym *btrace_st;

// The stack mapping that held btrace_init()'s frame: every record a walk
// reads lies inside it.  The highest mapping of the process ([vsyscall],
// [vectors]) is no bound: between the stack and it lie unmapped pages, and a
// broken chain that rises into them would fault inside the walk.  A stack
// that has grown below its extent at btrace_init() is walked only down to
// that extent (the kernel maps at least 128 KiB below the first frame, far
// more than the loop's depth).  stack_hi 0 keeps every walk empty.
static uintptr_t stack_lo;
static uintptr_t stack_hi;

// Tables replaced by a later load stay reachable here: names handed out
// earlier must remain valid.
struct retired_table {
  struct btrace_sym *table;
  struct retired_table *next;
};
static struct retired_table *retired_tables;

// --- frame records -------------------------------------------------------------

#if defined(__arm__)
// APCS: fp points at the saved pc, the last word of the record; the record
// (fp - 12) holds the caller's fp, sp, lr and pc in ascending order.
static constexpr uintptr_t kRecordBias = 12;
static constexpr int kRetIndex = 2;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__)
// [fp] = caller's fp, [fp + word] = return address.
static constexpr uintptr_t kRecordBias = 0;
static constexpr int kRetIndex = 1;
#else
#error "no frame-record layout known for this processor"
#endif

static inline void *current_sp(void) {
  void *sp;
#if defined(__arm__) || defined(__aarch64__)
  __asm__ volatile("mov %0, sp" : "=r"(sp));
#elif defined(__x86_64__)
  __asm__ volatile("mov %%rsp, %0" : "=r"(sp));
#else
  __asm__ volatile("mov %%esp, %0" : "=r"(sp));
#endif
  return sp;
}

// Reads words of other functions' frames, which the address sanitizer would
// take for stray stack accesses.
__attribute__((no_sanitize("address"))) int __btrace_from(void *frame, void *low, void **addrs,
                                                          int max) {
  int count = 0;
  const uintptr_t lo = (uintptr_t)low > stack_lo ? (uintptr_t)low : stack_lo;
  const uintptr_t words = (uintptr_t)(kRetIndex + 1) * sizeof(uintptr_t);
  uintptr_t record = (uintptr_t)frame - kRecordBias;
  while (count < max) {
    // The whole record must lie inside the stack, aligned: a broken chain
    // ends the walk instead of faulting.
    if (record < lo || record >= stack_hi) break;
    if (stack_hi - record < words || (record & (sizeof(uintptr_t) - 1)) != 0) break;
    const uintptr_t *r = reinterpret_cast<const uintptr_t *>(record);
    addrs[count++] = reinterpret_cast<void *>(r[kRetIndex]);
    uintptr_t next = r[0] - kRecordBias;
    // Frames lie at rising addresses outward; anything else is not a chain.
    if (next <= record) break;
    record = next;
  }
  return count;
}

// The caller's frame pointer, read from our own frame record (works at any
// optimisation level, unlike __builtin_frame_address(1)).
static inline void *caller_frame(void *own_fp) {
  const uintptr_t *r = reinterpret_cast<const uintptr_t *>((uintptr_t)own_fp - kRecordBias);
  return reinterpret_cast<void *>(r[0]);
}

__attribute__((noinline, no_sanitize("address"))) int __btrace(void **addrs, int max) {
  if (stack_hi == 0) return 0;
  void *fp = __builtin_frame_address(0);
  int n = __btrace_from(caller_frame(fp), current_sp(), addrs, max);
  // Keeps the call above from becoming a tail call, which would drop a frame.
  __asm__ volatile("" ::: "memory");
  return n;
}

__attribute__((noinline)) int btrace(void **addrs, int max) {
  int n = __btrace(addrs, max);
  __asm__ volatile("" ::: "memory");
  return n;
}

const char *addr_to_name(uintptr_t addr) {
  if (!btrace_st) return nullptr;
  for (const struct btrace_sym *e = btrace_st; e->name; e++)
    if (e->start <= addr && e->end > addr) return e->name;
  return nullptr;
}

__attribute__((noinline)) int btrace_symbols(const char **names, int max) {
  if (max <= 0) return 0;
  void *addrs[max];
  int n = __btrace(addrs, max);
  __asm__ volatile("" ::: "memory");
  if (n <= 0) return n;
  for (int i = 0; i < n; i++) {
    const char *name = addr_to_name((uintptr_t)addrs[i]);
    names[i] = name ? name : "????";
  }
  return n;
}

void __debug_dump_logged_call_stack(void) {
  fputs("Logged Call Stack\n", stderr);
  int i = 0;
  while (log_call_depth > 0) {
    const void *f = log_call_stack[--log_call_depth];
    const char *name = addr_to_name((uintptr_t)f);
    fprintf(stderr, "\t%d: %s[%p]\n", i++, name ? name : "???", f);
  }
}

// --- mappings ------------------------------------------------------------------

// Reads one line of at most 255 characters; the rest of a longer line is
// skipped so that it is not taken for a line of its own.
static bool read_line(FILE *f, char *line, int size) {
  if (!fgets(line, size, f)) return false;
  size_t len = strlen(line);
  if (len > 0 && line[len - 1] != '\n') {
    int c;
    while ((c = getc(f)) != EOF && c != '\n') {
    }
  }
  return true;
}

int __btrace_scan_maps(const char *path, uintptr_t addr, uintptr_t *lo, uintptr_t *hi) {
  FILE *f = fopen(path, "r");
  if (!f) {
    fprintf(stderr, "cannot open %s\n", path);
    return -1;
  }
  *lo = 0;
  *hi = 0;
  char line[256];
  while (read_line(f, line, sizeof line)) {
    void *start = nullptr;
    void *end = nullptr;
    char perms[8];
    char file[256];
    int n = sscanf(line, "%p-%p %7s %*x %*s %*d %255s", &start, &end, perms, file);
    if (n < 3) {
      fprintf(stderr, "invalid line:\n%s", line);
      continue;
    }
    if ((uintptr_t)start <= addr && addr < (uintptr_t)end && *hi == 0) {
      *lo = (uintptr_t)start;
      *hi = (uintptr_t)end;
    }
  }
  fclose(f);
  return 0;
}

// Start of the executable's mapping at file offset 0: the load address of a
// position-independent executable.  0 when it is not found.
static uintptr_t exe_load_base(const char *maps, const char *exe) {
  FILE *f = fopen(maps, "r");
  if (!f) return 0;
  uintptr_t base = 0;
  char line[512];
  while (fgets(line, sizeof line, f)) {
    unsigned long long start = 0;
    unsigned long long offset = 1;
    int path_at = -1;
    if (sscanf(line, "%llx-%*x %*s %llx %*s %*d %n", &start, &offset, &path_at) < 2) continue;
    if (path_at < 0 || offset != 0) continue;
    char *path = line + path_at;
    path[strcspn(path, "\n")] = '\0';
    if (strcmp(path, exe) == 0) {
      base = (uintptr_t)start;
      break;
    }
  }
  fclose(f);
  return base;
}

// --- symbol loading --------------------------------------------------------

#if UINTPTR_MAX == 0xffffffffu
typedef Elf32_Ehdr Ehdr;
typedef Elf32_Shdr Shdr;
typedef Elf32_Sym Sym;
static constexpr unsigned char kOwnClass = ELFCLASS32;
#define SYM_TYPE ELF32_ST_TYPE
#else
typedef Elf64_Ehdr Ehdr;
typedef Elf64_Shdr Shdr;
typedef Elf64_Sym Sym;
static constexpr unsigned char kOwnClass = ELFCLASS64;
#define SYM_TYPE ELF64_ST_TYPE
#endif

// The mapped file.  Nothing in it is read through a cast pointer: a damaged
// or hand-made file may put its tables at any offset, and a misaligned read
// is undefined (and can fault on the ARM target).  Every header and symbol
// is copied out with memcpy, after its range has been checked.
struct elf_image {
  const unsigned char *data;
  size_t size;
};

static bool in_file(const elf_image &img, uint64_t offset, uint64_t length) {
  return offset <= img.size && length <= img.size - offset;
}

// Copy of the record of type T at offset; the caller has checked the range.
template <typename T>
static T record_at(const elf_image &img, uint64_t offset) {
  T out;
  memcpy(&out, img.data + offset, sizeof out);
  return out;
}

// The header checks, in order; null when the header is acceptable, which
// is then in *eh.
static const char *check_header(const elf_image &img, Ehdr *eh) {
  if (img.size < EI_NIDENT || memcmp(img.data, ELFMAG, SELFMAG) != 0)
    return "not a valid ELF file\n";
  if (img.data[EI_CLASS] != kOwnClass) return "file class not supported\n";
  if (img.data[EI_DATA] == ELFDATANONE) return "invalid data encoding\n";
  if (img.data[EI_VERSION] == EV_NONE) return "invalid ELF file version\n";
  if (img.size < sizeof(Ehdr)) return "not a valid ELF file\n";
  *eh = record_at<Ehdr>(img, 0);
  if (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) return "not an executable ELF file\n";
  if (eh->e_version == EV_NONE) return "wrong version number in ELF file\n";
  if (eh->e_phoff == 0) return "program header not found\n";
  if (eh->e_shoff == 0 || eh->e_shentsize < sizeof(Shdr) ||
      !in_file(img, eh->e_shoff, (uint64_t)eh->e_shnum * eh->e_shentsize))
    return "section header not found\n";
  return nullptr;
}

// Section header `index` (below e_shnum: inside the file, checked above).
static Shdr section(const elf_image &img, const Ehdr &eh, unsigned index) {
  return record_at<Shdr>(img, eh.e_shoff + (uint64_t)index * eh.e_shentsize);
}

// A symbol that goes into the table: a function defined in a section, whose
// name lies inside the string table.
static bool wanted(const Sym &sym, const Shdr &strtab) {
  if (SYM_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF) return false;
  if (sym.st_name >= strtab.sh_size) return false;
  return true;
}

static void build_table(const elf_image &img, const Shdr &symtab, const Shdr &strtab,
                        size_t stride, size_t count, uintptr_t bias) {
  auto symbol = [&](size_t i) { return record_at<Sym>(img, symtab.sh_offset + i * stride); };
  const char *strings = reinterpret_cast<const char *>(img.data + strtab.sh_offset);
  size_t funcs = 0;
  for (size_t i = 1; i < count; i++)
    if (wanted(symbol(i), strtab)) funcs++;
  struct btrace_sym *table = static_cast<struct btrace_sym *>(calloc(funcs + 1, sizeof *table));
  if (!table) {
    perror("calloc");
    abort();
  }
  size_t k = 0;
  for (size_t i = 1; i < count && k < funcs; i++) {
    const Sym sym = symbol(i);
    if (!wanted(sym, strtab)) continue;
    // The string table need not end in a zero byte: never read past it.
    const char *name = strings + sym.st_name;
    size_t len = strnlen(name, strtab.sh_size - sym.st_name);
    table[k].name = strndup(name, len);
    if (!table[k].name) {
      perror("strdup");
      abort();
    }
    table[k].start = (uintptr_t)sym.st_value + bias;
    table[k].end = table[k].start + (uintptr_t)sym.st_size;
    k++;
  }
  if (btrace_st) {
    struct retired_table *r = static_cast<struct retired_table *>(malloc(sizeof *r));
    if (r) {
      r->table = btrace_st;
      r->next = retired_tables;
      retired_tables = r;
    }
  }
  btrace_st = table;
}

// Finds the symbol table and its string table and builds btrace_st.
static int load_image(const elf_image &img, uintptr_t load_base) {
  Ehdr eh;
  const char *msg = check_header(img, &eh);
  if (msg) {
    fputs(msg, stderr);
    return -1;
  }
  Shdr symtab{};
  bool found = false;
  for (unsigned i = 0; i < eh.e_shnum && !found; i++) {
    symtab = section(img, eh, i);
    found = symtab.sh_type == SHT_SYMTAB;
  }
  if (!found) {
    fputs("no symbols were associated to this file\n", stderr);
    return -1;
  }
  if (symtab.sh_link == 0) {
    fputs("the symbol table didn't have an associated string table, wtf??\n", stderr);
    return -1;
  }
  Shdr strtab{};
  if (symtab.sh_link < eh.e_shnum) strtab = section(img, eh, symtab.sh_link);
  if (symtab.sh_link >= eh.e_shnum || strtab.sh_type != SHT_STRTAB ||
      !in_file(img, strtab.sh_offset, strtab.sh_size)) {
    fputs("the associated string table for the symbol table is not valid!\n", stderr);
    return -1;
  }
  // An entry size of 0 means the standard entry of the class; a smaller one
  // cannot hold a symbol.
  size_t stride = symtab.sh_entsize ? (size_t)symtab.sh_entsize : sizeof(Sym);
  size_t count = stride >= sizeof(Sym) ? (size_t)(symtab.sh_size / stride) : 0;
  if (!in_file(img, symtab.sh_offset, (uint64_t)count * stride)) count = 0;
  if (count == 0) {
    fputs("there were no symbols in the symbol table!\n", stderr);
    return -1;
  }
  build_table(img, symtab, strtab, stride, count, eh.e_type == ET_DYN ? load_base : 0);
  return 0;
}

int __btrace_load_symbols(int fd, uintptr_t load_base) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    perror("fstat");
    return -1;
  }
  if (st.st_size <= 0) {
    fputs("not a valid ELF file\n", stderr);
    return -1;
  }
  void *map = mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    perror("mmap");
    return -1;
  }
  elf_image img{static_cast<const unsigned char *>(map), (size_t)st.st_size};
  int rc = load_image(img, load_base);
  if (munmap(map, (size_t)st.st_size) != 0) perror("munmap");
  return rc;
}

int btrace_init(void) {
  char maps[256];
  snprintf(maps, sizeof maps, "/proc/%d/maps", (int)getpid());
  uintptr_t lo = 0;
  uintptr_t hi = 0;
  if (__btrace_scan_maps(maps, (uintptr_t)__builtin_frame_address(0), &lo, &hi) != 0) return -1;
  stack_lo = lo;
  stack_hi = hi;

  char link[256];
  char exe[256];
  snprintf(link, sizeof link, "/proc/%u/exe", (unsigned)getpid());
  ssize_t n = readlink(link, exe, sizeof exe - 1);
  if (n < 0) {
    perror("readlink");
    return -1;
  }
  exe[n] = '\0';

  int fd = open(exe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, " couldn't open \"%s\"\n", exe);
    return -1;
  }
  __btrace_load_symbols(fd, exe_load_base(maps, exe));
  close(fd);
  return 0;
}

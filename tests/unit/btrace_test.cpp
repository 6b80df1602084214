// Frame-record walk and symbol lookup on the build's own platform, and the
// symbol loader's checks on small ELF fixtures built here.
#include "lib/log/btrace.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/log/log.h"
#include "tests/unit/stderr_capture.h"

// --- what main() sees ----------------------------------------------------------

namespace {
int pre_init_count = -1;
int pre_init_symbols = -1;
const char *pre_init_name = "unset";
int init_result = -1;

const char *chain_names[8];
int chain_name_count;
void *chain_addrs[8];
int chain_addr_count;
void *one_addr[2];
int one_count;
}  // namespace

extern "C" {
// Plain names, kept out of line so that each call leaves a frame record.
__attribute__((noinline)) void chain_f(void) {
  chain_name_count = btrace_symbols(chain_names, 8);
  chain_addr_count = btrace(chain_addrs, 8);
  one_addr[1] = reinterpret_cast<void *>(0x5a5a);
  one_count = btrace(one_addr, 1);
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void chain_g(void) {
  chain_f();
  __asm__ volatile("" ::: "memory");
}
}

int main(int argc, char **argv) {
  void *addrs[4];
  const char *names[4];
  pre_init_count = btrace(addrs, 4);
  pre_init_symbols = btrace_symbols(names, 4);
  pre_init_name = addr_to_name(reinterpret_cast<uintptr_t>(&chain_f));
  init_result = btrace_init();
  chain_g();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

namespace {

const btrace_sym *find_sym(const char *name) {
  for (const btrace_sym *e = btrace_st; e && e->name; e++)
    if (strcmp(e->name, name) == 0) return e;
  return nullptr;
}

TEST(Btrace, NothingBeforeInit) {
  EXPECT_EQ(pre_init_count, 0);
  EXPECT_EQ(pre_init_symbols, 0);
  EXPECT_EQ(pre_init_name, nullptr);
  EXPECT_EQ(init_result, 0);
  ASSERT_NE(btrace_st, nullptr);
}

TEST(Btrace, SymbolsCarryRunTimeAddresses) {
  // For a position-independent build the load address has been added.
  const btrace_sym *f = find_sym("chain_f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->start, reinterpret_cast<uintptr_t>(&chain_f));
  EXPECT_GT(f->end, f->start);
  EXPECT_STREQ(addr_to_name(reinterpret_cast<uintptr_t>(&chain_g)), "chain_g");
  EXPECT_STREQ(addr_to_name(f->end - 1), "chain_f");
}

TEST(Btrace, ChainFromMainIsNamedInnermostFirst) {
  ASSERT_GE(chain_name_count, 3);
  EXPECT_STREQ(chain_names[0], "chain_f");
  EXPECT_STREQ(chain_names[1], "chain_g");
  EXPECT_STREQ(chain_names[2], "main");
  // main's caller lies in the C library, outside the executable's table.
  if (chain_name_count > 3) {
    EXPECT_STREQ(chain_names[3], "????");
  }
}

TEST(Btrace, AddressesAreReturnPointsInTheCallers) {
  ASSERT_GE(chain_addr_count, 3);
  const btrace_sym *f = find_sym("chain_f");
  const btrace_sym *g = find_sym("chain_g");
  const btrace_sym *m = find_sym("main");
  ASSERT_TRUE(f && g && m);
  auto inside = [](void *a, const btrace_sym *s) {
    uintptr_t v = reinterpret_cast<uintptr_t>(a);
    return v > s->start && v < s->end;  // after the call, so never the entry
  };
  EXPECT_TRUE(inside(chain_addrs[0], f));
  EXPECT_TRUE(inside(chain_addrs[1], g));
  EXPECT_TRUE(inside(chain_addrs[2], m));
}

TEST(Btrace, MaxOneStoresExactlyOneAddress) {
  EXPECT_EQ(one_count, 1);
  EXPECT_STREQ(addr_to_name(reinterpret_cast<uintptr_t>(one_addr[0])), "chain_f");
  EXPECT_EQ(one_addr[1], reinterpret_cast<void *>(0x5a5a));
  void *none[1] = {reinterpret_cast<void *>(0x77)};
  EXPECT_EQ(btrace(none, 0), 0);
  EXPECT_EQ(none[0], reinterpret_cast<void *>(0x77));
}

int some_data = 1;

TEST(Btrace, UnknownAddressHasNoName) {
  EXPECT_EQ(addr_to_name(0), nullptr);
  EXPECT_EQ(addr_to_name(reinterpret_cast<uintptr_t>(&some_data)), nullptr);
  EXPECT_EQ(addr_to_name(UINTPTR_MAX), nullptr);
}

// The record layout of the walk, to build frame chains by hand.
#if defined(__arm__)
constexpr uintptr_t kBias = 12;
constexpr int kRet = 2;
#else
constexpr uintptr_t kBias = 0;
constexpr int kRet = 1;
#endif

TEST(Btrace, WalkFollowsAndBoundsAHandMadeChain) {
  alignas(16) uintptr_t w[16] = {};
  uintptr_t *a = &w[0];
  uintptr_t *b = &w[6];
  a[0] = reinterpret_cast<uintptr_t>(b) + kBias;
  a[kRet] = 0x1111;
  b[0] = 0;  // end of the chain
  b[kRet] = 0x2222;
  void *frame = reinterpret_cast<char *>(a) + kBias;
  void *out[4] = {};
  ASSERT_EQ(__btrace_from(frame, a, out, 4), 2);
  EXPECT_EQ(out[0], reinterpret_cast<void *>(0x1111));
  EXPECT_EQ(out[1], reinterpret_cast<void *>(0x2222));
  // max, and the lower bound.
  EXPECT_EQ(__btrace_from(frame, a, out, 1), 1);
  EXPECT_EQ(__btrace_from(frame, &w[1], out, 4), 0);
  // A chain that points back down ends instead of looping.
  b[0] = reinterpret_cast<uintptr_t>(a) + kBias;
  EXPECT_EQ(__btrace_from(frame, a, out, 4), 2);
  // A record above every mapping is never read.
  EXPECT_EQ(__btrace_from(reinterpret_cast<void *>(UINTPTR_MAX - 64), a, out, 4), 0);
}

// The mapping of /proc/self/maps that holds addr, and above it the first
// address that no mapping holds (`hole`, 0 when there is none) with the
// start of the next mapping above that (UINTPTR_MAX when there is none).
struct own_mapping {
  uintptr_t start = 0, end = 0, hole = 0, next = UINTPTR_MAX;
};

own_mapping mapping_of(uintptr_t addr) {
  own_mapping m;
  FILE *f = fopen("/proc/self/maps", "r");
  if (!f) return m;
  char line[512];
  std::vector<std::pair<uintptr_t, uintptr_t>> all;
  while (fgets(line, sizeof line, f)) {
    unsigned long long a, b;
    if (sscanf(line, "%llx-%llx", &a, &b) == 2) all.push_back({(uintptr_t)a, (uintptr_t)b});
  }
  fclose(f);
  for (auto &r : all)
    if (r.first <= addr && addr < r.second) m.start = r.first, m.end = r.second;
  if (m.end == 0) return m;
  // Mappings may follow the stack without a gap (under qemu-arm the
  // executable does): the hole is where that run ends.
  m.hole = m.end;
  for (bool moved = true; moved;) {
    moved = false;
    for (auto &r : all)
      if (r.first == m.hole && r.second > m.hole) m.hole = r.second, moved = true;
  }
  for (auto &r : all)
    if (r.first >= m.hole && r.first < m.next) m.next = r.first;
  return m;
}

// Frame records forged on the stack whose chain rises out of the stack:
// into the memory right above it (mapped or not), and into memory that
// nothing maps.  The walk must end there, not fault.
TEST(Btrace, ChainRisingOutOfTheStackEndsTheWalk) {
  alignas(16) uintptr_t w[8] = {};
  const own_mapping stack = mapping_of(reinterpret_cast<uintptr_t>(w));
  ASSERT_NE(stack.end, 0u);
  // Unmapped pages above the stack are needed for the probe to mean
  // anything; on both targets there are plenty before the next mapping.
  ASSERT_GT(stack.next, stack.hole + 4096) << "no unmapped page above the stack";
  uintptr_t *a = &w[0];
  const uintptr_t word = sizeof(uintptr_t);
  const uintptr_t outside[] = {
      stack.end - word,  // a record that straddles the stack's end
      stack.end,         stack.end + 64, stack.hole, stack.hole + 64, stack.hole + 4096 - 4 * word,
  };
  for (uintptr_t target : outside) {
    a[0] = target + kBias;  // the caller's record
    a[kRet] = 0x1111;
    void *frame = reinterpret_cast<char *>(a) + kBias;
    EXPECT_EXIT(
        {
          void *out[4] = {};
          int n = __btrace_from(frame, a, out, 4);
          _exit(n == 1 && out[0] == reinterpret_cast<void *>(0x1111) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "")
        << "link to 0x" << std::hex << target;
  }
}

TEST(Btrace, RecordsOutsideTheStackAreNeverRead) {
  // A well-formed chain on the heap: mapped, but not the stack.
  uintptr_t *w = static_cast<uintptr_t *>(calloc(16, sizeof(uintptr_t)));
  ASSERT_NE(w, nullptr);
  w[0] = 0;
  w[kRet] = 0x1111;
  void *out[4] = {};
  EXPECT_EQ(__btrace_from(reinterpret_cast<char *>(w) + kBias, w, out, 4), 0);
  EXPECT_EQ(out[0], nullptr);
  free(w);
}

// --- the loader on fixture files -----------------------------------------------

#if UINTPTR_MAX == 0xffffffffu
typedef Elf32_Ehdr Ehdr;
typedef Elf32_Phdr Phdr;
typedef Elf32_Shdr Shdr;
typedef Elf32_Sym Sym;
constexpr unsigned char kOwnClass = ELFCLASS32, kForeignClass = ELFCLASS64;
#define MAKE_INFO(b, t) ELF32_ST_INFO(b, t)
#else
typedef Elf64_Ehdr Ehdr;
typedef Elf64_Phdr Phdr;
typedef Elf64_Shdr Shdr;
typedef Elf64_Sym Sym;
constexpr unsigned char kOwnClass = ELFCLASS64, kForeignClass = ELFCLASS32;
#define MAKE_INFO(b, t) ELF64_ST_INFO(b, t)
#endif

// A small executable image of the build's own class: a null section, a
// symbol table (section 1) and its string table (section 2).  The headers
// are kept as records and copied into the image by image(), so that a
// fixture may put them at any offset, aligned or not.
struct fixture {
  Ehdr header{};
  Shdr sections[3]{};
  std::vector<unsigned char> body;  // the image without the two headers
  size_t cut = 0;                   // when not 0: the image ends here

  Ehdr *eh() { return &header; }
  Shdr *sh(int i) { return &sections[i]; }
  std::vector<unsigned char> image() const {
    std::vector<unsigned char> out = body;
    memcpy(out.data(), &header, sizeof header);
    size_t sh_off = (size_t)header.e_shoff;
    if (sh_off != 0 && sh_off + sizeof sections <= out.size())
      memcpy(out.data() + sh_off, sections, sizeof sections);
    if (cut) out.resize(cut);
    return out;
  }
};

// With `odd` the symbol table and the section header table start at odd
// offsets, as a damaged or hand-made file may have them.
fixture make_fixture(uint16_t type = ET_EXEC, bool odd = false) {
  struct sym_def {
    const char *name;
    unsigned char stt;
    uint16_t shndx;
    uintptr_t value;
    size_t size;
  };
  const sym_def defs[] = {
      {"alpha", STT_FUNC, 1, 0x1000, 0x10},   {"data_obj", STT_OBJECT, 1, 0x2000, 8},
      {"undef_fn", STT_FUNC, SHN_UNDEF, 0, 0}, {"zero", STT_FUNC, 1, 0x3000, 0},
      {"beta", STT_FUNC, 1, 0x1010, 0x20},
  };
  std::string strtab(1, '\0');
  std::vector<Sym> syms(1);
  for (const sym_def &d : defs) {
    Sym s{};
    s.st_name = (uint32_t)strtab.size();
    s.st_info = MAKE_INFO(STB_GLOBAL, d.stt);
    s.st_shndx = d.shndx;
    s.st_value = d.value;
    s.st_size = d.size;
    syms.push_back(s);
    strtab += d.name;
    strtab += '\0';
  }
  size_t ph_off = sizeof(Ehdr);
  size_t sym_off = ph_off + sizeof(Phdr) + (odd ? 1 : 0);
  size_t str_off = sym_off + syms.size() * sizeof(Sym);
  size_t sh_off = odd ? (str_off + strtab.size()) | 1 : (str_off + strtab.size() + 7) & ~size_t(7);
  fixture f;
  f.body.assign(sh_off + 3 * sizeof(Shdr), 0);
  Ehdr *eh = f.eh();
  memcpy(eh->e_ident, ELFMAG, SELFMAG);
  eh->e_ident[EI_CLASS] = kOwnClass;
  eh->e_ident[EI_DATA] = ELFDATA2LSB;
  eh->e_ident[EI_VERSION] = EV_CURRENT;
  eh->e_type = type;
  eh->e_version = EV_CURRENT;
  eh->e_phoff = ph_off;
  eh->e_phnum = 1;
  eh->e_phentsize = sizeof(Phdr);
  eh->e_shoff = sh_off;
  eh->e_shnum = 3;
  eh->e_shentsize = sizeof(Shdr);
  memcpy(f.body.data() + sym_off, syms.data(), syms.size() * sizeof(Sym));
  memcpy(f.body.data() + str_off, strtab.data(), strtab.size());
  Shdr *st = f.sh(1);
  st->sh_type = SHT_SYMTAB;
  st->sh_offset = sym_off;
  st->sh_size = syms.size() * sizeof(Sym);
  st->sh_entsize = sizeof(Sym);
  st->sh_link = 2;
  Shdr *ss = f.sh(2);
  ss->sh_type = SHT_STRTAB;
  ss->sh_offset = str_off;
  ss->sh_size = strtab.size();
  return f;
}

struct load_result {
  int rc;
  std::string err;
};

load_result load_bytes(const std::vector<unsigned char> &bytes, uintptr_t base = 0) {
  char path[] = "/tmp/btrace_fixture_XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) return {-2, ""};
  StderrCapture cap;
  int rc = __btrace_load_symbols(fd, base);
  std::string err = cap.text();
  close(fd);
  return {rc, err};
}

// Swaps a fixture's table in and out again, so that the rest of the tests
// keep the executable's own table.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = btrace_st; }
  void TearDown() override {
    // A table loaded last by the test is the test's to free; tables it
    // replaced stay with the loader.
    if (btrace_st != saved_) {
      for (btrace_sym *e = btrace_st; e->name; e++) free(e->name);
      free(btrace_st);
    }
    btrace_st = saved_;
  }
  btrace_sym *saved_ = nullptr;
};

std::vector<std::string> table_names() {
  std::vector<std::string> v;
  for (const btrace_sym *e = btrace_st; e && e->name; e++) v.push_back(e->name);
  return v;
}

TEST_F(LoaderTest, LoadsFunctionsDefinedInASection) {
  fixture f = make_fixture();
  load_result r = load_bytes(f.image());
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(table_names(), (std::vector<std::string>{"alpha", "zero", "beta"}));
  EXPECT_EQ(addr_to_name(0x0fff), nullptr);
  EXPECT_STREQ(addr_to_name(0x1000), "alpha");
  EXPECT_STREQ(addr_to_name(0x100f), "alpha");
  EXPECT_STREQ(addr_to_name(0x1010), "beta");
  EXPECT_EQ(addr_to_name(0x1030), nullptr);
  EXPECT_EQ(addr_to_name(0x2000), nullptr);  // an object, not a function
  EXPECT_EQ(addr_to_name(0x3000), nullptr);  // size 0 never matches
}

TEST_F(LoaderTest, PositionIndependentSymbolsAreOffsetByTheLoadAddress) {
  fixture f = make_fixture(ET_DYN);
  load_result r = load_bytes(f.image(), 0x400000);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_STREQ(addr_to_name(0x401005), "alpha");
  EXPECT_EQ(addr_to_name(0x1005), nullptr);
  // An executable that is not position independent ignores the base.
  fixture e = make_fixture(ET_EXEC);
  ASSERT_EQ(load_bytes(e.image(), 0x400000).rc, 0);
  EXPECT_STREQ(addr_to_name(0x1005), "alpha");
}

TEST_F(LoaderTest, TablesAtOddOffsetsAreRead) {
  // Every header and symbol is copied out of the image: a table at an odd
  // offset must not be read through a misaligned pointer (the sanitizer
  // stops the test on such a read, the ARM target may fault).
  for (uint16_t type : {ET_EXEC, ET_DYN}) {
    fixture f = make_fixture(type, true);
    ASSERT_EQ(f.eh()->e_shoff % 2, 1u);
    ASSERT_EQ(f.sh(1)->sh_offset % 2, 1u);
    load_result r = load_bytes(f.image(), 0x10000);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(table_names(), (std::vector<std::string>{"alpha", "zero", "beta"}));
    uintptr_t base = type == ET_DYN ? 0x10000 : 0;
    EXPECT_STREQ(addr_to_name(base + 0x1000), "alpha");
    EXPECT_STREQ(addr_to_name(base + 0x102f), "beta");
  }
}

TEST_F(LoaderTest, EntrySizeZeroMeansTheStandardEntry) {
  fixture f = make_fixture();
  f.sh(1)->sh_entsize = 0;
  load_result r = load_bytes(f.image());
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(table_names(), (std::vector<std::string>{"alpha", "zero", "beta"}));
}

TEST_F(LoaderTest, EveryCheckHasItsMessage) {
  struct Case {
    const char *what;
    std::function<void(fixture &)> spoil;
    const char *message;
  };
  const Case cases[] = {
      {"magic", [](fixture &f) { f.eh()->e_ident[1] = 'X'; }, "not a valid ELF file\n"},
      {"foreign class", [](fixture &f) { f.eh()->e_ident[EI_CLASS] = kForeignClass; },
       "file class not supported\n"},
      {"class none", [](fixture &f) { f.eh()->e_ident[EI_CLASS] = ELFCLASSNONE; },
       "file class not supported\n"},
      {"data encoding", [](fixture &f) { f.eh()->e_ident[EI_DATA] = ELFDATANONE; },
       "invalid data encoding\n"},
      {"ident version", [](fixture &f) { f.eh()->e_ident[EI_VERSION] = EV_NONE; },
       "invalid ELF file version\n"},
      {"relocatable", [](fixture &f) { f.eh()->e_type = ET_REL; }, "not an executable ELF file\n"},
      {"core file", [](fixture &f) { f.eh()->e_type = ET_CORE; }, "not an executable ELF file\n"},
      {"version word", [](fixture &f) { f.eh()->e_version = EV_NONE; },
       "wrong version number in ELF file\n"},
      {"no program header", [](fixture &f) { f.eh()->e_phoff = 0; }, "program header not found\n"},
      {"no section header", [](fixture &f) { f.eh()->e_shoff = 0; }, "section header not found\n"},
      {"section header outside the file", [](fixture &f) { f.eh()->e_shoff = 1u << 20; },
       "section header not found\n"},
      {"stripped", [](fixture &f) { f.sh(1)->sh_type = SHT_PROGBITS; },
       "no symbols were associated to this file\n"},
      {"no string table link", [](fixture &f) { f.sh(1)->sh_link = 0; },
       "the symbol table didn't have an associated string table, wtf??\n"},
      {"link to a non-string table", [](fixture &f) { f.sh(1)->sh_link = 1; },
       "the associated string table for the symbol table is not valid!\n"},
      {"link out of range", [](fixture &f) { f.sh(1)->sh_link = 9; },
       "the associated string table for the symbol table is not valid!\n"},
      {"empty symbol table", [](fixture &f) { f.sh(1)->sh_size = 0; },
       "there were no symbols in the symbol table!\n"},
      {"symbol table outside the file", [](fixture &f) { f.sh(1)->sh_offset = 1u << 20; },
       "there were no symbols in the symbol table!\n"},
      {"truncated", [](fixture &f) { f.cut = 12; }, "not a valid ELF file\n"},
  };
  for (const Case &c : cases) {
    fixture f = make_fixture();
    c.spoil(f);
    btrace_st = saved_;
    load_result r = load_bytes(f.image());
    EXPECT_EQ(r.rc, -1) << c.what;
    EXPECT_EQ(r.err, c.message) << c.what;
    EXPECT_EQ(btrace_st, saved_) << c.what << ": the table must stay as it was";
  }
}

TEST_F(LoaderTest, StrippedCopyOfTheOwnExecutable) {
  // The test program itself with its symbol table's section type blanked
  // out, as strip leaves a file: only the dynamic symbols remain.
  int fd = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  std::vector<unsigned char> bytes((size_t)st.st_size);
  ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
  close(fd);
  const Ehdr *eh = reinterpret_cast<const Ehdr *>(bytes.data());
  int patched = 0;
  for (unsigned i = 0; i < eh->e_shnum; i++) {
    Shdr *sh = reinterpret_cast<Shdr *>(bytes.data() + eh->e_shoff + i * eh->e_shentsize);
    if (sh->sh_type == SHT_SYMTAB) {
      sh->sh_type = SHT_NULL;
      patched++;
    }
  }
  ASSERT_EQ(patched, 1);
  load_result r = load_bytes(bytes, 0);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, "no symbols were associated to this file\n");
  EXPECT_EQ(btrace_st, saved_);
}

TEST_F(LoaderTest, OwnExecutableLoadsThroughTheInternalStep) {
  int fd = open("/proc/self/exe", O_RDONLY);
  ASSERT_GE(fd, 0);
  const btrace_sym *f = find_sym("chain_f");
  ASSERT_NE(f, nullptr);
  StderrCapture cap;
  int rc = __btrace_load_symbols(fd, 0);
  std::string err = cap.text();
  close(fd);
  ASSERT_EQ(rc, 0) << err;
  const btrace_sym *g = find_sym("chain_f");
  ASSERT_NE(g, nullptr);
  // Without a base the symbols keep their file values: the difference is
  // the load address of a position-independent build (a page boundary).
  EXPECT_EQ(g->end - g->start, f->end - f->start);
  EXPECT_EQ((f->start - g->start) % 4096, 0u);
}

// --- mappings --------------------------------------------------------------------

std::string write_temp(const std::string &text) {
  char path[] = "/tmp/btrace_maps_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
    close(fd);
    return "";
  }
  close(fd);
  return path;
}

TEST(BtraceMaps, BoundsAreTheMappingThatHoldsTheAddress) {
  const std::string two_fields = "00400000-7ffffff0\n";
  std::string path = write_temp(
      "00010000-00020000 r-xp 00000000 08:01 1234 /bin/a\n" + two_fields +
      "00030000-00045000 rw-p 00000000 00:00 0 [stack]\n"
      "00045000-00046000 r--p 00001000 08:01 1234 /bin/a\n");
  ASSERT_FALSE(path.empty());
  struct Case {
    uintptr_t addr, lo, hi;
  };
  const Case cases[] = {
      {0x30000, 0x30000, 0x45000}, {0x44fff, 0x30000, 0x45000}, {0x45000, 0x45000, 0x46000},
      {0x10000, 0x10000, 0x20000}, {0x28000, 0, 0},             {0x500000, 0, 0},  // two-field line
  };
  for (const Case &c : cases) {
    uintptr_t lo = 1, hi = 1;
    StderrCapture cap;
    int rc = __btrace_scan_maps(path.c_str(), c.addr, &lo, &hi);
    std::string err = cap.text();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(lo, c.lo) << std::hex << c.addr;
    EXPECT_EQ(hi, c.hi) << std::hex << c.addr;
    EXPECT_EQ(err, "invalid line:\n" + two_fields);
  }
  unlink(path.c_str());
}

TEST(BtraceMaps, LongLineIsOneLine) {
  // A path longer than the 255-character read must not turn its tail into
  // a line of its own.
  std::string path = write_temp("00010000-00020000 r-xp 00000000 08:01 1234 /" +
                                std::string(400, 'p') + "\n00030000-00040000 rw-p 00000000 00:00 0\n");
  ASSERT_FALSE(path.empty());
  uintptr_t lo = 0, hi = 0;
  StderrCapture cap;
  EXPECT_EQ(__btrace_scan_maps(path.c_str(), 0x35000, &lo, &hi), 0);
  std::string err = cap.text();
  unlink(path.c_str());
  EXPECT_EQ(err, "");
  EXPECT_EQ(lo, (uintptr_t)0x30000);
  EXPECT_EQ(hi, (uintptr_t)0x40000);
}

TEST(BtraceMaps, MissingFile) {
  uintptr_t lo = 7, hi = 7;
  StderrCapture cap;
  EXPECT_EQ(__btrace_scan_maps("/nonexistent/maps", 0, &lo, &hi), -1);
  EXPECT_EQ(cap.text(), "cannot open /nonexistent/maps\n");
  EXPECT_EQ(lo, (uintptr_t)7);
  EXPECT_EQ(hi, (uintptr_t)7);
}

TEST(BtraceMaps, OwnMapsHoldTheStack) {
  uintptr_t lo = 0, hi = 0;
  StderrCapture cap;
  uintptr_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ASSERT_EQ(__btrace_scan_maps("/proc/self/maps", frame, &lo, &hi), 0);
  EXPECT_EQ(cap.text(), "");
  EXPECT_LE(lo, frame);
  EXPECT_GT(hi, frame);
  const own_mapping m = mapping_of(frame);
  EXPECT_EQ(lo, m.start);
  EXPECT_EQ(hi, m.end);
}

// --- logged call stack ---------------------------------------------------------

TEST(Btrace, DumpOfTheLoggedCallStackEmptiesIt) {
  while (log_call_depth > 0) log_function_exit(log_call_stack[log_call_depth - 1]);
  const void *f = reinterpret_cast<const void *>(&chain_f);
  const void *g = reinterpret_cast<const void *>(&chain_g);
  const void *unknown = &some_data;
  log_function_enter(g);
  log_function_enter(unknown);
  log_function_enter(f);
  StderrCapture cap;
  __debug_dump_logged_call_stack();
  std::string err = cap.text();
  char expect[512];
  snprintf(expect, sizeof expect,
           "Logged Call Stack\n\t0: chain_f[%p]\n\t1: ???[%p]\n\t2: chain_g[%p]\n", f, unknown, g);
  EXPECT_EQ(err, expect);
  EXPECT_EQ(log_call_depth, 0);
  StderrCapture again;
  __debug_dump_logged_call_stack();
  EXPECT_EQ(again.text(), "Logged Call Stack\n");
}

}  // namespace

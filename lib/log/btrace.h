// Back-trace of the own call stack and symbol lookup from the own executable.
//
// btrace_init() runs once at start-up: it reads the process's mappings (the
// stack mapping that holds its frame bounds every walk) and the function
// symbols of its executable.
// Afterwards the walk and the lookup take no heap memory and make no system
// calls, so they may run in a signal handler or after a fault.
//
// The walk follows the frame records that the build keeps with
// -fno-omit-frame-pointer: on 32-bit ARM the APCS record (-marm -mapcs-frame:
// record = fp - 12, caller's fp at record[0], return address at record[2]),
// on x86-64 the usual pair (caller's rbp at [rbp], return address at
// [rbp + 8]).  A build without frame pointers cannot walk.
//
// All messages go to the standard-error stream, never to the log.
#ifndef VOK_LOG_BTRACE_H
#define VOK_LOG_BTRACE_H

#include <stdint.h>

// One function of the symbol table.
struct btrace_sym {
  char *name;       // private copy of the symbol's name; null ends the table
  uintptr_t start;  // run-time address (load address added for a PIE)
  uintptr_t end;    // exclusive: start + size
};

// The loaded table, in the order of the executable's symbol table, or null
// before a successful load.  It lives until the process ends.
extern struct btrace_sym *btrace_st;

// Reads the mappings and loads the symbols of /proc/<pid>/exe.  Returns 0
// once the load was attempted (whatever it reported), -1 when the mappings,
// the executable's path or the executable cannot be read.
int btrace_init(void);

// Walks the frame chain from the frame pointer `frame` outward and stores up
// to `max` return addresses in `addrs`.  The walk stops at a record below
// `low` (the lowest acceptable record, normally the current stack pointer),
// at one not wholly inside the stack mapping found by btrace_init(), or when
// the chain stops rising: a broken chain ends the walk, it never faults.
// Returns the number stored; 0 before btrace_init().
int __btrace_from(void *frame, void *low, void **addrs, int max);

// As __btrace_from(), starting from the frame of the function that called
// __btrace(), bounded below by the current stack pointer.
int __btrace(void **addrs, int max);

// Return addresses of the caller's call chain, innermost first: addrs[0] is
// the return point in the function that called btrace().
int btrace(void **addrs, int max);

// Names of the caller's call chain, innermost first: names[i] is the
// function containing the i-th return address, or "????".  The names belong
// to the symbol table and are never freed by the caller.  Returns the count.
int btrace_symbols(const char **names, int max);

// Name of the function containing `addr`, or null (no table, no match).
// Functions of size 0 never match.
const char *addr_to_name(uintptr_t addr);

// Writes "Logged Call Stack\n" and the logged call stack of the log facility
// (innermost first) to standard error, emptying it.
void __debug_dump_logged_call_stack(void);

// --- internal steps of btrace_init(), for tests and tools ---------------------

// Reads a maps file: [*lo, *hi) becomes the first mapping that contains
// `addr`, or [0, 0) when none does.  A line with fewer than 3 fields is
// reported ("invalid line:\n%s") and skipped.  Returns 0, or -1
// ("cannot open %s\n", bounds untouched) when it cannot be opened.
int __btrace_scan_maps(const char *path, uintptr_t addr, uintptr_t *lo, uintptr_t *hi);

// Loads the function symbols of the ELF file open on `fd` (the build's own
// ELF class; ET_EXEC, or ET_DYN whose symbol values are offset by
// `load_base`) into btrace_st, replacing an earlier table (which is kept
// allocated: names handed out stay valid).  Every failure is reported on
// standard error and leaves btrace_st as it was.  Returns 0 when a table was
// loaded, -1 otherwise.  Does not close `fd`.
int __btrace_load_symbols(int fd, uintptr_t load_base);

#endif

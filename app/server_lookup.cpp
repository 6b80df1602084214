// The SIM server's address: the answers at hand, and the one lookup in a
// child that every line needing it waits for.
#include "app/server_lookup.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/cli.h"
#include "lib/log/log.h"

namespace {

static_assert((int)SERVER_LOOKUP_LIMIT_MS < (int)CLI_PORT_CHANGE_MS, "a lookup ends before the next port change");

enum { ADDR_TEXT_SIZE = 46, HOSTS_NAME_SIZE = 96 };
static_assert((int)ADDR_TEXT_SIZE == (int)RESOLVE_ADDR_SIZE, "one size of address text");

const char HOSTS_PATH[] = "/etc/hosts";

struct Waiter {
  struct cli *cli;
  server_found_t done;
};

// A lookup under way and the lines that wait for it.
struct Lookup {
  char *host;
  struct resolver *resolver;
  Waiter *waiters;
  int count;
  Lookup *next;
};

Lookup *g_lookups = nullptr;  // usually one: all lines share their server
// The waiters of the lookup whose answer is being handed out, so that a
// line destroyed by an earlier one's callback is passed over.
Waiter *g_delivering = nullptr;
int g_delivering_count = 0;

// The last address found for a host, for the lines that ask after it.
char *g_found_host = nullptr;
char g_found_addr[RESOLVE_ADDR_SIZE];

void remember(const char *host, const char *addr) {
  char *copy = strdup(host);
  if (!copy) return;  // the next line looks again
  free(g_found_host);
  g_found_host = copy;
  snprintf(g_found_addr, sizeof g_found_addr, "%s", addr);
}


// The answer at hand: an earlier answer for this host, the hosts file, or
// the host itself as a numeric IPv4 address (the settings take only the
// dotted form of four parts).
bool answer_at_hand(const char *host, struct resolve_answer *a) {
  memset(a, 0, sizeof *a);
  a->code = RESOLVE_OK;
  if (g_found_host && strcmp(g_found_host, host) == 0) {
    memcpy(a->addr, g_found_addr, sizeof a->addr);
    return true;
  }
  if (local_hosts_file(HOSTS_PATH, host, a->addr) == 0) {
    remember(host, a->addr);  // the other lines need not read the file again
    return true;
  }
  struct in_addr in;
  if (inet_aton(host, &in) && inet_ntop(AF_INET, &in, a->addr, sizeof a->addr)) return true;
  a->code = RESOLVE_NOT_FOUND;
  a->addr[0] = 0;
  return false;
}

const char *line_count_text(int n) { return n == 1 ? "the line sends" : "the lines send"; }

// The messages of a failed lookup: the texts on standard error that a
// lookup has always written, and one log line.
void report_failure(const char *host, const struct resolve_answer *a, int waiting) {
  // The host is the setting's text: escaped like the log's, so that a line
  // feed or an escape sequence in it cannot forge a line on the terminal.
  char shown[256];
  log_escape(shown, sizeof shown, host);
  errno = a->err;
  if (a->code == RESOLVE_BAD_FAMILY) fprintf(stderr, "unknown address type:%s\n", shown);
  else if (a->code != RESOLVE_NO_ADDRESS) fprintf(stderr, "gethostbyname error for host %s:%m", shown);
  errno = a->err;
  fprintf(stderr, "dns name error:%m\n");
  char why[96];
  switch (a->code) {
    case RESOLVE_NOT_FOUND: snprintf(why, sizeof why, "%s", hstrerror(a->h_err)); break;
    case RESOLVE_BAD_FAMILY: snprintf(why, sizeof why, "an address of neither IPv4 nor IPv6"); break;
    case RESOLVE_NO_ADDRESS: snprintf(why, sizeof why, "an answer without an address"); break;
    case RESOLVE_TIMED_OUT:
      snprintf(why, sizeof why, "no answer within %d s", SERVER_LOOKUP_LIMIT_MS / 1000);
      break;
    default: snprintf(why, sizeof why, "the lookup could not run: %s", strerror(a->err)); break;
  }
  DLOG_SEV(LOG_SEV_WARNING,
           "server %s not found (%s): %s nothing to the server until it is, looked up again at "
           "the next port change",
           host, why, line_count_text(waiting));
}

void unlink_lookup(Lookup *l) {
  for (Lookup **p = &g_lookups; *p; p = &(*p)->next) {
    if (*p != l) continue;
    *p = l->next;
    return;
  }
}

void free_lookup(Lookup *l) {
  free(l->host);
  free(l->waiters);
  free(l);
}

bool add_waiter(Lookup *l, struct cli *cli, server_found_t done) {
  Waiter *grown = (Waiter *)realloc(l->waiters, sizeof *grown * (size_t)(l->count + 1));
  if (!grown) return false;
  l->waiters = grown;
  l->waiters[l->count++] = {cli, done};
  cli->resolving = l->resolver;
  return true;
}

// The child's answer: handed to every line that waits, in order.
void answered(void *object, const struct resolve_answer *a) {
  Lookup *l = (Lookup *)object;
  unlink_lookup(l);
  if (a->code == RESOLVE_OK) {
    remember(l->host, a->addr);
    struct in_addr in;
    // The channels speak IPv4 only: said once here, not by every line.
    if (inet_pton(AF_INET, a->addr, &in) != 1)
      DLOG_SEV(LOG_SEV_WARNING, "server %s is at %s, not an IPv4 address: nothing is sent to it",
               l->host, a->addr);
  } else {
    report_failure(l->host, a, l->count);
  }
  for (int i = 0; i < l->count; i++) l->waiters[i].cli->resolving = nullptr;
  Waiter *outer = g_delivering;
  int outer_count = g_delivering_count;
  g_delivering = l->waiters;
  g_delivering_count = l->count;
  for (int i = 0; i < l->count; i++) {
    Waiter w = l->waiters[i];
    if (w.cli) w.done(w.cli, a);
  }
  g_delivering = outer;
  g_delivering_count = outer_count;
  free_lookup(l);
}

}  // namespace

int local_hosts_file(const char *path, const char *name, char *out) {
  FILE *f = fopen(path, "r");
  if (!f) {
    LOGSYSERR_ABOUT(path);
    return -1;
  }
  // Read a character at a time, so that a line of any length is one line:
  // its first two words are kept (a word too long for its buffer makes
  // the line unusable: skipped rather than cut, so that a cut name never
  // matches by accident), the rest is passed over, and so is everything
  // from a "#" to the end of the line.
  char host[HOSTS_NAME_SIZE];
  const size_t limit[2] = {ADDR_TEXT_SIZE, HOSTS_NAME_SIZE};
  char *word[2] = {out, host};
  size_t len[2] = {0, 0};
  int current = 0;       // the word being read: 0, 1, or 2 for none any more
  bool in_word = false;
  bool comment = false;
  bool unusable = false;
  memset(out, 0, ADDR_TEXT_SIZE);
  memset(host, 0, sizeof host);
  int found = -1;
  for (;;) {
    int c = getc(f);
    if (c == EOF || c == '\n') {
      if (!unusable && len[1] > 0 && strcmp(host, name) == 0) {
        found = 0;
        break;
      }
      if (c == EOF) break;
      memset(out, 0, ADDR_TEXT_SIZE);
      memset(host, 0, sizeof host);
      len[0] = len[1] = 0;
      current = 0;
      in_word = comment = unusable = false;
      continue;
    }
    if (comment || c == '#') {
      comment = true;
      continue;
    }
    if (isspace(c)) {
      if (in_word) current++;
      in_word = false;
      continue;
    }
    in_word = true;
    if (current > 1 || unusable) continue;
    if (len[current] + 1 >= limit[current]) {
      unusable = true;
      continue;
    }
    word[current][len[current]++] = (char)c;
  }
  if (found < 0) memset(out, 0, ADDR_TEXT_SIZE);
  fclose(f);
  return found;
}

int server_lookup(struct cli *cli, const char *host, struct resolve_answer *answer,
                  server_found_t done) {
  memset(answer, 0, sizeof *answer);
  // A line that asks while the name is being looked up waits for that
  // lookup: the hosts file did not have the name a moment ago.
  for (Lookup *l = g_lookups; l; l = l->next)
    if (strcmp(l->host, host) == 0) {
      if (add_waiter(l, cli, done)) return 0;
      answer->code = RESOLVE_NO_CHILD;
      answer->err = ENOMEM;
      report_failure(host, answer, 1);
      return -1;
    }
  if (answer_at_hand(host, answer)) return 1;
  Lookup *l = (Lookup *)calloc(1, sizeof *l);
  if (l) l->host = strdup(host);
  if (l && l->host) {
    l->resolver = resolver_start(host, system_lookup, SERVER_LOOKUP_LIMIT_MS, l, answered);
    if (l->resolver && add_waiter(l, cli, done)) {
      l->next = g_lookups;
      g_lookups = l;
      // Said once: later lookups (at port changes) end in a line of their
      // own when they fail, and in "server ip" when they find it.
      static bool said = false;
      if (!said)
        DLOG("server %s is not in /etc/hosts: looked up in the background, the lines log in "
             "when it is found",
             host);
      said = true;
      return 0;
    }
  }
  int err = errno ? errno : ENOMEM;
  if (l) {
    resolver_cancel(l->resolver);
    free_lookup(l);
  }
  answer->code = RESOLVE_NO_CHILD;
  answer->err = err;
  report_failure(host, answer, 1);
  errno = err;
  return -1;
}

void server_lookup_leave(struct cli *cli) {
  for (int i = 0; i < g_delivering_count; i++)
    if (g_delivering[i].cli == cli) g_delivering[i].cli = nullptr;
  if (!cli->resolving) return;
  cli->resolving = nullptr;
  for (Lookup *l = g_lookups; l; l = l->next) {
    for (int i = 0; i < l->count; i++) {
      if (l->waiters[i].cli != cli) continue;
      memmove(&l->waiters[i], &l->waiters[i + 1], sizeof *l->waiters * (size_t)(l->count - i - 1));
      l->count--;
      if (l->count == 0) {
        unlink_lookup(l);
        resolver_cancel(l->resolver);  // its answer would find nobody
        free_lookup(l);
      }
      return;
    }
  }
}

void server_lookup_forget(void) {
  free(g_found_host);
  g_found_host = nullptr;
  g_found_addr[0] = 0;
}

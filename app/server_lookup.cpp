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

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The answer at hand: an earlier answer for this host, the hosts file, or
// the host itself as a numeric IPv4 address (as the system resolver reads
// one, "10.1" included, given back in dotted form).
bool answer_at_hand(const char *host, struct resolve_answer *a) {
  memset(a, 0, sizeof *a);
  a->code = RESOLVE_OK;
  if (g_found_host && strcmp(g_found_host, host) == 0) {
    memcpy(a->addr, g_found_addr, sizeof a->addr);
    return true;
  }
  if (local_hosts(host, a->addr) == 0) {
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
  errno = a->err;
  if (a->code == RESOLVE_BAD_FAMILY) fprintf(stderr, "unknown address type:%s\n", host);
  else if (a->code != RESOLVE_NO_ADDRESS) fprintf(stderr, "gethostbyname error for host %s:%m", host);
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

enum server_text_result server_text_split(const char *text, char **host, uint32_t *port,
                                          const char **port_text) {
  *port = CLI_DEFAULT_SERVER_PORT;
  *host = strdup(text ? text : "");
  if (!*host) return SERVER_TEXT_NO_MEMORY;
  char *colon = strchr(*host, ':');
  if (!colon) return SERVER_TEXT_OK;
  *colon = 0;
  const char *p = text + (colon - *host) + 1;
  if (port_text) *port_text = p;
  while (is_blank(*p)) p++;
  // No sign, no blank after one: strtoul() alone would take them.
  if (!isdigit((unsigned char)*p)) return SERVER_TEXT_BAD_PORT;
  char *end = nullptr;
  errno = 0;
  unsigned long v = strtoul(p, &end, 0);
  while (is_blank(*end)) end++;
  if (errno || *end || v < 1 || v > 65535) return SERVER_TEXT_BAD_PORT;
  *port = (uint32_t)v;
  return SERVER_TEXT_OK;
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

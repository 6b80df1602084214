// The SIM server's address for the lines: one lookup of its name at a
// time, shared by every line that needs it.
//
// All lines serve the same server, so a start asks for its address once,
// not once per line: the first line finds it at once (in the answer of an
// earlier lookup of the same host, in the hosts file, or because the host
// is a numeric address) and the others take it from there; or the name
// goes to a lookup in a child process (resolver.h), and every line that
// asks meanwhile, at the start or at a port change, waits for that same
// lookup.  Nothing here waits: the lines are made, and the loop runs,
// while the child asks the name servers.  A lookup that has not answered
// within SERVER_LOOKUP_LIMIT_MS counts as failed.
//
// A failed lookup says so once, whatever the number of lines waiting: on
// standard error as a lookup always has ("gethostbyname error for host
// %s:%m", "dns name error:%m"), and one log line naming the host, the
// reason and what the lines do meanwhile.  The lines then send nothing to
// the server until a later lookup (at their next port change) finds it.
#ifndef VOK_APP_SERVER_LOOKUP_H
#define VOK_APP_SERVER_LOOKUP_H

#include <stdint.h>

#include "app/resolver.h"

struct cli;

enum {
  // The default resolver settings give up on one name after 10 s (2 tries
  // of 5 s), and a second name server doubles or triples that; the bound
  // leaves room for those and stays far below the 300 s between two port
  // changes, so that a line never waits for two lookups at once.
  SERVER_LOOKUP_LIMIT_MS = 60000,
};

// Looks `name` up as the first name behind an address in the hosts file at
// `path` (/etc/hosts for the lines); the address word goes to out (46
// bytes).  0 when found, -1 otherwise.  A "#" starts a comment that runs
// to the end of its line; lines may be of any length.
int local_hosts_file(const char *path, const char *name, char *out);

// Called for each line that waited, with the lookup's answer (valid during
// the call only), in the order they began to wait.
typedef void (*server_found_t)(struct cli *cli, const struct resolve_answer *answer);

// The address of host for cli.  1: it is there at once, in *answer (code
// RESOLVE_OK).  0: the line waits for a lookup (cli->resolving is set
// until done(cli, answer) is called from the loop).  -1: no lookup could be
// started (reported as a failed lookup; *answer holds RESOLVE_NO_CHILD).
int server_lookup(struct cli *cli, const char *host, struct resolve_answer *answer,
                  server_found_t done);
// The line no longer waits (a channel that is destroyed): its done is not
// called; the lookup is ended (its child killed) when no line waits for it
// any more.  A line that does not wait is left as it is.
void server_lookup_leave(struct cli *cli);
// Forgets the answers kept for later lines (for tests that change the hosts
// file between channels).
void server_lookup_forget(void);

#endif

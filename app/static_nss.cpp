// Host-name lookup of a fully static build (VOK_STATIC): only the C
// library's built-in "files" and "dns" back-ends, in that order.
//
// A static glibc still reads the "hosts" line of /etc/nsswitch.conf and
// loads every other back-end it names (mdns, myhostname, ...) as
// libnss_<name>.so.2 from the target's root.  On a gateway whose C library
// is older than the one we linked, such a module does not fit the copy of
// the C library inside this binary.  Pinning the order here means the
// gateway's nsswitch.conf is not followed for host names: /etc/hosts,
// then the servers of /etc/resolv.conf, which is all the service needs for
// its SIM server's name; users and groups come from /etc/passwd and
// /etc/group alone.  Linked into the static vok_module only; runs
// before main(), ahead of the first lookup.
#include <nss.h>

namespace {

__attribute__((constructor)) void pin_host_lookup_to_built_in_back_ends() {
  __nss_configure_lookup("hosts", "files dns");
  // The same for the users and groups (--check takes the service user's
  // entry and groups, --telephony-user a name): the gateway's files.
  __nss_configure_lookup("passwd", "files");
  __nss_configure_lookup("group", "files");
}

}  // namespace

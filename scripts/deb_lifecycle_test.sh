#!/usr/bin/env bash
# A package's life on a machine without systemd, run by package_test.sh
# inside private mount and network namespaces:
#   deb_lifecycle_test.sh DEB ROOT
# ROOT (an empty directory) becomes a throw-away root: the machine's /usr
# and /etc under writable overlays, a dpkg database of its own, /tmp, /run
# and /var of its own.  dpkg runs there (chroot), maintainer scripts
# included.  Checks: an install registers the init script and starts
# nothing while the settings file has no key; a service started by hand
# runs on; an upgrade restarts it on the new binary; dpkg -r stops it (no
# process left) and keeps the changed conffiles; dpkg -P takes them and the
# runtime files.
set -euo pipefail
deb=$1
root=$2
fail() { echo "FAILED: $*" >&2; exit 1; }

# ---- the root -------------------------------------------------------------
mount -t tmpfs -o size=256m,mode=755 none "$root"
mkdir -p "$root"/{proc,dev,tmp,run,var/lib/dpkg/info,var/lib/dpkg/updates,var/log,.layers}
: >"$root/var/lib/dpkg/status"
# A writable copy of /usr and /etc: an overlay each, the changes in the tmpfs.
for d in usr etc; do
  mkdir -p "$root/.layers/$d/up" "$root/.layers/$d/work" "$root/$d"
  mount -t overlay overlay -o "lowerdir=/$d,upperdir=$root/.layers/$d/up,workdir=$root/.layers/$d/work" "$root/$d"
done
for l in bin sbin lib lib64; do
  if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$root/$l"; fi
done
[ -e "$root/bin" ] || fail "a root with / and /usr apart is not made here"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
# Nothing of the machine's own settings for the service, and no local
# policy that forbids starting services (an image's policy-rc.d): the
# root stands for a gateway.
rm -f "$root/etc/vok_module.conf" "$root/etc/default/vok_module" "$root/etc/init.d/vok_module" \
  "$root/usr/sbin/policy-rc.d"
# The service's processes in this root, found by their root directory.
in_root_pids() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}
cleanup() {
  local p
  for p in $(in_root_pids); do kill -KILL "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
in_root() { chroot "$root" "$@"; }
# Its dependencies are the machine's, not the empty database's.
dpkg_root() { in_root dpkg --log=/dev/null --force-depends "$@"; }
cp "$deb" "$root/tmp/v1.deb"
version=$(dpkg-deb -f "$deb" Version)

# ---- install: registered, not started -------------------------------------
dpkg_root -i /tmp/v1.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i"; }
[ "$(in_root /usr/sbin/vok_module --version)" = "vok_module $version" ] || fail "installed --version"
dpkg_root -L vok-module | grep -qx /usr/sbin/vok_module || fail "dpkg -L"
[ "$(stat -c %a "$root/etc/default/vok_module")" = 600 ] || fail "installed /etc/default/vok_module mode"
ls "$root"/etc/rc2.d/ | grep -q 'vok_module$' || fail "the init script is not registered"
ls "$root"/etc/rc2.d/ | grep -q '^S.*vok_module$' && fail "the init script is enabled without a key"
[ -z "$(in_root_pids)" ] || fail "started without a key"

# ---- a service started by hand ----------------------------------------------
cat >>"$root/etc/default/vok_module" <<'EOF'
TELPORT=1
VOK_SVR=127.0.0.1:56011
VOK_KEY='a key'
RMSIM=2
EOF
echo "timeout=30" >>"$root/etc/vok_module.conf"
in_root /etc/init.d/vok_module start >/tmp/start.log 2>&1 || { cat /tmp/start.log; fail "start"; }
first=$(in_root_pids)
[ -n "$first" ] || fail "nothing runs after the start"

# ---- an upgrade: the new binary runs ---------------------------------------
dpkg-deb -R "$deb" /tmp/v2
sed -i "s/^Version: .*/Version: $version+up1/" /tmp/v2/DEBIAN/control
dpkg-deb -b /tmp/v2 "$root/tmp/v2.deb" >/dev/null
dpkg_root -i /tmp/v2.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i of the upgrade"; }
kill -0 "$first" 2>/dev/null && fail "the old service (pid $first) runs on after the upgrade: $(cat /tmp/dpkg.log)"
second=$(in_root_pids)
[ -n "$second" ] || fail "no service after the upgrade: $(cat /tmp/dpkg.log)"
case $(readlink "/proc/$second/exe") in
  *"(deleted)") fail "the service runs the removed binary after the upgrade" ;;
esac
[ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Version}' vok-module)" = "$version+up1" ] ||
  fail "the upgrade is not recorded"
grep -qx "timeout=30" "$root/etc/vok_module.conf" || fail "the upgrade replaced the changed conffile"

# ---- removal: nothing left running ----------------------------------------
dpkg_root -r vok-module >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[ -z "$(in_root_pids)" ] || fail "a process is left after dpkg -r: $(in_root_pids)"
[ ! -e "$root/usr/sbin/vok_module" ] || fail "the service stayed after dpkg -r"
grep -qx "timeout=30" "$root/etc/vok_module.conf" || fail "the changed conffile went at dpkg -r"

# ---- purge: the conffiles, the links and the runtime files go ---------------
dpkg_root -P vok-module >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
[ ! -e "$root/etc/vok_module.conf" ] || fail "the conffile stayed after dpkg -P"
[ ! -e "$root/run/vok_module" ] || fail "the runtime directory stayed after dpkg -P"
[ ! -e "$root/var/log/vok_module.log" ] || fail "the log file stayed after dpkg -P"
! ls "$root"/etc/rc2.d/ | grep -q 'vok_module$' || fail "the init script's links stayed after dpkg -P"
echo "deb lifecycle: install (nothing started without a key), upgrade (the new binary runs), remove (nothing left running), purge: ok"

#!/usr/bin/env bash
# A package's life on a machine without systemd, run by package_test.sh
# inside private mount and network namespaces:
#   deb_lifecycle_test.sh DEB ROOT [TOOLS_DEB]
# ROOT (an empty directory) becomes a throw-away root: the machine's /usr
# and /etc under writable overlays, a dpkg database of its own, /tmp, /run
# and /var of its own, and no /sbin/init whether or not the machine has
# one (no init system runs: the maintainer scripts must not depend on it).
# dpkg runs there (chroot), maintainer scripts included.  Checks: an
# install makes the user _vok (in dialout), gives its group the settings
# file, registers the init script and starts nothing while the settings
# file has no key, saying so in one line; a service started by hand runs
# on as _vok; an upgrade restarts it on the new binary; with a policy-rc.d
# that forbids (101) an upgrade leaves the same process running; dpkg -r
# stops it (no process left), keeps the changed conffiles and masks the
# unit, and the kept init script then does nothing, successfully; dpkg -P
# takes the conffiles, the links, the mask and the runtime files.
# TOOLS_DEB, vok-sim-tools, is installed, removed and purged as well.
set -eEuo pipefail
# A command that fails stops the script: it says which, and where.
trap 'echo "FAILED: $0 line $LINENO: $BASH_COMMAND" >&2' ERR
deb=$1
root=$2
tools_deb=${3:-}
fail() { echo "FAILED: $*" >&2; exit 1; }

# ---- the root -------------------------------------------------------------
mount -t tmpfs -o size=256m,mode=755 none "$root"
mkdir -p "$root"/{proc,dev,tmp,run,var/lib/dpkg/info,var/lib/dpkg/updates,var/log,.layers}
chmod 1777 "$root/tmp"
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
  "$root/usr/sbin/policy-rc.d" "$root/etc/logrotate.d/vok_module" "$root/etc/default/vok-sim-server"
rm -rf "$root"/etc/systemd/system/vok_module.service* "$root"/etc/systemd/system/*/vok_module.service \
  "$root"/var/lib/systemd/deb-systemd-helper-*/vok_module.service*
# No init system: invoke-rc.d would block every action here, and the
# maintainer scripts must act the same with or without one.
rm -f "$root/usr/sbin/init" "$root/sbin/init"
# The machine's accounts, without a _vok of its own: postinst makes it.
if grep -q '^_vok:' "$root/etc/passwd"; then
  sed -i '/^_vok:/d' "$root/etc/passwd" "$root/etc/shadow" "$root/etc/group" "$root/etc/gshadow"
  sed -i 's/,_vok\b//; s/:_vok,/:/; s/:_vok$/:/' "$root/etc/group" "$root/etc/gshadow"
fi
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
in_root id _vok >/dev/null 2>&1 || fail "no user _vok after the install"
in_root id -Gn _vok | grep -qw dialout || fail "_vok is not in dialout: $(in_root id _vok)"
[ "$(in_root stat -c '%a %U %G' /etc/default/vok_module)" = "640 root _vok" ] ||
  fail "installed /etc/default/vok_module: $(in_root stat -c '%a %U %G' /etc/default/vok_module)"
ls "$root"/etc/rc2.d/ | grep -q 'vok_module$' || fail "the init script is not registered"
ls "$root"/etc/rc2.d/ | grep -q '^S.*vok_module$' && fail "the init script is enabled without a key"
[ -z "$(in_root_pids)" ] || fail "started without a key"
[ "$(grep -c 'not enabled' /tmp/dpkg.log)" = 1 ] &&
  grep -q '^vok_module is installed but not enabled: set VOK_KEY in /etc/default/vok_module .*update-rc.d vok_module enable' /tmp/dpkg.log ||
  fail "no one line on what to set: $(cat /tmp/dpkg.log)"
if [ -n "$tools_deb" ]; then
  cp "$tools_deb" "$root/tmp/tools.deb"
  dpkg_root -i /tmp/tools.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i of vok-sim-tools"; }
  in_root vok-sim-server --version >/dev/null || fail "vok-sim-server --version"
fi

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
[ "$(stat -c %u "/proc/$first")" = "$(in_root id -u _vok)" ] ||
  fail "the service runs as uid $(stat -c %u "/proc/$first"), not as _vok"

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

# ---- an upgrade that the local policy forbids to restart anything -----------
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
sed -i "s/^Version: .*/Version: $version+up2/" /tmp/v2/DEBIAN/control
dpkg-deb -b /tmp/v2 "$root/tmp/v3.deb" >/dev/null
dpkg_root -i /tmp/v3.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -i under policy-rc.d 101"; }
[ "$(in_root_pids)" = "$second" ] ||
  fail "policy-rc.d 101: pid $second should run on alone, found \"$(in_root_pids)\": $(cat /tmp/dpkg.log)"
rm -f "$root/usr/sbin/policy-rc.d"

# ---- removal: nothing left running ----------------------------------------
dpkg_root -r vok-module >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r"; }
[ -z "$(in_root_pids)" ] || fail "a process is left after dpkg -r: $(in_root_pids)"
[ ! -e "$root/usr/sbin/vok_module" ] || fail "the service stayed after dpkg -r"
grep -qx "timeout=30" "$root/etc/vok_module.conf" || fail "the changed conffile went at dpkg -r"
# The kept init script is a generated unit under systemd: masked, and
# itself it does nothing, successfully.
[ "$(readlink "$root/etc/systemd/system/vok_module.service")" = /dev/null ] || fail "dpkg -r did not mask the unit"
in_root /etc/init.d/vok_module start >/tmp/start.log 2>&1 || fail "the kept init script's start failed: $(cat /tmp/start.log)"
[ -z "$(in_root_pids)" ] || fail "the kept init script started something"
if [ -n "$tools_deb" ]; then
  dpkg_root -r vok-sim-tools >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -r vok-sim-tools"; }
  [ ! -e "$root/usr/bin/vok-sim-server" ] || fail "vok-sim-server stayed after dpkg -r"
fi

# ---- purge: the conffiles, the links and the runtime files go ---------------
dpkg_root -P vok-module >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P"; }
[ ! -e "$root/etc/vok_module.conf" ] || fail "the conffile stayed after dpkg -P"
[ ! -e "$root/run/vok_module" ] || fail "the runtime directory stayed after dpkg -P"
[ ! -e "$root/var/log/vok_module.log" ] || fail "the log file stayed after dpkg -P"
! ls "$root"/etc/rc2.d/ | grep -q 'vok_module$' || fail "the init script's links stayed after dpkg -P"
[ ! -e "$root/etc/systemd/system/vok_module.service" ] && [ ! -L "$root/etc/systemd/system/vok_module.service" ] ||
  fail "the mask stayed after dpkg -P"
[ -z "$(ls "$root"/etc/systemd/system/*/vok_module.service 2>/dev/null)" ] || fail "a unit link stayed after dpkg -P"
if [ -n "$tools_deb" ]; then
  dpkg_root -P vok-sim-tools >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log; fail "dpkg -P vok-sim-tools"; }
  [ ! -e "$root/etc/default/vok-sim-server" ] || fail "vok-sim-server's settings stayed after dpkg -P"
  [ ! -L "$root/etc/systemd/system/vok-sim-server.service" ] || fail "vok-sim-server's mask stayed after dpkg -P"
fi
echo "deb lifecycle without an init system: install (user _vok, nothing started without a key), upgrade (the new binary runs; under policy-rc.d 101 the old one runs on), remove (nothing left running, the unit masked), purge: ok"

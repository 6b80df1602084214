# Shell helpers for the scripts' private mount namespaces (sourced).  Each
# function is meant for a shell that runs inside `unshare --mount
# --propagation private`: what it mounts there is gone with the namespace,
# and nothing of the machine's /etc is ever written.

# own_dir [--rw] DIR [NAME...]: covers DIR with a tmpfs that shows the
# machine's entries through bind mounts (read-only, or as they are with
# --rw: /dev's pseudo-terminals must be made), except the NAMEs, which are
# left out (absent, or for the caller to make in the tmpfs).
own_dir() {
  local ro=yes dir old name path target skip n
  [ "$1" = --rw ] && { ro=; shift; }
  dir=$1
  shift
  exec {old}<"$dir"
  mount -t tmpfs -o size=1m,mode=755 none "$dir"
  for path in "/proc/$BASHPID/fd/$old"/* "/proc/$BASHPID/fd/$old"/.[!.]*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name=${path##*/}
    skip=
    for n in "$@"; do [ "$n" = "$name" ] && skip=1; done
    [ -z "$skip" ] || continue
    if [ -L "$path" ]; then
      target=$(readlink "$path")
      ln -s "$target" "$dir/$name"
    elif [ -d "$path" ]; then
      mkdir "$dir/$name"
      mount --no-canonicalize --bind "$path" "$dir/$name"
      [ -z "$ro" ] || mount -o remount,bind,ro "$dir/$name"
    else
      : >"$dir/$name"
      mount --no-canonicalize --bind "$path" "$dir/$name"
      [ -z "$ro" ] || mount -o remount,bind,ro "$dir/$name"
    fi
  done
  exec {old}<&-
}

# own_etc [NAME...]: own_dir /etc.
own_etc() { own_dir /etc "$@"; }

# own_name_files: own_etc with the name-service files the caller's own: a
# host table that knows localhost, a name server on loopback, files then
# dns.  The caller may rewrite them.
own_name_files() {
  own_etc hosts resolv.conf nsswitch.conf
  printf '127.0.0.1 localhost\n::1 localhost\n' >/etc/hosts
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >/etc/resolv.conf
  printf 'hosts: files dns\n' >/etc/nsswitch.conf
}

# own_dev [NAME...]: own_dir --rw /dev without the NAMEs (/dev/log, say, for
# a stand-in of the system log), with pseudo-terminals of its own (a new
# devpts instance, /dev/ptmx its multiplexer).
own_dev() {
  own_dir --rw /dev pts ptmx "$@"
  mkdir /dev/pts
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts /dev/pts
  ln -s pts/ptmx /dev/ptmx
}

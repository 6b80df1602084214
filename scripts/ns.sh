# Shell helpers for the scripts' private mount namespaces (sourced).  Each
# function is meant for a shell that runs inside `unshare --mount
# --propagation private`: what it mounts there is gone with the namespace,
# and nothing of the machine's /etc is ever written.

# own_etc [NAME...]: covers /etc with a tmpfs that shows the machine's
# entries read-only through bind mounts, except the NAMEs, which are left
# out (absent, or for the caller to write in the tmpfs).
own_etc() {
  local old name path target skip n
  exec {old}</etc
  mount -t tmpfs -o size=1m,mode=755 none /etc
  for path in "/proc/$BASHPID/fd/$old"/* "/proc/$BASHPID/fd/$old"/.[!.]*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name=${path##*/}
    skip=
    for n in "$@"; do [ "$n" = "$name" ] && skip=1; done
    [ -z "$skip" ] || continue
    if [ -L "$path" ]; then
      target=$(readlink "$path")
      ln -s "$target" "/etc/$name"
    elif [ -d "$path" ]; then
      mkdir "/etc/$name"
      mount --no-canonicalize --rbind "$path" "/etc/$name"
      mount -o remount,bind,ro "/etc/$name"
    else
      : >"/etc/$name"
      mount --no-canonicalize --bind "$path" "/etc/$name"
      mount -o remount,bind,ro "/etc/$name"
    fi
  done
  exec {old}<&-
}

# own_name_files: own_etc with the name-service files the caller's own: a
# host table that knows localhost, a name server on loopback, files then
# dns.  The caller may rewrite them.
own_name_files() {
  own_etc hosts resolv.conf nsswitch.conf
  printf '127.0.0.1 localhost\n::1 localhost\n' >/etc/hosts
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >/etc/resolv.conf
  printf 'hosts: files dns\n' >/etc/nsswitch.conf
}

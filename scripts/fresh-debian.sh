#!/usr/bin/env bash
# Tries the README's set-up steps as a newcomer on a fresh Debian would: makes a minimal root
# of the release with debootstrap (once; a root left by an earlier run is reused, with what
# that run installed), installs git there and clones this repository's HEAD with it (from a
# copy put in the root), runs scripts/start.sh in a chroot until the daemon is up, stops it,
# then runs scripts/test.sh. On exit nothing it started runs inside the root: what is left
# there is stopped and named. Needs root and Debian's package registry. Logs and the packages
# the run installed go to <root>/root/fresh-debian/.
#   scripts/fresh-debian.sh ROOT [trixie|bookworm]     (default: trixie, Debian 13)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
root=$(realpath -m -- "${1:?usage: scripts/fresh-debian.sh ROOT [trixie|bookworm]}")
release=${2:-trixie}
say() { echo "scripts/fresh-debian.sh: $*" >&2; }
[ "$(id -u)" -eq 0 ] || { say "needs root (debootstrap, mount, chroot)"; exit 1; }

if [ ! -e "$root/etc/debian_version" ]; then
  command -v debootstrap >/dev/null ||
    { apt-get update -qq && apt-get install -y --no-install-recommends debootstrap; }
  say "making a $release root in $root"
  debootstrap --variant=minbase "$release" "$root" http://deb.debian.org/debian
fi
# shellcheck disable=SC1091
read -r codename system < <(. "$root/etc/os-release" && echo "${VERSION_CODENAME:-?} $PRETTY_NAME")
[ "$codename" = "$release" ] || { say "$root holds $system, not $release"; exit 1; }

# The processes whose root is the chroot's, as "pid command" lines.
inside() {
  local p link
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/root" 2>/dev/null) || continue
    [[ $link == "$root" || $link == "$root"/* ]] || continue
    echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null | cut -c1-120)"
  done
}
# Anything already there (a shell of the user's, a daemon left by an older version of this
# script) is not this run's and is left alone.
declare -A before=()
while read -r p _; do before[$p]=1; done < <(inside)
if ((${#before[@]})); then
  say "left alone, already running inside $root:"
  inside | sed 's/^/  /' >&2
fi

# What this run left running inside the root, as "pid command" lines.
ours() {
  local p line
  inside | while read -r p line; do [[ -n ${before[$p]:-} ]] || echo "$p $line"; done
}
mounted=() pid=
cleanup() {
  local status=$? left line signal told=
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  # A start.sh stopped while it built leaves its build running; a test may leave a daemon.
  for signal in TERM TERM TERM TERM TERM KILL; do
    mapfile -t left < <(ours)
    ((${#left[@]})) || break
    if [[ $signal == KILL ]]; then
      say "killing what SIGTERM did not stop inside $root:"
      printf '  %s\n' "${left[@]}" >&2
    elif [[ -z $told ]]; then
      say "stopping what this run left running inside $root:"
      printf '  %s\n' "${left[@]}" >&2
      told=1
    fi
    for line in "${left[@]}"; do kill "-$signal" "${line%% *}" 2>/dev/null || true; done
    sleep 1
  done
  mapfile -t left < <(ours)
  if ((${#left[@]})); then
    say "still running inside $root:"
    printf '  %s\n' "${left[@]}" >&2
    status=1
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
  exit "$status"
}
trap cleanup EXIT
mount_in() { # SOURCE DIR mount-options...
  mountpoint -q "$root$2" && return
  mount "${@:3}" "$1" "$root$2"
  mounted+=("$root$2")
}
mount_in proc /proc -t proc
mount_in sysfs /sys -t sysfs
mount_in /dev /dev --bind
mount_in /dev/pts /dev/pts --bind
cp /etc/resolv.conf "$root/etc/resolv.conf"

clone=/root/quor-control-runtime logs=$root/root/fresh-debian
rm -rf "$root$clone" "$root$clone.git" "$logs"
mkdir -p "$logs"
# exec_in_root DIR COMMAND replaces the calling shell with the chroot, so that backgrounded,
# $! is the chroot's process (a function backgrounded otherwise runs in a subshell of its own).
exec_in_root() {
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "cd $1 && $2"
}
in_root() { (exec_in_root "$@"); }
in_root /root "dpkg-query -W -f='\${Package}\n' | sort" >"$logs/packages-before"

# The README's first step: git from apt, then the clone, here of a copy of this repository
# put inside the root.
in_root /root "command -v git >/dev/null || { apt-get update -qq && apt-get install -y -qq git; }" \
  >"$logs/git-install.log" 2>&1 ||
  { tail -n 20 "$logs/git-install.log" >&2 && say "apt-get install git failed" && exit 1; }
git clone --quiet --bare --no-hardlinks "$repo" "$root$clone.git"
in_root /root "git clone --quiet $clone.git $clone"
say "checking $(git -C "$root$clone" log -1 --format='%h %s') on $system"

# The daemon replaces start.sh, which replaces the chroot's shell, which replaces this
# subshell: $! is the daemon.
say "running scripts/start.sh in the root until the daemon is up (installs, builds);" \
  "its output goes to $logs/start.log"
begin=$SECONDS note=$((SECONDS + 30))
exec_in_root "$clone" "exec scripts/start.sh" >"$logs/start.log" 2>&1 &
pid=$!
until grep -q " is up at " "$logs/start.log"; do
  if ! kill -0 "$pid" 2>/dev/null || grep -q "has written no metadata file" "$logs/start.log"; then
    tail -n 40 "$logs/start.log" >&2
    say "scripts/start.sh did not bring the daemon up; its output is in $logs/start.log"
    exit 1
  fi
  if ((SECONDS >= note)); then
    say "waiting for scripts/start.sh for $((SECONDS - begin)) s; its last line:" \
      "$(tail -n 1 "$logs/start.log" | cut -c1-100)"
    note=$((SECONDS + 30))
  fi
  sleep 1
done
start_s=$((SECONDS - begin))
grep "^scripts/start.sh:" "$logs/start.log" >&2
grep -q "(pid $pid) is up" "$logs/start.log" ||
  { say "the daemon's pid is not $pid, the one this script would stop"; exit 1; }
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=

begin=$SECONDS
in_root "$clone" "scripts/test.sh" 2>&1 | tee "$logs/test.log"
test_s=$((SECONDS - begin))

in_root /root "dpkg-query -W -f='\${Package}\n' | sort" >"$logs/packages-after"
comm -13 "$logs/packages-before" "$logs/packages-after" >"$logs/installed-packages"
say "the first scripts/start.sh was up in $start_s s, scripts/test.sh took $test_s s;" \
  "$(wc -l <"$logs/installed-packages") packages installed, git's among them (list in" \
  "$logs/installed-packages)"

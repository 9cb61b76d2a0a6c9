#!/usr/bin/env bash
# Tries the README's two set-up commands as a newcomer on a fresh Debian would: makes a minimal
# root of the release with debootstrap (once; a root left by an earlier run is reused, with
# what that run installed), clones this repository's HEAD into it, runs scripts/start.sh in a
# chroot until the daemon is up, stops it, then runs scripts/test.sh. Needs root and Debian's
# package registry. Logs and the packages the run installed go to <root>/root/fresh-debian/.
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

mounted=() pid=
cleanup() {
  if [[ -n $pid ]]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}"
  done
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
rm -rf "$root$clone" "$logs"
mkdir -p "$logs"
git clone --quiet --no-hardlinks "$repo" "$root$clone"
say "checking $(git -C "$root$clone" log -1 --format='%h %s') on $system"
in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin bash -c "cd $clone && $1"
}
in_root "dpkg-query -W -f='\${Package}\n' | sort" >"$logs/packages-before"

# The daemon replaces start.sh, which replaces the chroot's shell: $! is the daemon.
begin=$SECONDS
in_root "exec scripts/start.sh" >"$logs/start.log" 2>&1 &
pid=$!
until grep -q " is up at " "$logs/start.log"; do
  if ! kill -0 "$pid" 2>/dev/null || grep -q "has written no metadata file" "$logs/start.log"; then
    tail -n 40 "$logs/start.log" >&2
    say "scripts/start.sh did not bring the daemon up; its output is in $logs/start.log"
    exit 1
  fi
  sleep 1
done
start_s=$((SECONDS - begin))
grep "^scripts/start.sh:" "$logs/start.log" >&2
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
pid=

begin=$SECONDS
in_root "scripts/test.sh" 2>&1 | tee "$logs/test.log"
test_s=$((SECONDS - begin))

in_root "dpkg-query -W -f='\${Package}\n' | sort" >"$logs/packages-after"
comm -13 "$logs/packages-before" "$logs/packages-after" >"$logs/installed-packages"
say "the first scripts/start.sh was up in $start_s s, scripts/test.sh took $test_s s;" \
  "$(wc -l <"$logs/installed-packages") packages installed (list in $logs/installed-packages)"

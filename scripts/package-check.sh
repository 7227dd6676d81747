#!/usr/bin/env bash
# Checks the Debian packages the way an administrator's machines meet them:
# built from this checkout (or taken ready from a folder), checked by
# lintian, then installed, upgraded, removed, purged and installed again on
# a throwaway Debian 12 root that boots systemd (systemd-nspawn -b), never
# on this machine's own.
#
# The root is a minimal bookworm with systemd (debootstrap --variant=minbase)
# under build/package-check/, from the mirror this machine's apt uses. The
# debootstrapped base is kept as a tarball and the downloaded packages in a
# cache of their own (seeded with links to this machine's
# /var/cache/apt/archives), both in a folder of this machine's that outlives
# the checkout (TALLOWICK_CHECK_CACHE, by default
# /var/cache/tallowick-package-check), so that a second run, from this
# checkout or from a fresh clone, downloads nothing new. Each check's apt
# works in a copy of that cache made of hard links, so that two checks at
# once (or this machine's own apt) never wait on each other's lock; what it
# downloads is linked back into the shared cache when it ends. On a new
# machine the first run makes them. Two checks at once boot roots of
# different names, each in control groups of its own.
#
# The root boots once; a unit of its own runs the checks and powers it off.
# Steps, each a PASS or FAIL line, with their times at the end:
#   lintian (no errors); control-flow and stack clash protection in every
#   program (scripts/check-hardening.py); a second build of a clean commit
#   gives the same bytes (scripts/package-repeat.sh, through a compiler
#   cache: mostly links); the dependencies alone installed, the tree listed;
#   the previous version (the same files, repacked with a lower version)
#   installed with apt: the helper's user exists, the daemon's socket and
#   service are enabled and running, `tallowick version` and `status`
#   answer root and an unprivileged user, the agent's autostart entry is a
#   conffile from which systemd's autostart generator makes the agent's
#   unit, `tallowick validate` of an example, a dialog renders (`tallowick
#   preview --snapshot` under QT_QPA_PLATFORM=offscreen); `tallowick status`
#   answers right after each of ten `systemctl restart`s; a workflow from
#   managed preferences in JSON; a root script that a workflow started
#   finishes across the upgrade to this version (which keeps the daemon's
#   state) and across a SIGKILL of the daemon, and the daemon logs how it
#   ended; the action after a root script during which the daemon restarts
#   runs once, after it, and the waiting `tallowick complete` ends well; a
#   root script that upgrades the packages themselves (to a next
#   version, repacked) finishes with dpkg clean; a script that exits 3 at
#   once runs exactly once, in a unit of its own, 60 of 60 times, and leaves
#   no failed unit in the journal; a script that leaves a process behind
#   reports before its limit, and what it left ends with its unit; a
#   `fileExists /tmp/…` condition holds while the file exists; with a
#   start-up condition of 100 s, `systemctl restart` returns within 5 s and
#   `status` answers; removal leaves nothing
#   running and the units disabled; purge leaves the tree as it was before
#   the installation (apart from apt's, dpkg's and systemd's own records,
#   listed below); the package installs again. `systemd-analyze security`
#   of the installed daemon is reported.
# Ends with status 1 when any step fails.
#
# With --desktop (as the test command runs it: it adds a minute or two)
# the re-installed packages then meet a desktop session: a user's X session
# made of stand-ins (see desktop_check below), the installed daemon, the
# agent started as its autostart entry says, a dialog shown by the installed
# `tallowick show`, a screenshot of it (desktop-dialog.png in the work
# folder), and its answer by a key press.
#
#   scripts/package-check.sh [--desktop] [folder with tallowick*.deb]
# Without a folder it builds the packages first (scripts/package.sh into
# build/deb). TALLOWICK_CHECK_DIR moves the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
with_desktop=0
if [[ ${1:-} == --desktop ]]; then
  with_desktop=1
  shift
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "package-check: FAIL needs root (debootstrap, systemd-nspawn)" >&2
  exit 1
fi

work=${TALLOWICK_CHECK_DIR:-$root/build/package-check}
mkdir -p "$work"
work=$(cd "$work" && pwd)
timings=()
failed=0
step_start=0
begin() { step_start=$(date +%s.%N); }
# Records the time of the step named $1 since begin.
took() {
  timings+=("$(awk -v name="$1" -v start="$step_start" -v now="$(date +%s.%N)" \
    'BEGIN { printf "%-34s %6.1f s", name, now - start }')")
}
pass() { echo "PASS $*"; }
fail() {
  echo "FAIL $*"
  failed=1
}
finish() {
  if declare -F give_back >/dev/null; then give_back; fi
  echo "== timings"
  printf '  %s\n' "${timings[@]}"
  if ((failed)); then
    echo "package-check: FAILED"
    exit 1
  fi
  echo "package-check: every step passed"
  exit 0
}

# --- The packages ----------------------------------------------------------
if [[ $# -ge 1 ]]; then
  debs=$(cd "$1" && pwd)
else
  # Through a compiler cache where there is one, so that the build that
  # checks the first gives the same bytes (below) costs mostly its links.
  if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
    export CCACHE_DIR=${CCACHE_DIR:-$work/ccache}
  fi
  begin
  # lintian looks at them below, warnings counted.
  bash scripts/package.sh --no-lintian build/deb >"$work/package.log" 2>&1 || {
    tail -n 40 "$work/package.log"
    fail "the packages build (log: $work/package.log)"
    finish
  }
  took "build the packages"
  debs=$root/build/deb
fi
# The version is the build's (a snapshot's names its commit): the one
# package of the core in the folder names it.
mapfile -t cores < <(find "$debs" -maxdepth 1 -name "tallowick_*_$(dpkg --print-architecture).deb" | sort)
if ((${#cores[@]} != 1)); then
  fail "expected one package tallowick_*.deb in $debs, found ${#cores[@]}"
  finish
fi
version=$(dpkg-deb -f "${cores[0]}" Version)
arch=$(dpkg --print-architecture)
core=$debs/tallowick_${version}_${arch}.deb
desktop=$debs/tallowick-desktop_${version}_${arch}.deb
for deb in "$core" "$desktop"; do
  [[ -f $deb ]] || { fail "no package $deb"; finish; }
done

begin
if lintian --fail-on error "$core" "$desktop" >"$work/lintian.txt" 2>&1; then
  pass "lintian: no errors ($(grep -c '^W: ' "$work/lintian.txt" || true) warnings)"
else
  cat "$work/lintian.txt"
  fail "lintian reported errors"
fi
took "lintian"

# Every program and library of the packages compiled with control-flow and
# stack clash protection, read from their machine code (a second or two).
# The command-line tool has ICU's code linked into it from Debian's static
# library, which is compiled without control-flow protection: two fifths of
# its functions carry the mark, where without the flags at most a fifth
# would (those of the C++ library linked into it).
begin
rm -rf "$work/unpacked"
for deb in "$core" "$desktop"; do dpkg-deb -x "$deb" "$work/unpacked"; done
if python3 "$root/scripts/check-hardening.py" --partial tallowick=0.3 "$work/unpacked" >"$work/hardening.txt" 2>&1; then
  pass "hardening: $(grep -c '^ok ' "$work/hardening.txt") programs with control-flow and stack clash protection"
else
  cat "$work/hardening.txt"
  fail "hardening: a program lacks control-flow or stack clash protection"
fi
rm -rf "$work/unpacked"
took "hardening"

# Two builds of one commit give the same bytes: the packages just built, and
# another build of the same source in the same folder. A compiler that made
# different code from the same input would go unseen where the cache gives
# the first build's objects back; what else goes into the packages (Qt's
# compiled views, the dates of files, the order of archives, the changelog)
# is made again. Only a build made here, of a clean commit.
if [[ $# -eq 0 && $version != *.dirty ]]; then
  begin
  if bash scripts/package-repeat.sh --after-build "$work/repeat" >"$work/repeat.txt" 2>&1; then
    pass "a second build gives the same bytes: $(grep -c '^same: ' "$work/repeat.txt") files"
  else
    cat "$work/repeat.txt"
    fail "a second build of the same commit gives different bytes"
  fi
  took "build again and compare"
elif [[ $# -eq 0 ]]; then
  echo "SKIP a second build: changes not yet committed are dated by the build ($version)"
fi

# The previous and the next version: the same files under a lower and a
# higher version, which the upgrades then replace, as upgrades of real
# releases would.
begin
previous_version="${version}~previous1"
next_version="${version}+next1"
rm -rf "$work/debs"
mkdir -p "$work/debs"
cp "$core" "$desktop" "$work/debs/"
for other in "$previous_version" "$next_version"; do
  for deb in "$core" "$desktop"; do
    unpacked=$work/debs/unpacked
    rm -rf "$unpacked"
    dpkg-deb -R "$deb" "$unpacked"
    sed -i -e "s/^Version: .*/Version: $other/" \
           -e "s/tallowick (= $version)/tallowick (= $other)/" "$unpacked/DEBIAN/control"
    name=$(dpkg-deb -f "$deb" Package)
    dpkg-deb --root-owner-group -Zxz -z1 -b "$unpacked" "$work/debs/${name}_${other}_${arch}.deb" >/dev/null
  done
done
rm -rf "$work/debs/unpacked"
took "repack previous and next versions"

# --- The download cache and the base, shared with other checks ------------
# The mirror of this machine's apt sources (one-line or deb822 form).
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
  awk '/^deb [^#]*debian\/? bookworm / { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }
       /^URIs:/ { uri = $2 } /^Suites:.*bookworm( |$)/ { if (uri ~ /debian\/?$/) { print uri; exit } }' || true)
mirror=${mirror:-http://deb.debian.org/debian}
cached=${TALLOWICK_CHECK_CACHE:-/var/cache/tallowick-package-check}
mkdir -p "$cached/apt-archives"
# Links to what this machine has downloaded already: the same files, no copy.
find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec ln -f -t "$cached/apt-archives" {} + 2>/dev/null || true
# This check's own cache: links to the shared one's files, so that its apt
# locks and writes nothing another check (or this machine's apt) uses; a copy
# where the work folder lies on another file system.
cache=$work/apt-archives
rm -rf "$cache"
mkdir -p "$cache/partial"
find "$cached/apt-archives" -maxdepth 1 -name '*.deb' -exec cp -l -t "$cache" {} + 2>/dev/null ||
  find "$cached/apt-archives" -maxdepth 1 -name '*.deb' -exec cp -t "$cache" {} +
# What this check downloaded goes back to the shared cache when it ends, each
# file whole or not at all (a link, or a copy renamed into place).
give_back() {
  local deb name
  for deb in "$cache"/*.deb; do
    name=${deb##*/}
    [[ -f $deb && ! -e $cached/apt-archives/$name ]] || continue
    ln "$deb" "$cached/apt-archives/$name" 2>/dev/null ||
      { cp "$deb" "$cached/apt-archives/.$name.new" && mv "$cached/apt-archives/.$name.new" "$cached/apt-archives/$name"; } ||
      true
  done
}
base=$cached/bookworm-systemd.tar
# Made once: a second check that starts meanwhile waits for the first's.
exec 9>"$cached/base.lock"
flock 9
if [[ ! -f $base ]]; then
  begin
  rm -rf "$work/bootstrap"
  if debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus --cache-dir="$cache" bookworm \
      "$work/bootstrap" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tar -C "$work/bootstrap" -cf "$base.new" . && mv "$base.new" "$base"
    rm -rf "$work/bootstrap"
    took "debootstrap (once)"
  else
    tail -n 30 "$work/debootstrap.log"
    fail "debootstrap of a minimal bookworm from $mirror"
    finish
  fi
fi
exec 9>&-

# --- The throwaway root ----------------------------------------------------
chroot_dir=$work/root
begin
rm -rf "$chroot_dir"
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xf "$base"
# The root folder as a root's: the system's users (messagebus, the
# daemon's helper) find nothing below a folder they cannot enter.
chmod 0755 "$chroot_dir"
took "unpack the base"
# apt in the root: this machine's Debian sources, and no timer of its own
# that would take apt's lock in the middle of a check.
rm -f "$chroot_dir"/etc/apt/sources.list
for sources in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $sources ]] || continue
  grep -q 'debian' "$sources" || continue
  cp "$sources" "$chroot_dir$sources"
done
# dpkg without fsync: the root is thrown away, so nothing it writes need
# wait for the disk.
echo force-unsafe-io >"$chroot_dir/etc/dpkg/dpkg.cfg.d/unsafe-io"
for timer in apt-daily.timer apt-daily-upgrade.timer; do
  ln -sf /dev/null "$chroot_dir/etc/systemd/system/$timer"
done
mkdir -p "$chroot_dir/examples"
cp examples/welcome.json "$chroot_dir/examples/"
check=$work/check
rm -rf "$check"
mkdir -p "$check"
cp "$root/tests/packaging/booted-checks.sh" "$check/check.sh"
cp "$root/tests/packaging/desktop-check.sh" "$check/desktop-check.sh"
printf 'VERSION=%s\nPREVIOUS=%s\nNEXT=%s\nDESKTOP=%s\n' "$version" "$previous_version" "$next_version" \
  "$with_desktop" >"$check/check.env"
# The unit that runs the checks once the root has booted, then ends it.
cat >"$chroot_dir/etc/systemd/system/tallowick-check.service" <<'UNIT'
[Unit]
Description=Tallowick's package check
After=multi-user.target

[Service]
Type=oneshot
EnvironmentFile=/check/check.env
ExecStart=/bin/bash -c '/bin/bash /check/check.sh >/check/inside.log 2>&1; echo $? >/check/status'
ExecStopPost=/bin/systemctl poweroff --no-block
TimeoutStartSec=infinity

[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/tallowick-check.service "$chroot_dir/etc/systemd/system/multi-user.target.wants/"

echo "== on a throwaway Debian 12 root that boots systemd ($chroot_dir, mirror $mirror)"
# The root's name, which names nspawn's folders on this machine: one of this
# work folder's, so that checks from two clones at once never share them.
machine=tallowick-check-$(printf '%s' "$work" | cksum | cut -d' ' -f1)
# The root's systemd makes its control groups below the one it starts in.
# Where this machine's init is systemd, nspawn asks it for a scope of its
# own. Elsewhere nspawn stays in the check's group (--keep-unit) and puts
# the root in a group beside itself, so the check first makes a group of
# its own there: two roots in one group would stop each other's services.
nspawn_unit=()
own_groups=()
if [[ ! -d /run/systemd/system ]]; then
  nspawn_unit=(--keep-unit)
  while IFS=: read -r _ hierarchy group; do
    case $hierarchy in
      name=systemd) mounted=/sys/fs/cgroup/systemd ;;
      '') [[ $(stat -fc %T /sys/fs/cgroup) == cgroup2fs ]] && mounted=/sys/fs/cgroup || mounted=/sys/fs/cgroup/unified ;;
      *) continue ;;
    esac
    [[ -d $mounted$group ]] && own_groups+=("${mounted}${group%/}/$machine")
  done </proc/self/cgroup
fi
drop_groups() {
  local group
  for group in "${own_groups[@]}"; do
    [[ -d $group ]] && find "$group" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  return 0
}
drop_groups
begin
# The host's network, and a PID namespace, mounts and control groups of the
# root's own; nothing registers with this machine's systemd.
(
  for group in "${own_groups[@]}"; do
    mkdir -p "$group" && echo "$BASHPID" >"$group/cgroup.procs"
  done
  exec systemd-nspawn -q -b -D "$chroot_dir" -M "$machine" --register=no "${nspawn_unit[@]}" \
    --bind="$check:/check" --bind-ro="$work/debs:/debs" --bind="$cache:/var/cache/apt/archives" \
    </dev/null >"$work/boot.log" 2>&1
) || true
drop_groups
took "boot, check and power off"
if [[ ! -s $check/status ]]; then
  tail -n 40 "$work/boot.log"
  [[ -f $check/inside.log ]] && cat "$check/inside.log"
  fail "the check did not run to its end in the booted root (console: $work/boot.log)"
  finish
fi
grep -v '^TIME ' "$check/inside.log"
while read -r _ seconds name; do
  timings+=("$(printf '  %-32s %6.1f s' "$name" "$seconds")")
done < <(grep '^TIME ' "$check/inside.log")
[[ $(cat "$check/status") == 0 ]] || failed=1
if ((failed)) && [[ -s $check/journal.log ]]; then
  echo "the booted root's journal: $check/journal.log"
fi
for picture in welcome.png desktop-dialog.png; do
  rm -f "$work/$picture"
  if [[ -s $check/$picture ]]; then
    cp "$check/$picture" "$work/$picture"
    echo "$picture: $work/$picture"
  fi
done
# The root is thrown away; the base tarball and the package cache stay for
# the next run.
rm -rf "$chroot_dir"
finish

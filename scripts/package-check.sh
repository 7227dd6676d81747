#!/usr/bin/env bash
# Checks the Debian packages the way an administrator's machines meet them:
# built from this checkout (or taken ready from a folder), checked by lintian,
# then installed, upgraded, removed, purged and installed again on a
# throwaway Debian 12 root, never on this machine's own.
#
# The root is a minimal bookworm (debootstrap --variant=minbase) under
# build/package-check/, from the mirror this machine's apt uses; the
# debootstrapped base is kept as a tarball and the downloaded packages in a
# cache of their own (seeded with links to this machine's
# /var/cache/apt/archives), both in a folder of this machine's that outlives
# the checkout (TALLOWICK_CHECK_CACHE, by default
# /var/cache/tallowick-package-check), so that a second run, from this
# checkout or from a fresh clone, downloads nothing new. Each check's apt
# works in a copy of that cache made of hard links, so that two checks at
# once (or this machine's own apt) never wait on each other's lock; what it
# downloads is linked back into the shared cache when it ends. On a new
# machine the first run makes them. Every
# mount lives in a private mount namespace and ends with it. No systemd runs
# in the root: debhelper's maintainer scripts only start and stop services
# where one does, and enablement is checked by the units' links.
#
# Steps, each a PASS or FAIL line, with their times at the end:
#   lintian (no errors); the dependencies alone installed, the tree listed;
#   the previous version (the same files, repacked with a lower version)
#   installed with apt: the helper's user exists, the daemon's unit is
#   enabled, the agent's autostart entry is a conffile, `tallowick version`
#   and `tallowick validate` of an example, the installed daemon starts and
#   answers, and a dialog renders (`tallowick preview --snapshot` under
#   QT_QPA_PLATFORM=offscreen); the upgrade to this version keeps the daemon's
#   state; removal leaves nothing running and the unit disabled; purge leaves
#   the tree as it was before the installation (apart from apt's and dpkg's
#   own records, listed below); the package installs again.
# Ends with status 1 when any step fails.
#
# With --desktop (not part of the test command: it adds a minute or two)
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
  echo "package-check: FAIL needs root (debootstrap, chroot, mount namespaces)" >&2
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
  begin
  bash scripts/package.sh build/deb >"$work/package.log" 2>&1 || {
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

# The previous version: the same files under a lower version, which the
# upgrade then replaces, as an upgrade of the real previous release would.
begin
previous_version="${version}~previous1"
rm -rf "$work/previous"
mkdir -p "$work/previous"
for deb in "$core" "$desktop"; do
  unpacked=$work/previous/unpacked
  rm -rf "$unpacked"
  dpkg-deb -R "$deb" "$unpacked"
  sed -i -e "s/^Version: .*/Version: $previous_version/" \
         -e "s/tallowick (= $version)/tallowick (= $previous_version)/" "$unpacked/DEBIAN/control"
  name=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --root-owner-group -Zxz -b "$unpacked" "$work/previous/${name}_${previous_version}_${arch}.deb" >/dev/null
done
rm -rf "$work/previous/unpacked"
took "repack the previous version"

# --- The throwaway root ----------------------------------------------------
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
base=$cached/bookworm-minbase.tar
# Made once: a second check that starts meanwhile waits for the first's.
exec 9>"$cached/base.lock"
flock 9
if [[ ! -f $base ]]; then
  begin
  rm -rf "$work/bootstrap"
  if debootstrap --variant=minbase --cache-dir="$cache" bookworm "$work/bootstrap" "$mirror" \
      >"$work/debootstrap.log" 2>&1; then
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
chroot_dir=$work/root
begin
rm -rf "$chroot_dir"
mkdir -p "$chroot_dir"
tar -C "$chroot_dir" -xf "$base"
took "unpack the base"
# apt in the root: this machine's Debian sources, and no daemon started.
rm -f "$chroot_dir"/etc/apt/sources.list
for sources in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [[ -f $sources ]] || continue
  grep -q 'debian' "$sources" || continue
  cp "$sources" "$chroot_dir$sources"
done
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf" 2>/dev/null || true
printf '#!/bin/sh\nexit 101\n' >"$chroot_dir/usr/sbin/policy-rc.d"
chmod 0755 "$chroot_dir/usr/sbin/policy-rc.d"
mkdir -p "$chroot_dir/debs" "$chroot_dir/examples"
cp "$core" "$desktop" "$work"/previous/*.deb "$chroot_dir/debs/"
cp examples/welcome.json "$chroot_dir/examples/"
[[ -f examples/welcome.json ]] || { fail "no examples/welcome.json"; finish; }

# The steps inside, each printing PASS/FAIL lines and "TIME <name> <s>".
cat >"$chroot_dir/check.sh" <<'INSIDE'
#!/bin/bash
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
version=$1
previous=$2
with_desktop=${3:-0}
arch=$(dpkg --print-architecture)
failed=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failed=1; }
# The times go to the script's output also when a step's own output goes to
# a file.
exec 3>&1
timed() {
  local name=$1 start
  shift
  start=$(date +%s.%N)
  "$@"
  local status=$?
  echo "TIME $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') $name" >&3
  return $status
}
apt_get() { apt-get -q -y -o Dpkg::Use-Pty=0 -o APT::Keep-Downloaded-Packages=true --no-install-recommends "$@"; }
# The step named $1: apt-get with the arguments after $2, its output in
# /tmp/apt.log; a PASS line saying $2, else apt's last lines and a FAIL line.
apt_step() {
  local name=$1 said=$2
  shift 2
  if timed "$name" apt_get "$@" >/tmp/apt.log 2>&1; then
    pass "$said"
  else
    tail -n 30 /tmp/apt.log
    fail "$said"
    return 1
  fi
}
# The tree, for the comparison after purge: every path with its type, mode
# and owner; the mounted and volatile folders left out.
tree() {
  find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run -o -path /tmp \
                 -o -path /debs -o -path /examples -o -path /check.sh -o -path /var/cache/apt/archives \) -prune \
         -o -printf '%p %y %m %u:%g\n' | sort
}
wanted() { dpkg-deb -f "$1" Depends | sed -E 's/(^|, )tallowick \([^)]*\)//; s/^, //'; }

# The dependencies alone, so that what the packages bring is theirs.
timed "apt update" apt_get update >/tmp/apt.log 2>&1 || { tail /tmp/apt.log; fail "apt-get update"; exit 1; }
deps="$(wanted /debs/tallowick_${version}_${arch}.deb), $(wanted /debs/tallowick-desktop_${version}_${arch}.deb)"
if timed "install the dependencies" apt_get satisfy "$deps" >/tmp/apt.log 2>&1; then
  pass "the dependencies install from Debian 12 alone ($(grep -c '^Setting up' /tmp/apt.log) packages)"
else
  tail -n 30 /tmp/apt.log
  fail "the dependencies install"
  exit 1
fi
tree >/tmp/tree.before
getent passwd tallowick-https >/dev/null && fail "the helper's user exists before the installation"

# --- Installation (the previous version) ----------------------------------
apt_step "install (previous version)" "apt installs the packages" install /debs/tallowick_${previous}_${arch}.deb \
  /debs/tallowick-desktop_${previous}_${arch}.deb || exit 1
# Only the two packages: everything else was there.
newly=$(grep '^Setting up' /tmp/apt.log | grep -vc '^Setting up tallowick')
[[ $newly == 0 ]] && pass "nothing but the two packages was installed with them" ||
  fail "apt installed $newly more packages: $(grep '^Setting up' /tmp/apt.log | grep -v tallowick)"

entry=$(getent passwd tallowick-https)
[[ -n $entry && $(cut -d: -f3 <<<"$entry") -lt 1000 && $entry == *:/usr/sbin/nologin ]] &&
  pass "the system user tallowick-https exists ($entry)" || fail "the helper's user: '$entry'"
unit=com.copperfen.Tallowick.daemon.service
[[ -L /etc/systemd/system/multi-user.target.wants/$unit ]] &&
  pass "the daemon's unit is enabled (multi-user.target.wants/$unit)" || fail "the daemon's unit is not enabled"
[[ ! -e /etc/systemd/user/graphical-session.target.wants/com.copperfen.Tallowick.agent.service ]] &&
  pass "the agent's user unit is not enabled (the autostart entry starts the agent)" ||
  fail "the agent's user unit is enabled beside the autostart entry"
dpkg-query -W -f='${Conffiles}\n' tallowick-desktop | grep -q '/etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop' &&
  pass "the autostart entry is a conffile" || fail "the autostart entry is not a conffile"
grep -q "^ExecStart=/usr/sbin/tallowickd$" /lib/systemd/system/$unit &&
  pass "the unit starts /usr/sbin/tallowickd" || fail "the unit's ExecStart"
man_ok=1
for page in /usr/share/man/man1/tallowick.1.gz /usr/share/man/man8/tallowickd.8.gz /usr/share/man/man1/Tallowick.1.gz; do
  [[ -s $page ]] || man_ok=0
done
((man_ok)) && pass "the manual pages of the units' Documentation= lines are installed" || fail "manual pages missing"

out=$(tallowick version 2>&1) && [[ $out == *0.1.4* ]] && pass "tallowick version: $(head -n1 <<<"$out")" ||
  fail "tallowick version: $out"
out=$(tallowick validate /examples/welcome.json 2>&1) && pass "tallowick validate examples/welcome.json" ||
  fail "tallowick validate: $out"

# The installed daemon as its unit starts it, until it listens and answers.
mkdir -p /run/tallowick
: >/tmp/daemon.log
start=$(date +%s.%N)
/usr/sbin/tallowickd --foreground 2>/tmp/daemon.log &
daemon=$!
for ((i = 0; i < 600; i++)); do
  grep -q 'Listening on ' /tmp/daemon.log && break
  kill -0 $daemon 2>/dev/null || break
  sleep 0.1
done
if grep -q 'Listening on ' /tmp/daemon.log; then
  status_out=$(timeout 60 tallowick status 2>&1)
  status_code=$?
  [[ $status_code == 0 ]] && pass "the installed daemon starts and answers tallowick status ($status_out)" ||
    fail "tallowick status against the daemon ended $status_code: $status_out"
else
  cat /tmp/daemon.log
  fail "the installed daemon did not start listening"
fi
kill $daemon 2>/dev/null
wait $daemon 2>/dev/null
echo "TIME $(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') start and stop the daemon"
[[ -d /var/lib/tallowick/State && -d /var/log/tallowick && -d /var/cache/tallowick ]] &&
  pass "the daemon made /var/lib/tallowick, /var/log/tallowick and /var/cache/tallowick" ||
  fail "the daemon's folders: $(ls -d /var/lib/tallowick* /var/log/tallowick* /var/cache/tallowick* 2>&1)"
echo "kept across the upgrade" >/var/lib/tallowick/State/upgrade-witness
(cd /var/lib/tallowick && find . -type f -exec sha256sum {} + | sort -k2) >/tmp/state.before

# A dialog, rendered by the installed preview with only the dependencies;
# what the preview keeps for its user goes to a home folder of the check's.
rm -f /debs/welcome.png
mkdir -p /tmp/home
if timed "render a dialog" env HOME=/tmp/home QT_QPA_PLATFORM=offscreen tallowick preview --snapshot /debs/welcome.png \
     /examples/welcome.json >/tmp/preview.log 2>&1 && [[ -s /debs/welcome.png ]] &&
   [[ $(head -c 8 /debs/welcome.png | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]]; then
  pass "tallowick preview --snapshot renders examples/welcome.json ($(stat -c %s /debs/welcome.png) bytes of PNG)"
else
  cat /tmp/preview.log
  fail "the dialog did not render"
fi

# --- Upgrade ---------------------------------------------------------------
if timed "upgrade" apt_get install /debs/tallowick_${version}_${arch}.deb /debs/tallowick-desktop_${version}_${arch}.deb \
     >/tmp/apt.log 2>&1; then
  [[ $(dpkg-query -W -f='${Version}' tallowick) == "$version" ]] && pass "the upgrade to $version" ||
    fail "the upgrade left $(dpkg-query -W -f='${Version}' tallowick)"
else
  tail -n 30 /tmp/apt.log
  fail "the upgrade"
fi
(cd /var/lib/tallowick && find . -type f -exec sha256sum {} + | sort -k2) >/tmp/state.after
cmp -s /tmp/state.before /tmp/state.after && pass "the upgrade kept the daemon's state ($(wc -l </tmp/state.after) files)" ||
  { diff /tmp/state.before /tmp/state.after; fail "the upgrade changed the daemon's state"; }
[[ -L /etc/systemd/system/multi-user.target.wants/$unit ]] && pass "the unit stays enabled after the upgrade" ||
  fail "the upgrade disabled the unit"

# --- Removal ---------------------------------------------------------------
apt_step "remove" "apt removes the packages" remove tallowick tallowick-desktop
# The root has a PID namespace of its own: every process here is the check's.
running=$(for p in /proc/[0-9]*; do
  exe=$(readlink "$p/exe" 2>/dev/null) || continue
  case $exe in */tallowickd | */TallowickAgent | */tallowick-https | */tallowick-preview | */Tallowick) echo "$exe" ;; esac
done)
[[ -z $running ]] && pass "nothing of the packages runs after removal" || fail "still running: $running"
[[ ! -e /usr/sbin/tallowickd && ! -e /etc/systemd/system/multi-user.target.wants/$unit ]] &&
  pass "removal took the programs and the unit's link" || fail "removal left the programs or the unit's link"
[[ -d /var/lib/tallowick ]] && pass "removal kept the daemon's data for a later purge" ||
  fail "removal took the daemon's data"

# --- Purge -----------------------------------------------------------------
apt_step "purge" "apt purges the packages" purge tallowick tallowick-desktop
tree >/tmp/tree.after
# apt's and dpkg's own records change with every operation.
own='/var/log/(apt/|dpkg\.log|alternatives\.log)|/var/lib/dpkg/(status-old|diversions-old|statoverride-old|triggers/|info/format)|/var/cache/(apt/|debconf/[^ ]*-old)|/var/lib/apt/|/etc/(passwd|group|shadow|gshadow)- '
diff /tmp/tree.before /tmp/tree.after | grep '^[<>] ' >/tmp/tree.diff || true
# "< path ..." was there before and is gone, "> path ..." is new.
grep -Ev "^[<>] ($own)" /tmp/tree.diff >/tmp/tree.left || true
if [[ ! -s /tmp/tree.left ]]; then
  pass "purge left the tree as it was before the installation (apart from apt's and dpkg's records)"
else
  echo "differences of the tree (< before only, > after purge only):"
  cat /tmp/tree.left
  fail "purge left the tree changed"
fi
echo "INFO apt's and dpkg's own records that differ: $(grep -E "^[<>] ($own)" /tmp/tree.diff | cut -d' ' -f2 | sort -u |
  tr '\n' ' ')"
getent passwd tallowick-https >/dev/null &&
  echo "INFO the system user tallowick-https stays after purge, as Debian leaves system users"

# --- Re-installation -------------------------------------------------------
if timed "re-install" apt_get install /debs/tallowick_${version}_${arch}.deb /debs/tallowick-desktop_${version}_${arch}.deb \
     >/tmp/apt.log 2>&1 && tallowick version >/dev/null 2>&1 &&
   [[ -L /etc/systemd/system/multi-user.target.wants/$unit ]]; then
  pass "the packages install again after purge"
else
  tail -n 30 /tmp/apt.log
  fail "the re-installation"
fi

# --- A desktop session (--desktop) -----------------------------------------
# The installed agent shows a dialog in a person's X session on this root,
# as it would after `apt install ./tallowick*.deb` on a desktop machine. The
# root has no desktop, logind or person, so the check brings stand-ins
# installed for this step alone: Xvfb as the session's display, openbox as
# its window manager, xdotool as the person's keyboard and xwd with netpbm
# for the screenshot. logind's records of the session go to /run/systemd,
# where sd-login reads them (/run is the check's own tmpfs): seat0's active
# session c1 of the user ada, which is how the daemon finds its console user
# and how it and the agent find the agent's session (ada's display session;
# the agent's own cgroup names none).
desktop_check() {
  local user=ada uid=1000 session=c1 title='^Welcome to your new computer$'
  local entry=/etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop
  local tools="xvfb openbox xdotool x11-apps netpbm"
  apt_step "desktop: install the stand-ins" "the desktop's stand-ins install ($tools)" install $tools || return
  echo "INFO the stand-ins brought $(grep -c '^Setting up' /tmp/apt.log) packages"
  useradd --create-home --uid $uid --shell /bin/bash $user || { fail "useradd $user"; return; }
  # logind's folders are there from the start, its records of ada's
  # session only once she has logged in: after the daemon has started, as
  # on a machine where the daemon starts at boot.
  mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users
  printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\n' >/run/systemd/seats/seat0
  log_in() {
    printf 'UID=%s\nUSER=%s\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\nVTNR=7\n' \
      $uid $user >/run/systemd/sessions/$session
    printf 'NAME=%s\nSTATE=active\nDISPLAY=%s\nSESSIONS=%s\nONLINE_SESSIONS=%s\nACTIVE_SESSIONS=%s\nSEATS=seat0\nONLINE_SEATS=seat0\nACTIVE_SEATS=seat0\n' \
      $user $session $session $session $session >/run/systemd/users/$uid
    # The seat last, naming a session that is there.
    printf 'IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=%s\nACTIVE_UID=%s\nSESSIONS=%s\nUIDS=%s\n' \
      $session $uid $session $uid >/run/systemd/seats/seat0
  }
  install -d -m 0700 -o $uid -g $uid /run/user/$uid
  local started=()
  stop_desktop() {
    local pid i
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "${started[i]}" 2>/dev/null; done
    for pid in "${started[@]}"; do wait "$pid" 2>/dev/null; done
  }
  # Waits for the command to succeed, for at most $1 tenths of a second.
  until_true() {
    local tries=$1 i
    shift
    for ((i = 0; i < tries; i++)); do
      "$@" && return 0
      sleep 0.1
    done
    return 1
  }

  # The session: its display and window manager, ada's.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>/tmp/display 2>/tmp/xvfb.log &
  started+=($!)
  until_true 300 test -s /tmp/display || { cat /tmp/xvfb.log; fail "Xvfb did not start"; stop_desktop; return; }
  export DISPLAY=:$(head -n1 /tmp/display)
  local session_env=(HOME=/home/$user USER=$user LOGNAME=$user PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8
                     DISPLAY=$DISPLAY XDG_RUNTIME_DIR=/run/user/$uid XDG_SESSION_TYPE=x11 XDG_SESSION_ID=$session
                     DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus)
  as_user() { setpriv --reuid $uid --regid $uid --clear-groups env -i "${session_env[@]}" "$@"; }
  # The session bus where the user's systemd manager puts it
  # (dbus-user-session, which the packages' dependencies bring).
  as_user dbus-daemon --session --nofork --address=unix:path=/run/user/$uid/bus >/tmp/bus.log 2>&1 &
  started+=($!)
  until_true 300 test -S /run/user/$uid/bus || { cat /tmp/bus.log; fail "no session bus"; stop_desktop; return; }
  as_user openbox --sm-disable >/tmp/openbox.log 2>&1 &
  started+=($!)

  # The daemon as its unit starts it (--foreground: its log on standard
  # error too), in the folder the unit has systemd make.
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/$unit)
  mkdir -p -m 0755 /run/tallowick
  : >/tmp/daemon.log
  $exec_start --foreground 2>/tmp/daemon.log &
  started+=($!)
  until_true 600 grep -q 'Listening on ' /tmp/daemon.log ||
    { cat /tmp/daemon.log; fail "the daemon did not start listening"; stop_desktop; return; }
  pass "the daemon runs as its unit starts it ($exec_start)"
  log_in
  until_true 600 grep -q "Console user: $user (uid $uid)" /tmp/daemon.log &&
    pass "the daemon sees $user at the console from logind's records" ||
    { tail -n 20 /tmp/daemon.log; fail "the daemon did not see $user at the console"; }

  # The agent as the autostart entry starts it in ada's session: its Exec=
  # line, as ada, with the session's environment.
  local exec_line agent_start
  exec_line=$(sed -n 's/^Exec=//p' $entry | head -n1)
  agent_start=$(date +%s.%N)
  # shellcheck disable=SC2086 # the Exec= line's words
  as_user ${exec_line//%?/} >/tmp/agent.log 2>&1 &
  started+=($!)
  if until_true 600 grep -q "Agent connected: aqua uid=$uid" /tmp/daemon.log; then
    pass "the agent started from the autostart entry ($exec_line) as $user and registered with the daemon"
    echo "TIME $(awk -v a="$agent_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') desktop: agent start to registered"
  else
    echo "--- daemon log"; tail -n 20 /tmp/daemon.log; echo "--- agent log"; cat /tmp/agent.log
    fail "the agent did not register"
    stop_desktop
    return
  fi

  # A dialog from root with the installed tool, the time until its window
  # is on the screen, a screenshot once what is drawn no longer changes,
  # and the answer a person gives: Return, on the button that has the
  # keyboard. A dialog takes no answering key in its first moment, so
  # Return is pressed again until the dialog has gone.
  local show_start shown show_pid code=0
  show_start=$(date +%s.%N)
  tallowick show --config /examples/welcome.json >/tmp/show.json 2>/tmp/show.err &
  show_pid=$!
  on_screen() { xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; }
  if until_true 600 on_screen; then
    shown=$(date +%s.%N)
    pass "the dialog's window is on the screen"
    echo "TIME $(awk -v a="$show_start" -v b="$shown" 'BEGIN { print b - a }') desktop: show to window on screen"
  else
    fail "no dialog window within 60 s"
    echo "--- agent log"; tail -n 20 /tmp/agent.log
  fi
  settled() {
    xwd -root -silent >/tmp/screen.new || return 1
    cmp -s /tmp/screen.new /tmp/screen.xwd && return 0
    mv /tmp/screen.new /tmp/screen.xwd
    return 1
  }
  rm -f /tmp/screen.xwd /debs/desktop-dialog.png
  if [[ -n ${shown:-} ]] && until_true 300 settled && xwdtopnm /tmp/screen.xwd 2>/dev/null | pnmtopng >/debs/desktop-dialog.png &&
     [[ -s /debs/desktop-dialog.png ]]; then
    pass "a screenshot of the session ($(stat -c %s /debs/desktop-dialog.png) bytes of PNG)"
    echo "TIME $(awk -v a="$show_start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }') desktop: show to drawn and still"
  else
    fail "no screenshot of the session"
  fi
  # The key goes wherever the keyboard is, like a person's.
  answered() {
    on_screen || return 0
    xdotool search --onlyvisible --name "$title" windowactivate --sync >/dev/null 2>&1 && xdotool key Return
    return 1
  }
  ended() { ! kill -0 $show_pid 2>/dev/null; }
  until_true 600 answered || fail "the dialog did not go on Return"
  until_true 600 ended || { kill $show_pid; fail "tallowick show did not end"; }
  wait $show_pid
  code=$?
  echo "INFO tallowick show --config /examples/welcome.json printed: $(tr -d '\n' </tmp/show.json) (exit $code)"
  local outcome button
  outcome=$(sed -n 's/.*"outcome" *: *"\([^"]*\)".*/\1/p' /tmp/show.json | head -n1)
  button=$(sed -n 's/.*"button" *: *"\([^"]*\)".*/\1/p' /tmp/show.json | head -n1)
  [[ $code == 0 && $outcome == button && $button == ok ]] &&
    pass "Return answered the dialog: exit 0, outcome button, button ok" ||
    { cat /tmp/show.err; fail "show ended $code with outcome '$outcome' and button '$button'"; }
  echo "INFO the agent's standard error ($(wc -l </tmp/agent.log) lines):"
  sed 's/^/INFO   /' /tmp/agent.log | head -n 20
  stop_desktop
}

if [[ $with_desktop == 1 ]]; then
  desktop_check
fi
exit $failed
INSIDE
chmod 0755 "$chroot_dir/check.sh"

echo "== on a throwaway Debian 12 root ($chroot_dir, mirror $mirror)"
begin
inside_status=0
# A PID namespace of its own too, so that "nothing runs" means nothing of
# the root's, whatever else this machine runs.
unshare --mount --pid --fork --propagation private bash -c '
  set -e
  root=$1 cache=$2
  mount -t proc proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
  mkdir -p "$root/var/cache/apt/archives"
  mount --bind "$cache" "$root/var/cache/apt/archives"
  exec chroot "$root" /check.sh "$3" "$4" "$5"
' bash "$chroot_dir" "$cache" "$version" "$previous_version" "$with_desktop" >"$work/inside.log" 2>&1 || inside_status=$?
took "install, upgrade, remove, purge, re-install"
grep -v '^TIME ' "$work/inside.log"
while read -r _ seconds name; do
  timings+=("$(printf '  %-32s %6.1f s' "$name" "$seconds")")
done < <(grep '^TIME ' "$work/inside.log")
((inside_status == 0)) || failed=1
if [[ -s $chroot_dir/debs/welcome.png ]]; then
  cp "$chroot_dir/debs/welcome.png" "$work/welcome.png"
  echo "the dialog rendered in the root: $work/welcome.png"
fi
rm -f "$work/desktop-dialog.png"
if [[ -s $chroot_dir/debs/desktop-dialog.png ]]; then
  cp "$chroot_dir/debs/desktop-dialog.png" "$work/desktop-dialog.png"
  echo "the installed agent's dialog on the desktop session: $work/desktop-dialog.png"
fi
# The root is thrown away; the base tarball and the package cache stay for
# the next run.
rm -rf "$chroot_dir"
finish

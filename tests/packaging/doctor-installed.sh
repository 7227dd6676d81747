#!/bin/sh
# `tallowick doctor` on an installed, running system: installs a build tree
# into a temporary DESTDIR, and in a private mount namespace makes it appear
# at the install prefix of a root that is this machine's own but for
#   - the install prefix: the staged installation, bound over it;
#   - /run: a fresh one, in which logind's seat0 has a user, alice, at the
#     console (her entry added to a copy of the user database, in which the
#     installed sysusers.d file has made the HTTPS helper's user, as an
#     installation into the running system does);
#   - /etc and /var: overlays of this machine's own, so that the managed
#     preferences (one configuration with one workflow) in
#     /etc/tallowick/managed and what the daemon makes in /var/lib, /var/log
#     and /var/cache go to the test's folder and vanish with it;
# then starts the installed daemon as its service does (not in development
# mode) and the installed agent as alice, runs the installed tool's doctor
# and checks that every line is a pass and that it exits 0. Skips (exit 77)
# when not root or without unshare or systemd-sysusers.
# Usage: doctor-installed.sh <build dir> <install prefix>
set -eu
build=$1
prefix=$2
if [ "$(id -u)" != 0 ] || ! unshare --mount --propagation private true 2>/dev/null ||
    ! command -v systemd-sysusers >/dev/null 2>&1; then
    echo "needs root, a private mount namespace and systemd-sysusers; skipped"
    exit 77
fi
if [ ! -d "$prefix" ]; then
    echo "the install prefix $prefix must exist to be replaced; skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/stage cmake --install "$build" >/dev/null
mkdir "$work/root"

# Managed preferences: one dialog and one workflow whose trigger never fires.
cat >"$work/preferences.plist" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Dialogs</key>
  <array><dict><key>ID</key><string>d1</string><key>Title</key><string>Hello</string></dict></array>
  <key>Workflows</key>
  <array>
    <dict>
      <key>ID</key><string>w1</string>
      <key>DialogID</key><string>d1</string>
      <key>Triggers</key>
      <array><dict><key>Type</key><string>appLaunched</string><key>BundleID</key><string>org.example.never</string></dict></array>
    </dict>
  </array>
</dict>
</plist>
EOF

# The HTTPS helper's user, made from the installed file in a copy of the
# user database, and the console user: the first free uid from 1001 on.
mkdir -p "$work/users/etc"
cp /etc/passwd /etc/group "$work/users/etc/"
systemd-sysusers --root="$work/users" "$work/stage$prefix/lib/sysusers.d/tallowick-https.conf" >/dev/null
uid=$(awk -F: '{ used[$3] = 1 } END { for (u = 1001; u in used; u++); print u }' "$work/users/etc/passwd")
{ cat "$work/users/etc/passwd"; echo "alice:x:$uid:$uid:Alice Example,,,:/run/home:/bin/sh"; } >"$work/passwd"
cp "$work/users/etc/group" "$work/group"
chmod 0644 "$work/passwd" "$work/group"

# Inside the new root: the daemon until it listens, the agent as alice until
# the daemon has her hello, then doctor. Prints doctor's output, then
# "exit <status>".
cat >"$work/inside.sh" <<'EOF'
set -u
prefix=$1
uid=$2
agent=
# Waits until the daemon's log has the text; 1 when it does not come.
wait_for_log() {
    i=0
    while ! grep -q "$1" /run/daemon.log; do
        i=$((i + 1))
        if [ $i -gt 600 ] || ! kill -0 "$daemon" 2>/dev/null; then
            echo "the daemon's log never said \"$1\":"
            cat /run/daemon.log
            [ -z "$agent" ] || cat /run/agent.log
            return 1
        fi
        sleep 0.1
    done
}
stop() {
    kill $agent "$daemon" 2>/dev/null
    wait $agent "$daemon" 2>/dev/null
}
# The logs exist before the programs that write them start: the waits
# below read them at once.
: >/run/daemon.log
: >/run/agent.log
"$prefix/sbin/tallowickd" --foreground 2>/run/daemon.log &
daemon=$!
wait_for_log 'Listening on ' || { stop; exit 1; }
mkdir -m 0700 /run/home "/run/user/$uid"
chown "$uid:$uid" /run/home "/run/user/$uid"
# No display: its windows would go nowhere. Qt's leaks at exit are not
# this test's.
setpriv --reuid "$uid" --regid "$uid" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME=/run/home XDG_RUNTIME_DIR="/run/user/$uid" QT_QPA_PLATFORM=offscreen \
    ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 NO_AT_BRIDGE=1 \
    "$prefix/libexec/tallowick/TallowickAgent" >/run/agent.log 2>&1 &
agent=$!
wait_for_log "Agent connected: aqua uid=$uid" || { stop; exit 1; }
status=0
"$prefix/bin/tallowick" doctor >/run/doctor.out 2>&1 || status=$?
cat /run/doctor.out
echo "exit $status"
stop
if [ $status != 0 ]; then
    echo "--- daemon"
    cat /run/daemon.log
    echo "--- agent"
    cat /run/agent.log
fi
EOF

# The new root: a tmpfs holding this machine's top-level folders, bound, and
# the replacements above. Nothing mounted here outlives the namespace.
export TALLOWICK_WORK="$work" TALLOWICK_PREFIX="$prefix" TALLOWICK_UID="$uid"
unshare --mount --propagation private /bin/sh -eu -c '
    new=$TALLOWICK_WORK/root
    mount -t tmpfs -o mode=0755 tmpfs "$new"
    for entry in /*; do
        [ -e "$entry" ] || [ -L "$entry" ] || continue
        name=${entry#/}
        case $name in
            run) continue ;;
        esac
        if [ -L "$entry" ]; then
            cp -P "$entry" "$new/$name"
        elif [ "$name" = etc ] || [ "$name" = var ]; then
            mkdir "$new/$name" "$TALLOWICK_WORK/$name-upper" "$TALLOWICK_WORK/$name-work"
            mount -t overlay overlay \
                -o "lowerdir=/$name,upperdir=$TALLOWICK_WORK/$name-upper,workdir=$TALLOWICK_WORK/$name-work" "$new/$name"
        elif [ -d "$entry" ]; then
            mkdir "$new/$name"
            mount --rbind "$entry" "$new/$name"
        fi
    done
    mkdir "$new/run"
    mount -t tmpfs -o mode=0755 tmpfs "$new/run"
    mkdir -p "$new/run/systemd/seats" "$new/run/systemd/sessions" "$new/run/systemd/users"
    printf "IS_SEAT0=1\nCAN_MULTI_SESSION=1\nACTIVE=c1\nACTIVE_UID=%s\nSESSIONS=c1\nUIDS=%s\n" \
        "$TALLOWICK_UID" "$TALLOWICK_UID" >"$new/run/systemd/seats/seat0"
    printf "UID=%s\nUSER=alice\nACTIVE=1\nIS_DISPLAY=1\nSTATE=active\nTYPE=x11\nCLASS=user\nSEAT=seat0\nVTNR=7\n" \
        "$TALLOWICK_UID" >"$new/run/systemd/sessions/c1"
    printf "NAME=alice\nSTATE=active\nDISPLAY=c1\nSESSIONS=c1\nONLINE_SESSIONS=c1\nACTIVE_SESSIONS=c1\nSEATS=seat0\nONLINE_SEATS=seat0\nACTIVE_SEATS=seat0\n" \
        >"$new/run/systemd/users/$TALLOWICK_UID"
    mkdir "$new/run/user"
    mount --bind "$TALLOWICK_WORK/passwd" "$new/etc/passwd"
    mount --bind "$TALLOWICK_WORK/group" "$new/etc/group"
    mkdir -p "$new/etc/tallowick/managed"
    cp "$TALLOWICK_WORK/preferences.plist" "$new/etc/tallowick/managed/com.copperfen.Tallowick.plist"
    cp "$TALLOWICK_WORK/inside.sh" "$new/run/inside.sh"
    mount --bind "$TALLOWICK_WORK/stage$TALLOWICK_PREFIX" "$new$TALLOWICK_PREFIX"
    exec chroot "$new" /usr/bin/env -u TALLOWICK_DEV /bin/sh /run/inside.sh "$TALLOWICK_PREFIX" "$TALLOWICK_UID"
' >"$work/result" 2>&1 || true
cat "$work/result"

# Every line a pass, the expected checks all there, and exit status 0.
fail() {
    echo "FAILED: $1"
    exit 1
}
lines=$(sed -n '/^exit /q;p' "$work/result")
[ -n "$lines" ] || fail "doctor printed nothing"
if printf '%s\n' "$lines" | grep -qv '^✓ '; then
    fail "a check did not pass"
fi
grep -qx 'exit 0' "$work/result" || fail "doctor did not exit 0"
for check in "App installed: $prefix/bin/Tallowick" \
             "launchd plist: service unit $prefix/lib/systemd/system/com.copperfen.Tallowick.daemon.service" \
             "launchd plist: service unit $prefix/lib/systemd/user/com.copperfen.Tallowick.agent.service" \
             "launchd plist: service unit $prefix/lib/systemd/user/com.copperfen.Tallowick.loginwindow.service" \
             "HTTPS helper user: tallowick-https (uid " \
             "Daemon: running as uid 0, version " \
             "Configuration: 1 workflows from 1 domain(s)" \
             "Console user: alice ($uid)" \
             "User agent: connected, pid " \
             "Queue: 0 queued, 0 presenting" \
             "State directory: /var/lib/tallowick/State" \
             "Status file: /var/lib/tallowick/status.plist"; do
    printf '%s\n' "$lines" | grep -qF "✓ $check" || fail "no passing check \"$check\""
done
echo "doctor passes every check of the installed system"

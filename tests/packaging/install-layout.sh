#!/bin/sh
# Installs a build tree several times, each into a folder of its own, and
# checks each installation's files against the expected layout: staged
# under /usr/local (DESTDIR), under another prefix given only at install time
# (`cmake --install --prefix`), and staged under /usr. The units and desktop
# files must name the programs where that installation put them, and the
# autostart entry lies in /etc/xdg/autostart (below DESTDIR) for /usr/local
# and /usr, where sessions read it; under another prefix it lies below the
# prefix's etc, and the installation says what to do: nothing else lands
# outside the prefix or DESTDIR. Then the system user of the
# HTTPS helper, and the installed systemd units with systemd-analyze verify,
# where it exists.
#
# The user, as root, in a private mount namespace whose /etc is a copy of
# this machine's without the user and whose /usr/local is an empty folder,
# a fresh one for each installation:
#   - a staged installation (DESTDIR, or a prefix other than /usr/local and
#     /usr) leaves the user database alone and says so;
#   - one into the running system whose systemd-sysusers fails (on a
#     read-only /etc) still installs every file, ends with status 0 and says
#     what failed;
#   - TALLOWICK_SYSTEM_USER=skip leaves the user database alone;
#   - one into the running system creates the user, and so does
#     TALLOWICK_SYSTEM_USER=create under a staging prefix.
# Without root: the staged installations say that they leave the user alone,
# and systemd-sysusers --root shows what the installed file makes.
# Usage: install-layout.sh <build dir> <with user interface: 0|1>
set -eu
build=$1
ui=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
fail() {
    echo "$1"
    exit 1
}

expected="etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop
usr/local/bin/Tallowick
usr/local/bin/tallowick
usr/local/lib/tallowick/libtallowick-video.so
usr/local/lib/systemd/system/com.copperfen.Tallowick.daemon.service
usr/local/lib/systemd/system/com.copperfen.Tallowick.daemon.socket
usr/local/lib/sysusers.d/tallowick-https.conf
usr/local/lib/systemd/user/com.copperfen.Tallowick.agent.service
usr/local/lib/systemd/user/com.copperfen.Tallowick.loginwindow.service
usr/local/libexec/tallowick/TallowickAgent
usr/local/libexec/tallowick/tallowick-https
usr/local/libexec/tallowick/tallowick-preview
usr/local/libexec/tallowick/tallowick-run
usr/local/sbin/tallowickd
usr/local/share/applications/com.copperfen.Tallowick.desktop
usr/local/share/bash-completion/completions/tallowick
usr/local/share/fish/vendor_completions.d/tallowick.fish
usr/local/share/icons/hicolor/scalable/apps/com.copperfen.Tallowick.svg
usr/local/share/man/man1/Tallowick.1
usr/local/share/man/man1/tallowick.1
usr/local/share/man/man8/tallowickd.8
usr/local/share/tallowick/configuration.schema.json
usr/local/share/zsh/vendor-completions/_tallowick"
if [ "$ui" = 0 ]; then
    # Without the user interface: no agent, status app, preview or their files.
    expected=$(printf '%s\n' "$expected" |
               grep -v -e autostart -e /Tallowick -e tallowick-preview -e lib/tallowick/ -e systemd/user -e share/applications \
                     -e share/icons)
fi

# Whether the files below the folder $1 are the layout's lines that start
# with $2, without that start.
check_files() {
    printf '%s\n' "$expected" | sed -n "s|^$2||p" | sort >"$work/expected"
    (cd "$1" && find . -type f | sed 's|^\./||' | sort) >"$work/actual"
    diff -u "$work/expected" "$work/actual" >&2
}

# Whether the user database in the folder $1 (an etc folder) holds the
# helper's user as its file declares it: a system user with its own group,
# no home and no login.
check_user() {
    entry=$(grep '^tallowick-https:' "$1/passwd") || fail "no user tallowick-https was made"
    uid=$(echo "$entry" | cut -d: -f3)
    gid=$(echo "$entry" | cut -d: -f4)
    [ "$uid" -lt 1000 ] || fail "tallowick-https is not a system user: $entry"
    grep -q "^tallowick-https:x:$gid:" "$1/group" || fail "tallowick-https has no group of its own"
    case $entry in
        *:/nonexistent:/usr/sbin/nologin) ;;
        *) fail "tallowick-https may log in or has a home: $entry" ;;
    esac
}

named() {
    grep -qx "$2" "$1" || { echo "--- $1:"; cat "$1"; fail "$1 has no line $2"; }
}

# Whether the output file $1 has a line that matches $2; shows the file when
# not.
said() {
    grep -q -e "$2" "$1" || { echo "--- $1:"; cat "$1"; return 1; }
}
staged_prefix="Staged installation (prefix $work/stage, not /usr/local or /usr): the user tallowick-https is not created"

# In the namespace: one installation after the other, each output in
# $work/<case>.out; ends with status 1 and a line on what went wrong.
cat >"$work/inside.sh" <<'EOF'
set -eu
work=$1
build=$2
# Whether the user database is as it was before the installations.
unchanged() {
    cmp -s /etc/passwd "$work/passwd.before" && cmp -s /etc/group "$work/group.before" ||
        { echo "$1 changed the user database"; exit 1; }
}
mount --bind "$work/etc" /etc
# An empty /usr/local of its own for the installation named $1.
fresh() {
    mkdir "$work/$1"
    mount --bind "$work/$1" /usr/local
}

fresh staged-local
DESTDIR=$work/root cmake --install "$build" --prefix /usr/local >"$work/staged.out"
unchanged "the staged installation (DESTDIR)"
cmake --install "$build" --prefix "$work/stage" >"$work/stage.out" 2>&1
unchanged "the installation under $work/stage"

# systemd-sysusers fails on a read-only /etc (all but the autostart
# entries' folder, which the installation writes).
fresh failing
mkdir -p /etc/xdg/autostart
mount -o remount,bind,ro /etc
mount --bind "$work/etc/xdg/autostart" /etc/xdg/autostart
status=0
cmake --install "$build" --prefix /usr/local >"$work/failing.out" 2>&1 || status=$?
umount /etc/xdg/autostart
mount -o remount,bind,rw /etc
[ "$status" = 0 ] || { echo "the installation ended with status $status when systemd-sysusers failed"; exit 1; }
unchanged "the installation whose systemd-sysusers failed"

fresh skip
TALLOWICK_SYSTEM_USER=skip cmake --install "$build" --prefix /usr/local >"$work/skip.out"
unchanged "TALLOWICK_SYSTEM_USER=skip"

fresh live
cmake --install "$build" --prefix /usr/local >"$work/live.out"
mkdir "$work/live-etc"
cp /etc/passwd /etc/group "$work/live-etc/"

# Without the user again.
for database in passwd group shadow gshadow; do
    if [ -f "$work/$database.before" ]; then cp "$work/$database.before" "/etc/$database"; fi
done
TALLOWICK_SYSTEM_USER=create cmake --install "$build" --prefix "$work/stage-create" >"$work/create.out"
EOF

if [ "$(id -u)" = 0 ] && command -v systemd-sysusers >/dev/null 2>&1 &&
    unshare --mount --propagation private true 2>/dev/null; then
    # A copy of /etc without the user, so that its creation shows on a
    # machine that has it.
    cp -a /etc "$work/etc"
    for database in passwd group shadow gshadow; do
        if [ -f "/etc/$database" ]; then
            grep -v '^tallowick-https:' "/etc/$database" >"$work/etc/$database" || true
            cp -p "$work/etc/$database" "$work/$database.before"
        fi
    done
    unshare --mount --propagation private /bin/sh "$work/inside.sh" "$work" "$build" || {
        for out in "$work"/*.out; do echo "--- $out:"; cat "$out"; done
        fail "installing in a private mount namespace failed"
    }

    said "$work/stage.out" "$staged_prefix" ||
        fail "the installation under another prefix did not say that it leaves the user alone"
    said "$work/failing.out" "systemd-sysusers .*tallowick-https.conf failed" ||
        fail "the installation did not say that systemd-sysusers failed"
    # Every file is installed all the same, and each installation into the
    # running system has all of them.
    for installation in failing skip live; do
        check_files "$work/$installation" usr/local/ || fail "the installation \"$installation\" left files out"
    done
    named "$work/etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop" \
        "Exec=/usr/local/libexec/tallowick/TallowickAgent"
    said "$work/skip.out" "TALLOWICK_SYSTEM_USER=skip: the user tallowick-https is not created" ||
        fail "TALLOWICK_SYSTEM_USER=skip did not say that it leaves the user alone"
    said "$work/live.out" "Creating the system user tallowick-https" ||
        fail "installing into the running system did not create the user"
    check_user "$work/live-etc"
    said "$work/create.out" "Creating the system user tallowick-https" ||
        fail "TALLOWICK_SYSTEM_USER=create did not create the user"
    check_user "$work/etc"
    user_checked=1
else
    DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$work/staged.out"
    cmake --install "$build" --prefix "$work/stage" >"$work/stage.out" 2>&1
    said "$work/stage.out" "$staged_prefix" ||
        fail "the installation under another prefix did not say that it leaves the user alone"
    user_checked=
fi
said "$work/staged.out" "Staged installation (DESTDIR): the user tallowick-https is not created here" ||
    fail "the staged installation did not say that it leaves the user alone"

check_files "$dest" "" || fail "the installed files differ from the layout"
# Under a prefix given at install time: the same files there (the
# autostart entry in its etc), nothing elsewhere, and units and desktop files
# that name the programs there.
expected=$(printf '%s\n' "$expected" | sed 's|^etc/|usr/local/etc/|')
check_files "$work/stage" usr/local/ || fail "the installation under $work/stage differs from the layout"
expected=$(printf '%s\n' "$expected" | sed 's|^usr/local/etc/|etc/|')
named "$work/stage/lib/systemd/system/com.copperfen.Tallowick.daemon.service" "ExecStart=$work/stage/sbin/tallowickd"
named "$dest/usr/local/lib/systemd/system/com.copperfen.Tallowick.daemon.service" "ExecStart=/usr/local/sbin/tallowickd"
if [ "$ui" = 1 ]; then
    said "$work/stage.out" "Sessions read autostart entries from /etc/xdg/autostart, not $work/stage/etc/xdg/autostart" ||
        fail "the installation under another prefix did not say where sessions read autostart entries"
    named "$work/stage/lib/systemd/user/com.copperfen.Tallowick.agent.service" \
        "ExecStart=$work/stage/libexec/tallowick/TallowickAgent"
    named "$work/stage/lib/systemd/user/com.copperfen.Tallowick.loginwindow.service" \
        "ExecStart=$work/stage/libexec/tallowick/TallowickAgent --loginwindow"
    named "$work/stage/etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop" \
        "Exec=$work/stage/libexec/tallowick/TallowickAgent"
    named "$work/stage/share/applications/com.copperfen.Tallowick.desktop" "Exec=$work/stage/bin/Tallowick"
fi
# Staged under /usr, as a Debian package builds it: the autostart entry in
# /etc, everything else under /usr.
usr_root=$work/usr-root
DESTDIR=$usr_root TALLOWICK_SYSTEM_USER=skip cmake --install "$build" --prefix /usr >"$work/usr.out"
printf '%s\n' "$expected" | sed 's|^usr/local/|usr/|' >"$work/expected-usr"
(cd "$usr_root" && find . -type f | sed 's|^\./||' | sort) >"$work/actual-usr"
sort "$work/expected-usr" | diff -u - "$work/actual-usr" >&2 || fail "the installation under /usr differs from the layout"
named "$usr_root/usr/lib/systemd/system/com.copperfen.Tallowick.daemon.service" "ExecStart=/usr/sbin/tallowickd"

# Without root, what the installed file makes in an empty root.
if [ -z "$user_checked" ]; then
    if command -v systemd-sysusers >/dev/null 2>&1; then
        mkdir -p "$work/users/etc"
        systemd-sysusers --root="$work/users" "$dest/usr/local/lib/sysusers.d/tallowick-https.conf" >/dev/null
        check_user "$work/users/etc"
    else
        echo "systemd-sysusers not found; the helper's user not checked"
    fi
fi

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found; units not verified"
    exit 0
fi
# The units name their programs at /usr/local; point them into DESTDIR.
units=$(find "$dest/usr/local/lib/systemd" -name '*.service' -o -name '*.socket')
for unit in $units; do
    sed -i "s|^ExecStart=/usr/local/|ExecStart=$dest/usr/local/|" "$unit"
done
# shellcheck disable=SC2086
systemd-analyze verify --man=no $units
echo "installed layout and units verified"

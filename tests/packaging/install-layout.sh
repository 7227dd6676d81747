#!/bin/sh
# Installs a build tree into a temporary DESTDIR under /usr/local and checks
# the installed files against the expected layout; then the system user of
# the HTTPS helper: a staged installation leaves the user database alone,
# and one into the running system, as root, creates the user from the
# installed file with systemd-sysusers (both in a private mount namespace
# whose /etc is a copy of this machine's; without root, systemd-sysusers
# --root shows what the file makes); then the installed systemd units with
# systemd-analyze verify, where it exists.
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

if [ "$(id -u)" = 0 ] && command -v systemd-sysusers >/dev/null 2>&1 &&
    unshare --mount --propagation private true 2>/dev/null; then
    cp -a /etc "$work/etc"
    cp "$work/etc/passwd" "$work/passwd.before"
    cp "$work/etc/group" "$work/group.before"
    export TALLOWICK_WORK="$work" TALLOWICK_BUILD="$build"
    unshare --mount --propagation private /bin/sh -eu -c '
        mount --bind "$TALLOWICK_WORK/etc" /etc
        DESTDIR=$TALLOWICK_WORK/root cmake --install "$TALLOWICK_BUILD" --prefix /usr/local >"$TALLOWICK_WORK/staged.out"
        cmp -s /etc/passwd "$TALLOWICK_WORK/passwd.before" && cmp -s /etc/group "$TALLOWICK_WORK/group.before" ||
            { echo "the staged installation changed the user database"; exit 1; }
        cmake --install "$TALLOWICK_BUILD" --prefix "$TALLOWICK_WORK/live" >"$TALLOWICK_WORK/live.out"
    ' || { cat "$work"/*.out 2>/dev/null; fail "installing in a private mount namespace failed"; }
    grep -q "Creating the system user tallowick-https" "$work/live.out" ||
        { cat "$work/live.out"; fail "installing into the running system did not create the user"; }
    check_user "$work/etc"
    user_checked=1
else
    DESTDIR=$dest cmake --install "$build" --prefix /usr/local >"$work/staged.out"
    user_checked=
fi
grep -q "Staged installation (DESTDIR): the user tallowick-https is not created here" "$work/staged.out" ||
    { cat "$work/staged.out"; fail "the staged installation did not say that it leaves the user alone"; }

expected="etc/xdg/autostart/com.copperfen.Tallowick.agent.desktop
usr/local/bin/Tallowick
usr/local/bin/tallowick
usr/local/lib/tallowick/libtallowick-video.so
usr/local/lib/systemd/system/com.copperfen.Tallowick.daemon.service
usr/local/lib/sysusers.d/tallowick-https.conf
usr/local/lib/systemd/user/com.copperfen.Tallowick.agent.service
usr/local/lib/systemd/user/com.copperfen.Tallowick.loginwindow.service
usr/local/libexec/tallowick/TallowickAgent
usr/local/libexec/tallowick/tallowick-https
usr/local/libexec/tallowick/tallowick-preview
usr/local/sbin/tallowickd
usr/local/share/applications/com.copperfen.Tallowick.desktop
usr/local/share/bash-completion/completions/tallowick
usr/local/share/fish/vendor_completions.d/tallowick.fish
usr/local/share/icons/hicolor/scalable/apps/com.copperfen.Tallowick.svg
usr/local/share/zsh/vendor-completions/_tallowick"
if [ "$ui" = 0 ]; then
    # Without the user interface: no agent, status app, preview or their files.
    expected=$(printf '%s\n' "$expected" |
               grep -v -e autostart -e /Tallowick -e tallowick-preview -e lib/tallowick/ -e systemd/user -e share/applications \
                     -e share/icons)
fi
printf '%s\n' "$expected" | sort > "$work/expected"
(cd "$dest" && find . -type f | sed 's|^\./||' | sort) > "$work/actual"
if ! diff -u "$work/expected" "$work/actual"; then
    echo "the installed files differ from the layout"
    exit 1
fi

# Programs executable, completions not empty and naming the tool.
for program in usr/local/bin/tallowick usr/local/sbin/tallowickd usr/local/libexec/tallowick/tallowick-https; do
    [ -x "$dest/$program" ] || { echo "$program is not executable"; exit 1; }
done
for completion in share/bash-completion/completions/tallowick share/zsh/vendor-completions/_tallowick \
                  share/fish/vendor_completions.d/tallowick.fish; do
    grep -q tallowick "$dest/usr/local/$completion" || { echo "$completion does not name tallowick"; exit 1; }
done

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
units=$(find "$dest/usr/local/lib/systemd" -name '*.service')
for unit in $units; do
    sed -i "s|^ExecStart=/usr/local/|ExecStart=$dest/usr/local/|" "$unit"
done
# shellcheck disable=SC2086
systemd-analyze verify --man=no $units
echo "installed layout and units verified"

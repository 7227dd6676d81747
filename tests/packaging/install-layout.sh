#!/bin/sh
# Installs a build tree into a temporary DESTDIR under /usr/local and checks
# the installed files against the expected layout; then the system user of
# the HTTPS helper that systemd-sysusers makes from the installed file, and
# the installed systemd units with systemd-analyze verify, where they exist.
# Usage: install-layout.sh <build dir> <with user interface: 0|1>
set -eu
build=$1
ui=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dest=$work/root
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null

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

# The helper's system user: systemd-sysusers makes it from the installed
# file in an empty root, a system user with its own group and no login.
if command -v systemd-sysusers >/dev/null 2>&1; then
    mkdir -p "$work/users/etc"
    systemd-sysusers --root="$work/users" "$dest/usr/local/lib/sysusers.d/tallowick-https.conf" >/dev/null
    entry=$(grep '^tallowick-https:' "$work/users/etc/passwd") ||
        { echo "systemd-sysusers made no user tallowick-https"; exit 1; }
    uid=$(echo "$entry" | cut -d: -f3)
    gid=$(echo "$entry" | cut -d: -f4)
    [ "$uid" -lt 1000 ] || { echo "tallowick-https is not a system user: $entry"; exit 1; }
    grep -q "^tallowick-https:x:$gid:" "$work/users/etc/group" ||
        { echo "tallowick-https has no group of its own"; exit 1; }
    case $entry in
        *:/nonexistent:/usr/sbin/nologin) ;;
        *) echo "tallowick-https may log in or has a home: $entry"; exit 1 ;;
    esac
else
    echo "systemd-sysusers not found; the helper's user not checked"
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

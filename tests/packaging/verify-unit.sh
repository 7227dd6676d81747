#!/bin/sh
# Checks a systemd unit of packaging/ with systemd-analyze verify, its
# program replaced by the one of this build. Skips (exit 77) where
# systemd-analyze is missing.
set -eu
unit=$1
program=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found; skipped"
    exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/local/sbin/tallowickd|ExecStart=$program|" "$unit" > "$dir/$(basename "$unit")"
systemd-analyze verify --man=no "$dir/$(basename "$unit")"

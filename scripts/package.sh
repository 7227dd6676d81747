#!/usr/bin/env bash
# Builds the Debian packages of Tallowick from this checkout and checks them
# with lintian: installs what the build needs first, makes the source
# package from the checkout's files (committed or not, less what git
# ignores), builds the binary packages from that source package, as a
# build machine would from the .dsc alone, and leaves both in build/deb/,
# each file listed with its size at the end. Ends non-zero when a build
# fails or lintian reports an error.
#   scripts/package.sh [--no-lintian] [output folder, default build/deb]
# DEB_BUILD_OPTIONS (e.g. parallel=4) is passed on to the build.
# --no-lintian leaves lintian to the caller (the package check runs it on
# what it builds, and a second build of one commit needs no second look).
#
# The version is the release's, or a snapshot of the commit
# (cmake/Version.cmake, the one place that holds it): every build of
# another commit, and every build of changes not yet committed, is newer
# than the one before, so apt offers it, and two builds of one clean commit
# make the same source package. A snapshot's changelog entry, dated by its
# commit, is written into the source package, not into the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
lintian=1
if [[ ${1:-} == --no-lintian ]]; then
  lintian=0
  shift
fi
out=${1:-build/deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash scripts/install-deps.sh

version=$(cmake -DTALLOWICK_VERSION_STAMP=now -P cmake/Version.cmake)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
src=$out/src/tallowick-$version
rm -rf "$out/src" "$out/build"
mkdir -p "$src"
# A clean commit's files are dated by the commit, not by when this checkout
# wrote them, so that two checkouts of it make the same source package (and
# the same programs: Qt's resources keep their files' dates); changes not
# yet committed by the build.
stamp=$(git show -s --format=%ct HEAD)
[[ $version == *.dirty ]] && stamp=$(date +%s)
# The source package holds the checkout's own files: build trees, caches and
# earlier packages stay out of it.
git ls-files -z --cached --others --exclude-standard |
  tar -C "$root" --null --ignore-failed-read --mtime="@$stamp" -T - -cf - 2>/dev/null | tar -C "$src" -xf -
rm -f "$out"/tallowick*_*.deb "$out"/tallowick*_*.ddeb "$out"/tallowick_*.{dsc,tar.xz,buildinfo,changes}

# A snapshot gets a changelog entry of its own on top of the released ones.
if [[ $(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) != "$version" ]]; then
  commit=$(git rev-parse --short=7 HEAD)
  # Dated as the files are, so that two builds of it are the same bytes (the
  # entry's date is the build's SOURCE_DATE_EPOCH).
  maintainer=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Maintainer)
  {
    printf 'tallowick (%s) unstable; urgency=medium\n\n' "$version"
    printf '  * Snapshot of commit %s%s.\n\n' "$commit" \
      "$([[ $version == *.dirty ]] && echo ' with changes not yet committed')"
    printf ' -- %s  %s\n\n' "$maintainer" "$(date -R -u -d "@$stamp")"
    cat "$src/debian/changelog"
  } >"$src/debian/changelog.new"
  mv "$src/debian/changelog.new" "$src/debian/changelog"
fi

start=$SECONDS
export DEB_BUILD_OPTIONS=${DEB_BUILD_OPTIONS:-parallel=$(nproc)}
# The source package: the .dsc and its tarball, beside the source folder.
(cd "$src" && dpkg-buildpackage -S -d -uc -us --no-sign)
# The binary packages, built from nothing but the source package, in a
# folder whose name is the same for every version (a compiler cache, where
# one is configured, then finds the earlier build's work).
mkdir -p "$out/build"
dpkg-source -x "$out/src/tallowick_${version}.dsc" "$out/build/tallowick"
(cd "$out/build/tallowick" && dpkg-buildpackage -b -uc -us --no-sign)
mv "$out"/src/tallowick_"${version}".{dsc,tar.xz} "$out"/src/tallowick_"${version}"_source.* "$out"/
mv "$out"/build/*.deb "$out"/build/tallowick_"${version}"_"$arch".{buildinfo,changes} "$out"/
mv "$out"/build/*.ddeb "$out"/ 2>/dev/null || true
rm -rf "$out/src" "$out/build"
echo "package: built in $((SECONDS - start)) s"

if ((lintian)); then
  echo "== lintian"
  lintian_status=0
  lintian --fail-on error "$out/tallowick_${version}_${arch}.changes" "$out/tallowick_${version}.dsc" ||
    lintian_status=$?
  if ((lintian_status != 0)); then
    echo "package: lintian reported errors" >&2
    exit 1
  fi
fi

echo "== packages ($version)"
for file in "$out"/tallowick*_"${version}"*.deb "$out/tallowick_${version}.dsc" "$out/tallowick_${version}.tar.xz"; do
  printf '%s\t%s KiB\n' "$(basename "$file")" "$(( ($(stat -c %s "$file") + 1023) / 1024 ))"
done

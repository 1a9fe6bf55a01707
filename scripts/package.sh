#!/usr/bin/env bash
# Builds the Debian package vantor_<version>_amd64.deb with Debian's own tools
# (dpkg-buildpackage, debhelper; the recipe is debian/), checks it with
# lintian, puts it with its .buildinfo and .changes (and the debug symbols'
# package) into build/package/ and prints the .deb's path.
#
# dpkg-buildpackage writes beside the tree it builds, so the build runs in a
# temporary copy of the tree: the tracked files and the untracked ones git
# does not ignore, as they are in the working tree.
#
# The version is the tree's own, the one `vantor -version` prints
# (cmake/version.cmake: git describe --tags --long --always), in Debian's
# form:
#   v1.4.0-0-g1a2b3c4   (on the tag)   -> 1.4.0
#   v1.4.0-7-g1a2b3c4                  -> 1.4.0+7.g1a2b3c4
#   v2.0.0-rc1-0-g1a2b3c4              -> 2.0.0~rc1
#   1a2b3c4             (no tag yet)   -> 0~<commits on HEAD>.g1a2b3c4
# debian/changelog is written for that version in the copy; the tree holds no
# version number of its own.
#
# Environment: JOBS (parallel jobs; the number of CPUs), PACKAGE_DIR (where
# the results go; build/package).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${PACKAGE_DIR:-$ROOT/build/package}
JOBS=${JOBS:-$(nproc)}

die() {
  echo "package.sh: $*" >&2
  exit 1
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vantor-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The values -version will print, from the script that writes them.
cmake -DSOURCE_DIR="$ROOT" -DOUTPUT="$tmp/version.h" -P cmake/version.cmake
value() { sed -n "s/^#define $1 \"\\(.*\\)\"\$/\\1/p" "$tmp/version.h"; }
describe=$(value VANTOR_VERSION)
commit=$(value VANTOR_GIT_COMMIT)
if [ -z "$describe" ] || [ -z "$commit" ]; then die "no version: is $ROOT a git checkout?"; fi
if [[ $describe =~ ^v?([0-9].*)-([0-9]+)-g([0-9a-f]+)$ ]]; then
  version=${BASH_REMATCH[1]//-/\~}
  [ "${BASH_REMATCH[2]}" = 0 ] || version+="+${BASH_REMATCH[2]}.g${BASH_REMATCH[3]}"
elif [[ $describe =~ ^[0-9a-f]+$ ]]; then
  version="0~$(git rev-list --count HEAD).g$describe"
else
  die "cannot write \"$describe\" as a Debian version (a tag must start with a digit or v<digit>)"
fi

src=$tmp/vantor-$version
mkdir "$src"
git ls-files -z --cached --others --exclude-standard |
  tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$src"
printf '%s\n%s\n' "$describe" "$commit" >"$src/.tarball-version"
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
cat >"$src/debian/changelog" <<EOF
vantor ($version) unstable; urgency=medium

  * Built from commit $commit ($describe).

 -- $maintainer  $(date -R -d "@$(git log -1 --format=%ct)")
EOF

echo "package.sh: building vantor $version (log: $OUT/build.log)" >&2
mkdir -p "$OUT"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$JOBS" dpkg-buildpackage -b -us -uc) \
  >"$OUT/build.log" 2>&1; then
  tail -n 40 "$OUT/build.log" >&2
  die "dpkg-buildpackage failed; the whole log is $OUT/build.log"
fi

rm -f "$OUT"/vantor_*.deb "$OUT"/vantor-dbgsym_*.deb "$OUT"/vantor_*.buildinfo "$OUT"/vantor_*.changes
mv "$tmp"/vantor*_"$version"_amd64.deb "$tmp"/vantor_"$version"_amd64.buildinfo \
  "$tmp"/vantor_"$version"_amd64.changes "$OUT"/
deb=$OUT/vantor_${version}_amd64.deb

# Errors fail the build; the warnings left are explained in
# debian/vantor.lintian-overrides.
root=()
[ "$(id -u)" -ne 0 ] || root=(--allow-root)
if ! lintian "${root[@]}" --fail-on error --tag-display-limit 0 "$deb" >&2; then
  die "lintian found errors in $deb"
fi
echo "$deb"

#!/usr/bin/env bash
# Formats the tree's C++ sources (src/, bench/, fuzz/) with clang-format and
# the root .clang-format.
#
#   scripts/format.sh            rewrites every file that differs
#   scripts/format.sh --check    changes nothing; lists the files that differ
#                                and exits 1 when there is any
#   scripts/format.sh FILE...    only these files (either mode)
#
# clang-format's output changes between major versions: the tree is formatted
# with Debian 12's clang-format 14 (scripts/install-deps.sh installs it).
# CLANG_FORMAT=<binary> picks another one.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
case "${1:-}" in
  -h | --help)
    sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
    exit 0
    ;;
  -*)
    echo "usage: $0 [--check] [FILE...]" >&2
    exit 2
    ;;
esac

if [ -z "${CLANG_FORMAT:-}" ]; then
  CLANG_FORMAT=clang-format
  command -v clang-format-14 >/dev/null 2>&1 && CLANG_FORMAT=clang-format-14
fi
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "format: $CLANG_FORMAT not found (scripts/install-deps.sh installs clang-format)" >&2
  exit 2
fi

files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  # Tracked and new (not ignored) files, so a file not yet added is formatted
  # too; without git, every source below the three folders.
  if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$PWD" ]; then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
      'src/*.cpp' 'src/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h' | sort -u)
  else
    mapfile -t files < <(find src bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) | sort)
  fi
fi
# A file deleted from the work tree but still in the index is skipped.
present=()
for f in "${files[@]}"; do
  [ -f "$f" ] && present+=("$f")
done
if [ ${#present[@]} -eq 0 ]; then
  echo "format: no files to format" >&2
  exit 0
fi

if [ $check -eq 0 ]; then
  printf '%s\0' "${present[@]}" | xargs -0 "$CLANG_FORMAT" -i --style=file
  exit 0
fi

differ=()
for f in "${present[@]}"; do
  if ! "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f"; then
    differ+=("$f")
  fi
done
if [ ${#differ[@]} -gt 0 ]; then
  echo "format: ${#differ[@]} file(s) differ from .clang-format ($("$CLANG_FORMAT" --version | head -n 1)):"
  printf '  %s\n' "${differ[@]}"
  echo "format: run scripts/format.sh to rewrite them"
  exit 1
fi
echo "format: ${#present[@]} files match .clang-format"

#!/usr/bin/env bash
# Every tracked .cpp and .h file must be as the repository's .clang-format
# lays it out. Skips (status 77) where it cannot judge: no clang-format, or
# a source tree that is no git checkout (an unpacked release).
#
#   check_format.sh SOURCE_DIR
set -euo pipefail
source_dir=$1

if ! command -v clang-format >/dev/null; then
  echo "check_format: clang-format not found (Debian package clang-format)"
  exit 77
fi
if ! git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check_format: $source_dir is not a git checkout"
  exit 77
fi
cd "$source_dir"
git ls-files -z -- '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror
echo "check_format: $(git ls-files -- '*.cpp' '*.h' | wc -l) files as .clang-format lays them out"

#!/usr/bin/env bash
# Formatting and static analysis: clang-format in check mode over every tracked C++ file, then
# clang-tidy (the checks in .clang-tidy, any finding an error) over every translation unit the
# project compiles: the relay, the test suites, the benchmarks and the fuzz target.
#
#   scripts/lint.sh            everything
#   scripts/lint.sh FILE...    only these files (a header is checked on its own)
#
# JOBS (default 2) clang-tidy processes run at once. Silent when all is clean; otherwise it
# prints each finding once and exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --tidy-one ]]; then
    # One clang-tidy run, started by xargs below: its output is kept in the results folder only
    # when it found something.
    results=$2 file=$3
    log=$(mktemp "$results/tidy.XXXXXX")
    if clang-tidy -p build/lint --quiet "$file" >"$log" 2>&1; then
        rm -f "$log"
    else
        mv "$log" "$log.failed"
    fi
    exit 0
fi

jobs=${JOBS:-2}
status=0
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

if [[ $# -gt 0 ]]; then
    files=()
    for file in "$@"; do
        [[ -f $file ]] || { echo "lint: no such file: $file" >&2; exit 2; }
        case "$file" in
            *.cpp | *.h) files+=("$(realpath --relative-to=. "$file")") ;;
            *) echo "lint: not a C++ file: $file" >&2; exit 2 ;;
        esac
    done
else
    mapfile -t files < <(git ls-files '*.cpp' '*.h')
fi

# 1. Formatting, against the one .clang-format at the root.
if ! clang-format --dry-run --Werror "${files[@]}" 2>"$results/format"; then
    cat "$results/format" >&2
    echo "lint: clang-format: the files above differ from .clang-format (clang-format -i FILE)" >&2
    status=1
fi

# 2. The compilation database of every target: tests, benchmarks and the fuzz target switched
# on, compiled by the default compiler. Nothing is compiled. The shell's sources include the
# headers that uic generates from the Designer forms, so those are made, by uic's command alone:
# through ninja they would wait for the libraries the shell links. moc's output is needed by no
# source, only by its own generated translation unit, which is not linted.
cmake --preset lint >/dev/null
while read -r form; do
    sh -c "$(ninja -C build/lint -t commands -s "$form")"
done < <(ninja -C build/lint -t targets all |
    sed -n 's/^\(ui_[A-Za-z0-9_]*\.h\): CUSTOM_COMMAND$/\1/p')

# The project's own translation units in the database, relative to the root; those generated
# into build/ are left out.
root=$(pwd -P)
mapfile -t units < <(sed -n 's/^  "file": "\(.*\)",\{0,1\}$/\1/p' build/lint/compile_commands.json |
    sed -n "s|^$root/||p" | grep -v '^build/')

if [[ $# -gt 0 ]]; then
    tidy=("${files[@]}")
    sources=$(printf '%s\n' "${files[@]}" | grep '\.cpp$' || true)
else
    tidy=("${units[@]}")
    sources=$(git ls-files '*.cpp')
fi
# A source that no target compiles would escape the checks unnoticed.
while read -r file; do
    echo "lint: no target compiles $file, so clang-tidy cannot check it" >&2
    status=1
done < <(comm -23 <(sort <<<"$sources" | grep . || true) <(printf '%s\n' "${units[@]}" | sort))

# 3. clang-tidy, JOBS files at a time.
if ! printf '%s\0' "${tidy[@]}" | xargs -0 -r -n 1 -P "$jobs" "$0" --tidy-one "$results"; then
    echo "lint: clang-tidy could not be run" >&2
    exit 2
fi
shopt -s nullglob
failed=("$results"/*.failed)
if [[ ${#failed[@]} -gt 0 ]]; then
    # A header's finding shows in every file that includes it: each diagnostic, with its source
    # lines and notes, is printed once; clang's closing counts are left out.
    cat "${failed[@]}" | awk '
        BEGIN { keep = 1 }
        /^[0-9]+ (warning|error)s? (and [0-9]+ (warning|error)s? )?generated\.$/ { next }
        /^Error while processing / { next }
        /^.+:[0-9]+:[0-9]+: (warning|error): / { keep = !seen[$0]++ }
        keep
    ' | sed "s|^$root/||" >&2
    echo "lint: clang-tidy: findings in ${#failed[@]} of ${#tidy[@]} files" >&2
    status=1
fi
exit $status

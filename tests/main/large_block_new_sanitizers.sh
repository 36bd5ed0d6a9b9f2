#!/usr/bin/env bash
# The executables' operator new must give way to a sanitizer's allocator under GCC and clang
# alike: compiled with each sanitizer, the file defines no operator new; compiled without one,
# it does. A compiler that is not installed is passed over, and said so.
#
#   large_block_new_sanitizers.sh SRC_DIR
set -euo pipefail
src=${1:?usage: $0 SRC_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
checked=0
for compiler in g++ clang++-16; do
    if ! command -v "$compiler" >/dev/null; then
        echo "$compiler: not installed, passed over"
        continue
    fi
    for sanitizer in none address thread; do
        flags=(-std=c++2b -O1 -I "$src" -c "$src/main/large_block_new.cpp" -o "$work/new.o")
        [ "$sanitizer" = none ] || flags+=("-fsanitize=$sanitizer")
        "$compiler" "${flags[@]}"
        defined=0
        nm --defined-only "$work/new.o" | grep -q ' _Znwm$' && defined=1
        want=0
        [ "$sanitizer" = none ] && want=1
        if [ "$defined" -ne "$want" ]; then
            echo "$compiler with sanitizer '$sanitizer': operator new defined=$defined, expected $want" >&2
            exit 1
        fi
        echo "$compiler with sanitizer '$sanitizer': operator new defined=$defined, as expected"
        checked=$((checked + 1))
    done
done
[ "$checked" -gt 0 ] || { echo "no compiler to check with" >&2; exit 1; }

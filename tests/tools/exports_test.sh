#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The added libraries export their C interface and nothing else: the dynamic symbol table's
# defined names are exactly the functions their public header declares (as the C compiler itself
# lists them), and the soname carries the ABI version, not the full release.
# usage: exports_test.sh <library file> <public header> <expected soname>
set -u
library=$1 header=$2 soname=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Every function the header declares, from the compiler's own prototype list.
cc -fsyntax-only -aux-info "$scratch/prototypes" -x c "$header" 2>"$scratch/cc.log" || { cat "$scratch/cc.log"; fail "compiling $header"; }
grep -F "/* $header:" "$scratch/prototypes" | sed -n 's|^/\* [^*]* \*/ [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\) (.*|\1|p' | sort -u >"$scratch/declared"
[ -s "$scratch/declared" ] || fail "no function found in $header"

# What the library exports: defined dynamic symbols, without their version tag; the version
# node itself (an absolute symbol) is no export of code or data.
nm -D --defined-only "$library" >"$scratch/nm" || fail "nm $library"
awk '$2 != "A" {sub(/@.*/, "", $3); print $3}' "$scratch/nm" | sort -u >"$scratch/exported"
if ! diff -u "$scratch/declared" "$scratch/exported" >"$scratch/diff"; then
  cat "$scratch/diff"
  fail "$library exports other symbols than the functions $header declares (- declared only, + exported only)"
fi
awk '$2 != "A" && $2 != "T" {print}' "$scratch/nm" | grep -q . && fail "exports that are not code: $(awk '$2 != "A" && $2 != "T"' "$scratch/nm")"

actual=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$actual" = "$soname" ] || fail "soname of $library is '$actual', not $soname"
echo "PASS: $(wc -l <"$scratch/exported") functions, soname $actual"

#!/usr/bin/env bash
# The documents agree with the tools and with each other: each option of
# lumpstat-scan --help and each field of its records is in the changelog,
# in the entry of the release that added it; the editions' manual page
# names lumpstat-scan; the README and the scan's manual page give one
# advice on find and --files0-from (the list first, never a pipe); the
# README says how to unpack the Windows zip where GNU tar cannot.
#   check_docs.sh SOURCEDIR SCAN EXAMPLE DAMAGED SCRATCH
set -euo pipefail
src=$1 scan=$2 example=$3 damaged=$4 scratch=$5
changelog=$src/doc/debian/changelog readme=$src/README.md

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# entry VERSION: the changelog's entry of that release.
entry() { awk -v head="lumpstat ($1)" 'index($0, head) == 1 { on = 1; next } /^lumpstat \(/ { on = 0 } on' "$changelog"; }
# words TEXT: the text with its lines joined, so that a name broken at a
# line end is still found.
words() { tr '\n' ' ' <<<"$1" | tr -s ' '; }

# The release that added each option; an option --help lists that is not
# here fails, so that a new option gets its entry.
declare -A added=(
  [--format]=1.1.0 [--check]=1.1.0 [--expect]=1.1.0 [--jobs]=1.1.0 [--files0-from]=1.1.0
  [--quiet]=1.1.0 [--help]=1.1.0 [--version]=1.1.0 [--check=deep]=1.2.0 [--exclude]=1.2.0
  [--max-depth]=1.2.0 [--summary]=1.2.0 [--archives]=1.2.0 [--contents]=1.2.0
)
options=$("$scan" --help | sed -n 's/^ *\(-[A-Za-z], \)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' | sort -u)
[ "$(grep -c . <<<"$options")" -ge 10 ] || fail "--help lists too few options: $options"
for option in $options --check=deep; do
  release=${added[$option]:-}
  if [ -z "$release" ]; then
    fail "$option: no release is known to have added it (add it to check_docs.sh and the changelog)"
    continue
  fi
  [[ " $(words "$(entry "$release")") " =~ [^a-z0-9-]$option[^a-z0-9-] ]] ||
    fail "$option is not in the changelog entry of $release"
done

# Every field of the records: the csv header's columns and the jsonl keys
# of a reported map, a failed one and a name that is not UTF-8.
rm -rf "$scratch" && mkdir -p "$scratch"
cp "$example" "$scratch/good.bsp" && cp "$damaged" "$scratch/bad.bsp" && cp "$damaged" "$scratch/"$'\xff'.bsp
fields=$( (cd "$scratch" && "$scan" -j1 --format=csv good.bsp | head -n 1 | tr -d '\r' | tr ',' '\n'
           { "$scan" -j1 --format=jsonl good.bsp bad.bsp $'\xff'.bsp 2>/dev/null || true; } |
             grep -ao '"[a-z_]*":' | tr -d '":') |
         sort -u)
[ "$(grep -c . <<<"$fields")" -ge 40 ] || fail "too few fields found: $fields"
log=$(words "$(cat "$changelog")")
for field in $fields; do
  [[ " $log " =~ [^a-z0-9_]$field[^a-z0-9_] ]] || fail "the field $field is in no changelog entry"
done

# The editions' manual page names the scan where it says that a run stops
# at the first failure, and in SEE ALSO.
page=$src/doc/lumpstat.1
sed -n '/^\.SH SEE ALSO/,/^\.SH/p' "$page" | grep -q '^\.BR lumpstat\\-scan (1)' ||
  fail "lumpstat.1: SEE ALSO does not name lumpstat-scan(1)"
grep -A2 'stops at the first such failure' "$page" | grep -q 'lumpstat\\-scan' ||
  fail "lumpstat.1 does not name lumpstat-scan where a run stops at the first failure"

# One advice on find and --files0-from: the list is made first, and no
# document pipes find into the scan.
scanpage=$src/doc/lumpstat-scan.1
for doc in "$readme" "$scanpage"; do
  text=$(sed 's/\\-/-/g' "$doc")
  if grep -A1 -e '-print0 *|' <<<"$text" | grep -q 'lumpstat-scan'; then
    fail "$doc pipes find into lumpstat-scan"
  fi
  grep -A1 -e '-print0 > *maps.list &&' <<<"$text" | grep -q 'lumpstat-scan.*--files0-from=maps.list' ||
    fail "$doc does not show find's list made first for --files0-from"
done

# The Windows zip: what works on Windows, and unzip elsewhere; GNU tar
# cannot unpack a zip, so tar is named as Windows's own.
row=$(grep -e '-windows.zip` |' "$readme")
for way in "Extract All" "Expand-Archive" "Windows's own \`tar -xf" "unzip lumpstat-V-x86_64-windows.zip"; do
  [[ $row == *"$way"* ]] || fail "README's Windows row does not say: $way"
done
if grep -v "Windows's own" <<<"$row" | grep -q 'tar -xf'; then
  fail "README gives tar -xf for the zip without saying whose tar"
fi

rm -rf "$scratch"
[ $failures -eq 0 ] || exit 1
echo "ok: documents"

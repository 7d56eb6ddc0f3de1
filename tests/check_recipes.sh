#!/usr/bin/env bash
# Runs each of the README's collection recipes on a small collection of good
# and damaged maps and checks that it does what the README says: every good
# map's report is in all.txt, each damaged map's error too, and failed.txt
# names exactly the damaged maps (the recipe for sound collections is given
# good maps only); the scan's recipes exit with 1 and failed.txt has one
# line for each damaged map, naming it. The collection holds a map named in
# upper case and a folder named *.bsp, which every recipe must take as a map
# and as a folder. Run where the folder does not exist, every recipe fails:
# those that run find end with its status, 1, and its message.
# The --contents recipes run on a collection of their own: maps with titles
# and texture names of their own, two pairs of maps of the same bytes under
# other names, and damaged maps, among them the largest; they need jq (Debian
# package jq) and are skipped without it, the run then ending with status 77
# after the others have passed.
# The SQLite recipes load the scan's csv and answer their questions with
# exactly the answers the collection holds, the same after the load is run
# a second time; a link to a map counts once more, but not in the load
# made from find's list of regular files. Without sqlite3 (Debian package
# sqlite3) they are skipped, status 77, after the others have passed.
#   check_recipes.sh README BINDIR SCANDIR EXAMPLE DAMAGED SCRATCH
set -euo pipefail
README=$1 bin=$(cd "$2" && pwd) scanbin=$(cd "$3" && pwd) example=$4 damaged=$5 scratch=$6
. "$(dirname "$0")/recipes.sh"
export PATH=$bin:$scanbin:$PATH

fail() { echo "FAIL: $*"; exit 1; }

check() {  # recipe name, whether it is given damaged maps
  local name=$1 withdamaged=$2 commands
  commands=$(recipe "$name")
  [ -n "$commands" ] || fail "no recipe '$name' in $README"
  rm -rf "$scratch" && mkdir -p "$scratch/maps/sub dir" "$scratch/maps/folder.bsp"
  local good=() bad=()
  for i in $(seq 1 120); do good+=("maps/map $i.bsp"); done
  good+=("maps/sub dir/-dash.bsp" "maps/sub dir/it's.bsp" "maps/UPPER.BSP" "maps/folder.bsp/inner.bsp")
  if [ "$withdamaged" = yes ]; then bad=("maps/bad 7.bsp" "maps/sub dir/bad 60.bsp" "maps/zz.bsp"); fi
  for m in "${good[@]}"; do cp "$example" "$scratch/$m"; done
  for m in "${bad[@]}"; do cp "$damaged" "$scratch/$m"; done
  local status=0
  (cd "$scratch" && sh -c "$commands") || status=$?
  case $name in
    scan*) [ $status -eq 1 ] || fail "'$name' exited with status $status, not 1" ;;
    *) [ $status -eq 0 ] || fail "'$name' exited with status $status" ;;
  esac
  local all failed
  all=$(cat "$scratch/all.txt")
  for m in "${good[@]}"; do
    [[ $all == *"$(cd "$scratch" && lumpstat "$m")"* ]] || fail "'$name': no report of $m"
  done
  for m in "${bad[@]}"; do
    [[ $all == *"$(cd "$scratch" && lumpstat "$m")"* ]] || fail "'$name': no error of $m"
  done
  if [[ $name == scan* ]]; then
    failed=$(sort "$scratch/failed.txt")
    [ "$failed" = "$(for m in "${bad[@]}"; do
                      printf 'lumpstat-scan: "%s": LoadBSPFile: odd lump size\n' "$m"; done | sort)" ] ||
      fail "'$name': failed.txt holds $(head -c 300 <<<"$failed")"
  elif [ -e "$scratch/failed.txt" ] || [ "$withdamaged" = yes ]; then
    failed=$(sort "$scratch/failed.txt")
    [ "$failed" = "$(printf '%s\n' "${bad[@]}" | sort | sed '/^$/d')" ] ||
      fail "'$name': failed.txt holds $(head -c 300 <<<"$failed")"
  fi

  # No collection at all.
  rm -rf "$scratch" && mkdir -p "$scratch"
  status=0
  (cd "$scratch" && sh -c "$commands") 2>"$scratch.stderr" || status=$?
  case $commands in
    find*)
      [ $status -eq 1 ] || fail "'$name' on a missing folder exited with status $status, not find's 1"
      grep -q "^find: .maps.: No such file or directory" "$scratch.stderr" ||
        fail "'$name' on a missing folder: standard error holds $(head -c 300 "$scratch.stderr")"
      [ ! -e "$scratch/all.txt" ] || fail "'$name' on a missing folder ran past find" ;;
    *)
      [ $status -ne 0 ] || fail "'$name' on a missing folder exited with status 0" ;;
  esac
  rm -f "$scratch.stderr"
  echo "ok: $name"
}

# The little-endian int32 at byte offset $2 of file $1.
word() { od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '; }

check_sqlite() {
  command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3 is not installed (Debian package sqlite3)"; exit 77; }
  rm -rf "$scratch" && mkdir -p "$scratch/maps/sub dir"
  local good=() many=() m
  for i in $(seq 1 40); do good+=("maps/map $i.bsp"); done
  good+=("maps/sub dir/it's, \"quoted\".bsp")
  for m in "${good[@]}"; do cp "$example" "$scratch/$m"; done
  # Maps of 60 textures: the example with its count word raised, which the
  # texture directory's lump still holds.
  local textures
  textures=$(word "$example" 20)
  for m in "maps/many 1.bsp" "maps/sub dir/many 2.bsp"; do
    cp "$example" "$scratch/$m"
    printf '\074\000\000\000' | dd of="$scratch/$m" bs=1 seek="$textures" conv=notrunc status=none
    many+=("$m")
  done
  for m in "maps/bad 1.bsp" "maps/sub dir/bad 2.bsp"; do cp "$damaged" "$scratch/$m"; done
  head -c 100 "$example" > "$scratch/maps/short.bsp"
  local load=$(recipe "sqlite load") bykind=$(recipe "sqlite damaged by kind")
  local perlump=$(recipe "sqlite bytes per lump") manyquery=$(recipe "sqlite many textures")
  local nolinks=$(recipe "sqlite scan without links")
  [ -n "$load" ] && [ -n "$bykind" ] && [ -n "$perlump" ] && [ -n "$manyquery" ] && [ -n "$nolinks" ] ||
    fail "a SQLite recipe is missing from $README"
  # The scan of the load is its first line, which the load without links
  # replaces: the rest reads all.csv only.
  local rest
  rest=$(sed 1d <<<"$load")
  [[ $(head -n 1 <<<"$load") == lumpstat-scan* && $rest != *lumpstat-scan* ]] ||
    fail "'sqlite load' does not start with its scan alone"
  local run
  for run in first second; do
    (cd "$scratch" && sh -c "$load") || fail "'sqlite load' exited with status $? ($run run)"
  done
  [ "$(wc -l < "$scratch/failed.txt")" -eq 3 ] || fail "'sqlite load': failed.txt holds $(cat "$scratch/failed.txt")"
  [ "$(sqlite3 "$scratch/maps.db" "SELECT count(*) FROM maps")" -eq $(( ${#good[@]} + 2 + 3 )) ] ||
    fail "after a second 'sqlite load' maps.db holds $(sqlite3 "$scratch/maps.db" "SELECT count(*) FROM maps") rows"

  local got want
  got=$(cd "$scratch" && sh -c "$bykind")
  want=$(printf 'lump-size|2\ntoo-short|1')
  [ "$got" = "$want" ] || fail "'sqlite damaged by kind' gives $got"

  # Every reported map is the example's lumps: the sum is their sizes
  # times the number of maps, from the edition's report and the header.
  local reported=$(( ${#good[@]} + ${#many[@]} ))
  want=$(lumpstat "$example" | awk -v n=$reported 'NF >= 2 && $NF ~ /^[0-9]+$/ { print $(NF - 1) " = " $NF * n }'
         echo "models = $(( $(word "$example" 120) * reported ))")
  local totals=$want
  got=$(cd "$scratch" && sh -c "$perlump" | sed 's/^ *//')
  [ "$got" = "$want" ] || fail "'sqlite bytes per lump' gives:
$got
where the maps hold:
$want"

  got=$(cd "$scratch" && sh -c "$manyquery")
  want=$(printf '%s\n' "${many[@]}" | LC_ALL=C sort)
  [ "$got" = "$want" ] || fail "'sqlite many textures' gives $got"
  # The columns are typed: a reported map's numbers are integers.
  got=$(cd "$scratch" && sqlite3 maps.db "SELECT DISTINCT typeof(version), typeof(textures_count), typeof(models_size) FROM reported")
  [ "$got" = "integer|integer|integer" ] || fail "the columns hold $got"

  # A link to a map in the walk is a map once more; the load from find's
  # list of regular files leaves it out, and its totals are the maps'.
  ln -s "map 1.bsp" "$scratch/maps/link.bsp"
  (cd "$scratch" && sh -c "$load") || fail "'sqlite load' with a link exited with status $?"
  got=$(cd "$scratch" && sqlite3 maps.db "SELECT count(*) FROM reported")
  [ "$got" -eq $((reported + 1)) ] || fail "the walk with a link reports $got maps, not $((reported + 1))"
  local status=0
  (cd "$scratch" && sh -c "$nolinks") || status=$?
  [ $status -eq 1 ] || fail "'sqlite scan without links' exited with status $status, not 1"
  (cd "$scratch" && sh -c "$rest") || fail "'sqlite load' after the scan without links exited with status $?"
  got=$(cd "$scratch" && sh -c "$perlump" | sed 's/^ *//')
  [ "$got" = "$totals" ] || fail "'sqlite bytes per lump' without links gives:
$got
where the maps hold:
$totals"
  got=$(cd "$scratch" && sqlite3 maps.db "SELECT count(*) FROM reported")
  [ "$got" -eq $reported ] || fail "the load without links reports $got maps, not $reported"
  echo "ok: sqlite"
}

# The example with its entity text one block of the given title, its first
# texture named as given, and the given number of zero bytes after it.
variant() {  # file title texture extra
  cp "$example" "$1"
  local entities textures first
  entities=$(printf '{ "classname" "worldspawn" "message" "%s" }' "$2")
  printf '%-250s' "$entities" | dd of="$1" bs=1 seek="$(word "$example" 4)" conv=notrunc status=none
  textures=$(word "$example" 20)
  first=$(word "$example" $((textures + 4)))
  printf '%s\0' "$3" | dd of="$1" bs=1 seek=$((textures + first)) conv=notrunc status=none
  head -c "$4" /dev/zero >> "$1"
}

# The lines of GOT and WANT, each sorted, are the same.
same() {  # what got want
  [ "$(LC_ALL=C sort <<<"$2")" = "$(LC_ALL=C sort <<<"$3")" ] || fail "'$1' gives:
$2
where the collection holds:
$3"
}

contents_collection() {
  rm -rf "$scratch" && mkdir -p "$scratch/maps/sub dir"
  local m=$scratch/maps
  variant "$m/a.bsp" "Alpha" wall 0
  cp "$m/a.bsp" "$m/sub dir/a copy.bsp"
  variant "$m/b.bsp" "Beta" sky 100
  cp "$m/b.bsp" "$m/sub dir/b again.bsp"
  variant "$m/c.bsp" "Gamma, the third" wall 200
  for i in 1 2 3 4 5 6 7 8; do variant "$m/d$i.bsp" "Map $i" floor $((300 + 10 * i)); done
  cp "$damaged" "$m/bad.bsp" && head -c 5000 /dev/zero >> "$m/bad.bsp"
  head -c 100 "$example" > "$m/short.bsp"
}

# The ten largest files of at least a header's size, as SIZE SEP PATH.
largest() {  # separator
  (cd "$scratch" && find maps -type f -size +123c -printf "%s$1%p\n") | LC_ALL=C sort -t"$1" -k1,1nr -k2,2 | head -n 10
}

check_contents() {
  command -v jq >/dev/null || { echo "SKIP: jq is not installed (Debian package jq)"; skipped=yes; return; }
  contents_collection
  local scan=$(recipe "contents") dups=$(recipe "jq duplicates") texture=$(recipe "jq texture")
  local titles=$(recipe "jq titles") big=$(recipe "jq largest")
  [ -n "$scan" ] && [ -n "$dups" ] && [ -n "$texture" ] && [ -n "$titles" ] && [ -n "$big" ] ||
    fail "a --contents recipe is missing from $README"
  local status=0
  (cd "$scratch" && sh -c "$scan") || status=$?
  [ $status -eq 1 ] || fail "'contents' exited with status $status, not 1"
  [ "$(wc -l < "$scratch/failed.txt")" -eq 2 ] || fail "'contents': failed.txt holds $(cat "$scratch/failed.txt")"
  same "jq duplicates" "$(cd "$scratch" && sh -c "$dups")" \
    "$(printf 'maps/a.bsp maps/sub dir/a copy.bsp\nmaps/b.bsp maps/sub dir/b again.bsp')"
  same "jq texture" "$(cd "$scratch" && sh -c "$texture")" \
    "$(printf 'maps/a.bsp\nmaps/c.bsp\nmaps/sub dir/a copy.bsp')"
  same "jq titles" "$(cd "$scratch" && sh -c "$titles")" \
    "$(printf 'maps/a.bsp\tAlpha\nmaps/sub dir/a copy.bsp\tAlpha\nmaps/b.bsp\tBeta\nmaps/sub dir/b again.bsp\tBeta\n'
       printf 'maps/c.bsp\tGamma, the third\n'; for i in 1 2 3 4 5 6 7 8; do printf 'maps/d%s.bsp\tMap %s\n' $i $i; done)"
  local got want
  got=$(cd "$scratch" && sh -c "$big")
  want=$(largest $'\t')
  [ "$got" = "$want" ] || fail "'jq largest' gives:
$got
where the collection holds:
$want"
  grep -q "bad.bsp" <<<"$got" || fail "'jq largest' leaves out the damaged map"
  echo "ok: contents"
}

check_sqlite_contents() {
  contents_collection
  local load=$(recipe "sqlite load") dups=$(recipe "sqlite duplicates") big=$(recipe "sqlite largest")
  [ -n "$dups" ] && [ -n "$big" ] || fail "a SQLite --contents recipe is missing from $README"
  (cd "$scratch" && sh -c "$load") || fail "'sqlite load' exited with status $?"
  same "sqlite duplicates" "$(cd "$scratch" && sh -c "$dups")" \
    "$(printf 'maps/a.bsp\nmaps/sub dir/a copy.bsp\nmaps/b.bsp\nmaps/sub dir/b again.bsp')"
  local got want
  got=$(cd "$scratch" && sh -c "$big")
  want=$(largest '|')
  [ "$got" = "$want" ] || fail "'sqlite largest' gives:
$got
where the collection holds:
$want"
  got=$(cd "$scratch" && sqlite3 maps.db "SELECT title FROM maps WHERE path = 'maps/c.bsp'")
  [ "$got" = "Gamma, the third" ] || fail "the title column holds $got"
  echo "ok: sqlite contents"
}

check "scan" yes
check "scan from find" yes
check "every map" yes
check "one map per run" yes
check "sound collection" no
skipped=
check_contents
check_sqlite
check_sqlite_contents
[ -z "$skipped" ] || exit 77

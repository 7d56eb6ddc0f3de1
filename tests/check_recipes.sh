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

check "scan" yes
check "scan from find" yes
check "every map" yes
check "one map per run" yes
check "sound collection" no
check_sqlite

#!/usr/bin/env bash
# The shell completion of the editions and lumpstat-scan, in one shell:
# its script loads without error, every long option lumpstat-scan --help
# lists is completed, and options, their values and the maps and folders
# given as arguments complete as they should.
#   check_completion.sh bash|zsh|fish SCRIPT SCAN SCRATCH
set -euo pipefail
shell=$1 script=$(cd "$(dirname "$2")" && pwd)/$(basename "$2") scan=$3 scratch=$4

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect WHAT GOT WANT: GOT and WANT (lines, in any order) are the same.
expect() {
  if [ "$(sort <<<"$2")" != "$(sort <<<"$3")" ]; then
    fail "$1: got [$(tr '\n' ' ' <<<"$2")], want [$(tr '\n' ' ' <<<"$3")]"
  fi
}

# The long options --help lists, each with its "=" when it takes a value.
options=$("$scan" --help | sed -n 's/^ *\(-[A-Za-z], \)\{0,1\}\(--[a-z0-9-]*=\{0,1\}\).*/\2/p' | sort -u)
[ "$(grep -c . <<<"$options")" -ge 8 ] || fail "--help lists too few options: $options"

# A folder of maps in both letter cases, other files and folders.
# The collection has a folder of its own: the shells' files stay out of it.
rm -rf "$scratch" && mkdir -p "$scratch/maps/sub" "$scratch/maps/folder.bsp" && cd "$scratch/maps"
touch a.bsp B.BSP notes.txt 'two words.bsp' sub/c.bsp sub/d.txt pack.ZIP more.tar.gz
names=$'a.bsp\nB.BSP\ntwo words.bsp'

case $shell in
bash)
  bash -n "$script" || fail "bash -n $script"
  . "$script"
  # complete FUNCTION WORD...: the replies FUNCTION gives for the last WORD,
  # one per line, as bash calls it for the command line WORD... with '='
  # among its word breaks (its default) or not, as the words are split.
  complete() {
    local function=$1; shift
    COMP_WORDS=("$@") COMP_CWORD=$(($# - 1)) COMPREPLY=()
    COMP_LINE="$*" COMP_POINT=${#COMP_LINE}
    "$function"
    [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}"
  }
  expect "lumpstat-scan --fo" "$(complete _lumpstat_scan lumpstat-scan --fo)" "--format="
  expect "lumpstat-scan --format=" "$(complete _lumpstat_scan lumpstat-scan --format =)" $'report\njsonl\ncsv'
  expect "lumpstat-scan --format=j" "$(complete _lumpstat_scan lumpstat-scan --format = j)" "jsonl"
  expect "lumpstat-scan --format= as one word" "$(complete _lumpstat_scan lumpstat-scan --format=)" \
    $'--format=report\n--format=jsonl\n--format=csv'
  expect "lumpstat-scan --format c" "$(complete _lumpstat_scan lumpstat-scan --format c)" "csv"
  expect "lumpstat-scan -f" "$(complete _lumpstat_scan lumpstat-scan -q -f '')" $'report\njsonl\ncsv'
  expect "lumpstat-scan --check=" "$(complete _lumpstat_scan lumpstat-scan --check =)" $'full\ncount\ndeep'
  expect "lumpstat-scan -c d" "$(complete _lumpstat_scan lumpstat-scan -c d)" "deep"
  expect "lumpstat-scan --expect=" "$(complete _lumpstat_scan lumpstat-scan --expect = '')" $'28\n29'
  expect "lumpstat-scan --jobs=" "$(complete _lumpstat_scan lumpstat-scan --jobs =)" ""
  expect "lumpstat-scan --exclude=" "$(complete _lumpstat_scan lumpstat-scan --exclude =)" ""
  expect "lumpstat-scan --max-depth" "$(complete _lumpstat_scan lumpstat-scan --max-depth '')" ""
  expect "lumpstat-scan --files0-from=" "$(complete _lumpstat_scan lumpstat-scan --files0-from = '')" \
    $'a.bsp\nB.BSP\nnotes.txt\ntwo words.bsp\nsub\nfolder.bsp\npack.ZIP\nmore.tar.gz\n-'
  expect "lumpstat-scan --files0-from=n" "$(complete _lumpstat_scan lumpstat-scan --files0-from=n)" \
    "--files0-from=notes.txt"
  expect "lumpstat-scan PATH" "$(complete _lumpstat_scan lumpstat-scan -j 4 '')" $"$names"$'\nsub\nfolder.bsp'
  # --contents takes no value: a path follows it.
  expect "lumpstat-scan --contents PATH" "$(complete _lumpstat_scan lumpstat-scan --contents '')" $"$names"$'\nsub\nfolder.bsp'
  expect "lumpstat-scan sub/" "$(complete _lumpstat_scan lumpstat-scan sub/)" "sub/c.bsp"
  expect "lumpstat-scan --archives PATH" "$(complete _lumpstat_scan lumpstat-scan --archives '')" \
    $"$names"$'\nsub\nfolder.bsp\npack.ZIP\nmore.tar.gz'
  expect "lumpstat-scan -- -" "$(touch -- -e.bsp && complete _lumpstat_scan lumpstat-scan -- -)" "-e.bsp"
  rm -- -e.bsp
  # A name that holds a newline comes from compgen as lines that are not
  # names: none of them is offered, and the names beside it still are.
  mkdir odd && touch odd/ok.bsp "odd/line"$'\n'"break.bsp" "odd/x"$'\n'$'\xff'".bsp" $'odd/y\n'"sub"
  expect "lumpstat-scan odd/" "$(complete _lumpstat_scan lumpstat-scan odd/)" "odd/ok.bsp"
  expect "lumpstat odd/" "$(complete _lumpstat lumpstat odd/)" "odd/ok.bsp"
  expect "lumpstat-scan --files0-from=odd/" "$(complete _lumpstat_scan lumpstat-scan --files0-from = odd/)" "odd/ok.bsp"
  rm -r odd
  # A name under the home folder, as compgen gives it back with its ~.
  (HOME=$scratch/maps && cd / &&
    expect "lumpstat ~/s" "$(complete _lumpstat lumpstat '~/s')" "~/sub" &&
    expect "lumpstat ~/sub/" "$(complete _lumpstat lumpstat '~/sub/')" "~/sub/c.bsp") || failures=$((failures + 1))
  all=$(complete _lumpstat_scan lumpstat-scan --)
  for option in $options; do
    grep -qx -e "$option" <<<"$all" || fail "lumpstat-scan -- does not offer $option"
  done
  for edition in lumpstat lumpstat-1.0 lumpstat-1.1; do
    expect "$edition" "$(complete _lumpstat "$edition" '')" $"$names"$'\nsub\nfolder.bsp'
    expect "$edition t" "$(complete _lumpstat "$edition" t)" "two words.bsp"
    expect "$edition sub/" "$(complete _lumpstat "$edition" a.bsp sub/)" "sub/c.bsp"
  done
  # Each command is completed by the function the script gives it.
  registered=$(builtin complete -p lumpstat lumpstat-1.0 lumpstat-1.1 lumpstat-scan | sed 's/.* -F \([^ ]*\) .*/\1/')
  expect "complete -p" "$registered" $'_lumpstat\n_lumpstat\n_lumpstat\n_lumpstat_scan'
  ;;

zsh)
  zsh -n "$script" || fail "zsh -n $script"
  head -n 1 "$script" | grep -qx '#compdef lumpstat lumpstat-1.0 lumpstat-1.1 lumpstat-scan' ||
    fail "$script does not name the four commands on its #compdef line"
  # zsh completes only in its line editor: an interactive zsh on a
  # pseudo-terminal (zpty), with the script's folder first in its fpath,
  # completes each line on a key bound to a widget that logs every match
  # offered (compadd -O), then a line --end--, and says DONE, which the
  # driver waits for before the next line.
  mkdir "$scratch/functions" && cp "$script" "$scratch/functions/_lumpstat"
  cat >"$scratch/drive.zsh" <<'DRIVE'
zmodload zsh/zpty || exit 2
log=$1; shift
zpty shell TERM=dumb zsh -f -i || exit 2
zpty -w shell "fpath=($PWD/../functions \$fpath); autoload -Uz compinit; compinit -u -D
compadd() { local -a got; builtin compadd -O got \"\$@\"; print -rl -- \$got >>$log; builtin compadd \"\$@\" }
show() { zle complete-word; print -r -- --end-- >>$log; zle -M 'DO''NE' }
zle -N show; bindkey '^T' show; print 'REA''DY'"
zpty -r shell out '*READY*' || exit 2
for line; do
  zpty -w -n shell "$line"$'\x14'
  zpty -r shell out '*DONE*' || exit 2
  zpty -w -n shell $'\x15'
done
zpty -d shell
DRIVE
  lines=('lumpstat-scan --fo' 'lumpstat-scan --format=' 'lumpstat-scan -f ' 'lumpstat-scan --check='
         'lumpstat-scan --expect=' 'lumpstat-scan -q ' 'lumpstat-scan sub/' 'lumpstat-scan --'
         'lumpstat ' 'lumpstat-1.0 ' 'lumpstat-1.1 ' 'lumpstat-scan --archives ')
  HOME=$scratch timeout 30 zsh -f "$scratch/drive.zsh" "$scratch/matches" "${lines[@]}" ||
    fail "zsh's completion did not run to its end"
  # The matches of each line, each once, one per line.
  offered=() group=
  while IFS= read -r match; do
    if [ "$match" = --end-- ]; then
      offered+=("$(sort -u <<<"$group" | sed '/^$/d')") group=
    else
      group+=$match$'\n'
    fi
  done <"$scratch/matches"
  [ ${#offered[@]} -eq ${#lines[@]} ] || fail "zsh completed ${#offered[@]} of ${#lines[@]} lines"
  maps=$'B.BSP\na.bsp\nfolder.bsp\nsub\ntwo\\ words.bsp'
  expect "${lines[0]}" "${offered[0]:-}" "--format"
  expect "${lines[1]}" "${offered[1]:-}" $'report\njsonl\ncsv'
  expect "${lines[2]}" "${offered[2]:-}" $'report\njsonl\ncsv'
  expect "${lines[3]}" "${offered[3]:-}" $'full\ncount\ndeep'
  expect "${lines[4]}" "${offered[4]:-}" $'28\n29'
  expect "${lines[5]}" "${offered[5]:-}" "$maps"
  grep -qx c.bsp <<<"${offered[6]:-}" && ! grep -qx d.txt <<<"${offered[6]:-}" ||
    fail "${lines[6]}: got [$(tr '\n' ' ' <<<"${offered[6]:-}")]"
  for option in $options; do
    grep -qx -e "${option%=}" <<<"${offered[7]:-}" || fail "lumpstat-scan -- does not offer $option"
  done
  for i in 8 9 10; do
    expect "${lines[i]}" "${offered[i]:-}" "$maps"
  done
  expect "${lines[11]}" "${offered[11]:-}" "$maps"$'\nmore.tar.gz\npack.ZIP'

  ;;

fish)
  fish -n "$script" || fail "fish -n $script"
  export HOME=$scratch XDG_CONFIG_HOME=$scratch/.config XDG_DATA_HOME=$scratch/.local
  # complete LINE: fish's completions of LINE, without their descriptions.
  complete() {
    fish --no-config -c 'source $argv[1]; complete -C $argv[2]' "$script" "$1" | cut -f 1
  }
  expect "lumpstat-scan --fo" "$(complete 'lumpstat-scan --fo')" "--format"
  expect "lumpstat-scan --format=" "$(complete 'lumpstat-scan --format=')" \
    $'--format=report\n--format=jsonl\n--format=csv'
  expect "lumpstat-scan -f" "$(complete 'lumpstat-scan -f ')" $'report\njsonl\ncsv'
  expect "lumpstat-scan --check=" "$(complete 'lumpstat-scan --check ')" $'full\ncount\ndeep'
  expect "lumpstat-scan --expect=" "$(complete 'lumpstat-scan --expect=')" $'--expect=28\n--expect=29'
  expect "lumpstat-scan --jobs=" "$(complete 'lumpstat-scan --jobs=')" ""
  expect "lumpstat-scan --files0-from=n" "$(complete 'lumpstat-scan --files0-from=n')" "--files0-from=notes.txt"
  expect "lumpstat-scan PATH" "$(complete 'lumpstat-scan -q ')" $"$names"$'\nsub/\nfolder.bsp/'
  expect "lumpstat-scan --contents PATH" "$(complete 'lumpstat-scan --contents ')" $"$names"$'\nsub/\nfolder.bsp/'
  expect "lumpstat-scan sub/" "$(complete 'lumpstat-scan sub/')" "sub/c.bsp"
  expect "lumpstat-scan --archives PATH" "$(complete 'lumpstat-scan --archives ')" \
    $"$names"$'\nsub/\nfolder.bsp/\npack.ZIP\nmore.tar.gz'
  all=$(complete 'lumpstat-scan --')
  for option in $options; do
    grep -qx -e "${option%=}" <<<"$all" || fail "lumpstat-scan -- does not offer $option"
  done
  for edition in lumpstat lumpstat-1.0 lumpstat-1.1; do
    expect "$edition" "$(complete "$edition ")" $"$names"$'\nsub/\nfolder.bsp/'
    expect "$edition sub/" "$(complete "$edition a.bsp sub/")" "sub/c.bsp"
  done
  ;;

*)
  echo "check_completion.sh: unknown shell '$shell'" >&2; exit 2 ;;
esac

[ $failures -eq 0 ] || exit 1
echo "ok: $shell completion"

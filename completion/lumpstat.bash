# bash completion for the three editions of lumpstat and for lumpstat-scan.
# Installed as completions/lumpstat, with lumpstat-1.0, lumpstat-1.1 and
# lumpstat-scan linked to it, so that bash-completion loads it for any of
# the four; sourced by hand, it completes all four at once.

# _lumpstat_name_exists WORD NAME: whether NAME, one line of compgen -f's
# answer for WORD, is a name that exists. compgen ends each name with a
# newline, so a name that holds one comes as lines that are not names:
# those are left out (a ~ at the start is the home folder, as compgen
# gives it back).
_lumpstat_name_exists()
{
    local path=$2
    [[ $2 == "~/"* ]] && path=$HOME/${2:2}
    [[ $2 == "$1"* ]] && [[ -e $path || -L $path ]]
}

# _lumpstat_paths WORD [archives]: folders and *.bsp files (in any letter
# case) whose names start with WORD, in COMPREPLY, and with a second word
# the archives lumpstat-scan --archives reads too; the folders so that a
# path can be completed one folder at a time.
_lumpstat_paths()
{
    local IFS=$'\n' name path
    COMPREPLY=()
    compopt -o filenames 2>/dev/null
    for name in $(compgen -f -- "$1"); do
        path=$name
        [[ $name == "~/"* ]] && path=$HOME/${name:2}
        if _lumpstat_name_exists "$1" "$name" && [[ -d $path || ${name,,} == *.bsp ]]; then
            COMPREPLY+=("$name")
        elif [[ -n ${2-} && ${name,,} == *.@(zip|7z|tar|tar.gz|tgz|tar.bz2|tar.xz|tar.zst) ]] &&
            _lumpstat_name_exists "$1" "$name"; then
            COMPREPLY+=("$name")
        fi
    done
}

# The editions take map names only.
_lumpstat()
{
    _lumpstat_paths "${COMP_WORDS[COMP_CWORD]}"
}

# lumpstat-scan: its options, the values of those that have a fixed set,
# the files of --files0-from, and folders and maps as arguments.
_lumpstat_scan()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= option= value= glued=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # After "--" every word is a path; after --archives archives are paths too.
    local i archives=
    for ((i = 1; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == --archives ]] && archives=yes
    done
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            _lumpstat_paths "$cur" $archives
            return
        fi
    done

    # The option whose value is being completed, if any. With "=" among
    # COMP_WORDBREAKS (bash's default) "--format=j" comes as the three words
    # "--format", "=" and "j"; without it, as one word, and the reply then
    # carries the option too.
    if [[ $cur == = ]]; then
        option=$prev
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        option=${COMP_WORDS[COMP_CWORD - 2]} value=$cur
    elif [[ $cur == --*=* ]]; then
        option=${cur%%=*} value=${cur#*=} glued=$option=
    elif [[ $prev == -[fcj] || $prev == --@(format|check|expect|jobs|files0-from|exclude|max-depth) ]]; then
        option=$prev value=$cur
    fi

    local values=
    case $option in
        -f | --format) values='report jsonl csv' ;;
        -c | --check) values='full count deep' ;;
        --expect) values='28 29' ;;
        --files0-from)
            # Any file, or - for standard input.
            local IFS=$'\n' name
            compopt -o filenames 2>/dev/null
            for name in $(compgen -f -- "$value"); do
                _lumpstat_name_exists "$value" "$name" && COMPREPLY+=("$name")
            done
            [[ - == "$value"* ]] && COMPREPLY+=(-)
            [[ -n $glued ]] && COMPREPLY=("${COMPREPLY[@]/#/$glued}")
            return
            ;;
        -j | --jobs | --exclude | --max-depth) return ;;  # a number or a pattern
        '') ;;  # no option: an option or a path
        *) option= ;;  # an option that takes no value
    esac
    if [[ -n $option ]]; then
        COMPREPLY=($(compgen -P "$glued" -W "$values" -- "$value"))
        return
    fi

    if [[ $cur == -* ]]; then
        # Options that take a value are offered with their "=", and no space.
        COMPREPLY=($(compgen -W '--format= --check= --expect= --contents --jobs= --files0-from=
                                 --quiet --summary --exclude= --max-depth= --archives --help
                                 --version' -- "$cur"))
        [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    _lumpstat_paths "$cur" $archives
}

complete -F _lumpstat lumpstat lumpstat-1.0 lumpstat-1.1
complete -F _lumpstat_scan lumpstat-scan

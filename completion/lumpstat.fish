# fish completion for the three editions of lumpstat and for lumpstat-scan.
# Installed as vendor_completions.d/lumpstat.fish, with lumpstat-1.0.fish,
# lumpstat-1.1.fish and lumpstat-scan.fish linked to it, so that fish loads
# it for any of the four.

# Folders and *.bsp files (in any letter case) for the token being
# completed; the folders so that a path can be completed one folder at a time.
function __lumpstat_maps
    set -l token (commandline -ct)
    set -l names '^.*(?:\.bsp|/)$'
    # After lumpstat-scan --archives, the archives it reads too.
    if contains -- --archives (commandline -opc)
        set names '^.*(?:\.bsp|\.zip|\.7z|\.tar|\.tar\.gz|\.tgz|\.tar\.bz2|\.tar\.xz|\.tar\.zst|/)$'
    end
    complete -C "__fish_command_without_completions $token" | string match -ri -- $names
end

for edition in lumpstat lumpstat-1.0 lumpstat-1.1
    complete -e -c $edition
    complete -c $edition -f -k -a '(__lumpstat_maps)'
end

complete -e -c lumpstat-scan
complete -c lumpstat-scan -f -k -a '(__lumpstat_maps)'
complete -c lumpstat-scan -s f -l format -x -a 'report jsonl csv' -d 'Records to write'
complete -c lumpstat-scan -s c -l check -x -a 'full count deep' -d 'What to check of each map'
complete -c lumpstat-scan -l expect -x -a '28 29' -d 'Fail every map of another version'
complete -c lumpstat-scan -l contents -d "Add each map's hash, title, entity classes and texture names"
complete -c lumpstat-scan -s j -l jobs -x -d 'Number of worker processes'
complete -c lumpstat-scan -l files0-from -r -F -d 'Read NUL-separated names from a file (- for standard input)'
complete -c lumpstat-scan -s q -l quiet -d 'No progress line'
complete -c lumpstat-scan -l summary -d 'Totals line on standard error at the end'
complete -c lumpstat-scan -l exclude -x -d 'Leave out entries whose name matches a glob'
complete -c lumpstat-scan -l max-depth -x -d 'Walk at most N levels below a named folder'
complete -c lumpstat-scan -l archives -d 'Check the maps inside zip, 7z and tar archives'
complete -c lumpstat-scan -s h -l help -d 'Print the help and exit'
complete -c lumpstat-scan -s V -l version -d 'Print the version and exit'

# The README's recipes for reporting a whole collection, by the name of the
# marker before each: recipe NAME prints the commands of that block. Shared
# by the recipe test and bench/collection, so that both run what the README
# says.
recipe() {
  awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { found = 1; next }
    found && !open && /^```sh$/ { open = 1; next }
    open && /^```$/ { exit }
    open { print }' "$README"
}

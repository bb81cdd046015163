#!/usr/bin/env bash
# Fails when a source file includes a header that its library may not use.
#
# Usage: check-layers.sh <build>/zelk_layers.txt <source folder>
#
# The layers file has one line per library, written by CMake: its folder, its target and the project
# libraries it links. The build already refuses a link to a library above it in ZELK_FOLDERS; this
# script holds the includes to the same rule, so that a header-only use cannot go around it: a file may
# include headers of its own folder and of the libraries its library links, directly or through them.
# Files under tests/<folder>/ are held to the rule of <folder>'s library; tests/support is for all.
set -euo pipefail

layers_file="$1"
source_dir="$2"

declare -A target_of_folder deps_of_target
while read -r folder target deps; do
    [ -n "$folder" ] || continue
    target_of_folder[$folder]=$target
    deps_of_target[$target]="$deps"
done < "$layers_file"

# Every library a target may use: its DEPS and theirs (in `allowed_of_target`, with the target itself).
declare -A allowed_of_target
add_closure() {
    local target=$1 dep
    for dep in ${deps_of_target[$target]}; do
        case "$REPLY" in
            *" $dep "*) ;;
            *) REPLY+="$dep "; add_closure "$dep" ;;
        esac
    done
}
for target in "${!deps_of_target[@]}"; do
    REPLY=" $target "
    add_closure "$target"
    allowed_of_target[$target]=$REPLY
done

# The library folder that holds a folder (in REPLY): the longest library folder that is a prefix of it,
# or empty. Results are kept, since every file asks about the same few folders.
declare -A library_of_folder
library_folder() {
    local path=$1 folder
    if [ -z "${library_of_folder[$path]+set}" ]; then
        local best=""
        for folder in "${!target_of_folder[@]}"; do
            case "$path/" in
                "$folder"/*) [ ${#folder} -gt ${#best} ] && best=$folder ;;
            esac
        done
        library_of_folder[$path]=$best
    fi
    REPLY=${library_of_folder[$path]}
}

failures=0
check_include() {
    local file=$1 line_number=$2 included=$3 own_folder=$4
    case "$included" in
        tests/support/*) return ;;
        tests/*/*) included=${included#tests/} ;;
        */*) ;;
        *) return ;;
    esac
    library_folder "${included%/*}"
    local header_folder=$REPLY
    [ -n "$header_folder" ] || return 0
    case "${allowed_of_target[${target_of_folder[$own_folder]}]}" in
        *" ${target_of_folder[$header_folder]} "*) ;;
        *)
            echo "$file:$line_number: includes \"$3\" of $header_folder/, which $own_folder/ may not use" \
                 "(not below it in ZELK_FOLDERS, or not among the DEPS of its library)"
            failures=$((failures + 1))
            ;;
    esac
}

cd "$source_dir"
roots=()
for folder in "${!target_of_folder[@]}"; do
    for root in "$folder" "tests/$folder"; do
        [ -d "$root" ] && roots+=("$root")
    done
done
# One grep over every source file; each include line comes as file:line:text.
while IFS=: read -r file line_number text; do
    relative=${file#tests/}
    library_folder "${relative%/*}"
    own_folder=$REPLY
    [ -n "$own_folder" ] || continue
    included=${text#*\"}
    check_include "$file" "$line_number" "${included%%\"*}" "$own_folder"
done < <(find "${roots[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -zu |
         xargs -0 grep -n -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)

if [ "$failures" -ne 0 ]; then
    echo "$failures include(s) against the layer order" >&2
    exit 1
fi
echo "includes follow the layer order (${#target_of_folder[@]} libraries)"

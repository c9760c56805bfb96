#!/usr/bin/env bash
# The include rule of docs/ARCHITECTURE.md, read from the #include lines: a
# file may include its own layer and the layers below it, never one above.
# From the bottom:
#   include/, src/platform,       the seams and the plugin's C interface; the
#   src/settings                    settings' text form the backends share
#   src/log                       the log writer, on the platform's seams
#   src/link                      the core, in the order its targets link:
#   src/dialog                      the link, then the dialog's behaviour,
#   src/driver                      then the driver that hands it its state
#   src/backends/qt, .../win32    one implementation of every seam per system
#   src/plugins/so, .../dll       the plugin files
#   tools/, tests/, bench/, fuzz/ on top: anything below them
# The two systems never include each other (qt and win32, so and dll).
# An include is looked up beside the including file, then under src/ and
# include/; one that is not in the tree (the system's, a generated header)
# is not checked.
#   check-layers.sh [ROOT]     ROOT is the tree to check, the project's by default
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
cd "$root"
mapfile -d '' files < <(find include src tools tests bench fuzz -path '*/fixtures' -prune -o -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.c' \) -print0 2>/dev/null | sort -z)
[ ${#files[@]} -gt 0 ] || { echo "check-layers: no sources under $root" >&2; exit 1; }

awk '
function layer(path) {
    if (path ~ /^include\// || path ~ /^src\/(platform|settings)\//) return 0
    if (path ~ /^src\/log\//) return 1
    if (path ~ /^src\/link\//) return 2
    if (path ~ /^src\/dialog\//) return 3
    if (path ~ /^src\/driver\//) return 4
    if (path ~ /^src\/backends\/(qt|win32)\//) return 5
    if (path ~ /^src\/plugins\/(so|dll)\//) return 6
    if (path ~ /^(tools|tests|bench|fuzz)\//) return 7
    return -1
}
function side(path) {
    if (path ~ /^src\/(backends\/qt|plugins\/so)\//) return "Linux"
    if (path ~ /^src\/(backends\/win32|plugins\/dll)\//) return "Windows"
    return ""
}
function normal(path,    parts, n, i, out, k, result) {
    n = split(path, parts, "/")
    k = 0
    for (i = 1; i <= n; ++i) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == ".." && k > 0) { --k; continue }
        out[++k] = parts[i]
    }
    result = out[1]
    for (i = 2; i <= k; ++i) result = result "/" out[i]
    return result
}
function exists(path,    line, found) {
    found = (getline line < path) >= 0
    close(path)
    return found
}
function folder(path) { sub(/\/[^\/]*$/, "", path); return path }
function resolve(from, name,    candidate) {
    candidate = normal(folder(from) "/" name); if (exists(candidate)) return candidate
    candidate = normal("src/" name); if (exists(candidate)) return candidate
    candidate = normal("include/" name); if (exists(candidate)) return candidate
    return ""
}
FNR == 1 { ++checked }
/^[ \t]*#[ \t]*include[ \t]*["<][^">]+[">]/ {
    name = $0
    sub(/^[ \t]*#[ \t]*include[ \t]*["<]/, "", name)
    sub(/[">].*$/, "", name)
    target = resolve(FILENAME, name)
    if (target == "" || layer(target) < 0 || layer(FILENAME) < 0) next
    if (layer(target) > layer(FILENAME)) {
        printf "%s:%d: includes %s, a layer above %s/ (docs/ARCHITECTURE.md)\n", FILENAME, FNR, target, folder(FILENAME)
        ++faults
    } else if (layer(target) == layer(FILENAME) && side(target) != "" && side(FILENAME) != "" &&
               side(target) != side(FILENAME)) {
        printf "%s:%d: includes %s, the %s side'"'"'s %s/ (docs/ARCHITECTURE.md)\n", FILENAME, FNR, target,
               side(target), folder(target)
        ++faults
    }
}
END {
    if (faults > 0) {
        printf "check-layers: %d includes point up the layers or across to the other system\n", faults
        exit 1
    }
    printf "check-layers: %d files, every include points down or within its layer\n", checked
}
' "${files[@]}"

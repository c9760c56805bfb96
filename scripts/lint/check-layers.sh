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
# Each folder defines its names in one namespace: `quillon` for the core (the
# seams, settings, log, link and driver), `quillon::<folder>` above it
# (dialog, qt, win32, so, dll; the tools' emu, host and bridge). Another folder's
# namespace may be opened only to declare its classes ahead.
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
function home(path) {
    if (path ~ /^include\// || path ~ /^src\/(platform|settings|log|link|driver)\//) return "quillon"
    if (path ~ /^src\/dialog\//) return "quillon::dialog"
    if (path ~ /^src\/backends\/qt\//) return "quillon::qt"
    if (path ~ /^src\/backends\/win32\//) return "quillon::win32"
    if (path ~ /^src\/plugins\/so\//) return "quillon::so"
    if (path ~ /^src\/plugins\/dll\//) return "quillon::dll"
    if (path ~ /^tools\/emulator\//) return "quillon::emu"
    if (path ~ /^tools\/(host|host-win32|hostscript)\//) return "quillon::host"
    return ""
}
function namespaceFault(file, line, name) {
    printf "%s:%d: defines names in %s, not in %s/'"'"'s %s (docs/ARCHITECTURE.md)\n", file, line, name, folder(file), home(file)
    ++namespaceFaults
}
function folder(path) { sub(/\/[^\/]*$/, "", path); return path }
function resolve(from, name,    candidate) {
    candidate = normal(folder(from) "/" name); if (exists(candidate)) return candidate
    candidate = normal("src/" name); if (exists(candidate)) return candidate
    candidate = normal("include/" name); if (exists(candidate)) return candidate
    return ""
}
FNR == 1 { ++checked; foreign = "" }
foreign != "" {
    if ($0 ~ /^[}]/) { foreign = ""; next }
    if ($0 !~ /^[ \t]*((class|struct)[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*;)?[ \t]*(\/\/.*)?$/) {
        namespaceFault(FILENAME, FNR, foreign)
        foreign = ""
    }
    next
}
/^namespace[ \t]+quillon(::[A-Za-z_0-9]+)*[ \t]*[{]/ {
    name = $0
    sub(/^namespace[ \t]+/, "", name)
    sub(/[ \t]*[{].*$/, "", name)
    if (home(FILENAME) == "" || name == home(FILENAME)) next
    rest = $0
    sub(/^[^{]*[{]/, "", rest)
    if (rest ~ /[}]/) {
        sub(/[}].*$/, "", rest)
        if (rest !~ /^[ \t]*((class|struct)[ \t]+[A-Za-z_][A-Za-z_0-9]*[ \t]*;[ \t]*)*$/) namespaceFault(FILENAME, FNR, name)
        next
    }
    foreign = name
    next
}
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
    }
    if (namespaceFaults > 0) {
        printf "check-layers: %d definitions outside their folder'"'"'s namespace\n", namespaceFaults
    }
    if (faults > 0 || namespaceFaults > 0) exit 1
    printf "check-layers: %d files, every include points down or within its layer, every name in its folder'"'"'s namespace\n", checked
}
' "${files[@]}"

#!/bin/bash
# Configures and builds the project the plain way (`cmake -S SRC -B BUILD`, no build type, the
# default generator) with each optional dependency hidden in turn, and once with all of them
# hidden, as on a machine with only a compiler and CMake. Each configure must succeed, say in
# one line which part it skips and which Debian package would enable it, and the server and
# the dependency-free tools must build. A part that is asked for (-DTAVRIN_<PART>=ON) and
# cannot be built must stop the configure, naming the package.
#
#   tests/configure/configure_test.sh SOURCE_DIR
#
# The trees share one build folder: every configure starts from an empty cache, but object
# files whose compile commands have not changed are kept, so only the first build compiles.
set -u -o pipefail

source_dir=$(cd "${1:?usage: $0 SOURCE_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=$work/build

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Each case: how to hide the dependency, and the line that must then say so.
declare -A cases=(
    [tests]="-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON | ^-- tests: skipped, .*libgtest-dev"
    [display-json]="-DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON | ^-- display \(navdisplay\): skipped, .*nlohmann-json3-dev"
    [benchmarks]="-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON | ^-- benchmarks: skipped, .*libbenchmark-dev"
    [manpages]="-DCMAKE_DISABLE_FIND_PACKAGE_Help2man=ON | ^-- tool manual pages: skipped, .*help2man"
    [log]="-DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON | ^-- cruise record \(navlog\): skipped, .*libsqlite3-dev libcurl4-openssl-dev"
    [cast]="-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON | ^-- NMEA publisher \(navcast\): skipped, .*libgeographiclib-dev"
)
hiding() { echo "${cases[$1]%% | *}"; }
skip_line() { echo "${cases[$1]#* | }"; }
order=(tests display-json benchmarks manpages log cast)

# configure LOG HIDDEN... [-- CMAKE ARGUMENTS]: a fresh cache, the named dependencies hidden.
configure() {
    local log=$1
    shift
    local args=() envs=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        for word in $(hiding "$1"); do
            case $word in
                -D*) args+=("$word") ;;
                *) envs+=("$word") ;;
            esac
        done
        shift
    done
    [ $# -gt 0 ] && shift
    rm -f "$build/CMakeCache.txt"
    env -u CMAKE_BUILD_TYPE -u CMAKE_GENERATOR "${envs[@]}" \
        cmake -S "$source_dir" -B "$build" "${args[@]}" "$@" >"$log" 2>&1
}

# The programs that need nothing but the compiler, as build targets and as files.
cheap_targets=(TavrinServer navquery navreplay)
cheap_files=(TavrinServer tools/navquery tools/navreplay)
if [ -f "$source_dir/tools/bridge/navbridge.cpp" ]; then
    cheap_targets+=(navbridge)
    cheap_files+=(tools/navbridge)
fi

check_programs() {  # what
    for file in "${cheap_files[@]}"; do
        [ -x "$build/$file" ] || fail "$1: $file was not built"
    done
}

# --- Only a compiler: everything optional hidden, the whole default build -----------------
if ! configure "$work/bare.log" "${order[@]}"; then
    cat "$work/bare.log"
    fail "with only a compiler: configure failed"
else
    for part in "${order[@]}"; do
        grep -Eq "$(skip_line "$part")" "$work/bare.log" ||
            fail "with only a compiler: no line matching '$(skip_line "$part")'"
    done
    grep -qx "CMAKE_BUILD_TYPE:STRING=Release" "$build/CMakeCache.txt" ||
        fail "no build type given, but the cache has $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt")"
    if ! cmake --build "$build" --parallel 2 >"$work/bare-build.log" 2>&1; then
        tail -40 "$work/bare-build.log"
        fail "with only a compiler: the default build failed"
    fi
    check_programs "with only a compiler"
    for file in display/navdisplay bench/micro_bench tests/unit_tests tools/navlog tools/navcast; do
        [ ! -e "$build/$file" ] || fail "with only a compiler: $file was built"
    done
    # Release means optimised, and the build type reached the compile commands.
    grep -q -- "-O[23s] " "$build/compile_commands.json" || fail "the server was not built optimised"
fi

# --- Each dependency hidden alone: configure, the skip line, the cheap programs -------------
for part in "${order[@]}"; do
    if ! configure "$work/$part.log" "$part"; then
        cat "$work/$part.log"
        fail "$part hidden: configure failed"
        continue
    fi
    mapfile -t skipped < <(grep -E '^-- .*: skipped, ' "$work/$part.log")
    if [ "${#skipped[@]}" -ne 1 ] || ! grep -Eq "$(skip_line "$part")" <<<"${skipped[0]}"; then
        fail "$part hidden: expected one line matching '$(skip_line "$part")', got: ${skipped[*]:-none}"
    fi
    if ! cmake --build "$build" --parallel 2 --target "${cheap_targets[@]}" >"$work/$part-build.log" 2>&1; then
        tail -40 "$work/$part-build.log"
        fail "$part hidden: the server and tools did not build"
    fi
    check_programs "$part hidden"
done

# --- A part asked for and not buildable: configure stops, naming the package ----------------
declare -A demand=(
    [tests]="-DTAVRIN_TESTS=ON libgtest-dev"
    [display-json]="-DTAVRIN_DISPLAY=ON nlohmann-json3-dev"
    [benchmarks]="-DTAVRIN_BENCHMARKS=ON libbenchmark-dev"
    [manpages]="-DTAVRIN_MANPAGES=ON help2man"
    [log]="-DTAVRIN_LOG=ON libsqlite3-dev"
    [cast]="-DTAVRIN_CAST=ON libgeographiclib-dev"
)
for part in "${!demand[@]}"; do
    read -r option package <<<"${demand[$part]}"
    if configure "$work/$part-on.log" "$part" -- "$option"; then
        fail "$option with $part hidden: configure succeeded"
    elif ! grep -q "CMake Error" "$work/$part-on.log" || ! grep -q "$package" "$work/$part-on.log"; then
        cat "$work/$part-on.log"
        fail "$option with $part hidden: the error does not name $package"
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
fi
echo "configure with what is there: all checks passed"

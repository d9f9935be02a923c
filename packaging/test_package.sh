#!/bin/bash
# Builds the Debian packages from a configured and built build folder and checks what a host
# would get from them: tavrin-server (the server alone), tavrin-tools and, where the build has
# navdisplay, tavrin-display. For each: the control data and the dependencies dpkg-shlibdeps
# worked out, every file with its owner and mode, the copyright file and changelog, lintian,
# the hardening of every program, and the manual pages; for the server and the bridge also
# their maintainer scripts and systemd units.
#
#   packaging/test_package.sh BUILD_DIR [TOOL...]
#
# TOOL names the companion programs that this build has (navquery, navreplay, navbridge,
# navdisplay, navlog); each must be in its package, with a manual page where the build made them.
# Exit 0: all checks passed; 1: a check failed; 77: this host cannot build or check Debian
# packages.
set -u -o pipefail

here=$(dirname "$(realpath "$0")")
build_dir=$(cd "${1:?usage: $0 BUILD_DIR [TOOL...]}" && pwd)
shift
tools=()
for tool in "$@"; do
    [ -n "$tool" ] && tools+=("$tool")  # CMake passes an empty word for a tool it lacks
done

for program in cpack dpkg-deb dpkg-shlibdeps lintian hardening-check; do
    if ! command -v "$program" >/dev/null; then
        echo "SKIP: $program is missing; install cmake, dpkg-dev, lintian and devscripts"
        exit 77
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
expect_equal() {  # what, expected, actual
    if [ "$2" != "$3" ]; then fail "$1: expected '$2', got '$3'"; fi
}

# --- Build ------------------------------------------------------------------------------------

if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the packages"
    exit 1
fi

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
arch=$(dpkg --print-architecture)
manpages=false
grep -q '^TAVRIN_BUILD_MANPAGES:INTERNAL=ON' "$build_dir/CMakeCache.txt" && manpages=true

# Which package each tool goes in.
declare -A package_of=([navquery]=tavrin-tools [navreplay]=tavrin-tools [navbridge]=tavrin-tools
                       [navdisplay]=tavrin-display [navlog]=tavrin-log [navcast]=tavrin-tools)
packages=(tavrin-server tavrin-tools)
[[ " ${tools[*]} " == *" navdisplay "* ]] && packages+=(tavrin-display)
[[ " ${tools[*]} " == *" navlog "* ]] && packages+=(tavrin-log)

mapfile -t debs < <(cd "$work/out" && find . -maxdepth 1 -name '*.deb' -printf '%f\n' | sort)
expected_debs=()
for package in "${packages[@]}"; do
    expected_debs+=("${package}_${version}-1_${arch}.deb")
done
expect_equal "package files" "$(printf '%s\n' "${expected_debs[@]}" | sort | xargs)" "${debs[*]}"

# --- Control data -----------------------------------------------------------------------------

for package in "${packages[@]}"; do
    deb=$work/out/${package}_${version}-1_${arch}.deb
    [ -f "$deb" ] || continue
    field() { dpkg-deb -f "$deb" "$1"; }
    expect_equal "$package Package" "$package" "$(field Package)"
    expect_equal "$package Source" "tavrin" "$(field Source)"
    expect_equal "$package Version" "${version}-1" "$(field Version)"
    expect_equal "$package Architecture" "$arch" "$(field Architecture)"
    expect_equal "$package Section" "net" "$(field Section)"
    expect_equal "$package Priority" "optional" "$(field Priority)"
    [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
        fail "$package Maintainer is not 'Name <address>': $(field Maintainer)"
    [ -n "$(field Installed-Size)" ] || fail "$package Installed-Size is missing"

    # The programs need the C and C++ run-time libraries; dpkg-shlibdeps must have found both.
    depends=$(field Depends)
    for library in libc6 libstdc++6; do
        [[ ", $depends" == *", $library "* || ", $depends," == *", $library,"* ]] ||
            fail "$package Depends lacks $library: $depends"
    done
    # No HTTP, TLS, compression or JSON library: the display's web server is its own and its
    # JSON library is headers only, and a log host gets the server alone.
    if grep -Eiq 'http|ssl|tls|crypt|json|brotli|zlib|libz' <<<"$depends"; then
        fail "$package depends on an HTTP, TLS, compression or JSON library: $depends"
    fi
    # SQLite and libcurl are the record's alone.
    if [ "$package" = tavrin-log ]; then
        [[ $depends == *libsqlite3-0* && $depends == *libcurl* ]] ||
            fail "tavrin-log does not depend on SQLite and libcurl: $depends"
    elif grep -Eq 'libsqlite3|libcurl' <<<"$depends"; then
        fail "$package depends on SQLite or libcurl: $depends"
    fi

    description=$(field Description)
    summary=$(head -n 1 <<<"$description")
    [ -n "$summary" ] && [ "${#summary}" -le 80 ] || fail "$package summary empty or over 80 characters: $summary"
    while IFS= read -r line; do
        [ "${#line}" -le 80 ] || fail "$package description line over 80 characters: ${line:0:40}..."
    done <<<"$description"
    # The description and the changelog's newest entry name every program the package has.
    newest_entry=$(sed -n '1,/^ -- /p' "$here/debian/changelog")
    for tool in "${tools[@]}"; do
        [ "${package_of[$tool]}" = "$package" ] || continue
        grep -qw "$tool" <<<"$description" || fail "$package's description does not name $tool"
        grep -qw "$tool" <<<"$newest_entry" || fail "the changelog's entry does not name $tool in $package"
    done
done
server_deb=$work/out/tavrin-server_${version}-1_${arch}.deb
deb=$server_deb
field() { dpkg-deb -f "$deb" "$1"; }
expect_equal "tavrin-server Recommends" "systemd" "$(field Recommends)"
grep -q "38002" <<<"$(field Description)" && grep -q "20289" <<<"$(field Description)" &&
    grep -q "8080" <<<"$(field Description)" || fail "tavrin-server's description does not name the three ports"

# --- Maintainer scripts -----------------------------------------------------------------------

# The server's package has scripts for its unit, the tools' for the bridge's template unit
# when the build has navbridge, and the record's for its unit when the build has navlog; any
# other package installs plain files.
scripted=(tavrin-server)
[[ " ${tools[*]} " == *" navbridge "* ]] && scripted+=(tavrin-tools)
[[ " ${tools[*]} " == *" navlog "* ]] && scripted+=(tavrin-log)
mkdir "$work/bin"
for program in systemctl deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >> "%s/systemctl.calls"\n' "$program" "$work" >"$work/bin/$program"
    chmod +x "$work/bin/$program"
done
for package in "${packages[@]}"; do
    control=$work/control-$package
    mkdir "$control"
    dpkg-deb -e "$work/out/${package}_${version}-1_${arch}.deb" "$control"
    if [[ " ${scripted[*]} " != *" $package "* ]]; then
        for script in preinst postinst prerm postrm; do
            [ ! -e "$control/$script" ] || fail "$package has a $script"
        done
        continue
    fi
    for script in postinst prerm postrm; do
        if [ ! -f "$control/$script" ]; then
            fail "$package: control archive lacks $script"
            continue
        fi
        expect_equal "$package: mode of $script" "755" "$(stat -c %a "$control/$script")"
        sh -n "$control/$script" || fail "$package: $script is not valid sh"
    done
    [ -f "$control/md5sums" ] || fail "$package: control archive lacks md5sums"
    # Nothing in the packages is configuration: the programs read no files of their own, and
    # a bridge instance's file is the operator's.
    [ ! -s "$control/conffiles" ] || fail "$package: unexpected conffiles: $(cat "$control/conffiles")"

    # On a host where systemd is not running (a build host, a container) the scripts must not
    # call systemctl at all, and must succeed whatever dpkg passes them.
    if [ ! -d /run/systemd/system ]; then
        for call in "postinst configure" "postinst configure 0.9.0-1" "prerm remove" "prerm upgrade 1.0.0-1" \
            "postrm remove" "postrm upgrade 1.0.0-1" "postrm purge"; do
            read -r -a args <<<"$call"
            PATH="$work/bin:$PATH" sh "$control/${args[0]}" "${args[@]:1}" || fail "$package: $call exited $?"
        done
        [ ! -e "$work/systemctl.calls" ] ||
            fail "$package: scripts called systemctl without systemd: $(cat "$work/systemctl.calls")"
    fi
done

# --- Files ------------------------------------------------------------------------------------

declare -A expected=(
    [tavrin-server]="-rwxr-xr-x root/root ./usr/sbin/TavrinServer
-rw-r--r-- root/root ./usr/lib/systemd/system/tavrin-server.service
-rw-r--r-- root/root ./usr/share/man/man8/TavrinServer.8.gz
-rw-r--r-- root/root ./usr/share/doc/tavrin-server/protocol.md
-rw-r--r-- root/root ./usr/share/doc/tavrin-server/operations.md
-rw-r--r-- root/root ./usr/share/doc/tavrin-server/examples/tavrin-firewall.nft"
    [tavrin-tools]="-rw-r--r-- root/root ./usr/share/doc/tavrin-tools/tools.md"
    [tavrin-display]="-rw-r--r-- root/root ./usr/share/doc/tavrin-display/display.md
-rw-r--r-- root/root ./usr/share/doc/tavrin-display/display.png"
    [tavrin-log]="-rw-r--r-- root/root ./usr/share/doc/tavrin-log/record.md
-rw-r--r-- root/root ./usr/lib/systemd/system/navlog.service"
)
for package in "${packages[@]}"; do
    expected[$package]+="
-rw-r--r-- root/root ./usr/share/doc/$package/copyright
-rw-r--r-- root/root ./usr/share/doc/$package/changelog.Debian.gz
-rw-r--r-- root/root ./usr/share/lintian/overrides/$package"
done
for tool in "${tools[@]}"; do
    package=${package_of[$tool]:-tavrin-tools}
    expected[$package]+="
-rwxr-xr-x root/root ./usr/bin/$tool"
    if $manpages; then
        expected[$package]+="
-rw-r--r-- root/root ./usr/share/man/man1/$tool.1.gz"
    fi
    if [ "$tool" = navbridge ]; then
        expected[$package]+="
-rw-r--r-- root/root ./usr/lib/systemd/system/navbridge@.service
-rw-r--r-- root/root ./usr/share/doc/tavrin-tools/bridge.md
-rw-r--r-- root/root ./usr/share/doc/tavrin-tools/examples/navbridge-gyro"
    fi
    if [ "$tool" = navcast ]; then
        expected[$package]+="
-rw-r--r-- root/root ./usr/lib/systemd/system/navcast.service
-rw-r--r-- root/root ./usr/share/doc/tavrin-tools/cast.md"
    fi
done

programs=()
for package in "${packages[@]}"; do
    deb=$work/out/${package}_${version}-1_${arch}.deb
    [ -f "$deb" ] || continue
    # Every entry as "mode owner path", directories left out.
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/files-$package"
    sort <<<"${expected[$package]}" >"$work/expected-$package"
    if ! diff -u "$work/expected-$package" "$work/files-$package" >"$work/files.diff"; then
        fail "$package contents differ from the expected list (- expected, + packaged):"
        cat "$work/files.diff"
    fi

    root=$work/root/$package
    mkdir -p "$root"
    dpkg-deb -x "$deb" "$root"
    docs=$root/usr/share/doc/$package
    cmp -s "$here/debian/copyright" "$docs/copyright" || fail "$package: copyright is not packaging/debian/copyright"
    head -n 1 "$docs/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
        fail "$package: copyright is not in the machine-readable format"
    gzip -dc "$docs/changelog.Debian.gz" | head -n 1 | grep -q "^tavrin (${version}-1) " ||
        fail "$package: the changelog's newest entry is not ${version}-1"

    for program in "$root"/usr/sbin/* "$root"/usr/bin/*; do
        [ -f "$program" ] || continue
        programs+=("$program")
        name=${program#"$root"/}
        file -b "$program" | grep -q "ELF .* pie executable\|ELF .*shared object" ||
            fail "$name is not a position-independent ELF program"
        # Only the package is stripped; symbols stay in the build folder.
        if readelf -S "$program" | grep -q '\.symtab'; then fail "$name is not stripped"; fi
    done
done

# The hardening Debian builds with: fortified C library calls, stack protector, read-only
# relocations bound at start-up, position-independent. Control-flow protection is not among
# this release's default flags. Fortification needs optimised code and gives way to the
# sanitizers, so a debug or sanitized build (never the one packaged) is checked without it.
hardening_options=(--quiet --nocfprotection)
if grep -q '^CMAKE_BUILD_TYPE:STRING=Debug$' "$build_dir/CMakeCache.txt" ||
    grep -q '^TAVRIN_SANITIZE:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
    echo "note: a debug or sanitized build; fortification is not checked"
    hardening_options+=(--nofortify)
fi
if ! hardening-check "${hardening_options[@]}" "${programs[@]}" >"$work/hardening.log" 2>&1; then
    fail "hardening-check: $(cat "$work/hardening.log")"
fi

# lintian, as the distribution's archive would run it: no error, no warning.
if ! lintian --fail-on error,warning "$work"/out/*.deb >"$work/lintian.log" 2>&1; then
    fail "lintian: $(grep -v '^running with root' "$work/lintian.log")"
fi

root=$work/root/tavrin-server
# The firewall recipe in operations.md is the file shipped beside it, word for word.
docs=$root/usr/share/doc/tavrin-server
python3 -c 'import sys; sys.exit(open(sys.argv[1]).read() not in open(sys.argv[2]).read())' \
    "$docs/examples/tavrin-firewall.nft" "$docs/operations.md" ||
    fail "operations.md does not show examples/tavrin-firewall.nft as shipped"

# --- The systemd units ------------------------------------------------------------------------

# Verified as systemd reads it; anything systemd-analyze prints is a complaint.
verify_unit() {
    if command -v systemd-analyze >/dev/null; then
        verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$1" 2>&1) || fail "systemd-analyze verify $(basename "$1") failed"
        [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
    else
        echo "note: systemd-analyze is missing; $(basename "$1") was not verified"
    fi
}
# Every program a unit starts and every document it names must be in the package.
check_unit_links() {
    local unit=$1 program
    for program in $(sed -n 's/^ExecStart=//p' "$unit"); do
        case $program in
            /usr/sbin/* | /usr/bin/nav*) [ -x "$root$program" ] || fail "$(basename "$unit") starts $program, not in the package" ;;
            /*) [ -x "$program" ] || fail "$(basename "$unit") starts $program, missing on this host" ;;
        esac
    done
    for doc in $(sed -n 's/^Documentation=//p' "$unit"); do
        case $doc in
            file://*) [ -f "$root${doc#file://}" ] || fail "$(basename "$unit") documents $doc, not in the package" ;;
            man:*) page=${doc#man:} && name=${page%(*} && section=${page#*(} && section=${section%)} &&
                { [ -f "$root/usr/share/man/man$section/$name.$section.gz" ] || fail "$(basename "$unit") documents $doc, not in the package"; } ;;
        esac
    done
}

unit=$root/usr/lib/systemd/system/tavrin-server.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
expect_equal "program the unit starts" "/usr/sbin/TavrinServer" "${exec_start##* }"
check_unit_links "$unit"
# The settings the service relies on; a typo would only show when systemd reads the unit.
for wanted in "DynamicUser=yes" "Restart=on-failure" "StandardOutput=journal" "NoNewPrivileges=yes" \
    "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "RestrictAddressFamilies=AF_INET AF_UNIX" \
    "MemoryDenyWriteExecute=yes" "SystemCallFilter=@system-service" "WantedBy=multi-user.target"; do
    grep -qxF "$wanted" "$unit" || fail "unit lacks '$wanted'"
done
verify_unit "$unit"

# The bridge's template unit: as an instance, with the serial lines it may open and its own
# command line for each instance.
root=$work/root/tavrin-tools
bridge_unit=$root/usr/lib/systemd/system/navbridge@.service
if [ -f "$bridge_unit" ]; then
    expect_equal "program the bridge unit starts" "/usr/bin/navbridge \$NAVBRIDGE_ARGS" \
        "$(sed -n 's/^ExecStart=//p' "$bridge_unit")"
    check_unit_links "$bridge_unit"
    for wanted in "EnvironmentFile=/etc/default/navbridge-%i" "DynamicUser=yes" "SupplementaryGroups=dialout" \
        "DevicePolicy=closed" "DeviceAllow=char-ttyS r" "DeviceAllow=char-ttyUSB r" "DeviceAllow=char-ttyACM r" \
        "ProtectSystem=strict" "NoNewPrivileges=yes" "RestrictAddressFamilies=AF_INET AF_UNIX" \
        "RestartPreventExitStatus=2"; do
        grep -qxF "$wanted" "$bridge_unit" || fail "bridge unit lacks '$wanted'"
    done
    # PrivateDevices= would hide the serial lines from the service.
    ! grep -q '^PrivateDevices=yes' "$bridge_unit" || fail "bridge unit hides the serial devices"
    # The program is checked where the package has it, as it is not installed on this host.
    sed "s|^ExecStart=/usr/bin/navbridge|ExecStart=$root/usr/bin/navbridge|" "$bridge_unit" >"$work/navbridge@check.service"
    verify_unit "$work/navbridge@check.service"
    example=$root/usr/share/doc/tavrin-tools/examples/navbridge-gyro
    grep -q '^NAVBRIDGE_ARGS="--serial /dev/' "$example" || fail "navbridge-gyro sets no NAVBRIDGE_ARGS"
fi

# The record's unit: its state directory the one place it writes, its options and credentials
# from an optional environment file.
root=$work/root/tavrin-log
log_unit=$root/usr/lib/systemd/system/navlog.service
if [ -f "$log_unit" ]; then
    expect_equal "program the record unit starts" "/usr/bin/navlog --dir %S/navlog \$NAVLOG_ARGS" \
        "$(sed -n 's/^ExecStart=//p' "$log_unit")"
    check_unit_links "$log_unit"
    for wanted in "EnvironmentFile=-/etc/default/navlog" "DynamicUser=yes" "StateDirectory=navlog" \
        "ProtectSystem=strict" "ProtectHome=yes" "PrivateTmp=yes" "PrivateDevices=yes" "NoNewPrivileges=yes" \
        "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX" "MemoryDenyWriteExecute=yes" \
        "SystemCallFilter=@system-service" "RestartPreventExitStatus=2" "WantedBy=multi-user.target"; do
        grep -qxF "$wanted" "$log_unit" || fail "record unit lacks '$wanted'"
    done
    ! grep -Eq '^(ReadWritePaths|ReadWriteDirectories)=' "$log_unit" || fail "record unit may write beyond its state directory"
    sed "s|^ExecStart=/usr/bin/navlog|ExecStart=$root/usr/bin/navlog|" "$log_unit" >"$work/navlog-check.service"
    verify_unit "$work/navlog-check.service"
fi
root=$work/root/tavrin-server

# --- Manual pages -----------------------------------------------------------------------------

# Every page is valid, has examples, and points to the rest of the family.
family=(TavrinServer "${tools[@]}")
for page in "$work"/root/*/usr/share/man/man*/*.gz; do
    [ -f "$page" ] || continue
    name=$(basename "$page" .gz)
    gzip -t "$page" || fail "$page is not a valid gzip file"
    if command -v groff >/dev/null; then
        warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
        [ -z "$warnings" ] || fail "$name: $warnings"
    fi
    text=$(gzip -dc "$page")
    grep -q '^\.SH EXAMPLES' <<<"$text" || fail "$name has no EXAMPLES section"
    # Each example is an entry of its own, as the reader sees the page: none runs into the next,
    # and nothing but examples sits under their heading.
    if command -v man >/dev/null; then
        program=${name%.*}
        examples=$(gzip -dc "$page" | MANWIDTH=250 man -l - 2>/dev/null | sed -n '/^EXAMPLES/,/^[A-Z]/p' | sed '1d;$d')
        ! grep -q '^   [^ ]' <<<"$examples" || fail "$name: a subsection under EXAMPLES"
        ! grep -qE "(^|[ |])$program .*[ |]$program( |$)" <<<"$examples" || fail "$name: examples run together"
    fi
    see_also=$(sed -n '/^\.SH "\?SEE ALSO"\?/,/^\.SH/p' <<<"$text")
    [ -n "$see_also" ] || fail "$name has no SEE ALSO section"
    for other in "${family[@]}"; do
        [ "$other" = "${name%.*}" ] && continue
        grep -q "^\.BR $other (" <<<"$see_also" || fail "$name: SEE ALSO does not name $other"
    done
done
server_page=$(gzip -dc "$root/usr/share/man/man8/TavrinServer.8.gz")
grep -q '^\.TH TAVRINSERVER 8 ' <<<"$server_page" || fail "TavrinServer.8 does not declare itself section 8"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed for ${packages[*]}"
    exit 1
fi
echo "packages ${packages[*]}: all checks passed"

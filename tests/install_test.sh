#!/usr/bin/env bash
# Installs the build in the directory given twice, under a prefix of its own and staged under
# DESTDIR, and checks each time that the unit names the daemon by the path it has once installed.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# expect_unit_naming_daemon ROOT PREFIX: ROOT is where DESTDIR staged the files, empty for none.
expect_unit_naming_daemon() {
  local root=$1 prefix=$2 command
  command=$(sed -n 's/^ExecStart=//p' "$root$prefix/lib/systemd/system/tovrel-watchdog@.service")
  if [ "$command" != "$prefix/sbin/tovrel-watchdog" ] || [ ! -x "$root$command" ]; then
    echo "installed with prefix $prefix${root:+ under DESTDIR $root}, the unit runs '$command'" >&2
    exit 1
  fi
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
expect_unit_naming_daemon "" "$scratch/prefix"
DESTDIR="$scratch/stage" cmake --install "$build" --prefix /opt/tovrel-watchdog >/dev/null
expect_unit_naming_daemon "$scratch/stage" /opt/tovrel-watchdog

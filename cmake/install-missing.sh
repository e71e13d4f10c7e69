#!/bin/sh
# Installs, on Debian or Ubuntu, each package whose file is missing:
#   install-missing.sh FILE=PACKAGE ...
# FILE is a command's name, or an absolute path (a pattern may stand in it).
# Runs apt-get as root, or through sudo; where neither can be, prints the
# apt-get line to run as root and fails.
set -eu
missing=""
for pair in "$@"; do
    file=${pair%%=*}
    package=${pair#*=}
    case $file in
    /*) if ls $file >/dev/null 2>&1; then continue; fi ;;
    *) if command -v "$file" >/dev/null 2>&1; then continue; fi ;;
    esac
    missing="$missing $package"
done
[ -n "$missing" ] || exit 0

if ! command -v apt-get >/dev/null 2>&1; then
    echo "Missing:$missing. Install them with this system's package manager, then run this again." >&2
    exit 1
fi
if [ "$(id -u)" -eq 0 ]; then
    as_root=""
elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
else
    echo "Missing:$missing. Run this as root, then run this again:" >&2
    echo "  apt-get update && apt-get install --no-install-recommends$missing" >&2
    exit 1
fi
echo "Installing:$missing"
$as_root apt-get update -q
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing

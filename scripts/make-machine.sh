#!/usr/bin/env bash
# Makes (or refreshes) a machine directory from data/: the system folder with the message file,
# WIN.INI, the registry, the fonts folder and the board fixture.
# Usage: make-machine.sh [--country N] [DIR]
# Without DIR: $PLENFOLD_MACHINE, else ~/.plenfold/machine.
# The machine's user is in a metric country (the user's iCountry 44, HKCU Control Panel\International),
# as its copier holds A4 and A3: the printer's settings then start at A4.  --country N sets
# another country code (1: the United States, whose printer settings start at Letter); the
# copier's trays stay A4 and A3, so a job at Letter waits for paper the copier does not hold.
# A refresh replaces the shipped message file but keeps what the machine changed since (WIN.INI,
# the registry): files from data/machine/ are copied only where the machine has none.  The fonts
# folder gets the free TrueType fonts of the set-up's font packages and the font settings that
# find them (scripts/machine_fonts.py adds only what is missing).
# The shipped registry holds the copier printer "Plenfold Copier" on PFA0: as Add Printer leaves it,
# with the settings its driver's interface writes then: tools/pfprinter made it, run on a copy of
# data/machine (cp -r data/machine M; pfprinter M; cp M/registry/HKLM.reg data/machine/registry/);
# run it again after a change to the driver's data file or settings (the road test checks them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
country=
if [ "${1:-}" = --country ]; then
  country=${2:-}
  if ! [[ $country =~ ^[0-9]{1,3}$ ]]; then
    echo "make-machine.sh: --country needs a country code of 1 to 3 digits" >&2
    exit 2
  fi
  shift 2
fi
dir=${1:-${PLENFOLD_MACHINE:-$HOME/.plenfold/machine}}
mkdir -p "$dir"/drive_c/WINDOWS/SYSTEM32 "$dir"/drive_c/WINDOWS/SYSTEM "$dir"/drive_c/WINDOWS/Fonts \
         "$dir"/drive_c/TEMP "$dir"/registry "$dir"/output "$dir"/ipc
cp "$root"/data/plenfold.msg "$dir"/drive_c/WINDOWS/SYSTEM32/plenfold.msg
if [ -d "$root"/data/machine ]; then
  cp -r -n "$root"/data/machine/. "$dir"/
fi
if [ -n "$country" ]; then
  # The value as the registry file holds it: the text's bytes and its end in hex.
  hex=$(printf '%s' "$country" | od -An -tx1 | tr -d ' \n' | tr a-f A-F)00
  key='Control%20Panel\International'
  hkcu="$dir"/registry/HKCU.reg
  touch "$hkcu"
  grep -v -F "V	$key	iCountry	" "$hkcu" > "$hkcu.new" || true
  for k in '' 'Control%20Panel' "$key"; do
    grep -q -x -F "K	$k" "$hkcu.new" || printf 'K\t%s\n' "$k" >> "$hkcu.new"
  done
  printf 'V\t%s\tiCountry\t1\t%s\n' "$key" "$hex" >> "$hkcu.new"
  mv "$hkcu.new" "$hkcu"
fi
python3 "$root"/scripts/machine_fonts.py "$dir"
echo "machine: $dir"

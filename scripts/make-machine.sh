#!/usr/bin/env bash
# Makes (or refreshes) a machine directory from data/: the system folder with the message file,
# WIN.INI, the registry, the fonts folder and the board fixture.  Usage: make-machine.sh [DIR]
# Without DIR: $PLENFOLD_MACHINE, else ~/.plenfold/machine.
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
dir=${1:-${PLENFOLD_MACHINE:-$HOME/.plenfold/machine}}
mkdir -p "$dir"/drive_c/WINDOWS/SYSTEM32 "$dir"/drive_c/WINDOWS/SYSTEM "$dir"/drive_c/WINDOWS/Fonts \
         "$dir"/drive_c/TEMP "$dir"/registry "$dir"/output "$dir"/ipc
cp "$root"/data/plenfold.msg "$dir"/drive_c/WINDOWS/SYSTEM32/plenfold.msg
if [ -d "$root"/data/machine ]; then
  cp -r -n "$root"/data/machine/. "$dir"/
fi
python3 "$root"/scripts/machine_fonts.py "$dir"
echo "machine: $dir"

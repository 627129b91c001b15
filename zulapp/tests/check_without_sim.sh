#!/bin/sh
# zulapp built without the simulated camera holds no code of platform/sim or of
# the motor module, and refuses to start under a simulation root instead of
# reaching the PC's own devices. Skipped (77) until `make check` has built it.
program="$1"
[ -x "$program" ] || { echo "not built: $program"; exit 77; }
command -v nm >/dev/null || { echo "no nm"; exit 77; }
found=$(nm -C "$program" | grep -E 'ZulSim::|ZulDevice::SimulatedBackend::Start|torvane_' | head -5)
if [ -n "$found" ]; then
    echo "simulated camera code in $program:"; echo "$found"; exit 1
fi
root=$(mktemp -d) || exit 1
output=$(ZUL_SIMROOT="$root" "$program" 2>&1); status=$?
rm -rf "$root"
if [ "$status" -eq 0 ] || ! echo "$output" | grep -q "built without the simulated camera"; then
    echo "under ZUL_SIMROOT it exited with $status:"; echo "$output"; exit 1
fi

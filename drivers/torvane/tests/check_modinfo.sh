#!/bin/sh
# Checks the module information of the built motor module.
ko="$1"
if [ ! -f "$ko" ]; then
    echo "SKIP: $ko not built (make -C drivers)"
    exit 77
fi
MODINFO=$(command -v modinfo || echo /sbin/modinfo)
if [ ! -x "$MODINFO" ]; then
    echo "SKIP: modinfo not available"
    exit 77
fi
info=$("$MODINFO" "$ko") || { echo "modinfo failed"; exit 1; }
status=0
expect() {
    if ! printf '%s\n' "$info" | grep -qxE "$1"; then
        echo "missing: $1"
        status=1
    fi
}
expect 'alias: +of:N\*T\*Ccorvantis,qz-avalon_stepper_motor_driver-1\.0(C\*)?'
expect 'depends: +zentrel'
expect 'qz_tag: +fpga'
expect 'qz_tag: +avalon'
expect 'license: +GPL'
expect 'description: +Stepper motor driver'
expect 'name: +torvane'
[ $status -eq 0 ] && echo "modinfo OK"
exit $status

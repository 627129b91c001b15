#!/bin/sh
# Checks the module information of the built sensor modules: licence,
# description, device-tree and I2C aliases. Exits 77 (skipped) when neither
# module is built or modinfo is not available.
drivers=$1
modinfo=$(command -v modinfo || ls /sbin/modinfo /usr/sbin/modinfo 2>/dev/null | head -n 1)
[ -n "$modinfo" ] || { echo "modinfo not available, skipped"; exit 77; }
status=77
check() {
	ko=$drivers/$1.ko
	[ -f "$ko" ] || { echo "$ko not built, skipped"; return; }
	info=$("$modinfo" "$ko") || { echo "modinfo failed on $ko"; exit 1; }
	for want in "license:        GPL v2" "description:    $2" "alias:          of:N*T*C$3" \
		"alias:          i2c:$4"; do
		printf '%s\n' "$info" | grep -qF "$want" || {
			echo "$ko: missing '$want'"
			printf '%s\n' "$info"
			exit 1
		}
	done
	echo "$ko: ok"
	status=0
}
check lynvexcam "ISP driver for Teledyne E2v Vararo CMOS imaging sensor" "cvx,vararo" vararo
check orbalcam "ISP driver for Onsemi AR013x CMOS imaging sensor" "cvx,ar013x" ar013x
exit $status

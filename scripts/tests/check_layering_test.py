#!/usr/bin/python3
"""The layering check passes on the real tree and on a small tree with the
real layers' folders that includes only downward, and fails, naming the
include, on each include planted upward or beside in that small tree. The
application's layers are the rows of its libraries table: other rows or
another order give other findings, and a folder without its row or a row
without its folder fails.

  check_layering_test.py SOURCE_ROOT
"""
import os
import sys
import tempfile

from check_support import real_tree_failures, run_check

ROOT = os.path.abspath(sys.argv[1])
SCRIPT = os.path.join(ROOT, "scripts", "check-layering")

# A small tree: file -> its includes, all downward.
CLEAN = {
    "drivers/host/include/linux/types.h": [],
    "drivers/include/uapi/smotor.h": ["linux/types.h"],
    "drivers/include/zentrel.h": ["uapi/zentrel.h"],
    "drivers/include/uapi/zentrel.h": ["linux/types.h"],
    "drivers/zentrel_sim/sim_motor.h": [],
    "drivers/torvane/torvane_core.h": ["smotor.h", "sim_motor.h"],
    "drivers/torvane/torvane_main.c": ["torvane_core.h", "zentrel.h"],
    "drivers/camcommon/localdrv.h": ["linux/types.h"],
    "drivers/lynvexcam/vararo_sensor.c": ["localdrv.h"],
    "platform/devicebackend/include/DeviceBackend.hpp": [],
    "platform/sim/include/SimDrivers.hpp": [],
    "platform/sim/src/SimFocusMotor.cpp": ["SimDrivers.hpp", "torvane_core.h", "smotor.h", "DeviceBackend.hpp"],
    "firmware/tavulcontroller/src/app.h": [],
    "gos/include/Gos.h": [],
    "hal/src/MotorizedLens.cpp": ["smotor.h", "DeviceBackend.hpp", "Gos.h"],
    "zulapp/runtime/include/Supervisor.hpp": ["Gos.h"],
    "zulapp/io/include/Input.hpp": ["Supervisor.hpp"],
    "zulapp/model/include/Model.hpp": [],
    "zulapp/storage/include/Store.hpp": ["Supervisor.hpp", "Model.hpp"],
    "zulapp/src/main.cpp": ["Store.hpp", "Input.hpp"],
    "zulapp/tests/ProgramTest.cpp": ["Store.hpp"],
}
# The application's libraries table, lowest row first.
ROWS = [["runtime"], ["io", "model"], ["storage"], ["src", "tests"]]

# (file, include, what the check must name)
PLANTED = [
    ("drivers/torvane/torvane_core.h", "SimDrivers.hpp", "a library above drivers/torvane"),
    ("drivers/include/uapi/smotor.h", "torvane_core.h", "a library above drivers/include/uapi"),
    ("platform/sim/src/SimFocusMotor.cpp", "localdrv.h", "a library beside platform/sim"),
    ("drivers/camcommon/localdrv.h", "SimDrivers.hpp", "a library beside drivers/camcommon"),
    ("firmware/tavulcontroller/src/app.h", "torvane_main.c", None),  # not a header: no finding
    ("firmware/tavulcontroller/src/app.h", "Gos.h", "a library above firmware/tavulcontroller"),
    ("platform/sim/src/SimFocusMotor.cpp", "../../../drivers/lynvexcam/vararo_sensor.c",
     "includes vararo_sensor.c of drivers/lynvexcam, a library above platform/sim"),
    ("zulapp/runtime/include/Supervisor.hpp", "Input.hpp", "a library above zulapp/runtime"),
    ("zulapp/io/include/Input.hpp", "Model.hpp", "a library beside zulapp/io"),
]

# Other libraries tables for the same tree: (rows, a folder made, what the check must say).
TABLES = [
    ([["runtime"], ["io", "model"], ["src", "tests"], ["storage"]], None,
     "zulapp/src/main.cpp: includes Store.hpp of zulapp/storage, a library above zulapp/src"),
    ([["runtime"], ["io", "model", "storage"], ["src", "tests"]], None,
     "zulapp/storage/include/Store.hpp: includes Model.hpp of zulapp/model, a library beside zulapp/storage"),
    (ROWS, "zulapp/training/src/Train.cpp", "zulapp/training has no row in the libraries table"),
    (ROWS + [["gone"]], None, "names zulapp/gone, which does not exist"),
]


def write_tree(root, files, rows=ROWS):
    for path, includes in files.items():
        write(root, path, "".join('#include "%s"\n' % name for name in includes))
    table = "".join("| %s | lib | things |\n" % ", ".join("`%s`" % folder for folder in row) for row in rows)
    write(root, "zulapp/README.md", "# zulapp\n\n## Libraries\n\n| folder | library | holds |\n|---|---|---|\n"
          + table + "\n## Threads\n\n| `Thread` | a thread's row |\n")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as out:
        out.write(text)


def run(root):
    return run_check(SCRIPT, root)


def main():
    failures = real_tree_failures(SCRIPT, ROOT)
    with tempfile.TemporaryDirectory() as folder:
        write_tree(folder, CLEAN)
        code, output = run(folder)
        if code != 0:
            failures.append("the clean small tree fails:\n" + output)
    for path, include, expected in PLANTED:
        with tempfile.TemporaryDirectory() as folder:
            files = dict(CLEAN)
            files[path] = files[path] + [include]
            write_tree(folder, files)
            code, output = run(folder)
            if expected is None:
                if code != 0:
                    failures.append("%s including %s fails:\n%s" % (path, include, output))
            elif code == 0 or "%s: includes " % path not in output or expected not in output:
                failures.append("%s including %s: expected a finding with '%s', got %d:\n%s" % (
                    path, include, expected, code, output))
    for rows, made, expected in TABLES:
        with tempfile.TemporaryDirectory() as folder:
            write_tree(folder, CLEAN, rows)
            if made:
                write(folder, made, "")
            code, output = run(folder)
            if code == 0 or expected not in output:
                failures.append("with the rows %s: expected a finding with '%s', got %d:\n%s" % (
                    rows, expected, code, output))
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

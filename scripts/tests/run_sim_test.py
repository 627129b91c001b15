#!/usr/bin/python3
"""scripts/run-sim keeps the simulated camera's tree between runs and makes
it anew only on the first run, when asked (ZUL_FRESH_TREE=1) or when the
generator or a file it copies has changed; and a SIGINT stops the program
in order (the script's SIGTERM) also when the script was started with
SIGINT ignored, as a script's background job is.

The script runs from a copy of the files it uses, with a stand-in program
that stores a file in the tree's working folder (as a job the user taught
would be stored) and then waits for SIGTERM.

  run_sim_test.py SOURCE_ROOT

Prints "PASS NAME" or "FAIL NAME: ..." per check; exits 1 when one fails."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(sys.argv[1])
LIMIT = 30 * int(os.environ.get("ZUL_TEST_TIME_SCALE", "1"))

# The stand-in program: it stores its job in its working folder, then says in
# the log of runs whether it found the one an earlier run stored, then waits
# for SIGTERM and says it was stopped. Its SIGTERM handler is set before
# anything else and the line comes last, so that a SIGTERM sent as soon as
# the line appears finds the job stored and the handler in place.
PROGRAM = """#!/bin/bash
trap 'echo stopped >> "$RUN_SIM_TEST_LOG"; exit 0' TERM
echo $$ > "$RUN_SIM_TEST_LOG.pid"
if [ -f AppData/stored-job ]; then found=found; else found=absent; fi
echo mine > AppData/stored-job
echo "started $found" >> "$RUN_SIM_TEST_LOG"
while :; do sleep 0.05; done
"""


def copy_sources(work):
    for path in ("scripts/run-sim", "sim/generate", "zulapp/web/files/HardwareInfo.xml"):
        os.makedirs(os.path.dirname(os.path.join(work, path)), exist_ok=True)
        shutil.copy2(os.path.join(ROOT, path), os.path.join(work, path))
    shutil.copytree(os.path.join(ROOT, "webui"), os.path.join(work, "webui"))
    program = os.path.join(work, "program")
    with open(program, "w") as out:
        out.write(PROGRAM)
    os.chmod(program, 0o755)
    return program


def wait_for(predicate):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def run(work, program, log, fresh=False, sigint_ignored=False):
    """One run of the script, ended by SIGINT once the program started: the
    script's output, its exit status and whether the program found the job
    an earlier run stored."""
    environment = dict(os.environ, RUN_SIM_TEST_LOG=log, ZUL_FRESH_TREE="1" if fresh else "0")
    environment.pop("ZUL_DEMO_JOB", None)
    environment.pop("ZUL_RUN_SIM_SIGINT", None)
    starts = open(log).read().count("started") if os.path.exists(log) else 0
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint_ignored else None
    with tempfile.TemporaryFile() as transcript:
        script = subprocess.Popen([os.path.join(work, "scripts/run-sim"), program, "r510q"], env=environment,
                                  stdout=transcript, stderr=subprocess.STDOUT, preexec_fn=ignore,
                                  start_new_session=True)
        started = wait_for(lambda: os.path.exists(log) and open(log).read().count("started") > starts)
        if started:
            os.kill(script.pid, signal.SIGINT)
        try:
            status = script.wait(timeout=LIMIT if started else 1)
        except subprocess.TimeoutExpired:
            # Not stopped: the script and the program (in a session of its
            # own) are ended here.
            os.killpg(script.pid, signal.SIGKILL)
            script.wait()
            status = None
        if started:
            try:
                os.kill(int(open(log + ".pid").read()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        transcript.seek(0)
        output = transcript.read()
    runs = open(log).read().splitlines() if os.path.exists(log) else []
    found = started and [line for line in runs if line.startswith("started")][-1] == "started found"
    return output.decode(errors="replace"), status, found


def main():
    failed = 0

    def check(name, passed, detail):
        nonlocal failed
        print(("PASS %s" % name) if passed else ("FAIL %s: %s" % (name, detail)))
        failed += 0 if passed else 1

    with tempfile.TemporaryDirectory(prefix="runsim") as work:
        program = copy_sources(work)
        log = os.path.join(work, "runs.log")
        generator = os.path.join(work, "sim/generate")
        # (name, what changes before the run, fresh, SIGINT ignored, tree kept)
        cases = [
            ("the first run generates the tree", None, False, False, False),
            ("the next run keeps it", None, False, False, True),
            ("a changed generator makes it anew", lambda: open(generator, "a").write("# changed\n"), False, False,
             False),
            ("the run after keeps the new tree", None, False, False, True),
            ("a changed page makes it anew", lambda: open(os.path.join(work, "webui/index.html"), "a").write("\n"),
             False, False, False),
            ("FRESH makes it anew", None, True, False, False),
            ("SIGINT ignored by the caller: kept, and SIGINT still stops it", None, False, True, True),
        ]
        for name, change, fresh, ignored, kept in cases:
            if change:
                change()
            stops = open(log).read().count("stopped") if os.path.exists(log) else 0
            output, status, found = run(work, program, log, fresh, ignored)
            stopped = open(log).read().count("stopped") == stops + 1 if os.path.exists(log) else False
            check(name, found == kept and status == 0 and stopped and "zulapp ended with status 0" in output,
                  "stored job found %s (wanted %s), status %r, stopped by SIGTERM %s:\n%s" %
                  (found, kept, status, stopped, output))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

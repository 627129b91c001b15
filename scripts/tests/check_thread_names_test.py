#!/usr/bin/python3
"""The thread-name check passes on the real tree and on a small tree whose
table names every thread its sources create, in each form of creation call;
it fails, naming the thread, when one row is left out of that table or the
real table, and a name that only a comment mentions is no thread. It fails on a
row whose thread no call creates, on a thread made outside the task layer in a
source that its allow-list does not name, and on an entry of that list whose
source makes none.

  check_thread_names_test.py SOURCE_ROOT
"""
import importlib.machinery
import importlib.util
import os
import re
import shutil
import sys
import tempfile

from check_support import real_tree_failures, run_check

ROOT = os.path.abspath(sys.argv[1])
SCRIPT = os.path.join(ROOT, "scripts", "check-thread-names")

# (source file, one creation call, the row of the threads table naming it)
CALLS = [
    ("gos/src/Timer.c", 'desc.name = "TimerTask";', "`TimerTask`"),
    ("zulapp/hmi/src/Panel.cpp", 'thread = MakeShared<Thread>(priority, 0x20000,\n    "PanelThread", mask);',
     "`PanelThread`"),
    ("zulapp/storage/src/Writer.cpp", 'auto t = MakeShared<Threading::Thread>(p, s, "WriterThread", m);',
     "`WriterThread`"),
    ("zulapp/network/src/Closer.cpp", 'pump = MakeShared<Threading::MessagePump>("CloserPump", 4, p);',
     "`CloserPump`"),
    ("zulapp/network/src/Responder.cpp", 'auto c = MakeShared<Udp>("Name.Query", p);', "`Name.*`"),
    ("zulapp/runtime/src/Pools.cpp", 'auto p = MakeShared<ThreadPool>(n, prio, String("WorkPool"), mask);',
     "`WorkPool` workers"),
    ("zulapp/terminal/src/Driver.cpp", 'driverSettings.threadName = "DriverThread";', "`DriverThread`"),
    ("zulapp/rpc/src/Channel.cpp", 'settings.ChannelSettings("InThread", "OutThread");', "`InThread`, `OutThread`"),
    ("zulapp/terminal/src/Server.cpp", 'listen("AcceptThread", &target, port, port_);', "`AcceptThread`"),
    ("zulapp/modes/src/Mode.cpp", 'startThread(retire, "RetireLoop", target);', "`RetireLoop`"),
]

# Names that are no creation of a thread: a comment, a test, a mutex; and no thread outside the
# task layer: a comment, a test, a query of the machine.
NOT_THREADS = [
    ("zulapp/hmi/src/Comment.cpp", '// desc.name = "CommentTask";\n/* listen("BlockComment", x) */\n'
                                   '// std::thread t(run); pthread_create(&t, 0, run, 0);'),
    ("zulapp/hmi/tests/PanelTest.cpp", 'desc.name = "TestOnlyTask";\nstd::thread helper(run);'),
    ("hal/src/Led.cpp",
     'GOS_mutex_create(&lock_, "LedLock");\nconst unsigned cpus = std::thread::hardware_concurrency();'),
]

# Threads outside the task layer, each planted alone in a source the allow-list does not name.
RAW_THREADS = [
    ("zulapp/terminal/src/Watch.cpp", "int ready = 0;\nstd::thread watcher([] { poll(); });", 2),
    ("zulapp/web/src/Serve.cpp", "pthread_t t;\n/* a\n   comment */ pthread_create(&t, nullptr, run, nullptr);", 3),
    ("hal/src/Later.cpp", "auto done = std::async(std::launch::async, run);", 1),
    ("nal/src/Joined.cpp", "std::jthread joined(run);", 1),
]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as out:
        out.write(text + "\n")


def readme(rows):
    table = "".join("| %s | somewhere | something | normal |\n" % row for row in rows)
    return ("# zulapp\n\n## Threads\n\n| thread | created in | runs | priority |\n|---|---|---|---|\n" + table +
            "\n## Lock order\n\n| `Elsewhere` | not a thread row |\n")


def run(root):
    return run_check(SCRIPT, root)


def allowed_sources():
    """The sources the check lets make threads outside the task layer."""
    loader = importlib.machinery.SourceFileLoader("check_thread_names", SCRIPT)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return sorted(getattr(module, "RAW_ALLOWED", {}))


def main():
    failures = real_tree_failures(SCRIPT, ROOT)

    # The real table with one row out: every thread of that row is reported; with a row more for
    # a thread nothing creates, that thread.
    real = os.path.join(ROOT, "zulapp", "README.md")
    with open(real) as text:
        lines = text.read().split("\n")
    with tempfile.TemporaryDirectory() as tree:
        for folder in ("gos", "zidud", "mvl", "hal", "svm", "nal", "thrift", "platform", "zulapp"):
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(tree, folder),
                            ignore=shutil.ignore_patterns("*.md", "tests", "*.txt"))
        last = max(i for i, line in enumerate(lines) if line.startswith("| `"))
        write(tree, "zulapp/README.md", "\n".join(lines[:last + 1] + ["| `GoneThread` | gone | nothing | normal |"]
                                                  + lines[last + 1:]))
        code, output = run(tree)
        if code == 0 or '"GoneThread"' not in output:
            failures.append("the real table with a row of a thread nothing creates passes:\n" + output)
        for row in ("| `CfgInTSocketThread`", "| `FineTimerThread`"):
            index = next((i for i, line in enumerate(lines) if line.startswith(row)), None)
            if index is None:
                failures.append("the threads table has no row %s" % row)
                continue
            write(tree, "zulapp/README.md", "\n".join(lines[:index] + lines[index + 1:]))
            code, output = run(tree)
            name = row.split("`")[1]
            if code == 0 or '"%s"' % name not in output:
                failures.append("the real table without the row of %s passes:\n%s" % (name, output))

    with tempfile.TemporaryDirectory() as tree:
        for path, call, _ in CALLS:
            write(tree, path, call)
        for path, text in NOT_THREADS:
            write(tree, path, text)
        allowed = allowed_sources()
        for path in allowed:
            write(tree, path, "pthread_t t;\n(void)pthread_create(&t, NULL, run, NULL);")
        rows = [row for _, _, row in CALLS]
        write(tree, "zulapp/README.md", readme(rows))
        code, output = run(tree)
        if code != 0:
            failures.append("a table naming every thread fails:\n" + output)

        write(tree, "zulapp/README.md", readme(rows + ["`GoneThread`"]))
        code, output = run(tree)
        if code == 0 or '"GoneThread"' not in output:
            failures.append("a row of a thread nothing creates passes:\n" + output)
        write(tree, "zulapp/README.md", readme(rows))

        for path, text, line in RAW_THREADS:
            write(tree, path, text)
            code, output = run(tree)
            if code == 0 or "%s:%d " % (path, line) not in output:
                failures.append("%s, a thread outside the task layer, passes or is not named at line %d:\n%s"
                                % (path, line, output))
            os.remove(os.path.join(tree, path))

        if not allowed:
            failures.append("the check allows no source a thread outside the task layer")
        for path in allowed[:1]:
            write(tree, path, "int nothing = 0;")
            code, output = run(tree)
            if code == 0 or path not in output:
                failures.append("an allowed source that makes no thread passes:\n" + output)
            write(tree, path, "pthread_t t;\n(void)pthread_create(&t, NULL, run, NULL);")
        for index, (path, call, row) in enumerate(CALLS):
            write(tree, "zulapp/README.md", readme(rows[:index] + rows[index + 1:]))
            code, output = run(tree)
            names = re.findall(r'"([^"]+)"', call)
            reported = [name for name in names if '"%s"' % name in output and path in output]
            if code == 0 or len(reported) != len(names):
                failures.append("without the row %s the check passes or misses a thread of %s:\n%s"
                                % (row, path, output))
            for _, text in NOT_THREADS:
                for name in re.findall(r'"([^"]+)"', text):
                    if name in output:
                        failures.append("%s is reported as a thread:\n%s" % (name, output))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

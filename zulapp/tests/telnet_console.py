#!/usr/bin/python3
"""Drives the program's telnet console with Debian's telnet under pexpect.

  telnet_console.py PORT MAC BOARD

First in telnet's line mode (the console offers no options), then in
character mode after telnet's own "mode character" (its DO SUPPRESS-GO-AHEAD
and DO ECHO are swallowed by the console): greeting and prompt, help, help
private, a mis-cased command, backspace, history recall with its redraw, an
over-long line held to the editor's cap, resarea's MAC against the
interface's (MAC, upper-case), "info" against the board's golden report
(info_BOARD.txt beside this script, its lines ending "\r\n" on the wire, the
up time masked as "<up>"), the trace profiler commands (the program records
no trace: FAIL before a snapshot, header and footer after one), "temperatures" (its lines ended by CR LF),
"close" with "Bye" and the end of the
connection; then a second session ended by two spaces after a word, and
lines piped into telnet with CR LF ends (one prompt per line).
Every step waits for the console's bytes, never for a fixed time. Prints
"ok" when every step held.
"""
import os
import re
import subprocess
import sys
import threading

import pexpect

LIMIT = 60
PROMPT = b"Zul>"
PUBLIC = (b"Valid Commands:\r\n"
          b"  close: Closes Telnet session\r\n"
          b"  help: List of commands\r\n"
          b"  job: Get|Set loaded job.\r\n")
ALL = [b"BootApp", b"BootSlot", b"cleartimestamp", b"close", b"copyCurrentToFactory", b"help", b"info", b"job",
       b"listtraces", b"resarea", b"resetCurrentToFactory", b"restart", b"restoreDefaults", b"showtrace",
       b"starttimestamp", b"stattraces", b"stoptimestamp", b"takesnapshot", b"temperatures"]
ERASE = b"\x1b[2K\x1b[1G"
CAP = 1024


def spawn(port):
    return pexpect.spawn("telnet", ["127.0.0.1", port], timeout=LIMIT)


def expect(child, data):
    child.expect_exact(data)


def check_info(child, board):
    child.send(b"info\r")
    expect(child, b"info\r\n")
    expect(child, PROMPT)
    report, ups = re.subn(rb"\r\nSystemUp time: \d+h \d+m \d+s\r\n$", b"\r\nSystemUp time: <up>\r\n",
                          child.before)
    golden_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "info_%s.txt" % board)
    with open(golden_path, "rb") as golden_file:
        golden = golden_file.read().replace(b"\n", b"\r\n")
    if ups != 1 or report != golden:
        sys.exit("info on %s differs from %s:\n%s" % (board, golden_path, report.replace(b"\r\n", b"\n").decode()))


def check_traces(child):
    no_snapshot = b"FAIL;Failed list traces, snapshoot not taken\r\n"
    footer = b"-" * 75 + b"\r\n"
    steps = [
        (b"listtraces", no_snapshot),
        (b"stattraces", no_snapshot),
        (b"showtrace 1", no_snapshot),
        (b"showtrace", b"FAIL;usage: showtrace (sequenceId)\r\n"),
        (b"showtrace x", b"FAIL;usage: showtrace (sequenceId)\r\n"),
        (b"starttimestamp", b"DONE;\r\n"),
        (b"stoptimestamp", b"DONE;\r\n"),
        (b"listtraces", b"-" * 31 + b" Trace  List " + b"-" * 31 + b"\r\n" + footer),
        (b"stattraces", b"-" * 31 + b" Trace  Stats " + b"-" * 30 + b"\r\n" + footer),
        (b"showtrace 1", b""),
        (b"cleartimestamp", b"DONE;\r\n"),
        (b"takesnapshot", b"DONE;\r\n"),
    ]
    for line, reply in steps:
        child.send(line + b"\r")
        expect(child, line + b"\r\n" + reply + PROMPT)


def check_piped(port):
    """Lines piped into telnet, each ending in CR LF (which telnet sends as
    CR NUL, CR LF): one prompt per line, none for an empty line between."""
    # The pipe stays open until the console has closed the connection after
    # "close": telnet gives up at the end of its input.
    with subprocess.Popen(["telnet", "127.0.0.1", port], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as piped:
        timer = threading.Timer(LIMIT, piped.kill)
        timer.start()
        piped.stdin.write(b"help\r\nclose\r\n")
        piped.stdin.flush()
        output = piped.stdout.read()
        timer.cancel()
        piped.stdin.close()
    if output.count(PROMPT) != 2 or b"Bye" not in output:
        sys.exit("piped lines: %r" % output)


def main():
    port, mac, board = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
    child = spawn(port)
    expect(child, b"Welcome at Zul telnet server\r\n\r\n" + PROMPT)

    # Line mode: the terminal echoes locally, the console echoes too.
    child.send(b"help\r")
    expect(child, b"help\r\n" + PUBLIC + PROMPT)
    child.send(b"help private\r")
    expect(child, b"help private\r\nValid Commands:\r\n")
    expect(child, PROMPT)
    names = [line.split(b":")[0].strip() for line in child.before.split(b"\r\n") if line.startswith(b"  ")]
    if names != ALL:
        sys.exit("help private listed %r" % names)
    child.send(b"Help\r")
    expect(child, b"Help\r\nInvalid command\r\n" + PROMPT)
    # The terminal passes the backspace on (its erase key is DEL); the
    # console edits the line with it and echoes it raw.
    child.send(b"hx\x08elp\r")
    expect(child, b"hx\x08elp\r\n" + PUBLIC + PROMPT)

    # Character mode: telnet sends its options, then every key as typed;
    # the up arrow recalls the older line, the down arrow the newer.
    child.send(b"\x1d")
    expect(child, b"telnet> ")
    child.send(b"mode character\r")
    child.send(b"\x1b[A")
    expect(child, ERASE + PROMPT + b"help")
    child.send(b"\x1b[A")
    expect(child, ERASE + PROMPT + b"Help")
    child.send(b"\x1b[B")
    expect(child, ERASE + PROMPT + b"help")
    child.send(b"\x1b[A\r")
    expect(child, ERASE + PROMPT + b"Help\r\nInvalid command\r\n" + PROMPT)
    child.send(b"a" * (CAP + 100) + b"\r")
    expect(child, b"a" * CAP + b"\r\nInvalid command\r\n" + PROMPT)
    if b"a" * (CAP + 1) in child.before:
        sys.exit("the echo passed the cap")
    child.send(b"resarea print\r")
    expect(child, b"[MAC Info]\r\n  Mac Number          = " + mac + b"\r\n  Mac Number Profinet = ")
    expect(child, PROMPT)
    check_info(child, board)
    check_traces(child)
    child.send(b"temperatures\r")
    expect(child, b"temperatures\r\nThermal Sensors:\r\n")
    expect(child, PROMPT)
    if b"\n\r" in child.before or not child.before.endswith(b"\r\n"):
        sys.exit("temperatures: lines not ended by CR LF: %r" % child.before)
    child.send(b"close\r")
    expect(child, b"close\r\nBye\r\n")
    child.expect(pexpect.EOF)
    if PROMPT in child.before:
        sys.exit("a prompt after Bye: %r" % child.before)

    # Two spaces after the last word end the session without a reply.
    second = spawn(port)
    expect(second, PROMPT)
    second.send(b"help  \r")
    second.expect(pexpect.EOF)
    if b"Valid" in second.before:
        sys.exit("a reply to the line: %r" % second.before)
    check_piped(port)
    print("ok")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""How long a stop takes during a large training, on a simulated camera.

    stop_during_training.py BUILD_DIR [BOARD]     (run as root: it makes a private network namespace)

Run by hand; it prints its figures and asserts nothing (timings vary with
the machine). It generates a tree, teaches the demonstration job, starts
zulapp, fills bank 0 to about 200 samples over the configuration service
(half the test pattern as label 0, half the scene as label 1), trains and
stores it, and then measures, each from its own request:

  stoptrain  StopTrain during a service training, until FinalizeTrain answers;
  abort      a medium press during a panel training (the panel gives up),
             until the process stops using a CPU;
  sigterm    SIGTERM during a panel training, until the process has ended.
"""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
OPTIONS = ["-no-strictrt", "-maxspins", "100", "-e", "-norrclass", "-webserver", "0", "-thrift", "40000",
           "-telnet", "0", "-plc", "0", "-llmnr", "0", "-mdns", "0",
           "-processingmask", ",".join(map(str, sorted(os.sched_getaffinity(0))[:2]))]
BUTTON = {"r510q": 106, "r610q": 106}
# With the demonstration job's 24 samples: 190 of the 200 a bank may hold.
SAMPLES_PER_LABEL = 83


def in_private_network():
    if os.environ.get("ZUL_STOP_MEASURE_NETNS") == "1":
        return
    os.environ["ZUL_STOP_MEASURE_NETNS"] = "1"
    os.execvp("unshare", ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                          "/usr/bin/python3"] + sys.argv)


class Camera:
    def __init__(self, build, board):
        self.build = build
        self.board = board
        self.folder = tempfile.mkdtemp(prefix="zul-stop-")
        subprocess.run([sys.executable, os.path.join(SOURCE, "sim", "generate"), self.folder, board], check=True)
        self.root = os.path.join(self.folder, board)
        self.work = os.path.join(self.root, "home", "root", "zul")
        self.environment = dict(os.environ, ZUL_SIMROOT=self.root)
        taught = subprocess.run([os.path.join(build, "zulapp", "training", "zuldemojob")] + OPTIONS, cwd=self.work,
                                env=self.environment, capture_output=True, text=True)
        print("zuldemojob:", [line for line in taught.stdout.splitlines() if "Demo job:" in line])
        self.log = open(os.path.join(self.folder, "zulapp.log"), "w")
        self.start()

    def start(self):
        self.process = subprocess.Popen([os.path.join(self.build, "zulapp", "zulapp")] + OPTIONS, cwd=self.work,
                                        env=self.environment, stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_for_line("Started", 120)

    def lines(self):
        with open(self.log.name) as text:
            return text.read()

    def wait_for_line(self, line, seconds, after=0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.lines().find(line, after) >= 0:
                return True
            time.sleep(0.05)
        raise RuntimeError("no line %r in %s" % (line, self.log.name))

    def control(self, command):
        with socket.socket(socket.AF_UNIX) as s:
            s.connect(os.path.join(self.root, "run", "control"))
            s.sendall(command.encode() + b"\n")
            s.shutdown(socket.SHUT_WR)
            return s.recv(64)

    def press(self, seconds):
        button = BUTTON[self.board]
        self.control("gpio %d 1" % button)
        time.sleep(seconds)
        self.control("gpio %d 0" % button)
        time.sleep(1.5)

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.process.pid) as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def until_idle(self, since):
        """Seconds from since until the process uses less than a tenth of a CPU over half a second
        (the start of that half second: 0 means idle from the first look)."""
        previous = self.cpu_seconds()
        previous_time = time.monotonic()
        while time.monotonic() - since < 120:
            time.sleep(0.5)
            now = self.cpu_seconds()
            now_time = time.monotonic()
            if now - previous < 0.1 * (now_time - previous_time):
                return previous_time - since
            previous, previous_time = now, now_time
        return float("inf")


def service(build):
    sys.path.insert(0, os.path.join(build, "zulapp", "rpc", "gen-py"))
    from thrift.transport import TSocket, TTransport
    from thrift.protocol import TBinaryProtocol
    from zulservice import ZULService
    transport = TTransport.TBufferedTransport(TSocket.TSocket("127.0.0.1", 40000))
    client = ZULService.Client(TBinaryProtocol.TBinaryProtocol(transport))
    transport.open()
    return transport, client


def fill_bank(camera, client):
    assert client.StartSession() == 0
    assert client.LoadJob(0) == 0
    for label, source in ((0, "capture pattern"), (1, "capture scene 0")):
        camera.control(source)
        for _ in range(SAMPLES_PER_LABEL):
            assert client.StartAcquireUnstagedImage() == 0
            assert client.FinalizeAcquireUnstagedImage(5000).returnType == 0
            assert client.StageImage(label).returnType == 0
    camera.control("capture pattern")
    started = time.monotonic()
    assert client.StartTrain() == 0
    trained = client.FinalizeTrain(-1)
    print("fill: training of the filled bank: state %d in %.1f s" % (trained.state, time.monotonic() - started))
    assert client.EndConfiguration() == 0
    assert client.SetRunningJob(0) == 0
    assert client.EndSession() == 0


def stop_train(client, delay):
    assert client.StartSession() == 0
    assert client.LoadJob(0) == 0
    assert client.StartTrain() == 0
    # An idle client is let go after the keep-alive time: it says it is there.
    until = time.monotonic() + delay
    while time.monotonic() < until:
        client.KeepAlive()
        time.sleep(min(0.5, max(0.0, until - time.monotonic())))
    stopped = time.monotonic()
    assert client.StopTrain() == 0
    result = client.FinalizeTrain(-1)
    took = time.monotonic() - stopped
    assert client.CancelConfiguration() == 0
    assert client.EndSession() == 0
    return result.state, took


def panel_training(camera):
    camera.press(2.5)  # train the running job
    camera.press(0.3)  # a sample of the first label
    camera.press(4)  # the next label
    camera.control("capture scene 0")
    camera.press(0.3)
    camera.control("capture pattern")
    button = BUTTON[camera.board]
    camera.control("gpio %d 1" % button)  # held past 5 beeps: train and store
    time.sleep(4)
    mark = len(camera.lines())
    camera.control("gpio %d 0" % button)
    return mark


def main(arguments):
    build = os.path.abspath(arguments[0])
    board = arguments[1] if len(arguments) > 1 else "r510q"
    in_private_network()
    camera = Camera(build, board)
    try:
        measure(camera, build)
    finally:
        if camera.process.poll() is None:
            camera.process.kill()
            camera.process.wait()


def measure(camera, build):
    transport, client = service(build)
    fill_bank(camera, client)

    # Where the stages fall depends on the machine: the stop is swept over
    # the first seconds, and the panel's abort and SIGTERM come where it
    # took longest.
    worst, longest = 3.0, -1.0
    for delay in [0.5 + 0.25 * step for step in range(11)]:
        state, took = stop_train(client, delay)
        idle = camera.until_idle(time.monotonic() - took)
        print("stoptrain %.2f s in: FinalizeTrain state %d, %.2f s after StopTrain; the process idle %.2f s after it"
              % (delay, state, took, idle))
        if state == 2 and max(took, idle) > longest:
            worst, longest = delay, max(took, idle)
    transport.close()
    print("the panel's abort and SIGTERM come %.2f s into its training" % worst)

    # The press gives up when it is released, 2.5 s after it began.
    panel_training(camera)
    time.sleep(max(0.2, worst - 2.5))
    button = BUTTON[camera.board]
    camera.control("gpio %d 1" % button)  # released after 3 beeps: give up
    time.sleep(2.5)
    camera.control("gpio %d 0" % button)
    aborted = time.monotonic()
    print("abort: the training used a CPU for %.2f s after the press ended" % camera.until_idle(aborted))
    time.sleep(2)

    panel_training(camera)
    time.sleep(worst)
    terminated = time.monotonic()
    camera.process.send_signal(signal.SIGTERM)
    status = camera.process.wait(120)
    print("sigterm: the process ended (status %d) %.2f s after SIGTERM" % (status, time.monotonic() - terminated))
    # The training's end in the program's own clock: its last line against "Stopping".
    def stamp(line):
        return int(line.split("]", 1)[0].strip("[ ")) / 1e6
    lines = camera.lines().splitlines()
    stopping = next(stamp(line) for line in lines if line.endswith("] Stopping"))
    stopped = next(stamp(line) for line in lines if line.endswith("] Stopped"))
    last = max(stamp(line) for line in lines if "optimization finished" in line or "Training" in line)
    print("sigterm: \"Stopped\" %.2f s, the training's last line %.2f s after \"Stopping\""
          % (stopped - stopping, last - stopping))
    print("log:", camera.log.name)


if __name__ == "__main__":
    main(sys.argv[1:])

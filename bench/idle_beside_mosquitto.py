#!/usr/bin/python3
# The idle cost of the controller beside an idling MQTT broker, measured in
# the same run: CPU seconds per minute and wake-ups per second of each.
#
# The release controller runs in console mode on a pseudo-terminal, with a
# fresh data volume and platform root in a scratch folder and its cloud
# router and DNS resolver pointed at loopback ports nobody listens on (as in
# `make run`, so it idles without peers). mosquitto runs beside it with a
# listener on a free loopback port. Both are sampled from /proc: processor
# time from schedstat (nanoseconds; stat's clock ticks where schedstat is
# missing), wake-ups as the voluntary context switches (every sleep of the
# main loop's throttle is one). Windows: from the start for --first seconds,
# and, when --settle is given, --window seconds beginning that long after the
# start (the throttle moves its sleep 10 microseconds a second, so it takes
# minutes to settle from its start value).
#
#   bench/idle_beside_mosquitto.py [--controller build-bench/VeskCore]
#                                  [--first 60] [--settle 300 --window 60]
import argparse
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def threads_sample(pid):
    """The sums over every thread of the process (mosquitto has one, the
    controller one; summed all the same)."""
    total = [0.0, 0, 0]
    try:
        tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
    except OSError:
        tids = [pid]
    for tid in tids:
        try:
            c, v, i = sample_task(pid, tid)
        except OSError:
            continue
        total[0] += c
        total[1] += v
        total[2] += i
    return tuple(total)


def sample_task(pid, tid):
    base = "/proc/%d/task/%d" % (pid, tid)
    cpu = None
    try:
        with open(base + "/schedstat") as f:
            cpu = int(f.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        pass
    if cpu is None:
        with open(base + "/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICK
    vol = invol = 0
    with open(base + "/status") as f:
        for line in f:
            if line.startswith("voluntary_ctxt_switches:"):
                vol = int(line.split()[1])
            elif line.startswith("nonvoluntary_ctxt_switches:"):
                invol = int(line.split()[1])
    return cpu, vol, invol


def drain(fd, stop):
    # The controller writes its log to the terminal; a full terminal would
    # hold it up.
    while not stop.is_set():
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                if not os.read(fd, 65536):
                    return
            except OSError:
                return


def rates(a, b, seconds):
    cpu = (b[0] - a[0]) / seconds * 60.0
    wakeups = (b[1] - a[1]) / seconds
    return cpu, wakeups


def report(name, ours, theirs):
    c1, w1 = ours
    c2, w2 = theirs
    print("%s" % name)
    print("  %-12s %12s %14s" % ("", "CPU s/min", "wake-ups/s"))
    print("  %-12s %12.4f %14.1f" % ("controller", c1, w1))
    print("  %-12s %12.4f %14.1f" % ("mosquitto", c2, w2))
    ratio_cpu = c1 / c2 if c2 > 0 else float("inf")
    ratio_wake = w1 / w2 if w2 > 0 else float("inf")
    print("  %-12s %12.1f %14.1f" % ("ratio", ratio_cpu, ratio_wake))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--controller", default=os.path.join(here, "..", "build-bench", "VeskCore"))
    parser.add_argument("--mosquitto", default=shutil.which("mosquitto") or "/usr/sbin/mosquitto")
    parser.add_argument("--first", type=float, default=60.0)
    parser.add_argument("--settle", type=float, default=0.0)
    parser.add_argument("--window", type=float, default=60.0)
    args = parser.parse_args()
    controller = os.path.abspath(args.controller)
    if not os.access(controller, os.X_OK):
        sys.exit("no controller at %s (make bench builds it)" % controller)
    if not os.access(args.mosquitto, os.X_OK):
        sys.exit("no mosquitto (Debian package: mosquitto)")

    scratch = tempfile.mkdtemp(prefix="vesk-idle-")
    procs = []
    stop = threading.Event()
    try:
        conf = os.path.join(scratch, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest none\n"
                    % free_port())
        broker = subprocess.Popen([args.mosquitto, "-c", conf], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(broker)

        volume = os.path.join(scratch, "run")
        root = os.path.join(volume, "root")
        os.makedirs(os.path.join(root, "sys/class/net/eth0"))
        with open(os.path.join(root, "sys/class/net/eth0/address"), "w") as f:
            f.write("02:00:00:00:00:01\n")
        env = dict(os.environ, VESK_ROOT=root)
        master, slave = pty.openpty()
        unit = subprocess.Popen([controller, "rp-router=127.0.0.1", "rp-router-port=%d" % free_port(),
                                 "dns-server=127.0.0.1:%d" % free_port()],
                                cwd=volume, env=env, stdin=slave, stdout=slave, stderr=slave,
                                start_new_session=True)
        os.close(slave)
        procs.append(unit)
        reader = threading.Thread(target=drain, args=(master, stop), daemon=True)
        reader.start()

        start = time.monotonic()
        base = (threads_sample(unit.pid), threads_sample(broker.pid))
        time.sleep(args.first)
        end = (threads_sample(unit.pid), threads_sample(broker.pid))
        seconds = time.monotonic() - start
        print("controller %s beside %s" % (controller, args.mosquitto))
        report("first %.0f s after start" % seconds, rates(base[0], end[0], seconds),
               rates(base[1], end[1], seconds))
        if args.settle > 0:
            elapsed = time.monotonic() - start
            if args.settle > elapsed:
                time.sleep(args.settle - elapsed)
            t0 = time.monotonic()
            base = (threads_sample(unit.pid), threads_sample(broker.pid))
            time.sleep(args.window)
            end = (threads_sample(unit.pid), threads_sample(broker.pid))
            seconds = time.monotonic() - t0
            report("%.0f s from %.0f s after start" % (seconds, t0 - start),
                   rates(base[0], end[0], seconds), rates(base[1], end[1], seconds))
        if unit.poll() is not None or broker.poll() is not None:
            print("a process ended during the run: the figures do not count", file=sys.stderr)
            return 1
        # "q" ends the controller as a user would.
        os.write(master, b"q")
        try:
            unit.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
        return 0
    finally:
        stop.set()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Power cuts mid-write: runs orvex-powercut (the firmware's configuration
writers and its outbox on a virtual meter whose sandbox is a real
directory), kills it with SIGKILL at a random moment, and reads every file
back: each must be its old or its new version, never empty, partial or
missing, with its mode kept. Files the writers never touch must not change
at all. The outbox, opened as the next start opens it, must offer exactly
the records that were stored and not acknowledged (a record being stored or
acknowledged at the cut may be either way), each byte for byte as stored,
oldest first: no damaged record is ever sent, no stored record lost."""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

CONFIG = "home/root/config"
OUTBOX_DIR = "var/lib/orvex"


def parse_log(path):
    """The complete lines of a log (a cut can leave the last one partial)."""
    with open(path, "rb") as f:
        data = f.read().decode()
    lines = data.split("\n")
    return lines[:-1]


def log_count(path, word):
    with open(path, "rb") as f:
        return f.read().count(b"\n" + word.encode() + b" ")


def read(root, meter_path):
    try:
        with open(os.path.join(root, meter_path.lstrip("/")), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def mode(root, meter_path):
    return os.stat(os.path.join(root, meter_path.lstrip("/"))).st_mode & 0o7777


def describe(content, old, new):
    if content is None:
        return "missing"
    if len(content) == 0:
        return "empty"
    for v in (old, new):
        if v is not None and len(content) < len(v) and v.startswith(content):
            return "partial (%d of %d bytes)" % (len(content), len(v))
    return "neither version (%r)" % content[:80]


def snapshot_others(root, written):
    """Every other file of the configuration directory and connman's storage."""
    out = {}
    for top in (CONFIG, "var/lib/connman"):
        for d, _, files in os.walk(os.path.join(root, top)):
            for name in files:
                p = os.path.join(d, name)
                meter = "/" + os.path.relpath(p, root)
                if meter in written or name.endswith(".tmp"):
                    continue
                with open(p, "rb") as f:
                    out[meter] = f.read()
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--count", type=int, default=1000, help="kills (default 1000)")
    ap.add_argument("--bin", default="build-asan/orvex-powercut")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--max-delay-ms", type=float, default=3.0,
                    help="longest wait between a write beginning and the kill")
    ap.add_argument("--keep", help="sandbox directory to use and keep (default: a temporary one)")
    a = ap.parse_args()
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    work = a.keep or tempfile.mkdtemp(prefix="orvex-powercut-")
    os.makedirs(work, exist_ok=True)
    root = os.path.join(work, "meter")
    log = os.path.join(work, "log")
    faults = []

    # First every file once, whole.
    if os.path.exists(log):
        os.unlink(log)
    subprocess.run([a.bin, root, log, "--once"], check=True, stdout=subprocess.DEVNULL)
    known, modes, next_n = {}, {}, 0
    pending = {}
    for line in parse_log(log):
        w = line.split(" ")
        if w[0] == "begin":
            pending[w[1]] = bytes.fromhex(w[3])
        elif w[0] == "end":
            known[w[1]] = pending.pop(w[1])
            next_n = max(next_n, int(w[2]) + 1)
        elif w[0] == "fail":
            sys.exit("powercut: the first writes failed: " + line)
    for f, content in known.items():
        if read(root, f) != content:
            sys.exit("powercut: %s does not hold what was written" % f)
        modes[f] = mode(root, f)
    others = snapshot_others(root, known)

    # The outbox: record n's body, the id each stored record got, the ids
    # whose acknowledgement began and ended.
    bodies, stored, ack_begun, acked = {}, {}, set(), set()

    def outbox_log(lines):
        """Takes the outbox's lines of a log; returns the last operation left unfinished."""
        open_op = None
        for line in lines:
            w = line.split(" ")
            if w[0] == "add":
                bodies[int(w[1])] = bytes.fromhex(w[2])
                open_op = "append"
            elif w[0] == "stored":
                stored[int(w[1])] = int(w[2])
                open_op = None
            elif w[0] == "ack":
                ack_begun.add(int(w[1]))
                open_op = "acknowledgement"
            elif w[0] == "acked":
                acked.add(int(w[1]))
                open_op = None
        return open_op

    outbox_log(parse_log(log))
    cut_in = {"append": 0, "acknowledgement": 0}
    compaction_cut = torn_tails = damaged = 0
    sent_corrupt = lost = resurrected = 0

    def check_outbox(k):
        nonlocal torn_tails, damaged, sent_corrupt, lost, resurrected
        out = subprocess.run([a.bin, root, "--outbox"], check=True, capture_output=True, text=True).stdout
        listed = []
        for line in out.splitlines():
            w = line.split(" ")
            if w[0] == "record":
                listed.append((int(w[1]), bytes.fromhex(w[2]).decode(), bytes.fromhex(w[3])))
            elif w[0] == "stats":
                damaged += int(w[1])
                torn_tails += int(w[2]) > 0
                if int(w[3]) != 0:
                    faults.append("run %d: the outbox dropped %s records" % (k, w[3]))
        ids = [i for i, _, _ in listed]
        if ids != sorted(ids):
            faults.append("run %d: the outbox would send out of order: %s" % (k, ids))
        for i, bag, body in listed:
            n = stored.get(i)
            if n is None:
                # Stored at the cut: its "stored" line never came. It must
                # still be one of the records being stored, whole.
                n = int(bag.rsplit("&n=", 1)[-1]) if "&n=" in bag else -1
            ok = (n in bodies and body == bodies[n] and bag.startswith("$.mid=")
                  and bag.endswith("-%d&n=%d" % (i, n)))
            if not ok:
                sent_corrupt += 1
                faults.append("run %d: the outbox would send a record that was never stored: %d %r %r"
                              % (k, i, bag, body[:60]))
            if i in acked:
                resurrected += 1
                faults.append("run %d: acknowledged record %d is back" % (k, i))
        for i in stored:
            if i not in ack_begun and i not in ids:
                lost += 1
                faults.append("run %d: stored record %d is lost" % (k, i))

    check_outbox(0)
    mid_write = tmp_left = 0
    started = time.monotonic()
    for k in range(1, a.count + 1):
        os.unlink(log)
        env = dict(os.environ, ORVEX_POWERCUT_FIRST=str(next_n))
        p = subprocess.Popen([a.bin, root, log], stdout=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 30
        while not (os.path.exists(log) and os.path.getsize(log) > 0):
            if p.poll() is not None or time.monotonic() > deadline:
                p.kill()
                sys.exit("powercut: run %d did not start (status %s)" % (k, p.poll()))
            time.sleep(0.001)
        # Aim at a write: wait for a random one to begin (a file's, a
        # record's or an acknowledgement's), then a random moment more, so
        # that most cuts land while something is written.
        word = rng.choice(["begin", "add", "ack"])
        target = rng.randint(1, 12 if word == "begin" else 6)
        while log_count(log, word) < target and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.0002)
        time.sleep(rng.uniform(0, a.max_delay_ms / 1000))
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        if p.returncode != -signal.SIGKILL:
            faults.append("run %d ended by itself with status %d" % (k, p.returncode))

        pending = {}
        for line in parse_log(log):
            w = line.split(" ")
            if w[0] == "begin":
                pending[w[1]] = bytes.fromhex(w[3])
                next_n = max(next_n, int(w[2]) + 1)
            elif w[0] == "end":
                known[w[1]] = pending.pop(w[1])
            elif w[0] == "fail":
                faults.append("run %d: the writer failed: %s" % (k, line))
        open_op = outbox_log(parse_log(log))
        if open_op:
            cut_in[open_op] += 1
        if os.path.exists(os.path.join(root, OUTBOX_DIR, "outbox.tmp")):
            compaction_cut += 1
        check_outbox(k)
        if pending:
            mid_write += 1
        for d in (CONFIG, "var/lib/connman"):
            if any(n.endswith(".tmp") for n in os.listdir(os.path.join(root, d))):
                tmp_left += 1
                break
        for f in known:
            content = read(root, f)
            new = pending.get(f)
            if content == known[f]:
                pass
            elif new is not None and content == new:
                known[f] = new
            else:
                faults.append("run %d: %s is %s" % (k, f, describe(content, known[f], new)))
                if content is not None:
                    known[f] = content
                continue
            if mode(root, f) != modes[f]:
                faults.append("run %d: %s has mode %o, not %o" % (k, f, mode(root, f), modes[f]))
        now = snapshot_others(root, known)
        for f in set(others) | set(now):
            if others.get(f) != now.get(f):
                faults.append("run %d: %s changed, though nothing writes it" % (k, f))
        others = now
        if len(faults) > 20:
            break
        if k % 100 == 0:
            print("powercut: %d kills, %.0f s" % (k, time.monotonic() - started), flush=True)

    print("powercut: %d kills (seed %d): %d cut a file's write short (%d left a temporary file); %d faults"
          % (k, seed, mid_write, tmp_left, len(faults)))
    print("powercut: outbox: %d records stored, %d acknowledged; cuts in %d appends, %d acknowledgements, "
          "%d compactions (before the rename); at the next start %d torn tails cut, %d damaged stretches skipped"
          % (len(stored), len(acked), cut_in["append"], cut_in["acknowledgement"], compaction_cut, torn_tails, damaged))
    print("powercut: outbox: %d damaged records would be sent, %d stored records lost, %d acknowledged records back"
          % (sent_corrupt, lost, resurrected))
    for f in faults[:20]:
        print("  " + f)
    if not a.keep:
        subprocess.run(["rm", "-rf", work])
    else:
        print("powercut: the sandbox is in " + root)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

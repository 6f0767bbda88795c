#!/usr/bin/env python3
"""A fleet: many virtual meters against one hub-sim. Each meter reports
every minute of virtual time; at the end every telemetry record a meter
sent must have reached the hub exactly once. Prints hub-sim's memory and
the meters' (peak resident set sizes)."""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request


def rest(url, method="GET", body=None):
    req = urllib.request.Request(url, method=method, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        data = r.read()
        return json.loads(data) if data else None


def rss_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--meters", type=int, default=50)
    ap.add_argument("--for", dest="seconds", type=float, default=1800, help="virtual seconds (default 1800)")
    ap.add_argument("--pace", type=float, default=20, help="orvex-sim --pace (default 20)")
    ap.add_argument("--sim", default="build/orvex-sim")
    ap.add_argument("--scene", default="scenes/default.json")
    ap.add_argument("--keep", action="store_true", help="keep the sandboxes and logs")
    ap.add_argument("--meter-nice", type=int, default=10,
                    help="how much lower the meters' priority is than hub-sim's (default 10; 0: the same)")
    a = ap.parse_args()

    work = tempfile.mkdtemp(prefix="orvex-fleet-")
    state = os.path.join(work, "hub.json")
    hub = subprocess.Popen(["node", "tools/hub-sim/bin/hub-sim.js", "serve", "--port", "0", "--rest-port", "0",
                            "--state-file", state, "--ca-out", os.path.join(work, "hub-ca.pem")],
                           stdout=open(os.path.join(work, "hub.log"), "w"), stderr=subprocess.STDOUT)
    try:
        for _ in range(300):
            if os.path.exists(state) and os.path.getsize(state) > 0:
                break
            if hub.poll() is not None:
                sys.exit("fleet: hub-sim did not start")
            time.sleep(0.1)
        info = json.load(open(state))
        url = info["restUrl"]
        hub_start_kb = rss_kb(hub.pid, "VmRSS")

        meters = []
        for i in range(1, a.meters + 1):
            device = "meter%02d" % i
            conn = rest(url + "/devices/" + device, "PUT", b"{}")["connectionString"]
            root = os.path.join(work, device)
            subprocess.run([a.sim, "--root", root, "--for", "0.001"], check=True, stdout=subprocess.DEVNULL)
            config = os.path.join(root, "home/root/config")
            with open(os.path.join(config, "azureid.csv"), "w") as f:
                f.write("Azure device ID,%s\nAzure connection string,%s\n" % (device, conn))
            os.chmod(os.path.join(config, "azureid.csv"), 0o600)
            with open(os.path.join(config, "azurecfg.csv"), "w") as f:
                f.write("Azure location,Fleet %d\nAzure latitude,45.50\nAzure longitude,-73.57\n" % i)
            shutil.copy(os.path.join(work, "hub-ca.pem"), os.path.join(config, "hub-ca.pem"))
            with open(os.path.join(config, "iothub.csv"), "w") as f:
                f.write("CA File,/home/root/config/hub-ca.pem\n")
            with open(os.path.join(config, "devicecfg.csv"), "w") as f:
                f.write("Collection Interval (mins),1\n")
            meters.append((device, root))

        print("fleet: %d meters, %g s of virtual time at pace %g, hub-sim at %s" % (a.meters, a.seconds, a.pace, url),
              flush=True)
        started = time.monotonic()
        procs = {}
        for device, root in meters:
            summary = os.path.join(work, device + ".json")
            out = open(os.path.join(work, device + ".log"), "w")
            # The meters yield to hub-sim: it stands for a service on machines
            # of its own, and 50 busy meters at its priority starve it on a
            # small machine until their connections time out.
            p = subprocess.Popen([a.sim, "--root", root, "--scene", a.scene, "--for", str(a.seconds), "--pace",
                                  str(a.pace), "--seed", device[-2:], "--summary", summary],
                                 stdout=out, stderr=subprocess.STDOUT, preexec_fn=lambda: os.nice(a.meter_nice))
            procs[p.pid] = (device, summary, p)
        hub_peak_kb = 0
        meter_peak_kb = {}
        failed = []
        while procs:
            hub_peak_kb = max(hub_peak_kb, rss_kb(hub.pid, "VmRSS"))
            pid, status, usage = os.wait4(-1, os.WNOHANG)
            if pid == 0:
                time.sleep(0.5)
                continue
            device, summary, p = procs.pop(pid)
            meter_peak_kb[device] = usage.ru_maxrss
            if os.waitstatus_to_exitcode(status) != 0:
                failed.append("%s exited with %d" % (device, os.waitstatus_to_exitcode(status)))
        elapsed = time.monotonic() - started
        hub_peak_kb = max(hub_peak_kb, rss_kb(hub.pid, "VmHWM"))

        sent = received = 0
        retried = 0
        faults = list(failed)
        for device, root in meters:
            with open(os.path.join(work, device + ".log"), errors="replace") as f:
                log = f.read()
            retried += "IoT Hub connection failed" in log
            for line in log.splitlines():
                if "were not delivered" in line:
                    faults.append("%s: %s" % (device, line.replace("orvex-sim: ", "")))
            try:
                s = json.load(open(os.path.join(work, device + ".json")))
            except (OSError, ValueError):
                faults.append("%s left no summary" % device)
                continue
            n_sent = s.get("events", {}).get("telemetry", 0)
            events = rest(url + "/devices/" + device + "/messages/events")
            bodies = [json.loads(e["body"]) for e in events]
            telemetry = [b for b in bodies if "errormessage" not in b]
            stamps = [b.get("timestamp") for b in telemetry]
            sent += n_sent
            received += len(telemetry)
            if len(telemetry) != n_sent:
                faults.append("%s sent %d telemetry records, the hub has %d" % (device, n_sent, len(telemetry)))
            if len(set(stamps)) != len(stamps):
                faults.append("%s: a record arrived twice" % device)
            if stamps != sorted(stamps):
                faults.append("%s: records out of order" % device)

        peaks = sorted(meter_peak_kb.values())
        print("fleet: ran in %.0f s; telemetry sent %d, received %d (each once: %s)"
              % (elapsed, sent, received, "yes" if not faults else "no"))
        print("fleet: meters whose connection attempts failed at least once: %d" % retried)
        print("fleet: hub-sim memory: %.1f MB at start, %.1f MB peak" % (hub_start_kb / 1024, hub_peak_kb / 1024))
        if peaks:
            print("fleet: meters' peak memory: min %.1f MB, median %.1f MB, max %.1f MB, total %.0f MB"
                  % (peaks[0] / 1024, peaks[len(peaks) // 2] / 1024, peaks[-1] / 1024, sum(peaks) / 1024))
        for f in faults[:20]:
            print("  " + f)
        return 1 if faults else 0
    finally:
        hub.terminate()
        hub.wait()
        if a.keep:
            print("fleet: sandboxes and logs in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

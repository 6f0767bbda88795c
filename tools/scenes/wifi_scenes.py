#!/usr/bin/env python3
"""Writes the Wi-Fi button scenes (scenes/wifi-*.json): the set-up menu
walked to "Setup WiFi" > "Scan Networks", a network picked and its
passphrase typed on the text box, on the board with the LCD.

    python3 tools/scenes/wifi_scenes.py      # rewrites scenes/wifi-*.json
"""
import json
import os

# The text box's sets and their six functions (abc, ABC, 123, <--, ESC, DONE).
SETS = [
    "abcdefghijklmnopqrstuvwxyz",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "0123456789" + "".join(map(chr, range(ord("!"), ord("/") + 1)))
    + "".join(map(chr, range(ord(":"), ord("@") + 1)))
    + "".join(map(chr, range(ord("["), ord("_") + 1)))
    + "".join(map(chr, range(ord("{"), ord("~") + 1))),
]
TAP = 0.15        # a finger-length press
LIST_STEP = 0.35    # between presses in a pick list
MOVE_STEP = 0.3     # the text box waits 0.1 s after a move
SELECT_STEP = 0.45  # and 0.25 s after a selection

NETWORKS = [
    {"ssid": "Office Net", "passphrase": "Garden-42", "signal": 80},
    {"ssid": "Cafe Bar", "signal": 60},
    {"ssid": "backroom", "passphrase": "cellar-door", "hidden": True, "signal": 90},
]
MACS = {"eth0": "00:14:2d:4f:a1:07", "wlan0": "00:14:2d:4f:a1:08"}


class Presses:
    def __init__(self, t):
        self.t = t
        self.buttons = {"S1": [], "S2": [], "S3": []}

    def press(self, button, step, hold=TAP):
        self.buttons[button].append([round(self.t, 3), hold])
        self.t += step

    def choose(self, k):
        for _ in range(k):
            self.press("S2", LIST_STEP)
        self.press("S3", LIST_STEP)

    def type(self, text):
        cur, sel = 0, 0

        def move_to(target):
            nonlocal sel
            size = len(SETS[cur]) + 6
            fwd = (target - sel) % size
            for _ in range(fwd if fwd <= size - fwd else size - fwd):
                self.press("S2" if fwd <= size - fwd else "S1", MOVE_STEP)
            sel = target

        def function(f):
            move_to(len(SETS[cur]) + f)
            self.press("S3", SELECT_STEP)

        for c in text:
            want = next(i for i, s in enumerate(SETS) if c in s)
            if want != cur:
                function(want)
                cur, sel = want, 0
            move_to(SETS[cur].index(c))
            self.press("S3", SELECT_STEP)
        function(5)  # DONE


def join_scene(passphrase, settle_s):
    p = Presses(9.0)
    p.buttons["S1"].append([0, 8.0])   # opens the menu as the application starts
    p.choose(4)                        # "Setup WiFi"
    p.choose(1)                        # "Scan Networks"
    p.t += 6.5                         # the scan takes 5 s
    p.choose(1)                        # the strongest named network, "Office Net"
    p.t += 1.0
    p.type(passphrase)
    p.t += settle_s                    # Wi-Fi and IoT restart, connman joins (or 30 s of checks)
    p.press("S3", LIST_STEP)           # "<--Back": leave the menu
    return {"network": {"networks": NETWORKS}, "mac": MACS, "buttons": p.buttons}


def ip_info_scene():
    p = Presses(9.0)
    p.buttons["S1"].append([0, 8.0])
    p.choose(3)                        # "IP Info"
    return {"network": {"networks": NETWORKS}, "mac": MACS, "buttons": p.buttons}


def write(name, scene):
    path = os.path.join(os.path.dirname(__file__), "..", "..", "scenes", name)
    with open(path, "w") as f:
        f.write("{\n")
        items = list(scene.items())
        for i, (k, v) in enumerate(items):
            if k == "buttons":
                f.write('  "buttons": {\n')
                bs = [(b, v[b]) for b in ("S1", "S2", "S3") if v[b]]
                for j, (b, presses) in enumerate(bs):
                    f.write('    "%s": %s%s\n' % (b, json.dumps(presses), "," if j + 1 < len(bs) else ""))
                f.write("  }")
            else:
                f.write("  %s: %s" % (json.dumps(k), json.dumps(v)))
            f.write(",\n" if i + 1 < len(items) else "\n")
        f.write("}\n")


if __name__ == "__main__":
    write("wifi-join.json", join_scene("Garden-42", 20.0))
    write("wifi-wrong-passphrase.json", join_scene("Garden-43", 47.0))
    write("wifi-ip-info.json", ip_info_scene())

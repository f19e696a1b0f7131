#!/usr/bin/python3
"""Power cuts at every step of the scan buffer's and the scan journal's work.

Mounts power_cut_fs.py (a FUSE file system that keeps unsynced data and
unsynced directory changes apart), runs the driver's scripted sequence of
adds and flushes there with the real buffer code, then live scans through the
real journal (answered, lost on the wire, stored at quit, left open), then
takes every disk state a power cut could have left after each change the
sequence made, recovers it as a restarted kiosk would (the journal into the
buffer, then a flush, with the real code) and checks:

- every scan whose add or journal record had reported success is sent by the
  recovery, once, unless the server had taken it before the cut;
- no complete line of the file is corrupt (a torn last line is skipped, as
  the buffer does);
- a scan the server had taken comes back only with the key it was taken
  with, so that a server honouring the key ignores it: no scan is counted
  twice.

    power_cut_test.py DRIVER

Exits 77 (skipped) where FUSE cannot be used.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BUFFER = "vantry-checkin-buffer.jsonl"
SKIP = 77
SEED = [("old1", "2026-12-17T09:00:00Z"), ("old2", "2026-12-17T09:00:01Z")]


def skip(why):
    print("power cut: SKIPPED: " + why)
    sys.exit(SKIP)


def fail(why):
    print("power cut: FAILED: " + why)
    sys.exit(1)


def unmount(mnt):
    for cmd in (["umount", mnt], ["fusermount3", "-u", mnt], ["fusermount", "-u", mnt]):
        if shutil.which(cmd[0]) and subprocess.run(cmd, capture_output=True).returncode == 0:
            return


def run_sequence(driver, work):
    """Runs the script on the power-cut file system; returns (timeline, images)."""
    try:
        import fusepy  # noqa: F401  (only to know it is there)
    except ImportError:
        skip("python3-fusepy is not installed (scripts/install-deps installs it)")
    if not os.path.exists("/dev/fuse") or not os.access("/dev/fuse", os.R_OK | os.W_OK):
        skip("/dev/fuse is missing or not usable by this user")
    seed = os.path.join(work, "seed")
    with open(seed, "w", encoding="ascii") as f:
        for chip, at in SEED:
            f.write(json.dumps({"chip_code": chip, "scanned_at": at}, separators=(",", ":")) + "\n")
    mnt = os.path.join(work, "mnt")
    os.mkdir(mnt)
    images = os.path.join(work, "images.jsonl")
    timeline = os.path.join(work, "timeline.jsonl")
    fs_log = open(os.path.join(work, "fs.log"), "w")
    fs = subprocess.Popen([sys.executable, os.path.join(HERE, "power_cut_fs.py"), mnt, images,
                           "--seed", BUFFER + "=" + seed], stdout=fs_log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while not os.path.ismount(mnt):
            if fs.poll() is not None:
                fs_log.close()
                with open(os.path.join(work, "fs.log")) as f:
                    skip("the FUSE file system could not be mounted: " + f.read().strip())
            if time.monotonic() > deadline:
                fail("the FUSE file system did not come up within 30 s")
            time.sleep(0.05)
        run = subprocess.run([driver, "script", mnt, timeline], capture_output=True, text=True,
                             timeout=300)
        if run.returncode != 0:
            fail("the scripted sequence failed: " + run.stderr)
    finally:
        unmount(mnt)
        try:
            fs.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fs.kill()
            fs.wait()
        fs_log.close()
    with open(timeline) as f:
        events = [json.loads(line) for line in f]
    with open(images) as f:
        states = [json.loads(line) for line in f]
    return events, states


def recover_all(driver, work, states):
    """Recovers each distinct disk image once; returns a result per state."""
    distinct = {}
    for s in states:
        distinct.setdefault(json.dumps(s["files"], sort_keys=True), len(distinct))
    path = os.path.join(work, "distinct.jsonl")
    with open(path, "w") as f:
        for files in distinct:
            f.write(json.dumps({"files": json.loads(files)}) + "\n")
    results_path = os.path.join(work, "recovered.jsonl")
    run = subprocess.run([driver, "recover", path, results_path], capture_output=True, text=True,
                         timeout=600)
    if run.returncode != 0:
        fail("recovery failed: " + run.stderr)
    with open(results_path) as f:
        results = [json.loads(line) for line in f]
    return [results[distinct[json.dumps(s["files"], sort_keys=True)]] for s in states], len(distinct)


def check(events, states, recovered):
    # Each scan's chip code is unique in the sequence; what it was stored with.
    scans = {chip: {"at": at, "key": None, "acked": -1} for chip, at in SEED}
    taken = {}  # chip -> (change count when taken, key)
    flushed = []  # change counts at which flushes ended
    for e in events:
        if e["ev"] == "add":
            scans[e["chip"]] = {"at": e["at"], "key": e["key"], "acked": e["op"]}
        elif e["ev"] == "taken":
            if e["chip"] in taken:
                fail("the sequence itself sent %s twice" % e["chip"])
            taken[e["chip"]] = (e["op"], e["key"])
        elif e["ev"] == "flushed":
            flushed.append(e["op"])
    came_back = 0
    for state, rec in zip(states, recovered):
        j = state["op"]  # the image holds changes 0..j
        where = "after change %d" % j
        if rec.get("err") or rec["left"]:
            fail("%s: the recovery flush failed: %s" % (where, rec.get("err", "file left")))
        content = base64.b64decode(state["files"].get(BUFFER, "")).decode("utf-8", "replace")
        lines = content.split("\n")
        for line in lines[:-1]:  # the last piece has no line feed: torn, skipped
            if not line:
                continue
            try:
                doc = json.loads(line)
                chip = doc["chip_code"]
                ok = chip in scans and doc["scanned_at"] == scans[chip]["at"]
                key = doc.get("idempotency_key")
                ok = ok and (key is None or scans[chip]["key"] in (None, key))
            except (ValueError, KeyError, TypeError):
                ok = False
            if not ok:
                fail("%s: corrupt line in the buffer file: %r" % (where, line))
        sent = {}
        for chip, at, key in rec["sent"]:
            if chip in sent and sent[chip] != key:
                fail("%s: %s recovered twice with two keys" % (where, chip))
            if chip in sent and not (chip in taken and taken[chip][0] - 1 <= j):
                fail("%s: %s, which the server never had, recovered twice" % (where, chip))
            sent[chip] = key
        for chip, s in scans.items():
            acked = s["acked"] - 1 <= j
            before = chip in taken and taken[chip][0] <= j
            if acked and not before and chip not in sent:
                fail("%s: scan %s was lost (its add had reported success)" % (where, chip))
        for chip, key in sent.items():
            if chip in taken and taken[chip][0] - 1 <= j:
                if key != taken[chip][1]:
                    fail("%s: scan %s comes back with key %s, taken with %s: counted twice"
                         % (where, chip, key, taken[chip][1]))
                came_back += 1
    return came_back, len(taken), len(flushed)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    driver = os.path.abspath(argv[1])
    work = tempfile.mkdtemp(prefix="vantry-power-cut-")
    try:
        events, states = run_sequence(driver, work)
        recovered, distinct = recover_all(driver, work, states)
        came_back, sends, flushes = check(events, states, recovered)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    changes = max(s["op"] for s in states) + 1
    print("power cut: %d crash states run (%d distinct disk images) over %d changes of %d flushes "
          "and %d sends; none lost a scan; none corrupt; %d scans came back after the server "
          "had them, each with the key it had, so none was counted twice"
          % (len(states), distinct, changes, flushes, sends, came_back))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

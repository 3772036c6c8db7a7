#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Soak: one devhost polling N simulated power systems for a long time.

Each unit has its own powersim on a pseudo-terminal, reached through a
per-unit symlink (a restarted simulator gets a new pty, and the script points
the link at it). Every simulator's scenario puts a fault of every kind on
about 5 % of its replies (doubled replies and "~" in noise among them); now
and then some simulators are killed and, after an outage, started again.
With --bus each unit's line is a ptybus of two ends (powersim on one, devhost
on the other), which counts the collisions devhost causes. devhost's RSS, open descriptors and CPU are sampled
every 30 s. At the end the script prints, per unit, rounds started against
rounds published, the longest gap between publications, the recovery time
after a fault, the records that differ from the model's (the unit's values
never change, so every record but its time is the same), the collisions,
and the RSS and descriptor trend.

Not a test: it runs for minutes and reads the clock. Every file it makes is in
one mktemp -d folder (kept with --keep); it stops the processes it started by
their own pid.

    bench/soak.py --units 4 --minutes 3                 # a short trial
    bench/soak.py --units 16 --minutes 15
    bench/soak.py --units 64 --minutes 10
    bench/soak.py --units 16 --minutes 15 --build build-asan   # sanitizer reports
    bench/soak.py --units 4 --minutes 3 --bus           # paced lines, collisions counted
    bench/soak.py --units 16 --minutes 5 --db --db-kill # every published round stored

With --db devhost records to a database in the folder, and at the end every
record it published is looked up there: each unit's polled history must be
its published records, byte for byte (with --db-kill devhost is ended by
SIGKILL, not SIGTERM: what it published before must all be stored).
"""

import argparse
import json
import os
import random
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

FAULT_KINDS = ["bad_checksum", "wrong_address", "rtn", "silence", "truncate", "split",
               "garbage", "delay", "doubled", "noise"]
SAMPLE_EVERY = 30.0


def fault_list(rng, replies, share):
    """About `share` of the first `replies` replies get a fault, the kinds in turn."""
    faults = []
    for n in range(1, replies + 1):
        if rng.random() >= share:
            continue
        kind = FAULT_KINDS[len(faults) % len(FAULT_KINDS)]
        f = {"kind": kind, "reply": n}
        if kind == "rtn":
            f["code"] = rng.choice(["0x02", "0x04", "0x06", "0x80"])
        elif kind == "truncate":
            f["keep"] = rng.randint(1, 30)
        elif kind == "split":
            f["pieces"] = rng.randint(2, 6)
            f["pause_ms"] = rng.randint(5, 80)
        elif kind == "garbage":
            f["text"] = rng.choice(["#?!noise\r\n", "\x00\xff~2001", "  \r\r", "~~~"])
        elif kind == "delay":
            # Some within the reply time-out, some beyond it.
            f["ms"] = rng.randint(100, 2500)
        elif kind == "doubled":
            # Back to back, or a little after.
            f["after_ms"] = rng.choice([0, 0, 2, 20])
        elif kind == "noise":
            # A "~" in the turnaround: a frame begun and cut short by the reply.
            f["text"] = rng.choice(["~", "#?~20", "\x00~2001"])
            f["after_ms"] = rng.randint(0, 5)
        faults.append(f)
    return faults


class Sim:
    """One unit's powersim and the link the unit's settings name."""

    def __init__(self, index, binary, scenario, link, log, bus_end=None):
        self.index, self.binary, self.scenario, self.link = index, binary, scenario, link
        self.log = log
        self.bus_end = bus_end  # on a bus: the end powersim serves
        self.proc = None
        self.outages = []  # (killed at, started again at), run seconds

    def start(self):
        if self.bus_end:
            # The bus plays the line's pace; devhost's end stays put.
            self.proc = subprocess.Popen([self.binary, "--port", self.bus_end, "--scenario",
                                          self.scenario], stdout=subprocess.DEVNULL,
                                         stderr=self.log, start_new_session=True)
            return
        self.proc = subprocess.Popen([self.binary, "--pty", "--scenario", self.scenario],
                                     stdout=subprocess.PIPE, stderr=self.log,
                                     start_new_session=True)
        pty = self.proc.stdout.readline().decode().strip()
        if not pty:
            raise RuntimeError("powersim for unit %d named no pty" % self.index)
        self.point(pty)

    def point(self, target):
        # Repointed in one step: the unit never sees a missing link.
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(target, tmp)
        os.replace(tmp, self.link)

    def kill(self):
        # The dead simulator's pty number may go to another program's
        # terminal: the unit must not reopen it, so the link points at
        # nothing (before the kill) until the simulator is back. A bus's end
        # stays.
        if not self.bus_end:
            self.point(self.link + ".down")
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kill()


def sample(pid, last, interval):
    """RSS in MiB, open descriptors, and CPU % since the last sample."""
    try:
        with open("/proc/%d/status" % pid) as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024.0
        fds = len(os.listdir("/proc/%d/fd" % pid))
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
    except (OSError, StopIteration):
        return None, last
    hz = os.sysconf("SC_CLK_TCK")
    cpu = 100.0 * (ticks - last) / hz / interval if last is not None else None
    return (rss, fds, cpu), ticks


def bus_counts(buses):
    """Stops each bus by its pid; its collisions and devhost's end's garbled count."""
    counts = []
    for bus in buses:
        if bus.poll() is None:
            bus.terminate()
        out = bus.stdout.read().decode(errors="replace")
        bus.wait()
        collisions = garbled = 0
        for line in out.splitlines():
            words = line.split()
            if words[:1] == ["collisions"]:
                collisions = int(words[1])
            elif words[:2] == ["end", "1"]:
                garbled = int(words[words.index("garbled") + 1])
        counts.append((collisions, garbled))
    return counts


def read_events(path):
    events = []
    with open(path, "rb") as f:
        for raw in f:
            try:
                events.append(json.loads(raw.decode("utf-8", "replace")))
            except ValueError:
                pass
    return events


def unit_report(unit, events, outages, duration):
    """Rounds started and published, gaps, and recovery after faults, for one unit."""
    evs = [e for e in events if e.get("unit") == unit]
    started = sum(1 for e in evs if e["event"] == "command" and e.get("cid1") == "0x40"
                  and e.get("cid2") in ("0x42", "0x41"))
    polled = [e for e in evs if e["event"] == "publish" and e.get("source") == "poll"]
    pubs = [e["t"] for e in polled]
    # The model's record: the one most records have (the values never change).
    values = [json.dumps({k: v for k, v in e.get("fields", {}).items() if k != "time"},
                         sort_keys=True) for e in polled]
    model = max(set(values), key=values.count) if values else None
    errors = [e for e in evs if e["event"] == "error"]
    gap, gap_at = 0.0, 0.0
    marks = [0.0] + pubs + [duration]
    for a, b in zip(marks, marks[1:]):
        if b - a > gap:
            gap, gap_at = b - a, a
    # A fault's recovery: from the first error after a publication to the
    # next publication. An outage of the simulator is counted apart.
    recoveries = []
    i = 0
    for e in errors:
        while i < len(pubs) and pubs[i] <= e["t"]:
            i += 1
        if i < len(pubs) and (not recoveries or recoveries[-1][0] != i):
            recoveries.append((i, pubs[i] - e["t"]))
    outage = sum(b - a for a, b in outages if a < gap_at + gap and b > gap_at)
    return {
        "unit": unit, "started": started, "published": len(pubs), "errors": len(errors),
        "gap": gap, "gap_at": gap_at, "gap_outage": outage,
        "recovery": [r for _, r in recoveries], "outages": len(outages),
        "differ": sum(1 for v in values if v != model),
        "timeouts": sum(1 for e in errors if "time-out" in e.get("reason", "")),
    }


def db_check(db_path, events, killed):
    """Per unit (data id): published polled records against the stored ones.
    The published ones missing or changed in the database, and the stored
    ones never published (after a kill: a round stored, not yet published)."""
    published = {}
    for e in events:
        if e["event"] == "publish" and e.get("source") == "poll":
            published.setdefault(e["data_id"], []).append(e["record"])
    stored = {}
    con = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    for data_id, record in con.execute(
            "SELECT data_id, record FROM history WHERE source = 'poll' ORDER BY id"):
        stored.setdefault(data_id, []).append(record.hex())
    con.close()
    missing = extra = 0
    for data_id in set(published) | set(stored):
        p, s = published.get(data_id, []), stored.get(data_id, [])
        same = 0
        while same < min(len(p), len(s)) and p[same] == s[same]:
            same += 1
        missing += len(p) - same
        extra += len(s) - same
    checked = sum(len(p) for p in published.values())
    return checked, missing, (0 if killed else extra), (extra if killed else 0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--units", type=int, default=4)
    ap.add_argument("--minutes", type=float, default=3)
    ap.add_argument("--build", default="build", help="folder with devhost, powersim, the .so")
    ap.add_argument("--fault-share", type=float, default=0.05)
    ap.add_argument("--kill-every", type=float, default=60.0,
                    help="seconds between kills of some simulators (0: none)")
    ap.add_argument("--seed", type=int, default=419)
    ap.add_argument("--keep", action="store_true", help="keep the scratch folder")
    ap.add_argument("--bus", action="store_true",
                    help="each unit on a ptybus line of its own (paced, collisions counted)")
    ap.add_argument("--db", action="store_true",
                    help="devhost records to a database; every published record is checked there")
    ap.add_argument("--db-kill", action="store_true",
                    help="with --db: devhost ended by SIGKILL, not SIGTERM")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    build = os.path.abspath(args.build)
    devhost_bin, powersim_bin = os.path.join(build, "devhost"), os.path.join(build, "powersim")
    ptybus_bin = os.path.join(build, "ptybus")
    for b in (devhost_bin, powersim_bin) + ((ptybus_bin,) if args.bus else ()):
        if not os.access(b, os.X_OK):
            sys.exit("soak: %s is not built" % b)
    duration = args.minutes * 60.0
    work = tempfile.mkdtemp(prefix="mirvak-soak-")
    print("soak: %d units, %.1f min, faults on %.0f %% of replies, files in %s"
          % (args.units, args.minutes, 100 * args.fault_share, work), flush=True)

    sim_log = open(os.path.join(work, "powersim.log"), "wb")
    sims, settings, buses = [], [], []
    # Replies a unit sends at most: three exchanges a round, a round every two seconds or so.
    replies = int(duration * 2.5) + 100
    for k in range(args.units):
        scenario = os.path.join(work, "unit%d.json" % k)
        with open(scenario, "w") as f:
            json.dump({"faults": fault_list(rng, replies, args.fault_share)}, f)
        link = os.path.join(work, "port%d" % k)
        bus_end = None
        if args.bus:
            # Its ends named in the folder: end0 for powersim, end1 (the
            # unit's port) for devhost.
            os.mkdir(os.path.join(work, "bus%d" % k))
            bus = subprocess.Popen([ptybus_bin, "--ends", "2", "--links",
                                    os.path.join(work, "bus%d" % k)], stdout=subprocess.PIPE,
                                   stderr=sim_log, start_new_session=True)
            buses.append(bus)
            ends = [bus.stdout.readline().decode().strip() for _ in range(2)]
            if bus.stdout.readline().decode().strip() != "ready":
                for b in buses:
                    b.terminate()
                sys.exit("soak: ptybus for unit %d did not start" % k)
            bus_end, link = ends
        sims.append(Sim(k, powersim_bin, scenario, link, sim_log, bus_end))
        settings.append({"port": link, "address": 1, "data_id": 1000 + k,
                         "response_timeout_ms": 1000, "appSetting": {"b_mode": "2"}})
    with open(os.path.join(work, "settings.json"), "w") as f:
        json.dump(settings, f, indent=1)

    procs_started = []
    devhost = None
    samples = []
    try:
        for s in sims:
            s.start()
            procs_started.append(s)
        out = os.path.join(work, "devhost.jsonl")
        err = open(os.path.join(work, "devhost.err"), "wb")
        db_path = os.path.join(work, "site.db")
        devhost = subprocess.Popen(
            [devhost_bin, "--settings", os.path.join(work, "settings.json"), "--format", "jsonl",
             "--trace", "--output", out, "--plugin-log", os.path.join(work, "plugin.log")]
            + (["--db", db_path] if args.db else []),
            stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        t0 = time.monotonic()
        # The first sample once devhost has loaded the plug-in and opened its ports.
        next_sample, next_kill = t0 + 5.0, t0 + args.kill_every if args.kill_every > 0 else None
        down = {}  # unit -> (killed at, restart at)
        ticks = None
        while True:
            now = time.monotonic()
            if now - t0 >= duration or devhost.poll() is not None:
                break
            if now >= next_sample:
                got, ticks = sample(devhost.pid, ticks, SAMPLE_EVERY)
                if got:
                    samples.append((now - t0,) + got)
                    rss, fds, cpu = got
                    print("  t=%5.0fs  RSS %6.1f MiB  fds %3d  CPU %s"
                          % (now - t0, rss, fds, "-" if cpu is None else "%.1f %%" % cpu),
                          flush=True)
                next_sample += SAMPLE_EVERY
            if next_kill is not None and now >= next_kill:
                victims = rng.sample(range(args.units), max(1, args.units // 8))
                for v in victims:
                    if v in down:
                        continue
                    sims[v].kill()
                    down[v] = (now - t0, now - t0 + rng.uniform(1.0, 10.0))
                next_kill += args.kill_every
            for v, (killed, back) in list(down.items()):
                if now - t0 >= back:
                    sims[v].start()
                    sims[v].outages.append((killed, now - t0))
                    del down[v]
            time.sleep(0.2)
        ran = time.monotonic() - t0
        if devhost.poll() is None and args.db and args.db_kill:
            devhost.kill()
            devhost.wait()
        if devhost.poll() is None:
            devhost.send_signal(signal.SIGTERM)
            try:
                devhost.wait(timeout=30)
            except subprocess.TimeoutExpired:
                devhost.kill()
                devhost.wait()
        status = devhost.returncode
    finally:
        if devhost and devhost.poll() is None:
            devhost.kill()
            devhost.wait()
        for s in procs_started:
            s.stop()
        collisions = bus_counts(buses)
        sim_log.close()

    events = read_events(out)
    with open(os.path.join(work, "devhost.err"), "rb") as f:
        err_text = f.read().decode("utf-8", "replace")
    reports = [unit_report(k, events, sims[k].outages, ran) for k in range(args.units)]

    print("\nsoak: devhost ran %.0f s, exit status %s" % (ran, status))
    print("unit  started  published  errors  time-outs  outages  longest gap (at, of it outage)"
          "   recovery median / max   records off the model")
    stuck = []
    for r in reports:
        rec = r["recovery"]
        med = "%.1f" % statistics.median(rec) if rec else "-"
        mx = "%.1f" % max(rec) if rec else "-"
        print("%4d  %7d  %9d  %6d  %9d  %7d  %6.1f s (%5.0f s, %4.1f s)   %s / %s s   %d"
              % (r["unit"], r["started"], r["published"], r["errors"], r["timeouts"],
                 r["outages"], r["gap"], r["gap_at"], r["gap_outage"], med, mx, r["differ"]))
        # A round every two seconds; a faulted one costs a time-out or two.
        if r["gap"] > r["gap_outage"] + 8.0:
            stuck.append(r["unit"])
    allrec = [x for r in reports for x in r["recovery"]]
    if allrec:
        print("recovery after a fault, all units: median %.2f s, max %.2f s, %d faults"
              % (statistics.median(allrec), max(allrec), len(allrec)))
    if samples:
        first, last = samples[0], samples[-1]
        print("RSS %.1f -> %.1f MiB (max %.1f), fds %d -> %d (max %d), CPU median %s"
              % (first[1], last[1], max(s[1] for s in samples), first[2], last[2],
                 max(s[2] for s in samples),
                 "%.1f %%" % statistics.median([s[3] for s in samples if s[3] is not None])
                 if any(s[3] is not None for s in samples) else "-"))
    print("units stuck longer than their outage plus 8 s: %s" % (stuck or "none"))
    differ = sum(r["differ"] for r in reports)
    print("records off the model: %d of %d" % (differ, sum(r["published"] for r in reports)))
    if args.bus:
        print("collisions on the buses: %d (devhost's end garbled %d characters)"
              % (sum(c for c, _ in collisions), sum(g for _, g in collisions)))
    db_bad = 0
    if args.db:
        checked, missing, unpublished, pending = db_check(db_path, events, args.db_kill)
        db_bad = missing + unpublished
        print("database: %d published records checked, %d missing or different, %d stored but "
              "not published%s" % (checked, missing, unpublished,
                                   ", %d stored as the kill came, not yet published" % pending
                                   if args.db_kill else ""))
    reports_found = [l for l in err_text.splitlines()
                     if "ERROR: AddressSanitizer" in l or "runtime error:" in l
                     or "ERROR: LeakSanitizer" in l]
    print("sanitizer reports: %s" % (len(reports_found) if reports_found else "none"))
    for l in reports_found[:5]:
        print("  " + l)
    if args.keep:
        print("files kept in %s" % work)
    else:
        for name in os.listdir(work):
            path = os.path.join(work, name)
            if os.path.isdir(path) and not os.path.islink(path):
                os.rmdir(path)  # a bus's folder: ptybus removed its links
            else:
                os.unlink(path)
        os.rmdir(work)
    ended_as_meant = status in ((-signal.SIGKILL,) if args.db and args.db_kill
                                else (0, 128 + signal.SIGTERM))
    bad = stuck or reports_found or differ or db_bad or not ended_as_meant
    return 1 if bad or (args.bus and any(c for c, _ in collisions)) else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Kills the studio at random moments during a verified full backup and
during a merge, several runs each, and checks after every kill:

- every file that existed before (snapshots, the collection, branch-audit and
  recheck logs, the overlay, earlier backups, pre-merge files) is unchanged;
- active.json still names a complete snapshot (the one before, or for a merge
  possibly the merged one);
- every backup file that has its final name is complete (it parses);

Every other run of each operation is killed shortly after its output file
appears (the backup under its name, the pre-merge export), so the short spans
between naming, reading back, importing and switching active.json are hit;
the others at a random moment after the start (a backup) or the end of the
upload (a merge).
- the next start-up loads without error and holds the same archive: the same
  status figures and the same export apart from its time stamp.

The archive is built by importing a generated document and appending
collection, branch-audit and recheck log lines, since no collection run is
involved. The merge merges the imported document into the archive again,
which adds nothing, so the archive after a completed merge is the same one.

Usage: bench/kill_backup_merge.py [--bin build/app/TolvaneArchiveStudio] [--runs 8] [--seed 1]
"""

import argparse
import fcntl
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


class Studio:
    """One studio process on a data folder."""

    def __init__(self, binary, folder):
        self.out = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([binary, "-no-open", "-data", folder, "-port", "0"],
                                     stdout=self.out, stderr=subprocess.DEVNULL)
        self.url = None
        for _ in range(600):
            self.out.seek(0)
            m = re.search(rb"Tolvane Archive Studio v[0-9.]+: (http\S+)", self.out.read())
            if m:
                self.url = m.group(1).decode()
                break
            time.sleep(0.05)
        if not self.url:
            raise RuntimeError("the studio did not start")
        page = urllib.request.urlopen(self.url).read().decode()
        self.token = re.search(r'data-token="([0-9a-f]+)"', page).group(1)

    def get(self, path):
        req = urllib.request.Request(self.url + path, headers={"X-Tov-Token": self.token})
        with urllib.request.urlopen(req, timeout=600) as r:
            return r.read()

    def curl(self, method, path, upload=None):
        """The request as a curl process, so it can be cut off by the kill."""
        cmd = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method,
               "-H", "X-Tov-Token: " + self.token]
        if upload:
            cmd += ["-F", "file=@" + upload]
        return subprocess.Popen(cmd + [self.url + path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def archive_state(studio):
    """Status figures and the export without its time stamp."""
    stats = json.loads(studio.get("api/stats"))
    figures = {k: stats[k] for k in ("queue", "done", "pending", "records", "branchAudits", "people", "active")}
    export = json.loads(studio.get("api/export"))
    export.pop("exportedAt", None)
    digest = hashlib.sha256(json.dumps(export, sort_keys=True, ensure_ascii=False).encode()).hexdigest()
    return figures, digest, stats["run"].get("lastError", "")


def fingerprint(folder):
    """SHA-256 of every kept file: everything but the diagnostic log, temporary files and
    studio.lock, which every start rewrites with its own address."""
    out = {}
    for dirpath, _, names in os.walk(folder):
        for n in names:
            if n.startswith("diagnostics") or n.startswith(".tov-") or n == "studio.lock":
                continue
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, folder)] = sha256_file(p)
    return out


def temp_files(folder):
    return [os.path.relpath(os.path.join(d, n), folder)
            for d, _, names in os.walk(folder) for n in names if n.startswith(".tov-")]


def append_logs(folder, doc_path):
    """Collection, branch-audit and recheck log lines for three pages."""
    active = json.load(open(os.path.join(folder, "active.json")))["active"]
    doc = json.load(open(doc_path))
    done = {u.rstrip("/") for u in doc["completed"]}
    pages = []
    for item in doc["queue"]:
        u = item["url"].strip().rstrip("/")
        if u not in done and u not in pages:
            pages.append(u)
        if len(pages) == 3:
            break
    at = "2024-05-01T10:00:00Z"
    with open(os.path.join(folder, active + ".ndjson"), "w") as f:
        for u in pages:
            rec = {"url": u, "jpLines": ["集めた本文 " + u[-6:]], "branch": "表示中", "parseVersion": "desktop-kill"}
            f.write(json.dumps({"url": u, "records": [rec], "at": at}, ensure_ascii=False) + "\n")
    with open(os.path.join(folder, active + ".branch.ndjson"), "w") as f:
        rec = {"url": pages[0], "jpLines": ["分岐の本文"], "branch": "結果1", "parseVersion": "desktop-kill"}
        f.write(json.dumps({"url": pages[0], "at": at, "status": "一部分岐のみ取得", "expectedOutcomes": [1, 2],
                            "capturedOutcomes": [1], "note": "", "records": [rec]}, ensure_ascii=False) + "\n")
    with open(os.path.join(folder, active + ".recheck.ndjson"), "w") as f:
        f.write(json.dumps({"url": pages[1], "at": at, "status": "本文一致", "originalHash": "a",
                            "observedHash": "a", "originalLines": 1, "observedLines": 1, "note": ""},
                           ensure_ascii=False) + "\n")


def wait_for_upload(folder, size, req):
    """Waits until the upload has fully arrived in its spool file (merges
    only: the work to interrupt starts there)."""
    while req.poll() is None:
        for n in os.listdir(folder):
            if n.startswith(".tov-"):
                try:
                    if os.path.getsize(os.path.join(folder, n)) >= size:
                        return
                except OSError:
                    pass
        time.sleep(0.005)


def wait_for_new_file(folder, sub, prefix, known, req):
    """Waits until a file named prefix* that was not there before appears in
    folder/sub, or the request ends. True when it appeared."""
    where = os.path.join(folder, sub)
    while req.poll() is None:
        try:
            if any(n.startswith(prefix) and n not in known for n in os.listdir(where)):
                return True
        except OSError:
            pass
        time.sleep(0.002)
    return False


# Every other kill of an operation is anchored at the moment its output file
# appears (a backup under its name, the pre-merge export), so that the short
# spans between naming, reading back, importing and switching active.json
# are hit too.
# Folder, file name prefix, and the span after it in which to kill.
ANCHORS = {"backup": ("verified-backups", "Tolvane_Studio_full_backup_", 0.05), "merge": ("", "premerge-", 0.6)}


def timed_operation(binary, folder, op, doc):
    """Seconds an uninterrupted operation takes after its upload, on a copy
    of the folder, and the archive a start-up then loads."""
    copy = folder + ".timing"
    shutil.copytree(folder, copy)
    try:
        s = Studio(binary, copy)
        archive_state(s)
        req = start(s, op, doc)
        if op == "merge":
            wait_for_upload(copy, os.path.getsize(doc), req)
        t0 = time.time()
        code = req.communicate()[0].decode()
        took = time.time() - t0
        s.stop()
        if code != "200":
            raise RuntimeError(f"{op} answered {code}")
        s = Studio(binary, copy)
        after = archive_state(s)
        s.stop()
        return took, after
    finally:
        shutil.rmtree(copy)


def start(studio, op, doc):
    if op == "backup":
        return studio.curl("POST", "api/backup/local-save")
    return studio.curl("POST", "api/merge", upload=doc)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/app/TolvaneArchiveStudio"))
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--doc", help="the document to import (default: a generated 35 MiB one)")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="tov-kill-")
    folder = os.path.join(work, "data")
    try:
        # A copy, taken under the build lock, so a rebuild of the tree during
        # the runs does not disturb them.
        binary = os.path.join(work, "studio")
        with open("/tmp/tov-build.lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            shutil.copy2(args.bin, binary)
        args.bin = binary
        doc = args.doc
        if not doc:
            doc = os.path.join(work, "doc.json")
            subprocess.run([sys.executable, os.path.join(ROOT, "bench/make_archive.py"), "--queue", "20000",
                            "--records", "25000", "--target-mib", "35", "--out", doc],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(f"document: {doc} ({os.path.getsize(doc)} bytes)")

        s = Studio(args.bin, folder)
        code = s.curl("POST", "api/import", upload=doc).communicate()[0].decode()
        s.stop()
        assert code == "200", f"import answered {code}"
        append_logs(folder, doc)
        s = Studio(args.bin, folder)
        state = archive_state(s)
        assert state[2] == "" and state[0]["active"], f"the archive did not load: {state[2]}"
        code = s.curl("POST", "api/backup/local-save").communicate()[0].decode()
        s.stop()
        assert code == "200", f"the first backup answered {code}"
        print(f"archive: {state[0]}")

        timed = {op: timed_operation(args.bin, folder, op, doc) for op in ("backup", "merge")}
        durations = {op: t[0] for op, t in timed.items()}
        # Merging the document into itself again dedupes owner lists and drops
        # empty histories, so a finished merge may leave this archive instead.
        merged = timed["merge"][1]
        print("uninterrupted: " + ", ".join(f"{op} {d:.2f} s" for op, d in durations.items()) +
              " (a merge from the end of its upload; its kills fall in that span)")

        failures = 0
        runs = [op for op in ("backup", "merge") for _ in range(args.runs)]
        for n, op in enumerate(runs, 1):
            before = fingerprint(folder)
            active_before = open(os.path.join(folder, "active.json")).read()
            s = Studio(args.bin, folder)
            archive_state(s)  # loaded and answering
            delay = rng.uniform(0, durations[op] * 1.1)
            anchored = n % 2 == 0
            sub, prefix, span = ANCHORS[op]
            known = set(os.listdir(os.path.join(folder, sub))) if os.path.isdir(os.path.join(folder, sub)) else set()
            if anchored:
                delay = rng.uniform(0, span)
            req = start(s, op, doc)
            if op == "merge":
                wait_for_upload(folder, os.path.getsize(doc), req)
            if anchored and not wait_for_new_file(folder, sub, prefix, known, req):
                delay = 0  # it ended before the file appeared
            time.sleep(delay)
            s.kill()
            answer = req.communicate()[0].decode()

            problems = []
            after = fingerprint(folder)
            for path, digest in before.items():
                if path == "active.json":
                    continue
                if after.get(path) != digest:
                    problems.append(f"{path} changed or went missing")
            active = json.load(open(os.path.join(folder, "active.json")))["active"]
            if not os.path.exists(os.path.join(folder, active + ".json")):
                problems.append(f"active.json names a missing snapshot {active}")
            switched = open(os.path.join(folder, "active.json")).read() != active_before
            if switched and op != "merge":
                problems.append("a backup switched the active snapshot")
            new = sorted(p for p in after if p not in before)
            for p in new:
                if p.startswith("verified-backups/") or p.startswith("premerge-") or p.startswith("snapshot-"):
                    try:
                        json.load(open(os.path.join(folder, p)))
                    except ValueError:
                        problems.append(f"{p} is not complete")
            left = temp_files(folder)

            s = Studio(args.bin, folder)
            figures, digest, error = archive_state(s)
            s.stop()
            if error:
                problems.append(f"start-up load failed: {error}")
            if (figures, digest) != state[:2] and not (op == "merge" and (figures, digest) == merged[:2]):
                problems.append(f"start-up loaded another archive: {figures}")
            if temp_files(folder):
                problems.append(f"temporary files stayed after start-up: {temp_files(folder)}")

            reached = ", ".join(new) if new else "nothing new on disk"
            if switched:
                reached += ", active switched"
            if left:
                reached += f", {len(left)} temporary file(s) until start-up"
            status = "ok" if not problems else "FAIL: " + "; ".join(problems)
            failures += bool(problems)
            since = f"{prefix}* appeared" if anchored else ("its upload" if op == "merge" else "its start")
            print(f"run {n:2d} {op:6s} killed {delay:4.2f} s after {since:32s} (answer {answer or '-'}): {reached} -> {status}")
        print(f"{len(runs) - failures} of {len(runs)} runs kept the archive, logs and backups intact")
        return 1 if failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

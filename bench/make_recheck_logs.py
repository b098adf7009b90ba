#!/usr/bin/env python3
"""Write a branch audit log and a text recheck log for a benchmark archive.

Reads the archive document, picks collected pages and the document's legacy
branch records, and writes BRANCH (one branch audit per line) and RECHECK
(one text recheck audit per line), COUNT lines each, as the studio would
have appended them. The mix is deliberately heavy for the eligibility rules:
40 % of the branch audits claim every branch of a page with legacy records
and carry records showing every legacy line, so each of them costs a
comparison with the document's records on every count.

Usage: make_recheck_logs.py DOC BRANCH RECHECK [COUNT]
"""

import json
import re
import sys

ALL = "全分岐を画面切替で機械確認"


def record(url, branch, lines):
    return {"url": url, "event": "bench", "text": "\n".join(lines), "jpLines": lines,
            "utterances": [{"type": "dialogue", "speaker": None, "text": l, "confidence": ""} for l in lines],
            "branch": branch, "capturedAt": "2024-05-01T10:00:00Z", "branchCoverage": None,
            "parseVersion": "desktop-0.2.4", "parseWarnings": [], "reviewFlags": [],
            "characterKeys": [], "characterNames": [], "pageTitle": "bench"}


def branch_audit(url, status, expected, note, records=()):
    a = {"url": url, "at": "2024-05-01T10:00:00Z", "status": status,
         "expectedOutcomes": expected or None,
         "capturedOutcomes": [int(r["branch"][2:]) for r in records] or None, "note": note}
    if records:
        a["records"] = list(records)
    return a


def text_audit(url, status, parser, original, observed):
    a = {"url": url, "at": "2024-05-01T10:00:00Z", "status": status, "originalHash": "0" * 64,
         "observedHash": "1" * 64, "originalLines": original, "observedLines": observed, "note": "bench"}
    if status != "本文一致":
        a["observed"] = record(url, "表示中", ["観測した本文の一行目です", "観測した本文の二行目です"][:observed])
    if parser:
        a["parserVersion"] = parser
    return a


def main(doc_path, branch_path, recheck_path, count):
    data = open(doc_path, encoding="utf-8").read()
    start = data.index('"completed":[') + len('"completed":')
    completed = json.loads(data[start:data.index("]", start) + 1])
    # Legacy branch records: url → {outcome: jpLines}.
    legacy = {}
    decoder = json.JSONDecoder()
    records_at = data.index('"records":[')
    for m in re.finditer(r'"branch":"結果(\d+)"', data[records_at:]):
        if len(legacy) >= count:
            break
        begin = data.rfind('{"url":', 0, records_at + m.start())
        rec, _ = decoder.raw_decode(data, begin)
        if rec.get("parseVersion", "").startswith("desktop-"):
            continue
        legacy.setdefault(rec["url"].rstrip("/"), {}).setdefault(int(m.group(1)), rec["jpLines"])
    del data
    collected = set(completed)
    legacy_pages = [u for u in legacy if u in collected]
    others = [u for u in completed if u not in legacy]

    n_verified = count * 4 // 10
    branch_lines = []
    for url in legacy_pages[:n_verified]:
        outcomes = sorted(legacy[url])
        recs = [record(url, "結果%d" % n, legacy[url][n]) for n in outcomes]
        branch_lines.append(branch_audit(url, ALL, outcomes, "可視Outcomeを全件操作し本文を2回確認。", recs))
    pool = iter(others)
    mix = [(0.2, "可視分岐0件・未検証", [], "通常収集の画面では可視Outcomeが見つかりません。"),
           (0.15, "分岐未検証", [1], "再確認バッチv0.2.5：結果ボタンが1件のみです。"),
           (0.15, "可視分岐0件・未検証", [], "統合再確認v0.3.3：可視Outcomeが見つかりません。"),
           (0.1, "一部取得・要再確認", [1, 2], "結果2の切替失敗: x")]
    for share, status, expected, note in mix:
        for _ in range(int(count * share)):
            branch_lines.append(branch_audit(next(pool), status, expected, note))
    combined_pages = [a["url"] for a in branch_lines if a["note"].startswith("統合")]

    text_lines = [text_audit(u, "本文一致", "desktop-0.3.3-combined-choice", 2, 2) for u in combined_pages]
    texts = [("本文一致", "desktop-0.2.6-choice", 2, 2), ("本文差分・要確認", "", 2, 1),
             ("本文差分・要確認", "desktop-0.2.6-choice", 2, 1)]
    pool = iter(completed[len(completed) // 2:])
    while len(text_lines) < count:
        status, parser, original, observed = texts[len(text_lines) % len(texts)]
        text_lines.append(text_audit(next(pool), status, parser, original, observed))

    for path, lines in ((branch_path, branch_lines[:count]), (recheck_path, text_lines[:count])):
        with open(path, "w", encoding="utf-8") as f:
            for a in lines:
                f.write(json.dumps(a, ensure_ascii=False, separators=(",", ":")) + "\n")
    print(f"branch audits: {min(len(branch_lines), count)} ({min(n_verified, len(legacy_pages))} claim every "
          f"branch of a page with legacy records); text rechecks: {min(len(text_lines), count)}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) > 4 else 10000)

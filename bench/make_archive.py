#!/usr/bin/env python3
"""Write a synthetic archive document of a chosen size for the benchmarks.

The document has every root key the studio reads (queue, completed, records,
characters, eventOwners, sourceEvents, sourceQueue, sourceScans,
sourceRunHistory, sourceScanHistory) and two the studio only passes through
(settings, runHistory). Records look like captured pages: the page text with
speaker rows, "JP" badges, Japanese lines and machine translations; jpLines
and utterances of every type; about one page in six also carries legacy
branch records ("結果N" from an older exporter). The output is the same bytes
for the same options.

  make_archive.py --queue 200000 --records 250000 --target-mib 349.5 --out max.json
  make_archive.py --queue 500 --records 400 --seed 3 --out small.json

Python 3 standard library only.
"""

import argparse
import json
import random
import sys

HOST = "source.tolvane.example"
ORIGIN = "https://" + HOST

SPEAKERS = ["アオイ", "ハルナ", "ミサキ", "ユウリ", "カナデ", "シズク", "ヒカル", "ツムギ",
            "レン", "ソウタ", "星川ノア", "月城リン", "朝霧ケイ", "白波サヤ", "風見ジュン"]
NARRATORS = [("ナレーション", "monologue"), ("モノローグ", "monologue"), ("実況", "narration")]
SYLLABLES = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわん"
WORDS = ["練習", "約束", "放課後", "商店街", "合宿", "本番", "夕暮れ", "作戦", "記録", "仲間",
         "ステージ", "ゴール", "未来", "手紙", "花火", "お祭り", "新曲", "図書室", "坂道", "秘密"]
ENDINGS = ["。", "！", "？", "……。", "ね。", "よ！"]
ENGLISH = ["Let's do our best today.", "I promised I would be there.", "The race starts soon.",
           "Have you seen the new stage?", "We can still make it!", "That was close..."]
CHOICES = ["一緒に帰ろう", "もう少し練習しよう", "今日は休もう", "作戦を考えよう", "星を見に行こう"]


def transcript_url(n):
    return f"{ORIGIN}/jp/transcript/{n}"


def character_url(n):
    return f"{ORIGIN}/jp/character/{n}"


class Writer:
    """Streams one JSON document, one root member at a time."""

    def __init__(self, out, pretty):
        self.file, self.pretty, self.first, self.bytes = out, pretty, True, 0
        self.write("{")

    def write(self, text):
        self.bytes += len(text.encode())
        self.file.write(text)

    def _dump(self, value):
        if self.pretty:
            return json.dumps(value, ensure_ascii=False, indent=2).replace("\n", "\n  ")
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))

    def _key(self, key):
        self.write(("" if self.first else ",") + ("\n  " if self.pretty else "") + json.dumps(key) + ":")
        if self.pretty:
            self.write(" ")
        self.first = False

    def member(self, key, value):
        self._key(key)
        self.write(self._dump(value))

    def list_member(self, key, items):
        self._key(key)
        self.write("[")
        for i, item in enumerate(items):
            if i:
                self.write(",")
            if self.pretty:
                self.write("\n    ")
            self.write(self._dump(item).replace("\n", "\n  ") if self.pretty else self._dump(item))
        self.write(("\n  " if self.pretty else "") + "]")

    def close(self):
        self.write(("\n" if self.pretty else "") + "}\n")


class Pages:
    def __init__(self, rnd):
        self.rnd = rnd

    def sentence(self):
        r = self.rnd
        parts = [r.choice(WORDS) + r.choice("はがをにでと")]
        parts += ["".join(r.choice(SYLLABLES) for _ in range(r.randint(2, 6))) for _ in range(r.randint(1, 3))]
        return "".join(parts) + r.choice(ENDINGS)

    def record(self, url, event, branch, parse_version, lines, owners, names):
        r = self.rnd
        text_rows, jp_lines, utterances = [event], [], []
        for _ in range(lines):
            kind = r.random()
            line = self.sentence()
            if kind < 0.08:
                speaker, utype = r.choice(NARRATORS)
            elif kind < 0.12:
                speaker, utype, line = None, "choice", r.choice(CHOICES)
            elif kind < 0.15:
                speaker, utype = None, "unattributed"
            else:
                speaker, utype = r.choice(SPEAKERS), "dialogue"
            if speaker:
                text_rows.append(speaker)
            text_rows += ["JP", line, "MTL", r.choice(ENGLISH)]
            jp_lines.append(line)
            utterances.append({"type": utype, "speaker": speaker, "text": line,
                               "confidence": "speaker-row" if speaker else "no-speaker"})
        return {
            "url": url, "event": event, "text": "\n".join(text_rows), "jpLines": jp_lines,
            "utterances": utterances, "branch": branch,
            "capturedAt": f"2024-0{r.randint(1, 9)}-1{r.randint(0, 9)}T0{r.randint(0, 9)}:00:00Z",
            "branchCoverage": {"outcomeLabels": 0} if parse_version.startswith("desktop-") else None,
            "parseVersion": parse_version, "parseWarnings": [], "reviewFlags": [],
            "characterKeys": owners, "characterNames": names, "pageTitle": event,
        }


def plan_records(count, queue, rnd):
    """(page number, branch, parse version) for each record: initial views of
    distinct pages, with legacy branch records after about one page in six."""
    plan, page = [], 0
    while len(plan) < count and page < queue:
        plan.append((page, "表示中", "desktop-0.2.4"))
        if rnd.random() < 1 / 6:
            for outcome in range(1, rnd.randint(2, 4)):
                if len(plan) < count:
                    plan.append((page, f"結果{outcome}", "ext-1.3"))
        page += 1
    return plan


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--queue", type=int, default=1000, help="queue items (distinct transcript pages)")
    p.add_argument("--records", type=int, default=800, help="saved records")
    p.add_argument("--characters", type=int, default=0, help="character rows (default: queue/40, at least 5)")
    p.add_argument("--target-mib", type=float, default=0, help="grow record texts until the document has this size")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--pretty", action="store_true", help="two-space indentation")
    p.add_argument("--out", required=True)
    a = p.parse_args()

    rnd = random.Random(a.seed)
    pages = Pages(rnd)
    people = a.characters or max(5, a.queue // 40)
    characters = [{"key": f"c{i}", "name": rnd.choice(SPEAKERS) + str(i), "pageId": str(i),
                   "pageUrl": character_url(i)} for i in range(people)]
    owners = {transcript_url(n): [f"c{n % people}"] + ([f"c{(n * 7) % people}"] if n % 5 == 0 else [])
              for n in range(a.queue)}
    queue = [{"title": f"イベント{n} {pages.sentence()}", "url": transcript_url(n)} for n in range(a.queue)]
    plan = plan_records(a.records, a.queue, rnd)

    source_events = {transcript_url(n): [character_url(n % people)] for n in range(0, a.queue, 3)}
    source_queue = [{"url": character_url(i), "title": c["name"], "type": "character"}
                    for i, c in enumerate(characters[:50])]

    with open(a.out, "w", encoding="utf-8") as out:
        w = Writer(out, a.pretty)
        w.list_member("queue", queue)
        w.list_member("completed", sorted({transcript_url(page) for page, branch, _ in plan if branch == "表示中"}))

        # With a target size, each record's line count is chosen from what is
        # still to fill: the bytes written so far are counted, the members
        # after the records are measured beforehand.
        budget = 0
        if a.target_mib > 0:
            tail = len(json.dumps([characters, owners, source_events, source_queue], ensure_ascii=False).encode())
            budget = a.target_mib * 1024 * 1024 * 0.999 - w.bytes - tail * (2 if a.pretty else 1)

        def records():
            start, lines_written = w.bytes, 0
            for i, (page, branch, version) in enumerate(plan):
                url = transcript_url(page)
                keys = owners[url]
                lines = 12.0
                if budget and lines_written:
                    # bytes per line so far, the record's own members included
                    per_line = (w.bytes - start) / lines_written
                    lines = max(1.0, (budget - (w.bytes - start)) / (len(plan) - i) / per_line)
                n = max(1, int(lines * rnd.uniform(2 / 3, 4 / 3) + rnd.random()))
                lines_written += n
                yield pages.record(url, queue[page]["title"], branch, version, n,
                                   keys, [characters[int(k[1:])]["name"] for k in keys])

        w.list_member("records", records())
        w.list_member("characters", characters)
        w.member("eventOwners", owners)
        w.member("sourceEvents", source_events)
        w.list_member("sourceQueue", source_queue)
        w.member("sourceScans", {})
        w.list_member("sourceRunHistory", [])
        w.list_member("sourceScanHistory", [])
        w.member("settings", {"theme": "dark", "interval": 10})
        w.list_member("runHistory", [{"at": "2024-05-01T10:00:00Z", "saved": 3}])
        w.close()
    size = __import__("os").path.getsize(a.out)
    print(f"wrote {a.out}: {size} bytes, {len(queue)} queue items, {len(plan)} records", file=sys.stderr)


if __name__ == "__main__":
    main()

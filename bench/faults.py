#!/usr/bin/env python3
"""Tries every benchmark goal against a deliberate fault: a goal that a broken library still meets
measures nothing.

Each fault below is one small edit of the sources, the kind of slip a change could bring (a trace
message built and dropped, a lock held across the system's call, a wait taken where none belongs),
and names the goals it must make the benchmark programs miss. The campaign copies the checkout
(its commit with the tracked files' changes) into build/faults/tree, builds the bench preset there,
runs each program once as it is, then once for each fault with that edit alone, and prints a line
per goal: the figure without the fault, with it, the goal, and whether the fault moved it past the
goal. The checkout itself is never edited.

    bench/faults.py              every fault (some 5 minutes, the build included)
    bench/faults.py --list       the faults and what each must break
    bench/faults.py NAME...      those faults only
    bench/faults.py --check      only that every fault still finds the code it edits (no build)

The exit status is 0 when every fault made each of its goals missed. The table also goes to
build/faults/report.txt. TAVIK_JOBS=N builds with N jobs.
"""

import filecmp
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "faults")
TREE = os.path.join(WORK, "tree")
MARK = os.path.join(WORK, ".made-by-bench-faults")


class Fault:
    def __init__(self, name, program, goals, path, old, new, what, more=()):
        self.name = name
        self.program = program  # the bench program, bench/<program>.cpp
        self.goals = goals  # the ratios it must make missed
        self.path = path
        # Each edit replaces text that occurs exactly once in the file.
        self.edits = [(old, new)] + list(more)
        self.what = what


FAULTS = [
    Fault("decoder-shrinks-batch", "DecoderBench", ["allocations_per_report"],
          "src/input/CompleteReadEndpoint.cpp",
          "    consumer->EnqueueTouchEvents(batch);\n",
          "    consumer->EnqueueTouchEvents(batch);\n    batch.shrink_to_fit();\n",
          "the batch gives its storage back after each frame (the next frame allocates)"),
    Fault("unset-observer-traces", "DecoderBench", ["unset_observer_vs_set"],
          "src/input/CompleteReadEndpoint.cpp",
          "    if (reportObserver != nullptr)\n"
          "        reportObserver(reportObserverContext, bytes, length);\n",
          "    if (reportObserver != nullptr)\n"
          "        reportObserver(reportObserverContext, bytes, length);\n"
          "    else\n"
          "        model::Log(model::LogLevel::Trace, \"TavikDeviceReader\", \"report\", 0,\n"
          "                   L\"report of \", length, L\" bytes, no observer\");\n",
          "with no observer set, each report goes to a trace message instead, which the logger "
          "drops (the header says: unset, one test of a pointer)"),
    Fault("decoder-dumps-report", "LatencyBench", ["decode_share_of_microframe"],
          "src/input/CompleteReadEndpoint.cpp",
          "    reportsRead.Add();\n",
          "    reportsRead.Add();\n"
          "    {\n"
          "        std::wostringstream dump;\n"
          "        for (size_t i = 0; i < length; ++i)\n"
          "            dump << std::hex << static_cast<unsigned>(bytes[i]) << L' ';\n"
          "        model::Log(model::LogLevel::Trace, \"TavikDeviceReader\", \"report\", 0, dump.str());\n"
          "    }\n",
          "each report dumped in hex into a trace message, which the logger drops"),
    Fault("consumer-on-another-thread", "LatencyBench",
          ["pump_latency_vs_bare_wakeup", "decode_share_of_microframe"],
          "src/input/CompleteReadEndpoint.cpp",
          "    consumer->EnqueueTouchEvents(batch);\n",
          "    std::async(std::launch::async, [&] { consumer->EnqueueTouchEvents(batch); }).wait();\n",
          "the consumer called on a thread started for each frame (the header says: on the pumping "
          "thread)",
          [("#include <cstddef>\n", "#include <cstddef>\n#include <future>\n")]),
    Fault("pump-waits-after-each-read", "LatencyBench", ["repost_gap_vs_bare_wakeup"],
          "src/input/ReadPump.cpp",
          "        CompleteReadEndpoint(consumer, batch, expectedCount, &block);\n",
          "        CompleteReadEndpoint(consumer, batch, expectedCount, &block);\n"
          "        Sleep(firstRetryWaitMs);\n",
          "the failed read's 1 ms back-off taken after every read"),
    Fault("delivery-thread-per-frame", "LatencyBench", ["report_to_injection_vs_two_wakeups"],
          "src/injection/TouchInjectorWin8.cpp",
          "    if (!submit || TrySubmitThreadpoolCallback(&Delivery::RunWork, this, nullptr))\n",
          "    if (!submit || (std::thread(&Delivery::RunWork, nullptr, this).detach(), true))\n",
          "a hand-over starts a thread of its own for its delivery instead of waking the pool",
          [("#include <utility>\n", "#include <thread>\n#include <utility>\n")]),
    Fault("tracker-scratch-dropped", "LatencyBench", ["forwarder_allocations_per_frame"],
          "tools/host/ContactTracker.cpp",
          "    newest.clear();\n",
          "    newest = std::vector<const TouchEvent*>();\n",
          "the forwarder's tracker gives a scratch vector's storage back each frame"),
    Fault("handover-trace", "HandoverBench",
          ["handover_vs_pool_wakeup", "injector_allocations_per_frame"],
          "src/injection/TouchInjectorWin8.cpp",
          "            if (!contacts.empty())\n"
          "                InternalInjectTouchInput(true);\n",
          "            if (!contacts.empty())\n"
          "                InternalInjectTouchInput(true);\n"
          "            model::Log(model::LogLevel::Trace, logFile, injectFunction, 0,\n"
          "                       L\"Inject: \", contacts.size(), L\" contacts\");\n",
          "inject_touches builds a trace message per frame, which the logger drops"),
    Fault("touch-down-trace", "HandoverBench", ["injector_allocations_per_frame"],
          "src/injection/TouchInjectorWin8.cpp",
          "    contacts.push_back(Contact{static_cast<UINT32>(id), hover ? Wanted::Hovering : Wanted::Touching,\n",
          "    model::Log(model::LogLevel::Trace, logFile, \"add_touch\", 0, L\"down \", id);\n"
          "    contacts.push_back(Contact{static_cast<UINT32>(id), hover ? Wanted::Hovering : Wanted::Touching,\n",
          "add_touch builds a trace message (only a touch-down allocates, now and then)"),
    Fault("dropped-frame-trace", "HandoverBench", ["injector_allocations_per_frame_backlog"],
          "src/injection/TouchInjectorWin8.cpp",
          "            Add(counts.dropped);\n        }\n",
          "            Add(counts.dropped);\n"
          "            model::Log(model::LogLevel::Trace, \"TouchInjectorWin8\", \"HandOver\", 0,\n"
          "                       L\"queue full: frame \", handOverSerial, L\" joined\");\n"
          "        }\n",
          "a hand-over to a full queue builds a trace message (only a backlog allocates)"),
    Fault("queue-lock-across-call", "HandoverBench", ["handover_p99_during_refusals"],
          "src/injection/TouchInjectorWin8.cpp",
          "        delivered = DeliverFrame(working) == Outcome::Delivered;\n",
          "        {\n"
          "            std::lock_guard<std::mutex> acrossTheCall(queueLock);\n"
          "            delivered = DeliverFrame(working) == Outcome::Delivered;\n"
          "        }\n",
          "queueLock held across InjectTouchInput (the header says a hand-over never waits for it)"),
    Fault("release-pause-past-deadline", "HandoverBench", ["release_ms_during_storm"],
          "src/injection/TouchInjectorWin8.cpp",
          "    const LONGLONG end = std::min(until, deadline);\n",
          "    const LONGLONG end = until + 0 * deadline;\n",
          "a retry's pause during Release ignores Release's deadline"),
    Fault("delivery-lingers", "ScaleBench", ["forward_cpu_vs_wakeups"],
          "src/injection/TouchInjectorWin8.cpp",
          "    delivery->ReleaseReference();\n}\n\nbool Delivery::DeliverAsSubmitted",
          "    {\n"
          "        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);\n"
          "        while (std::chrono::steady_clock::now() < until)\n"
          "            SwitchToThread();\n"
          "    }\n"
          "    delivery->ReleaseReference();\n}\n\nbool Delivery::DeliverAsSubmitted",
          "a delivery lingers 50 us on its pool thread after its work, yielding"),
]

RATIO = re.compile(r"^ratio (\S+) (\S+) goal (\S+) (\S+)(.*)$")


def run(command, cwd, log):
    with open(log, "w") as out:
        return subprocess.call(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)


def tail(log, lines=40):
    with open(log, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def fresh_tree():
    """Makes TREE the checkout's commit with its tracked files' changes. Files that did not change
    since the last campaign are left as they are, so that its build (inside TREE) is reused."""
    if os.path.lexists(WORK) and not os.path.exists(MARK):
        sys.exit(f"faults: {WORK} exists and is not this campaign's; move it away")
    os.makedirs(WORK, exist_ok=True)
    open(MARK, "w").close()
    stage = os.path.join(WORK, "stage")
    if os.path.isdir(stage):
        shutil.rmtree(stage)
    os.makedirs(stage)
    # The commit with the tracked files' changes, or the commit alone when there are none.
    stash = subprocess.run(["git", "stash", "create"], cwd=ROOT, capture_output=True, text=True,
                           check=True).stdout.strip()
    archive = subprocess.Popen(["git", "archive", stash or "HEAD"], cwd=ROOT,
                               stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", stage], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        sys.exit("faults: git archive failed")
    wanted = set()
    for folder, _, files in os.walk(stage):
        for name in files:
            relative = os.path.relpath(os.path.join(folder, name), stage)
            wanted.add(relative)
            target = os.path.join(TREE, relative)
            if os.path.isfile(target) and filecmp.cmp(os.path.join(folder, name), target, False):
                continue
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(folder, name), target)
            shutil.copymode(os.path.join(folder, name), target)
    # What the checkout no longer has goes; the build folder stays.
    for folder, _, files in os.walk(TREE):
        if os.path.relpath(folder, TREE).split(os.sep)[0] == "build":
            continue
        for name in files:
            path = os.path.join(folder, name)
            if os.path.relpath(path, TREE) not in wanted:
                os.remove(path)
    shutil.rmtree(stage)


def build(program, jobs, log):
    return run(["cmake", "--build", "--preset", "bench", "--target", f"bench_{program}", "-j",
                str(jobs)], TREE, log) == 0


def measure(program, log):
    """The program's ratio lines as {name: (value, op, limit, missed)}; None when it failed."""
    binary = os.path.join(TREE, "build", "bench", "bin", f"bench_{program}")
    env = dict(os.environ)
    env.pop("TAVIK_BENCH_SMOKE", None)
    with open(log, "w") as out:
        rc = subprocess.call([binary, "--benchmark_color=false"], cwd=WORK, stdout=out,
                             stderr=subprocess.STDOUT, env=env)
    ratios = {}
    with open(log, errors="replace") as f:
        for line in f:
            m = RATIO.match(line.rstrip("\n"))
            if m:
                ratios[m.group(1)] = (m.group(2), m.group(3), m.group(4), "(missed)" in m.group(5))
    return ratios if rc == 0 or ratios else None


def main(argv):
    if "--check" in argv:
        # Without building: every fault still finds the code it edits.
        stale = []
        for f in FAULTS:
            with open(os.path.join(ROOT, f.path)) as source:
                text = source.read()
            if any(text.count(old) != 1 for old, _ in f.edits):
                stale.append(f.name)
        if stale:
            print(f"faults: the code edited by {', '.join(stale)} has changed: mend bench/faults.py")
            return 1
        print(f"faults: all {len(FAULTS)} faults apply")
        return 0
    if "--list" in argv:
        for f in FAULTS:
            print(f"{f.name}: {f.what}; must miss {', '.join(f.goals)} ({f.program})")
        return 0
    chosen = [f for f in FAULTS if not argv or f.name in argv]
    unknown = set(argv) - {f.name for f in FAULTS}
    if unknown:
        print(f"faults: no fault named {', '.join(sorted(unknown))} (--list names them)")
        return 2
    jobs = int(os.environ.get("TAVIK_JOBS", os.cpu_count() or 2))
    fresh_tree()
    # The last campaign's logs go, so that none is taken for this one's.
    for name in os.listdir(WORK):
        if name.endswith(".log"):
            os.remove(os.path.join(WORK, name))
    print("faults: configuring the bench preset in build/faults/tree", flush=True)
    if run(["cmake", "--preset", "bench"], TREE, os.path.join(WORK, "configure.log")) != 0:
        print(tail(os.path.join(WORK, "configure.log")))
        return 1

    baseline = {}
    for program in sorted({f.program for f in chosen}):
        print(f"faults: {program} as it is", flush=True)
        if not build(program, jobs, os.path.join(WORK, "build.log")):
            print(tail(os.path.join(WORK, "build.log")))
            return 1
        baseline[program] = measure(program, os.path.join(WORK, f"{program}.log")) or {}

    rows = []
    all_caught = True
    for f in chosen:
        path = os.path.join(TREE, f.path)
        with open(path) as source:
            original = source.read()
        if any(original.count(old) != 1 for old, _ in f.edits):
            rows.append(f"{f.name}: cannot be applied (the code it edits has changed)")
            all_caught = False
            continue
        print(f"faults: {f.name} ({f.what})", flush=True)
        faulty = original
        for old, new in f.edits:
            faulty = faulty.replace(old, new)
        with open(path, "w") as source:
            source.write(faulty)
        log = os.path.join(WORK, f"{f.name}.log")
        try:
            if not build(f.program, jobs, os.path.join(WORK, f"{f.name}-build.log")):
                rows.append(f"{f.name}: does not build (see build/faults/{f.name}-build.log)")
                all_caught = False
                continue
            faulted = measure(f.program, log)
        finally:
            with open(path, "w") as source:
                source.write(original)
        if faulted is None:
            rows.append(f"{f.name}: {f.program} failed (see build/faults/{f.name}.log)")
            all_caught = False
            continue
        rows.append(f"{f.name}: {f.what}")
        for goal in f.goals:
            before = baseline[f.program].get(goal)
            after = faulted.get(goal)
            if after is None:
                rows.append(f"  {goal}: not printed")
                all_caught = False
                continue
            value, op, limit, missed = after
            # A goal missed without the fault as well shows nothing about the fault.
            baseline_met = before is not None and not before[3]
            all_caught &= missed and baseline_met
            was = before[0] if before else "?"
            verdict = ("caught" if missed else "NOT CAUGHT") if baseline_met else \
                "missed without the fault too: run again"
            rows.append(f"  {goal}: {was} -> {value} (goal {op} {limit}): {verdict}")
        # Goals the fault also moved past theirs, beside the ones it had to.
        also = [g for g, r in faulted.items() if r[3] and g not in f.goals]
        if also:
            rows.append(f"  also missed: {', '.join(also)}")

    lines = ["baseline (no fault):"]
    for program in sorted(baseline):
        for goal, (value, op, limit, missed) in baseline[program].items():
            lines.append(f"  {goal} {value} goal {op} {limit}{' (missed)' if missed else ''}")
    lines += rows
    lines.append("faults: every fault caught" if all_caught else "faults: NOT every fault caught")
    text = "\n".join(lines) + "\n"
    print(text, end="")
    with tempfile.NamedTemporaryFile("w", dir=WORK, delete=False) as out:
        out.write(text)
    os.replace(out.name, os.path.join(WORK, "report.txt"))
    return 0 if all_caught else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

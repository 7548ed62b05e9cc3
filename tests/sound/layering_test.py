# SPDX-License-Identifier: Apache-2.0
"""The units of libsonara's sound module depend on each other in one direction only.

A unit is a source file and its header (x.cpp and x.h). From the #include "..." lines of
modules/sound/src this checks that:
- the units form no circle (a header that reaches, through others, back to its own unit);
- the units the sound module is built on (the container walk, decoding, resampling, the streaming
  analysis and its passes) include neither the sound module itself nor the session layer, and
  write no log line of their own (no libcommon): the module's lines are written from sound.cpp;
- nothing hands state from one call to another through thread_local variables.

usage: layering_test.py <modules/sound/src>
"""

from __future__ import annotations

import re
import sys
from pathlib import Path

BELOW_SOUND = {"wav_container", "sample_decoding", "resampler_feed", "detector_pass", "clipping_histogram",
               "channel_evidence", "payload_source", "measurement_log", "payload_analysis"}
ABOVE_THEM = {"sound.h", "libcommon.h", "private_session.h", "session.h", "check_pipeline.h", "check_details.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main(source: Path) -> int:
    files = sorted(list(source.glob("*.h")) + list(source.glob("*.cpp")))
    units = {path.stem for path in files}
    includes = {path.name: INCLUDE.findall(path.read_text(encoding="utf-8")) for path in files}
    graph: dict[str, set[str]] = {unit: set() for unit in units}
    for name, included in includes.items():
        for header in included:
            target = Path(header).stem
            if target in units and target != Path(name).stem:
                graph[Path(name).stem].add(target)
    failures = []

    # Depth-first search for a circle, naming it.
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(unit: str) -> None:
        state[unit] = 1
        path.append(unit)
        for target in sorted(graph[unit]):
            if state.get(target) == 1:
                failures.append("include circle: " + " -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target)
        path.pop()
        state[unit] = 2

    for unit in sorted(units):
        if unit not in state:
            visit(unit)

    for name, included in sorted(includes.items()):
        if Path(name).stem in BELOW_SOUND:
            for header in included:
                if header in ABOVE_THEM:
                    failures.append(f"{name} is below the sound module but includes {header}")
        if re.search(r"\bthread_local\b", (source / name).read_text(encoding="utf-8")):
            failures.append(f"{name} keeps thread_local state")
    missing = BELOW_SOUND - units
    if missing:
        failures.append(f"no such units: {sorted(missing)}")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"PASS: {len(units)} units, {sum(len(targets) for targets in graph.values())} dependencies, no circle")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1])))

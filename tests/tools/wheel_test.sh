#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the wheel as a user does (pip wheel --no-build-isolation, which compiles the four
# libraries with CMake), checks that it is a platform wheel carrying them with the RUNPATH
# $ORIGIN, installs it into a bare virtualenv and uses it there with nothing else: a check of a
# sample, a decode through the bundled converter, python -m sonara and the console scripts.
# usage: wheel_test.sh <python3> <source dir> <release version> <libsonara version>
set -u
python=$1 source=$2 version=$3 library_version=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# A copy of the package folder, so the build's own files land in the scratch folder; the
# libraries' sources are named by SONARA_SOURCE_DIR.
cp -r "$source/python" "$scratch/python"
rm -rf "$scratch/python/tests" "$scratch/python/build" "$scratch/python/"*.egg-info
before=$(cd "$scratch/python" && find . | sort)
SONARA_SOURCE_DIR=$source SONARA_BUILD_JOBS=2 "$python" -m pip wheel --no-build-isolation --no-deps \
  -w "$scratch/dist" "$scratch/python" >"$scratch/wheel.log" 2>&1 || { tail -40 "$scratch/wheel.log"; fail "pip wheel"; }
wheel=$scratch/dist/sonara-$version-py3-none-linux_$(uname -m).whl
[ -f "$wheel" ] || { ls "$scratch/dist"; fail "no $(basename "$wheel")"; }
# The build happens outside the package's folder: pip wheel leaves it as it found it.
left=$(comm -13 <(echo "$before") <(cd "$scratch/python" && find . | sort))
[ -z "$left" ] || fail "pip wheel left build files in the source tree: $left"

# Its contents: the four libraries under their sonames, finding each other through $ORIGIN.
"$python" - "$wheel" "$version" "$library_version" "$scratch/unpacked" <<'PY' || fail "wheel contents"
import subprocess
import sys
import zipfile

wheel, version, library_version, unpacked = sys.argv[1:5]
with zipfile.ZipFile(wheel) as archive:
    names = set(archive.namelist())
    archive.extractall(unpacked)
    metadata = next(archive.read(name).decode() for name in names if name.endswith(".dist-info/WHEEL"))
    entry_points = next(archive.read(name).decode() for name in names if name.endswith("entry_points.txt"))
    package_metadata = next(archive.read(name).decode() for name in names if name.endswith(".dist-info/METADATA"))
assert "Root-Is-Purelib: false" in metadata, metadata
for extra, needs in (("dataframe", {"pandas"}), ("report", {"plotly", "numpy", "pandas", "matplotlib"}),
                     ("distributed", {"dask", "distributed", "pandas"}),
                     ("all", {"plotly", "numpy", "pandas", "matplotlib", "dask", "distributed"})):
    assert f"Provides-Extra: {extra}" in package_metadata, package_metadata
    listed = {line.split()[1] for line in package_metadata.splitlines()
              if line.startswith("Requires-Dist:") and f"extra == '{extra}'" in line}
    assert listed == needs, (extra, listed)
for script in ("sonara-report = sonara.report:main", "sonara-distributed = sonara.distributed:main"):
    assert script in entry_points, entry_points
for module in ("__init__", "__main__", "_bundled", "_library", "_version", "_generated_version"):
    assert f"sonara/{module}.py" in names, module
assert not any("_install.py" in name or "__pycache__" in name for name in names), sorted(names)
libraries = sorted(name for name in names if name.startswith("sonara/_libs/") and ".so." in name)
# libsonara and libcommon by libsonara's whole version, the added libraries by the ABI version.
abi = version.split(".")[0]
expected = sorted([f"sonara/_libs/libsonara.so.{library_version}", f"sonara/_libs/libcommon.so.{library_version}",
                   f"sonara/_libs/libsonara_convert.so.{abi}", f"sonara/_libs/libsonara_archive.so.{abi}"])
assert libraries == expected, libraries
# The default configuration, beside the libraries where the engine looks for it.
assert "sonara/_libs/cv_configuration.json" in names, sorted(names)
for library in libraries:
    dynamic = subprocess.run(["readelf", "-d", f"{unpacked}/{library}"], capture_output=True,
                             text=True, check=True).stdout
    assert f"Library soname: [{library.rsplit('/', 1)[1]}]" in dynamic, (library, dynamic)
    runpath = [line for line in dynamic.splitlines() if "RUNPATH" in line or "RPATH" in line]
    assert len(runpath) == 1 and "[$ORIGIN]" in runpath[0], (library, runpath)
    assert "/work/" not in dynamic and "/build" not in dynamic, (library, dynamic)
PY

# A bare virtualenv: no system site packages, nothing but the wheel.
"$python" -m venv "$scratch/venv" || fail "venv"
venv_python=$scratch/venv/bin/python
"$venv_python" -m pip install --quiet --no-index "$wheel" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "pip install of the wheel"; }
unset SONARA_LIBRARY SONARA_CONVERT_LIBRARY SONARA_BUILD_DIR LD_LIBRARY_PATH PYTHONPATH
(cd "$scratch" && "$venv_python" - "$source" "$version" "$library_version" <<'PY') || fail "the installed wheel"
import importlib.util
import os
import sys

import sonara

source, version, library_version = sys.argv[1:4]
package = os.path.dirname(sonara.__file__)
assert package.startswith(sys.prefix), package
assert importlib.util.find_spec("pandas") is None, "the virtualenv is not bare"
assert sonara.__version__ == version, sonara.__version__
assert sonara.library_path() == os.path.join(package, "_libs", f"libsonara.so.{library_version}"), sonara.library_path()
with sonara.Session(os.path.join(source, "config", "cv_configuration.json")) as session:
    result = session.check(os.path.join(source, "samples", "clean_16000_mono.wav"))
    assert result.state == sonara.State.STATE_OK and result.passed, result
    failed = session.check(os.path.join(source, "samples", "depth_8bit_8000_mono.wav"))
    assert failed.state == sonara.State.STATE_DEPTH_FAILED, failed
    assert session.library_version == tuple(int(part) for part in library_version.split(".")), session.library_version
try:
    sonara.to_dataframe([])
except sonara.MissingExtraError as error:
    assert "pip install 'sonara[dataframe]'" in str(error), error
else:
    raise AssertionError("to_dataframe ran without pandas")
# Given no configuration, the one the wheel carries beside its libraries.
from sonara._archive import default_configuration

assert default_configuration() == os.path.join(package, "_libs", "cv_configuration.json"), default_configuration()
assert len(list(sonara.scan(os.path.join(source, "samples", "clean_16000_mono.wav")))) == 1
PY

output=$(cd "$scratch" && "$venv_python" -m sonara) || fail "python -m sonara exited $?: $output"
for row in "sonara +$version " "libsonara +$library_version, vendor kestro \($scratch/venv/.*/_libs/libsonara.so.$library_version\)" \
           "libsoxr +.*[0-9]" "libsndfile +.*[0-9]" "detector +(fvad layer over webrtc-audio-processing|libfvad) [0-9]"; do
  grep -Eq "^$row" <<<"$output" || fail "python -m sonara printed no line like '$row': $output"
done
for script in sonara-report sonara-distributed; do
  [ -x "$scratch/venv/bin/$script" ] || fail "no $script console script"
done
"$scratch/venv/bin/sonara-report" --help >"$scratch/help.txt" 2>&1 || { cat "$scratch/help.txt"; fail "sonara-report --help"; }
grep -q 'results' "$scratch/help.txt" || fail "sonara-report --help printed: $(cat "$scratch/help.txt")"
# Without their extras the console scripts answer in one line naming it (exit 2), no traceback.
printf '{"schema": 2, "path": "gone.wav", "error": "No such file or directory"}\n' >"$scratch/results.jsonl"
for run in "sonara-report $scratch/results.jsonl -o $scratch/report.html|sonara[report]" \
           "sonara-distributed --config $source/config/cv_configuration.json $source/samples|install python3-distributed"; do
  command=${run%|*} expected=${run#*|}
  # shellcheck disable=SC2086 # the command's words
  (cd "$scratch" && "$scratch/venv/bin/"$command) >"$scratch/out.txt" 2>"$scratch/err.txt"
  status=$?
  if [ "$status" -ne 2 ] || [ "$(wc -l <"$scratch/err.txt")" -ne 1 ] || ! grep -qF "$expected" "$scratch/err.txt"; then
    fail "$command without its extra exited $status: $(cat "$scratch/err.txt")"
  fi
done
echo "PASS"

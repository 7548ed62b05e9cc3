# SPDX-License-Identifier: Apache-2.0
"""Running the build's sonara as an unprivileged user, who may not be able to read the build: a
checkout in root's home folder (mode 700) keeps nobody out of its libraries. The program and its
libraries are copied into a folder everyone can read, and run from there."""
from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

NOBODY = ("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups")


class Unprivileged:
    """A readable copy of the program and its libraries, and a folder nobody can use."""

    def __init__(self, program: str) -> None:
        if os.geteuid() != 0:
            pytest.skip("by design: these tests drop root to meet permissions, so they run as root")
        if shutil.which("setpriv") is None:
            pytest.skip("needs setpriv to drop root")
        self.folder = Path(tempfile.mkdtemp(prefix="sonara-unprivileged-"))
        self.folder.chmod(0o755)
        built = Path(program).parent
        self.program = self.folder / Path(program).name
        shutil.copy2(program, self.program)
        for library in built.glob("lib*.so*"):
            shutil.copy2(library, self.folder / library.name, follow_symlinks=False)
        for path in self.folder.iterdir():
            if not path.is_symlink():
                path.chmod(0o755)

    def run(self, *args: str) -> subprocess.CompletedProcess[bytes]:
        # LD_LIBRARY_PATH before the build's RUNPATH, which nobody may not be able to read.
        environment = {**os.environ, "LD_LIBRARY_PATH": str(self.folder)}
        return subprocess.run([*NOBODY, str(self.program), *args], capture_output=True, timeout=120,
                              env=environment)

    def close(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)

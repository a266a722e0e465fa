import importlib.metadata
import pathlib
import subprocess
import sys

import pytest

STUBS = pathlib.Path(__file__).resolve().parents[2] / "stubs"


def test_shipped_stubs_match_the_modules(tmp_path):
    pytest.importorskip("pybind11_stubgen")
    if importlib.metadata.version("pybind11-stubgen") != "3.0.0":
        pytest.skip("the stubs are made with pybind11-stubgen 3.0.0")
    subprocess.run(
        [sys.executable, "-m", "pybind11_stubgen", "distance", "space", "transform", "-o", str(tmp_path)],
        check=True,
        capture_output=True,
    )
    for name in ["space", "distance", "transform"]:
        assert (tmp_path / f"{name}.pyi").read_text() == (STUBS / f"{name}.pyi").read_text(), (
            f"{name}.pyi is out of date: run scripts/stubs.sh"
        )
    assert (STUBS / "py.typed").exists()

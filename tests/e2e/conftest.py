"""Black-box fixtures: the built controller (VIRERUD_BIN) in a virtual lane, with a fake cloud
and a fake display on free loopback ports."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from fake_fixtures import cloud, cloud_process, display, display_process  # noqa: E402,F401

from lane import Lane  # noqa: E402


@pytest.fixture(scope="session")
def cloud_args():
    return lambda display_url: ["--gate", f"gate_id=G1,type=in,ui={display_url}",
                                "--gate", f"gate_id=G2,type=out,ui={display_url}"]


@pytest.fixture(scope="session")
def binary():
    path = os.path.abspath(os.environ.get("VIRERUD_BIN", ""))
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        pytest.fail(f"VIRERUD_BIN must name the built controller (got {path!r})")
    return path


@pytest.fixture
def lane(tmp_path, binary, cloud, display):
    """An entry lane G1 whose config.yaml is not written yet: a test writes it, then starts."""
    virtual = Lane(tmp_path, binary, cloud, display)
    yield virtual
    virtual.close()
    print(f"--- controller console ---\n{virtual.console_tail(200)}")

"""pytest fixtures for suites that run against the fakes. A suite's conftest imports them and
defines `cloud_args` (session scope): the fake cloud's command-line arguments, given the fake
display's URL. The fakes start once per session (a start costs a second or two on a busy
machine) and are reset before each test."""

import pytest

from peers import FakePeer


@pytest.fixture(scope="session")
def display_process(tmp_path_factory):
    peer = FakePeer("fake_display.py", str(tmp_path_factory.mktemp("display"))).start()
    yield peer
    peer.stop()


@pytest.fixture(scope="session")
def cloud_process(tmp_path_factory, display_process, cloud_args):
    peer = FakePeer("fake_cloud.py", str(tmp_path_factory.mktemp("cloud")),
                    cloud_args(display_process.url)).start()
    yield peer
    peer.stop()


@pytest.fixture
def display(display_process):
    display_process.reset()
    return display_process


@pytest.fixture
def cloud(cloud_process):
    cloud_process.reset()
    return cloud_process

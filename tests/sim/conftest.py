"""Fixtures of the fakes' self-tests: one fake cloud with an entry and an exit gate, a fake
display, and a client that speaks to the cloud as a lane controller does."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "sim"))
from fake_fixtures import cloud, cloud_process, display, display_process  # noqa: E402,F401

SCENARIO = {
    "location_id": 12,
    "location_name": "Sim Park",
    "users": {"lane-g1": "secret-1", "lane-g2": "secret-2"},
    "tariff": {"first_hour": 5000, "next_hour": 2000},
    "gates": [{"gate_id": "G1", "type": "in", "name": "Entry 1"},
              {"gate_id": "G2", "type": "out", "name": "Exit 1"}],
}


@pytest.fixture(scope="session")
def cloud_args(tmp_path_factory):
    scenario = tmp_path_factory.mktemp("scenario") / "scenario.json"
    scenario.write_text(json.dumps(SCENARIO))
    return lambda display_url: ["--scenario", str(scenario), "--gate",
                                f"gate_id=G1,ui={display_url},payment_port=/dev/pts/77"]


class Lane:
    """Speaks to the fake cloud as the controller of one gate does: form bodies starting with
    source=VIRERUD and the bearer token of its login."""

    def __init__(self, cloud, gate_id, user, password):
        self.cloud, self.gate_id = cloud, gate_id
        status, answer = cloud.call("POST", "/api/v1/login",
                                    form={"source": "VIRERUD", "username": user, "password": password})
        assert answer["status"] == 1, answer
        self.token = answer["token"]

    def post(self, path, **fields):
        form = {"source": "VIRERUD", **fields}
        status, answer = self.cloud.call("POST", path, form=form,
                                         headers={"Authorization": "Bearer " + self.token})
        assert status == 200, (status, answer)
        return answer


@pytest.fixture
def entry(cloud):
    return Lane(cloud, "G1", "lane-g1", "secret-1")


@pytest.fixture
def exit_lane(cloud):
    return Lane(cloud, "G2", "lane-g2", "secret-2")

"""The board's system as a virtual lane's controller sees it, shared by the black-box tests' lane
and the demo site: stand-ins of sudo, systemctl and journalctl first in PATH, and a system root
(VIRERUD_ROOT) with the folders and the memory figures of a board.

The stand-ins record their name and arguments, one JSON list a line, in the file named by
VIRERUD_TEST_COMMAND_LOG. systemctl keeps each unit's state in the JSON file named by
VIRERUD_TEST_SYSTEMD_STATE: a unit restarted while its unit file exists in the root is
"active". sudo runs the command, but never on a path outside the lane. A line of the file named
by VIRERUD_TEST_FAILING that starts a command line ("systemctl enable", "sudo mv") makes it
fail with status 1.
"""

from __future__ import annotations

import os

FAKE_COMMAND = """#!/bin/sh
/usr/bin/python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' \\
    "$(basename "$0")" "$@" >> "$VIRERUD_TEST_COMMAND_LOG"
"""

# A controller that forgot the root prefix must not touch the host's system files.
FAKE_SUDO = FAKE_COMMAND + """if [ -f "$VIRERUD_TEST_FAILING" ]; then
  while IFS= read -r p; do
    [ -n "$p" ] && case "sudo $*" in "$p"*) echo "fake sudo: failing sudo $*" >&2; exit 1;; esac
  done < "$VIRERUD_TEST_FAILING"
fi
cmd="$1"; shift
for a in "$@"; do
  case "$a" in
    /*) case "$a" in "$VIRERUD_ROOT"/*|"$PWD"/*) ;; *)
          echo "fake sudo: refusing path outside the lane: $a" >&2; exit 1;; esac;;
  esac
done
exec "$cmd" "$@"
"""

FAKE_SYSTEMCTL = FAKE_COMMAND + """exec /usr/bin/python3 - "$@" <<'PY'
import json, os, sys
state_path = os.environ["VIRERUD_TEST_SYSTEMD_STATE"]
args = [a for a in sys.argv[1:] if a != "--user"]
user = "--user" in sys.argv[1:]
line = "systemctl " + " ".join(sys.argv[1:])
failing = os.environ.get("VIRERUD_TEST_FAILING", "")
if failing and os.path.exists(failing):
    for prefix in open(failing).read().splitlines():
        if prefix and line.startswith(prefix):
            print("fake systemctl: failing " + line, file=sys.stderr)
            sys.exit(1)
state = json.load(open(state_path)) if os.path.exists(state_path) else {}
verb, unit = (args + ["", ""])[:2]
root = os.environ.get("VIRERUD_ROOT", "")
unit_dir = root + ("/home/qor/.config/systemd/user" if user else "/etc/systemd/system")
if verb == "is-active":
    active = state.get(unit) == "active"
    print("active" if active else "inactive")
    sys.exit(0 if active else 3)
if verb == "restart":
    if not os.path.exists(os.path.join(unit_dir, unit)):
        print(f"Failed to restart {unit}: Unit {unit} not found.", file=sys.stderr)
        sys.exit(5)
    state[unit] = "active"
elif verb == "stop":
    state[unit] = "inactive"
json.dump(state, open(state_path, "w"))
PY
"""

COMMANDS = {"journalctl": FAKE_COMMAND, "systemctl": FAKE_SYSTEMCTL, "sudo": FAKE_SUDO}

# A 2 GB board running the lane, the display front end and the companion: about 560 MB in use.
BOARD_MEMINFO = """MemTotal:        1919016 kB
MemFree:          972340 kB
MemAvailable:    1344612 kB
Buffers:           48212 kB
Cached:           356880 kB
SwapCached:            0 kB
Active:           512344 kB
Inactive:         286120 kB
Shmem:             18452 kB
Slab:              71520 kB
SReclaimable:      38416 kB
SUnreclaim:        33104 kB
SwapTotal:             0 kB
SwapFree:              0 kB
"""

# Where the companion service listens, below the root.
COMPANION_SOCKET = "tmp/virerud_uds/uds.sock"


def install_commands(bin_dir: str) -> None:
    """Writes the stand-ins into bin_dir (put it first in PATH)."""
    os.makedirs(bin_dir, exist_ok=True)
    for name, text in COMMANDS.items():
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def prepare_root(root: str) -> None:
    """The folders a board's system has and the controller writes into, and its memory figures."""
    for folder in ("etc/systemd/system", "tmp", "proc"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    with open(os.path.join(root, "proc", "meminfo"), "w") as f:
        f.write(BOARD_MEMINFO)

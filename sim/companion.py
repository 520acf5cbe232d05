#!/usr/bin/python3
"""The companion service of a virtual lane: answers the controller on the board's Unix socket,
one JSON request per connection, one JSON answer back.

  {"command": "ping", "data": {"gate_type": "in", "hour": 0, "minutes": 0, "csv_state": ""}}
    -> {"status": true, "message": "pong", "data": {"version", "state": "idle", "csv_state",
        "gate_type"}}
  {"command": "csv", "data": {..., "csv_state": ""}}         the failed-transaction file's state
  {"command": "csv", "data": {..., "csv_state": "busy"}}     takes it; "idle" gives it back

A "busy" that is never given back (a controller killed in between) lapses after LOCK_S, so the
next exit does not wait for ever.

Run:  /usr/bin/python3 sim/companion.py --socket ROOT/tmp/virerud_uds/uds.sock [--version V]
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import signal
import time

VERSION = "1.0.0"
LOCK_S = 30.0
MAX_REQUEST = 4096


class Companion:
    def __init__(self, version: str = VERSION) -> None:
        self.version = version
        self.csv_state = "idle"
        self.busy_since = 0.0
        self.requests = 0

    def answer(self, request: dict) -> dict:
        self.requests += 1
        command = request.get("command")
        data = request.get("data") if isinstance(request.get("data"), dict) else {}
        if self.csv_state == "busy" and time.monotonic() - self.busy_since > LOCK_S:
            self.csv_state = "idle"
        if command == "csv":
            wanted = data.get("csv_state", "")
            if wanted in ("busy", "idle"):
                self.csv_state = wanted
                self.busy_since = time.monotonic()
            elif wanted:
                return self.reply(False, f"unknown csv state {wanted!r}", data)
            return self.reply(True, "csv state " + self.csv_state, data)
        if command == "ping":
            return self.reply(True, "pong", data)
        return self.reply(False, f"unknown command {command!r}", data)

    def reply(self, ok: bool, message: str, data: dict) -> dict:
        return {"status": ok, "message": message,
                "data": {"version": self.version, "state": "idle", "csv_state": self.csv_state,
                         "gate_type": str(data.get("gate_type", ""))}}

    async def serve_one(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        # The controller sends one object without a delimiter and waits: read until it decodes.
        buffer = b""
        try:
            while len(buffer) < MAX_REQUEST:
                chunk = await asyncio.wait_for(reader.read(1024), 5)
                if not chunk:
                    break
                buffer += chunk
                try:
                    request = json.loads(buffer)
                except ValueError:
                    continue
                reply = self.answer(request if isinstance(request, dict) else {})
                writer.write(json.dumps(reply).encode())
                await writer.drain()
                break
        except (asyncio.TimeoutError, ConnectionError):
            pass
        finally:
            writer.close()


async def serve(path: str, companion: Companion) -> None:
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)  # the controller trusts only a folder no one else may write to
    if os.path.exists(path):
        os.unlink(path)
    server = await asyncio.start_unix_server(companion.serve_one, path=path)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    print(f"companion {companion.version} listening on {path}", flush=True)
    async with server:
        await stop.wait()
    if os.path.exists(path):
        os.unlink(path)


def main() -> None:
    parser = argparse.ArgumentParser(description="The lane's companion service")
    parser.add_argument("--socket", required=True)
    parser.add_argument("--version", default=VERSION)
    args = parser.parse_args()
    asyncio.run(serve(args.socket, Companion(args.version)))


if __name__ == "__main__":
    main()

"""Common machinery of the virtual lane's fake peers (fake_cloud, fake_display).

Every request to a fake is recorded and may be answered from a per-test script instead of the
fake's own model. Each fake serves the same control endpoints under "/__fake/":

  GET  /__fake/requests[?path=P][&method=M][&since=SEQ]
        -> {"requests": [record, ...]}  records in arrival order; see `record` below
  GET  /__fake/wait?path=P&count=N[&since=SEQ][&timeout=S]
        -> like /__fake/requests, but first waits (up to S seconds, default 10) until at least
           N requests for path P (after SEQ) arrived; "timed_out": true when they did not
  POST /__fake/script  {"path": P, "method": "POST", "status": 200, "json": {...} | "raw": "text",
                        "content_type": "...", "delay": 0.0, "drop": false, "times": 1}
        queues one canned answer for path P (method optional). Answers are used in the order
        queued; "times" uses one entry that often (-1: until reset). "delay" waits before
        answering; "drop" closes the connection without an answer. An entry with neither
        "json", "raw" nor "drop" only delays: the fake's model still answers.
  POST /__fake/reset   forgets records, scripts and the model's state (configuration stays)

A record is {"seq", "time" (epoch seconds), "method", "path", "query" {k: v}, "headers" {k: v},
"body" (raw text), "form" {k: last value} and "form_pairs" [[k, v], ...] for form-encoded
bodies, "json" for JSON bodies, "scripted" (true when a queued answer was used)}.
"""

from __future__ import annotations

import asyncio
import json
import os
import sys
import time
import urllib.parse
from collections import deque
from typing import Any, Awaitable, Callable

from aiohttp import web

CONTROL_PREFIX = "/__fake/"

Handler = Callable[[web.Request, dict], Awaitable[web.StreamResponse]]


def json_response(body: Any, status: int = 200) -> web.Response:
    return web.Response(status=status, text=json.dumps(body), content_type="application/json")


class FakeServer:
    """A recording, scriptable HTTP peer. Subclasses add routes with `route` and implement
    `reset_model`."""

    def __init__(self) -> None:
        self.app = web.Application(middlewares=[self._middleware], client_max_size=64 * 1024 * 1024)
        self.records: list[dict] = []
        self.scripts: dict[str, deque] = {}
        self._arrived = asyncio.Condition()
        self.base_url = ""
        self.app.router.add_get(CONTROL_PREFIX + "requests", self._get_requests)
        self.app.router.add_get(CONTROL_PREFIX + "wait", self._wait_requests)
        self.app.router.add_post(CONTROL_PREFIX + "script", self._post_script)
        self.app.router.add_post(CONTROL_PREFIX + "reset", self._post_reset)

    # --- to be extended -------------------------------------------------------------------

    def route(self, method: str, path: str, handler: Handler) -> None:
        """Adds a model route; the handler gets the request and its record."""

        async def wrapped(request: web.Request) -> web.StreamResponse:
            return await handler(request, request["record"])

        self.app.router.add_route(method, path, wrapped)

    def reset_model(self) -> None:
        pass

    # --- recording and scripting ----------------------------------------------------------

    @web.middleware
    async def _middleware(self, request: web.Request, handler):
        if request.path.startswith(CONTROL_PREFIX):
            return await handler(request)
        record = await self._record(request)
        request["record"] = record
        entry = self._next_script(request.method, request.path)
        if entry is not None:
            if entry.get("delay"):
                await asyncio.sleep(float(entry["delay"]))
            if entry.get("drop"):
                record["scripted"] = True
                request.transport.close()
                raise asyncio.CancelledError()
            if "json" in entry or "raw" in entry:
                record["scripted"] = True
                if "json" in entry:
                    text, ctype = json.dumps(entry["json"]), "application/json"
                else:
                    text, ctype = entry["raw"], "text/plain"
                return web.Response(status=int(entry.get("status", 200)), text=text,
                                    content_type=entry.get("content_type", ctype))
        return await handler(request)

    async def _record(self, request: web.Request) -> dict:
        raw = (await request.read()).decode("utf-8", errors="replace")
        ctype = request.headers.get("Content-Type", "")
        record: dict[str, Any] = {
            "seq": len(self.records) + 1,
            "time": time.time(),
            "method": request.method,
            "path": request.path,
            "query": dict(request.query),
            "headers": dict(request.headers),
            "body": raw,
            "scripted": False,
        }
        if ctype.startswith("application/x-www-form-urlencoded"):
            pairs = urllib.parse.parse_qsl(raw, keep_blank_values=True)
            record["form_pairs"] = [list(p) for p in pairs]
            record["form"] = dict(pairs)
        elif raw:
            try:
                record["json"] = json.loads(raw)
            except ValueError:
                pass
        self.records.append(record)
        async with self._arrived:
            self._arrived.notify_all()
        return record

    def _next_script(self, method: str, path: str) -> dict | None:
        queue = self.scripts.get(path)
        while queue:
            entry = queue[0]
            if entry.get("method") and entry["method"].upper() != method:
                return None
            times = int(entry.get("times", 1))
            if times == -1:
                return entry
            entry["times"] = times - 1
            if entry["times"] <= 0:
                queue.popleft()
            return entry
        return None

    # --- control endpoints ----------------------------------------------------------------

    def _select(self, query) -> list[dict]:
        path, method = query.get("path"), query.get("method")
        since = int(query.get("since", 0))
        return [r for r in self.records
                if r["seq"] > since and (not path or r["path"] == path)
                and (not method or r["method"] == method.upper())]

    async def _get_requests(self, request: web.Request) -> web.Response:
        return json_response({"requests": self._select(request.query)})

    async def _wait_requests(self, request: web.Request) -> web.Response:
        count = int(request.query.get("count", 1))
        deadline = time.monotonic() + float(request.query.get("timeout", 10))
        async with self._arrived:
            while len(self._select(request.query)) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                try:
                    await asyncio.wait_for(self._arrived.wait(), left)
                except asyncio.TimeoutError:
                    break
        found = self._select(request.query)
        return json_response({"requests": found, "timed_out": len(found) < count})

    async def _post_script(self, request: web.Request) -> web.Response:
        entry = await request.json()
        if not isinstance(entry, dict) or not str(entry.get("path", "")).startswith("/"):
            return json_response({"error": "a script entry needs a \"path\""}, status=400)
        self.scripts.setdefault(entry["path"], deque()).append(entry)
        return json_response({"queued": len(self.scripts[entry["path"]])})

    async def _post_reset(self, request: web.Request) -> web.Response:
        self.records.clear()
        self.scripts.clear()
        self.reset_model()
        return json_response({"reset": True})


def add_common_arguments(parser) -> None:
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (loopback by default)")
    parser.add_argument("--port", type=int, default=0, help="port to listen on; 0 picks a free one")
    parser.add_argument("--port-file", help="write the chosen port to this file once listening")


def serve(fake: FakeServer, name: str, host: str, port: int, port_file: str | None,
          on_bound: Callable[[str], None] | None = None) -> None:
    """Listens, tells the chosen port (stdout and --port-file) and serves until killed."""

    async def main() -> None:
        runner = web.AppRunner(fake.app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, host, port)
        await site.start()
        chosen = runner.addresses[0][1]  # port 0: the kernel's pick
        fake.base_url = f"http://{host}:{chosen}"
        if on_bound:
            on_bound(fake.base_url)
        if port_file:
            tmp = port_file + ".tmp"
            with open(tmp, "w") as f:
                f.write(f"{chosen}\n")
            os.replace(tmp, port_file)  # readers never see a half-written number
        print(f"{name} listening on {fake.base_url}", flush=True)
        await asyncio.Event().wait()

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    sys.exit(0)

#!/usr/bin/python3
"""The benchmark's baseline server: answers every request at once with a fixed JSON body over
keep-alive HTTP/1.1, on one asyncio loop. What the load client measures against it is what the
client and the machine allow, with a server that does nothing.

Run:  /usr/bin/python3 bench/controller/trivial_http.py PORT_FILE [BODY]"""

from __future__ import annotations

import asyncio
import os
import sys

HEADER_END = b"\r\n\r\n"


class Answer(asyncio.Protocol):
    def __init__(self, response: bytes) -> None:
        self.response = response
        self.buf = bytearray()

    def connection_made(self, transport) -> None:
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        self.buf += data
        while (end := self.buf.find(HEADER_END)) >= 0:  # requests without a body
            del self.buf[:end + len(HEADER_END)]
            self.transport.write(self.response)


async def main(port_file: str, body: bytes) -> None:
    response = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nKeep-Alive: timeout=5\r\n"
                b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: Answer(response), "127.0.0.1", 0, backlog=256)
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], (sys.argv[2] if len(sys.argv) > 2 else '{"status":true}').encode()))

#!/usr/bin/python3
"""The conformance table's rows for well-formed traffic, sent by a real client library.

Pairs with the bridge on 127.0.0.1:PORT through the library (bootstrap, then session), reads the
greeting, sends the row's steps with the library's own framing and masking, writes each frame's
bytes to the socket in chops when a step asks for it, and prints the transcript the table compares:
one line "frame OPCODE HEX" per frame the bridge sent after the greeting, then "end closed" when
the bridge closed the connection, or "end open" after the bridge answered one more hello.

Usage: websocket_library_client.py PORT ROW_FILE, where the row file holds
{"steps": [{"op": "text"|"binary"|"ping"|"pong"|"close"|"fragment"|"continuation",
            "data": HEX, "chop": N, "fin": BOOL}], "frames": COUNT, "end": "open"|"closed"}.
"""

import json
import socket
import sys
import time

from websockets.client import ClientConnection
from websockets.frames import Opcode
from websockets.http11 import Response
from websockets.typing import Origin, Subprotocol
from websockets.uri import parse_uri

ORIGIN = Origin("http://localhost:8787")
HELLO = b'{"v":1,"type":"hello"}'


class Session:
    def __init__(self, port, path, subprotocol):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.protocol = ClientConnection(parse_uri(f"ws://127.0.0.1:{port}{path}"), origin=ORIGIN,
                                         subprotocols=[Subprotocol(subprotocol)], max_size=None)
        self.events = []
        self.eof = False
        self.peer_gone = False
        self.protocol.send_request(self.protocol.connect())
        self.flush()
        response = self.next_event()
        if not isinstance(response, Response) or response.status_code != 101:
            raise SystemExit(f"upgrade refused: {response}")

    def flush(self, chop=0):
        for data in self.protocol.data_to_send():
            if not data or self.peer_gone:
                continue  # the library's end-of-stream marker, or nobody left to send to
            step = chop or len(data)
            for start in range(0, len(data), step):
                try:
                    self.sock.sendall(data[start:start + step])
                except (BrokenPipeError, ConnectionResetError):
                    # The bridge failed the connection midway; what it answered is still to be read.
                    self.peer_gone = True
                    break
                if chop:
                    time.sleep(0.001)

    def next_event(self):
        while not self.events:
            if self.eof:
                return None
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                raise SystemExit("end timeout")
            except ConnectionResetError:
                data = b""  # closed with our bytes unread: the same end for this table
            if data:
                self.protocol.receive_data(data)
            else:
                self.protocol.receive_eof()
                self.eof = True
            self.events.extend(self.protocol.events_received())
            self.flush()
        return self.events.pop(0)

    def next_text(self):
        frame = self.next_event()
        if frame is None or frame.opcode != Opcode.TEXT:
            raise SystemExit(f"expected a text message, got {frame}")
        return json.loads(frame.data)


def pair(port):
    bootstrap = Session(port, "/corvantile/bootstrap", "corvantile.bootstrap.v1")
    return bootstrap.next_text()["payload"]["token"]


def send(session, step):
    data = bytes.fromhex(step.get("data", ""))
    protocol = session.protocol
    op = step["op"]
    if op == "text":
        protocol.send_text(data)
    elif op == "binary":
        protocol.send_binary(data)
    elif op == "fragment":
        protocol.send_text(data, fin=False)
    elif op == "continuation":
        protocol.send_continuation(data, fin=step.get("fin", True))
    elif op == "ping":
        protocol.send_ping(data)
    elif op == "pong":
        protocol.send_pong(data)
    elif op == "close":
        if data:
            protocol.send_close(int.from_bytes(data[:2], "big"), data[2:].decode())
        else:
            protocol.send_close()
    session.flush(step.get("chop", 0))


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as file:
        row = json.load(file)
    session = Session(port, "/corvantile/v1?token=" + pair(port), "corvantile.v1")
    while session.next_text()["type"] != "selection.screen":
        pass
    for step in row["steps"]:
        send(session, step)

    def report(frame):
        print("frame", int(frame.opcode), frame.data.hex(), flush=True)

    for _ in range(row["frames"]):
        frame = session.next_event()
        if frame is None:
            break
        report(frame)
    if row["end"] == "open":
        session.protocol.send_text(HELLO)
        session.flush()
        report(session.next_event())
        print("end open")
        return
    while (frame := session.next_event()) is not None:
        report(frame)
    print("end closed")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The relay server's stand-in: passes QUIC packets between computers by node id.

Listens on 127.0.0.1 (or the address after --host) at a port the system picks, over TCP
and UDP at the same number, and prints that port on its first line. With --tls CERT KEY
it speaks TLS with that certificate. Speaks the relay protocol of
network/net/relay_client.hpp: an HTTP/1.1 upgrade to "tovrin-relay/1", a challenge the
computer signs with its node key, then frames of one type byte, a 4-byte big-endian
length and the payload. Packets for a computer that is not connected are dropped, as a
relay would. Calls (frame 7) are passed on as frame 8, as packets are (4 as 5). Over UDP
it answers "where" notes (network/net/punch.hpp) with the address they came from.
"""
import stand_in_life  # first: the stand-in ends with the process that started it
import argparse
import asyncio
import os
import ssl
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

CHALLENGE, HELLO, WELCOME, SEND, RECEIVE, REFUSED, CALL, CALLED = 1, 2, 3, 4, 5, 6, 7, 8
PASSED_ON = {SEND: RECEIVE, CALL: CALLED}
MAX_PAYLOAD = 64 * 1024
NOTE_WHERE, NOTE_HERE = b"\0tvrn\x01", b"\0tvrn\x02"
clients = {}  # node id -> writer


def address_text(host, port):
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Answerer(asyncio.DatagramProtocol):
    """Tells each "where" note's sender the address it came from."""

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, peer):
        if len(data) == len(NOTE_WHERE) + 12 and data.startswith(NOTE_WHERE):
            seen = address_text(peer[0], peer[1]).encode()
            self.transport.sendto(NOTE_HERE + data[len(NOTE_WHERE):] + seen, peer)


def frame(kind, payload):
    return bytes([kind]) + len(payload).to_bytes(4, "big") + payload


async def read_frame(reader):
    head = await reader.readexactly(5)
    size = int.from_bytes(head[1:], "big")
    if size > MAX_PAYLOAD:
        raise ValueError("frame too large")
    return head[0], await reader.readexactly(size)


async def upgrade(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            fields[name.strip().lower()] = value.strip()
    if not lines[0].startswith("GET ") or fields.get("upgrade") != "tovrin-relay/1":
        writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        await writer.drain()
        return False
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: tovrin-relay/1\r\n\r\n")
    return True


async def introduce(reader, writer):
    challenge = os.urandom(32)
    writer.write(frame(CHALLENGE, challenge))
    kind, hello = await read_frame(reader)
    if kind != HELLO or len(hello) != 96:
        writer.write(frame(REFUSED, b"expected a hello"))
        return None
    node, signature = hello[:32], hello[32:]
    try:
        Ed25519PublicKey.from_public_bytes(node).verify(signature, b"tovrin-relay-hello" + challenge)
    except (InvalidSignature, ValueError):
        writer.write(frame(REFUSED, b"the signature does not match the node id"))
        return None
    host, port = writer.get_extra_info("peername")[:2]
    writer.write(frame(WELCOME, address_text(host, port).encode()))
    return node


async def serve(reader, writer):
    node = None
    try:
        if not await upgrade(reader, writer):
            return
        node = await introduce(reader, writer)
        if node is None:
            await writer.drain()
            return
        clients[node] = writer
        while True:
            kind, payload = await read_frame(reader)
            if kind not in PASSED_ON or len(payload) < 32:
                continue
            target = clients.get(payload[:32])
            if target is not None:
                target.write(frame(PASSED_ON[kind], node + payload[32:]))
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, asyncio.LimitOverrunError, ssl.SSLError):
        pass
    finally:
        if node is not None and clients.get(node) is writer:
            del clients[node]
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    loop = asyncio.get_running_loop()
    while True:
        server = await asyncio.start_server(serve, args.host, 0, ssl=context)
        port = server.sockets[0].getsockname()[1]
        try:
            await loop.create_datagram_endpoint(Answerer, local_addr=(args.host, port))
            break
        except OSError:  # that number is taken for UDP: another pair
            server.close()
            await server.wait_closed()
    print(port, flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)

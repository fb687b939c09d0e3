#!/usr/bin/env python3
"""Follows a zut-devnet from block 0 over its socket, as an Electrum client of its own would, and
checks what it serves with nothing but the standard library: every header's link to the one
before, checkpoint proofs (cp_height) against a merkle root computed here from the headers,
transaction proofs against each header's merkle root, each transaction's id from its own bytes,
and batches as JSON-RPC 2.0 has them.

Block 0's header hashes to the genesis the server names, every block starts with a coinbase,
and every header meets its target (bits 207fffff) under double SHA-256 and under scrypt
(N=1024, r=1, p=1 over the header).

usage: devnet_follow_check.py ZUT_DEVNET [--height N]
"""

import argparse
import hashlib
import json
import socket
import subprocess
import sys

BECH32_CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
DEVNET_HRP = "zutdev"
TIMEOUT = 120  # seconds for any one reply: far beyond what a loaded machine needs

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)
    return ok


def dsha256(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def display(h):
    return h[::-1].hex()


def internal(hex_text):
    return bytes.fromhex(hex_text)[::-1]


def merkle_root(leaves):
    """Bitcoin's merkle root over internal-order hashes: an odd level pairs its last hash with itself."""
    level = list(leaves)
    if not level:
        return bytes(32)
    while len(level) > 1:
        if len(level) % 2:
            level.append(level[-1])
        level = [dsha256(level[i] + level[i + 1]) for i in range(0, len(level), 2)]
    return level[0]


def fold(leaf, branch_hex, index):
    """The root a branch (display-order hex, from the leaves up) leads `leaf` at `index` to."""
    h = leaf
    for sibling_hex in branch_hex:
        sibling = internal(sibling_hex)
        h = dsha256(sibling + h) if index & 1 else dsha256(h + sibling)
        index >>= 1
    return h, index


def bech32_address(hrp, version, program):
    def polymod(values):
        gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
        chk = 1
        for v in values:
            top = chk >> 25
            chk = (chk & 0x1FFFFFF) << 5 ^ v
            for i in range(5):
                chk ^= gen[i] if (top >> i) & 1 else 0
        return chk

    data, acc, bits = [version], 0, 0
    for byte in program:
        acc, bits = (acc << 8) | byte, bits + 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    expanded = [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]
    pm = polymod(expanded + data + [0] * 6) ^ 1
    return hrp + "1" + "".join(BECH32_CHARSET[d] for d in data + [(pm >> 5 * (5 - i)) & 31 for i in range(6)])


def read_varint(b, i):
    n = b[i]
    if n < 0xFD:
        return n, i + 1
    size = {0xFD: 2, 0xFE: 4, 0xFF: 8}[n]
    return int.from_bytes(b[i + 1 : i + 1 + size], "little"), i + 1 + size


def parse_tx(raw):
    """(txid in display order, the prevouts of its inputs) from the transaction's own bytes."""
    segwit = len(raw) > 6 and raw[4] == 0 and raw[5] == 1
    i = 6 if segwit else 4
    body_start = i
    n_in, i = read_varint(raw, i)
    prevouts = []
    for _ in range(n_in):
        prevouts.append((raw[i : i + 32], int.from_bytes(raw[i + 32 : i + 36], "little")))
        length, i = read_varint(raw, i + 36)
        i += length + 4
    n_out, i = read_varint(raw, i)
    for _ in range(n_out):
        length, i = read_varint(raw, i + 8)
        i += length
    body_end = i
    if segwit:
        for _ in range(n_in):
            items, i = read_varint(raw, i)
            for _ in range(items):
                length, i = read_varint(raw, i)
                i += length
    if i + 4 != len(raw):
        raise ValueError("transaction of %d bytes ends at %d" % (len(raw), i + 4))
    stripped = raw[:4] + raw[body_start:body_end] + raw[i : i + 4]
    return display(dsha256(stripped)), prevouts


def meets_target(header):
    """Both proofs of work a client may check: double SHA-256, as Bitcoin's, and the coin's scrypt."""
    bits = int.from_bytes(header[72:76], "little")
    target = (bits & 0x7FFFFF) << (8 * ((bits >> 24) - 3))
    pow_hash = hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32)
    return (bits == 0x207FFFFF and int.from_bytes(dsha256(header), "little") <= target
            and int.from_bytes(pow_hash, "little") <= target)


class Client:
    """One connection: requests, batches, and the notifications that arrive between replies."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.file = self.sock.makefile("rb")
        self.next_id = 0
        self.notifications = []

    def send_line(self, value):
        self.sock.sendall(json.dumps(value).encode() + b"\n")

    def read(self):
        """The next message that is not a notification."""
        while True:
            line = self.file.readline()
            if not line:
                raise ConnectionError("the server closed the connection")
            msg = json.loads(line)
            if isinstance(msg, dict) and "method" in msg and "id" not in msg:
                self.notifications.append(msg)
                continue
            return msg

    def request(self, method, params=()):
        self.next_id += 1
        self.send_line({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": list(params)})
        reply = self.read()
        if not check(isinstance(reply, dict) and reply.get("id") == self.next_id, "reply to %s has its id" % method):
            raise RuntimeError(reply)
        return reply

    def call(self, method, *params):
        reply = self.request(method, params)
        if "error" in reply:
            raise RuntimeError("%s%r: %s" % (method, params, reply["error"]))
        return reply["result"]

    def batch(self, calls):
        """Replies of [(method, params)...] sent as one batch, in the order asked."""
        out = []
        for start in range(0, len(calls), 200):
            part = calls[start : start + 200]
            first = self.next_id + 1
            self.next_id += len(part)
            self.send_line([{"jsonrpc": "2.0", "id": first + k, "method": m, "params": list(p)} for k, (m, p) in enumerate(part)])
            replies = self.read()
            check(isinstance(replies, list) and [r.get("id") for r in replies] == list(range(first, first + len(part))),
                  "a batch's replies come in its order")
            out.extend(replies)
        return out


def start_devnet(binary, height):
    proc = subprocess.Popen([binary, "--port", "0", "--height", str(height)], stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if "127.0.0.1:" not in line:
        proc.kill()
        raise RuntimeError("zut-devnet did not start: " + line)
    return proc, int(line.split("127.0.0.1:")[1].split()[0])


def make_blocks(client, base):
    """Blocks of 5, 3 and 6 transactions: payments from the faucet, taken back by a
    reorganisation and mined together. Returns the txids that wait in the mempool meanwhile."""
    waiting = []
    for n, group in enumerate((4, 2, 5)):
        for k in range(group):
            program = hashlib.sha256(b"follow %d %d" % (n, k)).digest()[:20]
            client.call("devnet.fund", bech32_address(DEVNET_HRP, 0, program), "1.5")
        client.call("devnet.reorg", group)
        tip = client.call("blockchain.headers.subscribe")["height"]
        history = client.call("blockchain.scripthash.get_history",
                              hashlib.sha256(bytes.fromhex("0014") + program).digest()[::-1].hex())
        waiting.append(history[0]["tx_hash"])
        # Not yet in a block: no proof, and said so.
        reply = client.request("blockchain.transaction.get_merkle", [waiting[-1], tip])
        check("error" in reply, "get_merkle of a transaction in the mempool is an error")
        client.call("devnet.mine", 1)
    client.call("devnet.mine", 2)  # blocks of a coinbase alone
    return waiting


def follow(client):
    features = client.call("server.features")
    check(features.get("protocol_min") == "1.4" and features.get("protocol_max") == "1.4", "protocol 1.4")
    tip = client.call("blockchain.headers.subscribe")["height"]

    # Headers in chunks, each with the proof of its last header to the tip's checkpoint.
    headers, chunk_proofs = [], []
    while len(headers) <= tip:
        start = len(headers)
        r = client.call("blockchain.block.headers", start, 2016, tip)
        raw = bytes.fromhex(r["hex"])
        check(r["count"] == min(2016, tip + 1 - start) and len(raw) == 80 * r["count"], "headers from %d" % start)
        headers += [raw[i : i + 80] for i in range(0, len(raw), 80)]
        chunk_proofs.append((start + r["count"] - 1, r["branch"], r["root"]))
    hashes = [dsha256(h) for h in headers]

    for h in range(1, tip + 1):
        check(headers[h][4:36] == hashes[h - 1], "header %d names the hash of header %d" % (h, h - 1))
    check(display(hashes[0]) == features["genesis_hash"], "block 0's header hashes to the network's genesis")
    for h, header in enumerate(headers):
        if not check(meets_target(header), "header %d meets its proof-of-work target" % h):
            break

    root = merkle_root(hashes)
    for last, branch, root_hex in chunk_proofs:
        check(root_hex == display(root), "the chunk ending at %d gives the root of blocks 0..%d" % (last, tip))
        check(fold(hashes[last], branch, last) == (root, 0), "the chunk's proof leads header %d to the root" % last)

    # Every header against checkpoints of every shape: one leaf, odd and even counts, the tip.
    for cp in sorted({1, 2, 3, 7, 8, 9, tip // 2, tip - 1, tip}):
        cp_root = merkle_root(hashes[: cp + 1])
        replies = client.batch([("blockchain.block.header", (h, cp)) for h in range(cp + 1)])
        for h, reply in enumerate(replies):
            r = reply.get("result") or {}
            ok = (r.get("header") == headers[h].hex() and r.get("root") == display(cp_root)
                  and fold(hashes[h], r.get("branch", []), h) == (cp_root, 0))
            if not check(ok, "header %d with cp_height %d: %s" % (h, cp, reply)):
                break

    # Every block's transactions: ids from their bytes, proofs against the header's merkle root.
    proofs, blocks = 0, []
    for h in range(tip + 1):
        txids = []
        while True:
            reply = client.request("blockchain.transaction.id_from_pos", [h, len(txids), True])
            if "error" in reply:
                break
            txids.append(reply["result"])
        check(len(txids) > 0, "block %d holds a coinbase" % h)
        merkle_in_header = headers[h][36:68]
        check(merkle_root([internal(t["tx_hash"]) for t in txids]) == merkle_in_header,
              "block %d's transactions give its header's merkle root" % h)
        for pos, t in enumerate(txids):
            raw = bytes.fromhex(client.call("blockchain.transaction.get", t["tx_hash"]))
            txid, prevouts = parse_tx(raw)
            check(txid == t["tx_hash"], "transaction %d:%d hashes to its id" % (h, pos))
            if pos == 0:
                check(prevouts == [(bytes(32), 0xFFFFFFFF)], "block %d starts with a coinbase" % h)
            m = client.call("blockchain.transaction.get_merkle", txid, h)
            check(m["block_height"] == h and m["pos"] == pos and m["merkle"] == t["merkle"],
                  "get_merkle and id_from_pos agree on %s" % txid)
            check(fold(internal(txid), m["merkle"], pos) == (merkle_in_header, 0),
                  "the proof of %s leads to block %d's merkle root" % (txid, h))
            proofs += 1
        blocks.append([t["tx_hash"] for t in txids])
    return tip, headers, blocks, proofs


def check_errors(client, tip):
    cases = [
        ("blockchain.block.header", [5, 4], "cp_height below the height"),
        ("blockchain.block.header", [5, tip + 1], "cp_height above the tip"),
        ("blockchain.block.header", [5, -1], "negative cp_height"),
        ("blockchain.block.headers", [0, 10, 8], "cp_height below the last header"),
        ("blockchain.transaction.get_merkle", ["ab" * 32, tip], "an unknown transaction"),
        ("blockchain.transaction.id_from_pos", [tip, 1000], "a position past the block's transactions"),
    ]
    for method, params, what in cases:
        reply = client.request(method, params)
        check("error" in reply and isinstance(reply["error"].get("message"), str), "an error for " + what)
    # Batches: an empty one, one of notifications only (no reply: the ping's is next), mixed members.
    client.send_line([])
    r = client.read()
    check(isinstance(r, dict) and r.get("id") is None and r.get("error", {}).get("code") == -32600, "an empty batch")
    client.send_line([{"method": "server.ping"}, {"jsonrpc": "2.0", "method": "server.ping", "params": []}])
    check(client.request("server.ping").get("result", 0) is None, "a batch of notifications gets no reply")
    client.send_line([{"id": "a", "method": "server.ping"}, 7, [], {"method": "server.ping"}, {"id": None, "method": "nope"}])
    r = client.read()
    check(isinstance(r, list) and [x.get("id") for x in r] == ["a", None, None, None] and "result" in r[0]
          and all(x.get("error", {}).get("code") == -32600 for x in r[1:3]) and r[3].get("error", {}).get("code") == -32601,
          "a mixed batch: %s" % r)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("devnet")
    ap.add_argument("--height", type=int, default=200)
    args = ap.parse_args()

    proc, port = start_devnet(args.devnet, args.height)
    try:
        client = Client(port)
        client.call("server.version", "devnet_follow_check", "1.4")
        waiting = make_blocks(client, args.height)
        tip, headers, _, proofs = follow(client)
        # The last blocks replaced by others: a client following again sees only the new chain.
        client.call("devnet.reorg", 2)
        client.call("devnet.mine", 3, bech32_address(DEVNET_HRP, 0, bytes(20)))
        old_tip_hash = dsha256(headers[tip])
        tip, headers, blocks, more = follow(client)
        check(len(headers) == tip + 1 and dsha256(headers[tip - 1]) != old_tip_hash, "the chain moved to new blocks")
        proofs += more
        for txid in waiting:
            check(any(txid in txids[1:] for txids in blocks), "%s is in a block once mined" % txid)
        check_errors(client, tip)
        # The header notifications followed the chain to its tip.
        last = [n for n in client.notifications if n["method"] == "blockchain.headers.subscribe"]
        check(bool(last) and last[-1]["params"][0] == {"height": tip, "hex": headers[tip].hex()},
              "the last header notification is the tip")
    finally:
        proc.terminate()
        proc.wait(timeout=TIMEOUT)
    if failures:
        print("%d checks failed" % len(failures), file=sys.stderr)
        return 1
    print("followed %d headers and %d transaction proofs" % (tip + 1, proofs))
    return 0


if __name__ == "__main__":
    sys.exit(main())

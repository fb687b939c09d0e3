#!/usr/bin/env python3
"""An independent reading of zut-devnet's chain (Python standard library only): starts the
program on a port of the system's choosing, fetches every header over the Electrum protocol,
and checks with hashlib what a client checking proof of work checks: each header links to the
one before, meets its own target under double SHA-256 and (sampled) scrypt, and its merkle root
is that of its block's transactions, rebuilt here from the documented coinbase of a base block,
or from the transactions of a mined one fetched from the server and hashed here.

Usage: devnet_chain_check.py ZUT_DEVNET_BINARY
"""
import hashlib
import json
import socket
import struct
import subprocess
import sys

BASE = 3000
BASE_TIME = 1_600_000_000


def dsha(b):
    return hashlib.sha256(hashlib.sha256(b).digest()).digest()


def target(bits):
    exponent, mantissa = bits >> 24, bits & 0x7FFFFF
    return mantissa << (8 * (exponent - 3))


def pow_ok(header, scrypt_too):
    t = target(struct.unpack_from("<I", header, 72)[0])
    if int.from_bytes(dsha(header), "little") > t:
        return False
    if scrypt_too:
        s = hashlib.scrypt(header, salt=header, n=1024, r=1, p=1, dklen=32)
        return int.from_bytes(s, "little") <= t
    return True


def bip34(h):
    if h == 0:
        return b"\x00"
    if h <= 16:
        return bytes([0x50 + h])
    n = h.to_bytes((h.bit_length() + 7) // 8, "little")
    if n[-1] & 0x80:
        n += b"\x00"
    return bytes([len(n)]) + n


def base_coinbase(h):
    sig = bip34(h) + b"\x0azut-devnet"
    return (struct.pack("<I", 1) + b"\x01" + b"\x00" * 32 + b"\xff" * 4 + bytes([len(sig)]) + sig + b"\xff" * 4 +
            b"\x01" + struct.pack("<q", 0) + b"\x01\x6a" + b"\x00" * 4)


def varint(b, i):
    first = b[i]
    if first < 0xFD:
        return first, i + 1
    n = {0xFD: 2, 0xFE: 4, 0xFF: 8}[first]
    return int.from_bytes(b[i + 1:i + 1 + n], "little"), i + 1 + n


def txid_bytes(raw):
    """The bytes a txid hashes: the witness form without marker, flag and witness (BIP144)."""
    if raw[4] != 0:
        return raw
    i = 6
    n, i = varint(raw, i)
    for _ in range(n):
        i += 36
        length, i = varint(raw, i)
        i += length + 4
    n, i = varint(raw, i)
    for _ in range(n):
        i += 8
        length, i = varint(raw, i)
        i += length
    return raw[:4] + raw[6:i] + raw[-4:]


def merkle(leaves):
    while len(leaves) > 1:
        if len(leaves) % 2:
            leaves.append(leaves[-1])
        leaves = [dsha(leaves[i] + leaves[i + 1]) for i in range(0, len(leaves), 2)]
    return leaves[0]


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.file = self.sock.makefile("rw")
        self.next_id = 0

    def call(self, method, *params):
        self.next_id += 1
        self.file.write(json.dumps({"id": self.next_id, "method": method, "params": list(params)}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]


def main():
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)

    proc = subprocess.Popen([sys.argv[1], "--port", "0", "--height", str(BASE)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        port = int(line.rsplit("127.0.0.1:", 1)[1].split()[0])
        c = Client(port)

        # The faucet's coins are block 1's one transaction; paying the faucet itself mines a
        # block of two transactions, then two blocks of a coinbase alone.
        h1 = bytes.fromhex(c.call("blockchain.block.header", 1))
        premine_id = h1[36:68][::-1].hex()
        premine = c.call("blockchain.transaction.get", premine_id, True)
        check(dsha(bytes.fromhex(premine["hex"]))[::-1].hex() == premine_id, "block 1's transaction is not its root")
        faucet = premine["vout"][0]["scriptPubKey"]
        check(premine["vout"][0]["value"] == 10_000_000, "the faucet's coins")
        funded = c.call("devnet.fund", faucet["address"], 1)
        c.call("devnet.mine", 2)
        tip = c.call("blockchain.headers.subscribe")["height"]
        check(tip == BASE + 3, f"tip {tip}")

        headers = []
        while len(headers) <= tip:
            got = c.call("blockchain.block.headers", len(headers), 2016)
            raw = bytes.fromhex(got["hex"])
            headers += [raw[i:i + 80] for i in range(0, len(raw), 80)]
        check(len(headers) == tip + 1, "header count")
        features = c.call("server.features")
        check(features["genesis_hash"] == dsha(headers[0])[::-1].hex(), "genesis hash in server.features")

        # What each mined block holds, from the faucet's history and the transactions' own bytes.
        sh = hashlib.sha256(bytes.fromhex(faucet["hex"])).digest()[::-1].hex()
        mined = {}
        for row in c.call("blockchain.scripthash.get_history", sh):
            if row["height"] > BASE:
                raw = bytes.fromhex(c.call("blockchain.transaction.get", row["tx_hash"]))
                check(dsha(txid_bytes(raw))[::-1].hex() == row["tx_hash"], f"{row['tx_hash']} is not its bytes")
                coinbase = raw[4 + 1:4 + 1 + 32] == b"\x00" * 32
                mined.setdefault(row["height"], []).insert(0 if coinbase else 99, dsha(txid_bytes(raw)))
        check(len(mined.get(BASE + 1, [])) == 2 and funded["height"] == BASE + 1, "the funding block")

        prev_time = 0
        for h, header in enumerate(headers):
            prev = dsha(headers[h - 1]) if h else b"\x00" * 32
            check(header[4:36] == prev, f"header {h} does not link")
            check(struct.unpack_from("<I", header, 72)[0] == 0x207FFFFF, f"header {h} bits")
            check(pow_ok(header, h % 7 == 0 or h > BASE), f"header {h} misses its target")
            time = struct.unpack_from("<I", header, 68)[0]
            if h <= BASE:
                check(time == BASE_TIME + 60 * h, f"header {h} time")
                leaves = [dsha(bytes.fromhex(premine["hex"]))] if h == 1 else [dsha(base_coinbase(h))]
            else:
                check(time > prev_time, f"header {h} time not after the one before")
                leaves = mined.get(h, [])
            prev_time = time
            check(bool(leaves) and merkle(list(leaves)) == header[36:68], f"header {h} merkle root")

        # The base blocks' coinbases are transactions the server knows.
        for h in (0, 2, 17, 128, BASE):
            txid = dsha(base_coinbase(h))[::-1].hex()
            check(c.call("blockchain.transaction.get", txid) == base_coinbase(h).hex(), f"coinbase of {h}")
    finally:
        proc.terminate()
        proc.wait(timeout=60)

    for f in failures[:20]:
        print("FAIL:", f)
    print(f"{len(headers)} headers checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Builds payments with zut-wallet-cli from hostile inputs and checks every transaction it signs
with a decoder of its own: no output that nobody (or anybody) can spend, no outpoint spent twice,
and the destination paid exactly as BIP173/BIP350 and Base58Check read it. Once on the main
network and once with --devnet, whose prefixes are its own: each refuses the other's addresses.

Standard library only. Usage: payment_check.py PATH_TO_ZUT_WALLET_CLI
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile

PHRASE = " ".join(["abandon"] * 11 + ["about"])
CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
# (name, CLI flags, bech32 hrp, p2pkh version, p2sh version) of each network.
NETWORKS = [("mainnet", [], "zut", 60, 122), ("devnet", ["--devnet"], "zutdev", 90, 30)]
# The network under check.
HRP, P2PKH, P2SH = NETWORKS[0][2:]


# ---- Reference decoders (BIP173, BIP350, Base58Check) ------------------------------------------

def polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def hrp_expand(hrp):
    return [ord(c) >> 5 for c in hrp] + [0] + [ord(c) & 31 for c in hrp]


def convertbits(data, frombits, tobits, pad):
    acc = bits = 0
    out = []
    maxv = (1 << tobits) - 1
    for v in data:
        if v >> frombits:
            return None
        acc = (acc << frombits) | v
        bits += frombits
        while bits >= tobits:
            bits -= tobits
            out.append((acc >> bits) & maxv)
    if pad:
        if bits:
            out.append((acc << (tobits - bits)) & maxv)
    elif bits >= frombits or ((acc << (tobits - bits)) & maxv):
        return None
    return out


def segwit_decode(addr):
    """(version, program) of a valid segwit address under HRP, or None (BIP173 + BIP350)."""
    if len(addr) > 90 or any(ord(c) < 33 or ord(c) > 126 for c in addr):
        return None
    if addr.lower() != addr and addr.upper() != addr:
        return None
    addr = addr.lower()
    pos = addr.rfind("1")
    if pos < 1 or pos + 7 > len(addr) or addr[:pos] != HRP:
        return None
    if any(c not in CHARSET for c in addr[pos + 1:]):
        return None
    data = [CHARSET.find(c) for c in addr[pos + 1:]]
    if len(data) < 7:
        return None
    ver = data[0]
    const = 1 if ver == 0 else 0x2BC830A3
    if polymod(hrp_expand(HRP) + data) != const:
        return None
    prog = convertbits(data[1:-6], 5, 8, False)
    if prog is None or not 2 <= len(prog) <= 40 or ver > 16:
        return None
    if ver == 0 and len(prog) not in (20, 32):
        return None
    return ver, bytes(prog)


def base58check_decode(text):
    num = 0
    for c in text:
        if c not in B58:
            return None
        num = num * 58 + B58.index(c)
    raw = num.to_bytes((num.bit_length() + 7) // 8, "big")
    raw = b"\0" * (len(text) - len(text.lstrip("1"))) + raw
    if len(raw) < 5:
        return None
    payload, check = raw[:-4], raw[-4:]
    if hashlib.sha256(hashlib.sha256(payload).digest()).digest()[:4] != check:
        return None
    return payload[0], payload[1:]


def expected_script(addr):
    """The script a sound wallet pays for addr, or None when it must refuse."""
    sw = segwit_decode(addr)
    if sw:
        ver, prog = sw
        return bytes([0 if ver == 0 else 0x50 + ver, len(prog)]) + prog
    if addr.rfind("1") > 0 and addr[:addr.rfind("1")].lower() == HRP:
        return None  # our prefix, but not a payable witness address
    dec = base58check_decode(addr)
    if dec and len(dec[1]) == 20:
        if dec[0] == P2PKH:
            return b"\x76\xa9\x14" + dec[1] + b"\x88\xac"
        if dec[0] == P2SH:
            return b"\xa9\x14" + dec[1] + b"\x87"
    return None


def spendable(script):
    """True for the standard forms only: every one of them needs a key or a script to spend."""
    if len(script) == 25 and script[:3] == b"\x76\xa9\x14" and script[23:] == b"\x88\xac":
        return True
    if len(script) == 23 and script[:2] == b"\xa9\x14" and script[22:] == b"\x87":
        return True
    if len(script) >= 4 and script[1] == len(script) - 2:
        if script[0] == 0:
            return script[1] in (20, 32)
        return 0x51 <= script[0] <= 0x60 and 2 <= script[1] <= 40
    return False


# ---- Transaction wire form -----------------------------------------------------------------------

class Reader:
    def __init__(self, raw):
        self.raw, self.pos = raw, 0

    def take(self, n):
        if self.pos + n > len(self.raw):
            raise ValueError("transaction ends early")
        out = self.raw[self.pos:self.pos + n]
        self.pos += n
        return out

    def uint(self, n):
        return int.from_bytes(self.take(n), "little")

    def varint(self):
        first = self.uint(1)
        return {0xFD: lambda: self.uint(2), 0xFE: lambda: self.uint(4), 0xFF: lambda: self.uint(8)}.get(
            first, lambda: first)()


def parse_tx(hexstr):
    r = Reader(bytes.fromhex(hexstr))
    r.uint(4)
    segwit = r.raw[r.pos:r.pos + 2] == b"\x00\x01"
    if segwit:
        r.take(2)
    inputs = []
    for _ in range(r.varint()):
        txid = r.take(32)[::-1].hex()
        vout = r.uint(4)
        r.take(r.varint())
        r.uint(4)
        inputs.append((txid, vout))
    outputs = []
    for _ in range(r.varint()):
        value = r.uint(8)
        outputs.append((value, r.take(r.varint())))
    if segwit:
        for _ in inputs:
            for _ in range(r.varint()):
                r.take(r.varint())
    r.uint(4)
    if r.pos != len(r.raw):
        raise ValueError("bytes after the locktime")
    return inputs, outputs


# ---- Hostile inputs --------------------------------------------------------------------------

def encode(ver, prog, hrp=None):
    hrp = hrp or HRP
    data = [ver] + convertbits(prog, 8, 5, True)
    const = 1 if ver == 0 else 0x2BC830A3
    mod = polymod(hrp_expand(hrp) + data + [0] * 6) ^ const
    return hrp + "1" + "".join(CHARSET[d] for d in data + [(mod >> 5 * (5 - i)) & 31 for i in range(6)])


def base58check_encode(version, data):
    raw = bytes([version]) + data
    raw += hashlib.sha256(hashlib.sha256(raw).digest()).digest()[:4]
    num = int.from_bytes(raw, "big")
    out = ""
    while num:
        num, rem = divmod(num, 58)
        out = B58[rem] + out
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + out


def destinations():
    prog = bytes(range(41))
    out = ["zut13qqqsyqcyq5rqwzqfpg9scrgwpugpzysn99lafw", "zut1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9cc5xvnfn"]
    for ver in (0, 1, 2, 16, 17, 31):
        for n in (1, 2, 20, 25, 32, 40, 41):
            out.append(encode(ver, prog[:n]))
    out += [encode(0, prog[:20]).upper(), encode(1, prog[:32]).upper(), encode(0, prog[:20], "tzut"),
            encode(0, prog[:20], "bc"), encode(1, bytes(60)), "zut1" + "q" * 87, encode(0, prog[:20]) + " ",
            " " + encode(0, prog[:20]), encode(0, prog[:20])[:-1] + "q", "zut1", "1", "",
            base58check_encode(P2PKH, prog[:20]), base58check_encode(P2SH, prog[:20]),
            base58check_encode(P2PKH, prog[:21]), base58check_encode(P2PKH, prog[:19]),
            base58check_encode(0, prog[:20])]
    # The other networks' addresses: well formed, but not this network's.
    for _, _, hrp, p2pkh, p2sh in NETWORKS:
        if hrp != HRP:
            out += [encode(0, prog[:20], hrp), encode(2, prog[:20], hrp), base58check_encode(p2pkh, prog[:20]),
                    base58check_encode(p2sh, prog[:20])]
    return out


def run(cli, *args):
    p = subprocess.run([cli, *args], capture_output=True, text=True, timeout=300)
    return p.returncode, p.stdout, p.stderr


def check_network(cli_path, flags, problems):
    def cli(*args):
        return [cli_path, *flags, *args]

    with tempfile.TemporaryDirectory() as tmp:
        os.environ["ZUT_WALLET_PASSWORD"] = "independent check"
        wallet = os.path.join(tmp, "w.zutw")
        code, out, err = run(*cli("wallet-restore", wallet, PHRASE))
        assert code == 0, err
        seg = json.loads(run(*cli("wallet-new-address", wallet, "p2wpkh"))[1])["address"]
        legacy = json.loads(out)["addresses"][0]
        for own in (legacy, seg):
            if expected_script(own) is None:
                problems.append(f"the wallet's own address {own} does not read as this network's")
        utxos = os.path.join(tmp, "utxos.json")

        def build(coins, to, amount="1"):
            with open(utxos, "w") as f:
                json.dump(coins, f)
            return run(*cli("build-tx", wallet, "--utxos", utxos, "--to", to, "--amount", amount))

        def coin(txid, vout, value, address=seg):
            return {"txid": txid, "vout": vout, "value": value, "address": address, "height": 10}

        def check_built(what, stdout, to=None):
            inputs, outputs = parse_tx(json.loads(stdout)["hex"])
            if len(set(inputs)) != len(inputs):
                problems.append(f"{what}: an outpoint is spent twice: {inputs}")
            for value, script in outputs:
                if not spendable(script):
                    problems.append(f"{what}: output {script.hex()} cannot be spent safely")
            if to is not None and outputs[0][1] != expected_script(to):
                problems.append(f"{what}: pays {outputs[0][1].hex()}, expected {expected_script(to)}")

        a, b = "a" * 64, "b" * 64
        plenty = [coin(a, 0, 5 * 10**8), coin(b, 1, 3 * 10**8, legacy)]
        for to in destinations():
            code, out, err = build(plenty, to)
            want = expected_script(to)
            if code == 0:
                check_built(repr(to), out, to)
                if want is None:
                    problems.append(f"{to!r}: built, but no sound wallet pays it")
            elif want is not None:
                problems.append(f"{to!r}: refused ({err.strip()}), but it is a payable address")
            elif code != 1 or not err.startswith("error: "):
                problems.append(f"{to!r}: refused without a clear error: {code} {err!r}")

        recipient = base58check_encode(P2PKH, bytes(range(20)))
        repeats = [
            [coin(a, 0, 10**8), coin(a, 0, 10**8)],
            [coin(a, 0, 10**8), coin(a.upper(), 0, 10**8)],
            [coin(a, 0, 6 * 10**7), coin(b, 0, 6 * 10**7), coin(a, 0, 6 * 10**7)],
            [coin(a, 0, 10**8, seg), coin(a, 0, 10**8, legacy)],
        ]
        for coins in repeats:
            code, out, err = build(coins, recipient, "1.5")
            if code == 0:
                check_built(f"repeat {coins}", out)
                problems.append(f"a coin list with a repeat was built: {coins}")
            elif code != 1 or not err.startswith("error: "):
                problems.append(f"repeat refused without a clear error: {code} {err!r}")

        for amount in (" 1", "0x1p0", "1e-9", "1.000000001", "\u0661", "1e0", "-1", "+1", "nan", "inf", "1,5"):
            code, out, err = build(plenty, recipient, amount)
            if code != 1 or not err.startswith("error: "):
                problems.append(f"amount {amount!r}: {code} {out.strip()} {err.strip()}")

        code, out, err = build(plenty, recipient, "6.5")
        if code != 0:
            problems.append(f"a sound payment was refused: {err}")
        else:
            check_built("two coins", out, recipient)


def main():
    global HRP, P2PKH, P2SH
    problems = []
    for name, flags, HRP, P2PKH, P2SH in NETWORKS:
        found = []
        check_network(sys.argv[1], flags, found)
        problems += [f"{name}: {p}" for p in found]
    for p in problems:
        print(p)
    print(f"{len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

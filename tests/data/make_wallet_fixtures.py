#!/usr/bin/env python3
"""Fixture generator: writes the wallet files under tests/data/ and wallet_fixtures.json.

Written independently of the C++ code, from the file format alone, so that the tests cross-check
the byte layout, the JSON body, the envelope (scrypt + AES-256-GCM, 16-byte nonce) and the HD
address derivation. Needs Debian's python3 and python3-cryptography.

Salts and nonces come from a fixed seed so that rerunning gives the same files.
Run: python3 tests/data/make_wallet_fixtures.py
"""
import hashlib
import hmac
import json
import os

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.dirname(os.path.abspath(__file__))
SCRYPT = {1: (2**14, 8, 1), 2: (2**16, 8, 1)}
N_ORDER = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141
B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
B32 = "qpzry9x8gf2tvdw0s3jn54khce6mua7l"
COIN_TYPE = 60  # bip44 coin of the main network
P2PKH_VERSION = 60
HRP = "zut"


def det_bytes(label, n):
    out = b""
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{label}/{i}".encode()).digest()
        i += 1
    return out[:n]


def envelope(data, password, version, label):
    n, r, p = SCRYPT[version]
    salt = det_bytes(label + "/salt", 32)
    nonce = det_bytes(label + "/nonce", 16)
    key = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p, maxmem=2**27, dklen=32)
    sealed = AESGCM(key).encrypt(nonce, data, None)  # ciphertext || tag
    ct, tag = sealed[:-16], sealed[-16:]
    return salt + nonce + tag + ct


def hash160(b):
    return hashlib.new("ripemd160", hashlib.sha256(b).digest()).digest()


def b58check(version, payload):
    raw = bytes([version]) + payload
    raw += hashlib.sha256(hashlib.sha256(raw).digest()).digest()[:4]
    num = int.from_bytes(raw, "big")
    s = ""
    while num:
        num, rem = divmod(num, 58)
        s = B58[rem] + s
    return "1" * (len(raw) - len(raw.lstrip(b"\0"))) + s


def bech32_polymod(values):
    gen = [0x3B6A57B2, 0x26508E6D, 0x1EA119FA, 0x3D4233DD, 0x2A1462B3]
    chk = 1
    for v in values:
        top = chk >> 25
        chk = (chk & 0x1FFFFFF) << 5 ^ v
        for i in range(5):
            chk ^= gen[i] if (top >> i) & 1 else 0
    return chk


def segwit_address(witver, prog):
    data = [witver]
    acc = bits = 0
    for b in prog:
        acc = (acc << 8) | b
        bits += 8
        while bits >= 5:
            bits -= 5
            data.append((acc >> bits) & 31)
    if bits:
        data.append((acc << (5 - bits)) & 31)
    const = 1 if witver == 0 else 0x2BC830A3
    hrp_exp = [ord(c) >> 5 for c in HRP] + [0] + [ord(c) & 31 for c in HRP]
    mod = bech32_polymod(hrp_exp + data + [0] * 6) ^ const
    checksum = [(mod >> 5 * (5 - i)) & 31 for i in range(6)]
    return HRP + "1" + "".join(B32[d] for d in data + checksum)


def pubkey(secret):
    key = ec.derive_private_key(int.from_bytes(secret, "big"), ec.SECP256K1())
    return key.public_key().public_bytes(Encoding.X962, PublicFormat.CompressedPoint)


def bip32_child(node, index):
    secret, chain = node
    if index >= 2**31:
        data = b"\0" + secret + index.to_bytes(4, "big")
    else:
        data = pubkey(secret) + index.to_bytes(4, "big")
    i = hmac.new(chain, data, hashlib.sha512).digest()
    child = (int.from_bytes(i[:32], "big") + int.from_bytes(secret, "big")) % N_ORDER
    return child.to_bytes(32, "big"), i[32:]


def hd_address(mnemonic, purpose, change, index):
    seed = hashlib.pbkdf2_hmac("sha512", mnemonic.encode(), b"mnemonic", 2048)
    i = hmac.new(b"Bitcoin seed", seed, hashlib.sha512).digest()
    node = (i[:32], i[32:])
    for step in (purpose + 2**31, COIN_TYPE + 2**31, 2**31, 1 if change else 0, index):
        node = bip32_child(node, step)
    h = hash160(pubkey(node[0]))
    address = b58check(P2PKH_VERSION, h) if purpose == 44 else segwit_address(0, h)
    return {
        "address": address,
        "addr_type": "p2pkh" if purpose == 44 else "p2wpkh",
        "is_change": change,
        "index": index,
        "path": f"m/{purpose}'/{COIN_TYPE}'/0'/{1 if change else 0}/{index}",
    }


def pq_entry(label, change):
    priv, pub = det_bytes(label + "/sk", 2560), det_bytes(label + "/pk", 1312)
    return priv, pub, {
        "address": segwit_address(2, hash160(pub)),
        "addr_type": "p2pq",
        "is_change": change,
        "index": 0,
        "path": "pq/independent",
    }


def write(name, body, password, version, expected):
    plain = json.dumps(body).encode("utf-8")  # ", " / ": " separators, non-ASCII escaped
    data = b"ZUTWallet" + bytes([version]) + envelope(plain, password, version, name)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)
    return {"file": name, "password": password, "version_byte": version, "body": plain.decode("ascii"),
            "receive_index": expected["receive_index"], "change_index": expected["change_index"],
            "addresses": expected["addresses"]}


def main():
    out = []
    abandon = "abandon " * 11 + "about"
    legal = "legal winner thank year wave sausage worth useful legal winner thank yellow"

    # Format version 1: a new wallet (10 receive + 3 change legacy addresses), scrypt N=2^14.
    book = [hd_address(abandon, 44, False, i) for i in range(10)] + [hd_address(abandon, 44, True, i) for i in range(3)]
    body = {"version": 3, "mnemonic": abandon, "network": "mainnet", "receive_index": 10, "change_index": 3,
            "legacy_addrs": [{"index": a["index"], "is_change": a["is_change"]} for a in book],
            "segwit_addrs": [], "pq_addrs": []}
    out.append(write("wallet_v1.zutw", body, "correct horse battery", 1,
                     {"receive_index": 10, "change_index": 3, "addresses": book}))

    # The older body without per-address lists: counters 12 and 2 add receive 10 and 11 after the
    # 10 receive and 3 change addresses every wallet starts with.
    book = ([hd_address(legal, 44, False, i) for i in range(10)] + [hd_address(legal, 44, True, i) for i in range(3)]
            + [hd_address(legal, 44, False, i) for i in (10, 11)])
    body = {"version": 2, "mnemonic": legal, "network": "mainnet", "receive_index": 12, "change_index": 2}
    out.append(write("wallet_old_body.zutw", body, "older wallet password", 2,
                     {"receive_index": 12, "change_index": 3, "addresses": book}))

    # Every kind, with removed legacy addresses, and a non-ASCII password with a trailing space.
    legacy = [(False, i) for i in (0, 2, 3, 4, 5, 6, 7, 8, 9, 15)] + [(True, 0), (True, 2)]
    segwit = [(False, i) for i in range(10, 15)] + [(True, 3), (True, 4)]
    pq = [pq_entry("pq-receive", False), pq_entry("pq-change", True)]
    book = ([hd_address(abandon, 44, c, i) for c, i in legacy] + [hd_address(abandon, 84, c, i) for c, i in segwit]
            + [p[2] for p in pq])
    body = {"version": 3, "mnemonic": abandon, "network": "mainnet", "receive_index": 16, "change_index": 5,
            "legacy_addrs": [{"index": i, "is_change": c} for c, i in legacy],
            "segwit_addrs": [{"index": i, "is_change": c} for c, i in segwit],
            "pq_addrs": [{"privkey": p[0].hex(), "pubkey": p[1].hex(), "is_change": p[2]["is_change"]} for p in pq]}
    out.append(write("wallet_all_kinds.zutw", body, "pässwörd ✓ ", 2,
                     {"receive_index": 16, "change_index": 5, "addresses": book}))

    with open(os.path.join(HERE, "wallet_fixtures.json"), "w") as f:
        json.dump({"description": "Expected contents of the wallet fixtures; generated by make_wallet_fixtures.py, "
                                  "do not edit.", "fixtures": out}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()

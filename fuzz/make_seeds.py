#!/usr/bin/env python3
"""Writes the small seed corpora of the fuzz targets into fuzz/corpus/<target>/ from the test
data, so every seed comes from a known-good or known-bad case. Rerunning gives the same files.
Needs python3 and python3-cryptography (the wallet file seeds are sealed with the target's key).
Run: python3 fuzz/make_seeds.py [RAW_TX_HEX ...]  (extra transactions, e.g. a post-quantum one)
"""
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "tests", "data")
FIXTURES = json.load(open(os.path.join(DATA, "wallet_fixtures.json")))["fixtures"]
ABANDON = FIXTURES[0]["addresses"]  # the phrase the targets' wallet is made from
FILE_KEY = bytes([0x5A]) * 32  # wallet_file_fuzz.cpp opens envelopes with this key


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def base58check(version, payload):
    data = bytes([version]) + payload
    data += hashlib.sha256(hashlib.sha256(data).digest()).digest()[:4]
    n, out = int.from_bytes(data, "big"), ""
    while n:
        n, r = divmod(n, 58)
        out = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def addresses():
    kinds = {}
    for a in FIXTURES[2]["addresses"]:
        kinds.setdefault(a["addr_type"], a["address"])
    for kind, addr in kinds.items():
        write("address_fuzz", kind, addr)
    write("address_fuzz", "p2wpkh_upper", kinds["p2wpkh"].upper())
    write("address_fuzz", "p2sh", base58check(122, hashlib.sha256(b"p2sh").digest()[:20]))
    write("address_fuzz", "witness_v1_long", "zut13qqqsyqcyq5rqwzqfpg9scrgwpugpzysn99lafw")
    v = json.load(open(os.path.join(DATA, "bip0350.json")))
    for i, a in enumerate(v["valid_addresses"][:4]):
        write("address_fuzz", "bip350_%d" % i, a["address"])


def links():
    kinds = {}
    for a in FIXTURES[2]["addresses"]:
        kinds.setdefault(a["addr_type"], a["address"])
    write("uri_fuzz", "bare", "zut:" + kinds["p2pkh"])
    write("uri_fuzz", "full", "zut:%s?amount=1.5&label=Caf%%C3%%A9&message=a%%20b&x=1" % kinds["p2wpkh"])
    write("uri_fuzz", "qr_upper", "ZUT:%s?amount=0.00000001" % kinds["p2pq"].upper())
    write("uri_fuzz", "req", "zut:%s?req-x=1&amount=2&amount=3" % kinds["p2pkh"])


def transactions(extra):
    v = json.load(open(os.path.join(DATA, "sighash_legacy_p2pkh_confirmed.json")))
    seen = set()
    for case in v.get("vectors", v.get("cases", [])):
        raw = case.get("signed_tx") or case.get("raw_tx")
        if raw and raw not in seen and len(seen) < 3:
            seen.add(raw)
            write("transaction_fuzz", "legacy_%d" % len(seen), bytes.fromhex(raw))
    w = json.load(open(os.path.join(DATA, "bip143_native_p2wpkh.json")))
    write("transaction_fuzz", "segwit_signed", bytes.fromhex(w["signed_tx"]))
    write("transaction_fuzz", "segwit_unsigned", bytes.fromhex(w["unsigned_tx"]))
    for i, raw in enumerate(extra):
        write("transaction_fuzz", "extra_%d" % i, bytes.fromhex(raw))


def protocol():
    sh = hashlib.sha256(b"seed").hexdigest()
    lines = [
        '{"jsonrpc": "2.0", "id": 0, "result": ["Fulcrum 1.9.1", "1.4"]}',
        '{"jsonrpc":"2.0","id":1,"result":{"confirmed":5000000000,"unconfirmed":-12}}',
        '{"jsonrpc": "2.0", "id": 2, "error": {"code": -32600, "message": "bad \\u00e9"}}',
        '{"jsonrpc": "2.0", "method": "blockchain.headers.subscribe", "params": [{"height": 60000, "hex": "%s"}]}'
        % ("00" * 80),
        '{"jsonrpc": "2.0", "method": "blockchain.scripthash.subscribe", "params": ["%s", "%s"]}' % (sh, sh),
        '{"id": 3.0, "result": [1.5e300, -0.0, 18446744073709551615, [], {}, null, true]}',
    ]
    write("protocol_fuzz", "session", "\x07" + "\n".join(lines) + "\n")
    write("protocol_fuzz", "one_byte_reads", "\x00" + lines[0] + "\r\n" + lines[3])
    # 0xff: one value repeated into a reply of about 1 MiB, for the memory limit.
    for name, value in [("empty_objects", "{}"), ("tiny_numbers", "1"), ("nested", '{"a":[{}]}'),
                        ("escapes", '"\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9\\u00e9"'),
                        ("unspent", '{"tx_hash":"%s","tx_pos":0,"height":1,"value":1}' % sh)]:
        write("protocol_fuzz", "memory_" + name, b"\xff" + value.encode())
    write("protocol_fuzz", "not_utf8", b"\x20" + lines[1].encode() + b"\n\xff\xfe\n" + lines[0].encode())


def sync_replies():
    tx = [hashlib.sha256(bytes([i])).hexdigest() for i in range(3)]
    good = [
        [{"confirmed": 150000000, "unconfirmed": 0},
         [{"tx_hash": tx[0], "tx_pos": 0, "height": 100, "value": 100000000},
          {"tx_hash": tx[1].upper(), "tx_pos": 1, "height": 0, "value": 50000000}],
         [{"tx_hash": tx[0], "height": 100}, {"tx_hash": tx[1], "height": 0, "fee": 226}]],
        [{"confirmed": 0, "unconfirmed": 2100000000000000},
         [{"tx_hash": tx[2], "tx_pos": 4294967295, "height": -1, "value": 2100000000000000}],
         [{"tx_hash": tx[2], "height": -1, "fee": 0}]],
        [{}, [], []],
    ]
    write("sync_replies_fuzz", "three_addresses", json.dumps(good, separators=(",", ":")))
    bad = [[{"confirmed": "1"}, [{"tx_hash": "zz"}], {"a": 1}], [None, None, None], [[], {}, ""]]
    write("sync_replies_fuzz", "wrong_shapes", json.dumps(bad))


def wallet_files():
    for i, f in enumerate(FIXTURES):
        write("wallet_file_fuzz", "body_%d" % i, f["body"])
        salt, nonce = hashlib.sha256(b"salt%d" % i).digest(), hashlib.sha256(b"nonce%d" % i).digest()[:16]
        sealed = AESGCM(FILE_KEY).encrypt(nonce, f["body"].encode(), None)
        ct, tag = sealed[:-16], sealed[-16:]
        write("wallet_file_fuzz", "file_%d" % i, b"ZUTWallet" + bytes([f["version_byte"]]) + salt + nonce + tag + ct)
    write("wallet_file_fuzz", "body_devnet", FIXTURES[0]["body"].replace('"network": "mainnet"', '"network": "devnet"'))


def utxo_lists():
    by_kind = {}
    for a in ABANDON:
        by_kind.setdefault(a["addr_type"], a["address"])
    tx = [hashlib.sha256(b"u%d" % i).hexdigest() for i in range(3)]
    lists = {
        "two_coins": [
            {"txid": tx[0], "vout": 0, "value": 100000000, "address": by_kind["p2pkh"], "height": 10},
            {"txid": tx[1], "vout": 3, "value": 5000, "address": by_kind["p2pkh"], "height": 0, "is_coinbase": True},
        ],
        "supply": [{"txid": tx[2], "vout": 1, "value": 2100000000000000, "address": by_kind["p2pkh"]}],
        "not_mine": [{"txid": tx[0], "vout": 0, "value": 1, "address": "RRY5oPUNTm5VH47UNeacA6Ppv3JsqYrvpA"}],
    }
    for name, lst in lists.items():
        write("utxo_list_fuzz", name, json.dumps(lst, indent=1))


def label_files():
    by_kind = {}
    for a in FIXTURES[2]["addresses"]:
        by_kind.setdefault(a["addr_type"], a["address"])
    tx = hashlib.sha256(b"label").hexdigest()
    records = [
        {"type": "addr", "ref": by_kind["p2pkh"], "label": "Savings"},
        {"type": "addr", "ref": by_kind["p2wpkh"].upper(), "label": "Caf\u00e9 \u05e9\u05dc\u05d5\u05dd", "origin": "x"},
        {"type": "tx", "ref": tx.upper(), "label": "Rent"},
        {"type": "output", "ref": tx + ":007", "label": "Change", "spendable": False},
        {"type": "xpub", "ref": "xpub661MyMwAqRbcF", "label": "skipped"},
        {"type": "tx", "ref": tx, "label": None},
        {"type": "addr", "ref": by_kind["p2pkh"], "label": "Savings again"},
    ]
    lines = [json.dumps(r, ensure_ascii=False) for r in records]
    write("bip329_fuzz", "records", "\n".join(lines) + "\n")
    write("bip329_fuzz", "one_line", lines[0])
    bad = ['{"type": "addr", "ref": "RXXX", "label": "bad ref"}', '[1, 2]', '{"type": 1}',
           '{"type": "tx", "ref": "%s", "label": "tab\\tinside"}' % tx, '{"type": "addr"}', '   ']
    write("bip329_fuzz", "bad_lines", "\r\n".join(bad).encode() + b"\r\n\xff\xfe\n")


def handoff():
    link = "zut:%s?amount=1.5&label=Caf%%C3%%A9" % ABANDON[0]["address"]
    write("handoff_fuzz", "link", link + "\n")
    write("handoff_fuzz", "link_unfinished", link)
    write("handoff_fuzz", "two_lines", link + "\nzut:b\n")
    write("handoff_fuzz", "answers", "ok\n")
    write("handoff_fuzz", "refusal", "error: too many payment links are waiting in the window\n")
    write("handoff_fuzz", "not_utf8", b"zut:\xff\xfe\n")


def devnet_requests():
    addr = ABANDON[0]["address"]
    sh = hashlib.sha256(b"devnet").hexdigest()
    requests = {
        "version": {"id": 0, "method": "server.version", "params": ["ZUT Wallet", "1.4"]},
        "headers": {"id": 1, "method": "blockchain.block.headers", "params": [90, 20]},
        "mine": {"id": "m", "method": "devnet.mine", "params": [2, addr]},
        "fund": {"id": 2, "method": "devnet.fund", "params": {"address": addr, "coins": "1.5"}},
        "history": {"id": 3, "method": "blockchain.scripthash.get_history", "params": [sh]},
        "subscribe": {"id": 4, "method": "blockchain.scripthash.subscribe", "params": [sh]},
        "broadcast": {"id": 5, "method": "blockchain.transaction.broadcast", "params": ["0100"]},
        "notification": {"method": "devnet.mine"},
    }
    for name, r in requests.items():
        write("devnet_request_fuzz", name, json.dumps(r))
    batch = [requests["fund"], requests["mine"], {"id": 6, "method": "devnet.reorg", "params": [1]},
             requests["notification"]]
    write("devnet_request_fuzz", "batch", json.dumps(batch))
    write("devnet_request_fuzz", "batch_too_long", json.dumps([requests["version"]] * 5))
    write("devnet_request_fuzz", "not_json", "{\"id\": 1, \"method\"")


if __name__ == "__main__":
    addresses()
    links()
    transactions(sys.argv[1:])
    protocol()
    sync_replies()
    wallet_files()
    utxo_lists()
    label_files()
    handoff()
    devnet_requests()

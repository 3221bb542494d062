"""Checks the cipher's vectors against Python's cryptography module: argv[1] is the vector program."""
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PINNED = {
    # zero key and nonce: the tag of "", then ciphertext and tag of 16 zero bytes
    "": "530f8afbc74536b9a963b4f1c4cb738b",
    "00" * 16: "cea7403d4d606b6e074ec5d3baf39d18" "d0d1c8a799996bf0265b98b5d48ab919",
}

out = subprocess.run([sys.argv[1]], check=True, capture_output=True, text=True).stdout
lines = out.split("\n")[:-1]
assert len(lines) == 20, out
pinned_seen = 0
for line in lines:
    key, nonce, plain, sealed = (bytes.fromhex(x) for x in line.split(" "))
    expected = nonce + AESGCM(key).encrypt(nonce, plain, None)
    assert sealed == expected, line
    assert AESGCM(key).decrypt(nonce, sealed[12:], None) == plain
    if key == bytes(32) and nonce == bytes(12) and plain.hex() in PINNED:
        assert sealed[12:].hex() == PINNED[plain.hex()], line
        pinned_seen += 1
assert pinned_seen == 2
print("ok", len(lines), "vectors")

"""The stored form of encrypted folders made with Python's own primitives
(PBKDF2, AES-CBC, ChaCha20-Poly1305 with an HChaCha20 subkey), so that tests
check the service's files independently of its code."""

import hashlib
import os
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

HEADER = 44
BLOCK = 65536
CIPHER_BLOCK = BLOCK + 16


def _name_key(password, salt):
    derived = hashlib.pbkdf2_hmac("sha1", password.encode(), salt, 1000, 48)
    return derived[:32], derived[32:]


def encrypt_name(name, password):
    salt = os.urandom(8)
    key, iv = _name_key(password, salt)
    padder = padding.PKCS7(128).padder()
    data = padder.update(name.encode()) + padder.finalize()
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    blob = salt + encryptor.update(data) + encryptor.finalize()
    bits = "".join(f"{b:08b}" for b in blob)
    full = len(bits) // 14 * 14
    out = "".join(chr(0x4E00 + int(bits[i:i + 14], 2)) for i in range(0, full, 14))
    rest = len(bits) - full
    if rest:
        out += chr(0x4E00 + (int(bits[full:], 2) << (14 - rest))) + chr(0x4E00 + 13 - rest)
    elif 0x4E00 <= ord(out[-1]) <= 0x4E0D:
        return encrypt_name(name, password)
    return out + ".tvcrypto"


def _rotl(v, c):
    return ((v << c) & 0xFFFFFFFF) | (v >> (32 - c))


def _quarter(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 16)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 12)
    s[a] = (s[a] + s[b]) & 0xFFFFFFFF; s[d] = _rotl(s[d] ^ s[a], 8)
    s[c] = (s[c] + s[d]) & 0xFFFFFFFF; s[b] = _rotl(s[b] ^ s[c], 7)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _quarter(s, 0, 4, 8, 12); _quarter(s, 1, 5, 9, 13); _quarter(s, 2, 6, 10, 14); _quarter(s, 3, 7, 11, 15)
        _quarter(s, 0, 5, 10, 15); _quarter(s, 1, 6, 11, 12); _quarter(s, 2, 7, 8, 13); _quarter(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def _block_nonce(header_nonce, index):
    """The header nonce with the block index (little-endian) in its first 8 bytes."""
    return struct.pack("<Q", index) + header_nonce[8:]


def _block_cipher(key, header_nonce, index):
    """XChaCha20-Poly1305 of one block: the IETF AEAD under the HChaCha20
    subkey of the block nonce's first 16 bytes."""
    return ChaCha20Poly1305(hchacha20(key, _block_nonce(header_nonce, index)[:16]))


def _chacha_nonce(header_nonce, index):
    return b"\0" * 4 + _block_nonce(header_nonce, index)[16:]


def stored_form(plain, password):
    salt, nonce = os.urandom(16), os.urandom(24)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    out = salt + nonce + struct.pack("<I", 65536)
    for index in range(0, (len(plain) + 65535) // 65536):
        out += _block_cipher(key, nonce, index).encrypt(_chacha_nonce(nonce, index),
                                                        plain[index * 65536:(index + 1) * 65536], None)
    return out


def is_encrypted_name(name):
    """Whether a name has the stored form: characters of the name alphabet
    (14 bits each from U+4E00) and the ".tvcrypto" suffix. An upload under way
    has a name of its own with the same suffix (a UUID, say)."""
    body = name[:-len(".tvcrypto")]
    return name.endswith(".tvcrypto") and body != "" and all(0 <= ord(c) - 0x4E00 < 1 << 14 for c in body)


def decrypt_name(stored, password):
    """The plain name of a stored ".tvcrypto" name."""
    return open_name(stored, password).decode()


def open_name(stored, password):
    """The plain bytes of a stored ".tvcrypto" name under a password, or None
    when their padding does not check out (what a wrong password gives, most
    of the time)."""
    codes = [ord(c) - 0x4E00 for c in stored[:-len(".tvcrypto")]]
    if 0 <= codes[-1] <= 13:
        rest = 13 - codes[-1]
        bits = "".join(f"{c:014b}" for c in codes[:-2]) + f"{codes[-2]:014b}"[:rest]
    else:
        bits = "".join(f"{c:014b}" for c in codes)
    blob = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    key, iv = _name_key(password, blob[:8])
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    data = decryptor.update(blob[8:]) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(data) + unpadder.finalize()
    except ValueError:
        return None


def decrypt_stored(blob, password):
    """The plaintext of a stored file; raises when a block does not open."""
    salt, nonce = blob[:16], blob[16:40]
    block_size = struct.unpack("<I", blob[40:44])[0]
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 100000, 32)
    out = b""
    cipher_block = block_size + 16
    for index, at in enumerate(range(HEADER, len(blob), cipher_block)):
        out += _block_cipher(key, nonce, index).decrypt(_chacha_nonce(nonce, index), blob[at:at + cipher_block],
                                                        None)
    return out

#!/usr/bin/python3
# Computes the sealed-frame vectors of sealed_frame_test.cpp with an implementation of
# the frame layout independent of ours (Python's hmac and the cryptography package):
#   /usr/bin/python3 tests/media/frame_vectors.py
# Importable: seal and open_frame serve the interop calls as the far side's sealer.
import hmac, hashlib
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
LABEL=b'orvy-frame-key'
def uleb(v):
    out=bytearray()
    while v>=0x80:
        out.append((v&0x7f)|0x80); v>>=7
    out.append(v); return bytes(out)
def seal(base, epoch, sender, counter, frame, ranges):
    key=hmac.new(base, LABEL+(counter>>24).to_bytes(4,'big'), hashlib.sha256).digest()[:16]
    hdr=uleb(counter)+uleb(epoch)+uleb(sender)+uleb(len(ranges))
    for o,n in ranges: hdr+=uleb(o)+uleb(n)
    clear=b''.join(frame[o:o+n] for o,n in ranges)
    secret=bytearray(); at=0
    gaps=[]
    for o,n in ranges: gaps.append((at,o-at)); at=o+n
    gaps.append((at,len(frame)-at))
    secret=b''.join(frame[o:o+n] for o,n in gaps)
    nonce=bytes(8)+counter.to_bytes(4,'big')
    e=Cipher(algorithms.AES(key),modes.GCM(nonce,min_tag_length=12)).encryptor()
    e.authenticate_additional_data(hdr+clear)
    ct=e.update(secret)+e.finalize()
    tag=e.tag[:12]
    body=bytearray(frame); i=0
    for o,n in gaps:
        body[o:o+n]=ct[i:i+n]; i+=n
    return bytes(body)+tag+hdr+bytes([len(hdr)+15,0xf0,0x7a])
def read_uleb(b, at):
    v=0; shift=0
    while True:
        x=b[at]; at+=1
        v|=(x&0x7f)<<shift; shift+=7
        if x<0x80: return v, at
def open_frame(keys, data):
    """Opens a sealed frame with the sender's base key from keys (leaf -> 16 bytes);
    answers (epoch, sender, frame), or None when it does not open."""
    if len(data)<18 or data[-2:]!=bytes([0xf0,0x7a]): return None
    n=data[-3]
    if n<16 or n>len(data): return None
    tag=data[-n:-n+12]; hdr=data[-n+12:-3]; body=data[:-n]
    try:
        counter,at=read_uleb(hdr,0); epoch,at=read_uleb(hdr,at); sender,at=read_uleb(hdr,at); count,at=read_uleb(hdr,at)
        ranges=[]
        for _ in range(count):
            o,at=read_uleb(hdr,at); m,at=read_uleb(hdr,at); ranges.append((o,m))
    except IndexError:
        return None
    if at!=len(hdr) or sender not in keys: return None
    key=hmac.new(keys[sender], LABEL+(counter>>24).to_bytes(4,'big'), hashlib.sha256).digest()[:16]
    clear=b''.join(body[o:o+m] for o,m in ranges)
    gaps=[]; at=0
    for o,m in ranges: gaps.append((at,o-at)); at=o+m
    gaps.append((at,len(body)-at))
    ct=b''.join(body[o:o+m] for o,m in gaps)
    nonce=bytes(8)+(counter&0xffffffff).to_bytes(4,'big')
    try:
        d=Cipher(algorithms.AES(key),modes.GCM(nonce,tag,min_tag_length=12)).decryptor()
        d.authenticate_additional_data(hdr+clear)
        pt=d.update(ct)+d.finalize()
    except Exception:
        return None
    frame=bytearray(body); i=0
    for o,m in gaps:
        frame[o:o+m]=pt[i:i+m]; i+=m
    return epoch, sender, bytes(frame)
def c(b): return ', '.join('0x%02x'%x for x in b)
if __name__=='__main__':
  cases=[
   ('opus', bytes(range(16)), 5, 3, 1, bytes.fromhex('fcfffe0102030405'), []),
   ('ranges', b'\x42'*16, 300, 70000, 200, bytes.fromhex('0000000165888011223344550000000141'), [(0,7),(12,5)]),
   ('generation1', bytes(range(16)), 5, 3, 0x01000005, bytes.fromhex('fcfffe0102030405'), []),
  ]
  for name,base,ep,snd,ctr,fr,rg in cases:
      print(name, c(seal(base,ep,snd,ctr,fr,rg)))
  print('derive0', c(hmac.new(bytes(range(16)), LABEL+(0).to_bytes(4,'big'), hashlib.sha256).digest()[:16]))
  print('derive1', c(hmac.new(bytes(range(16)), LABEL+(1).to_bytes(4,'big'), hashlib.sha256).digest()[:16]))

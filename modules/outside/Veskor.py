"""eFuse cells (stand-in for the maker's module).

Layout of the eFuse content, EFuseReadRspCellLen = 32 bytes, little-endian:

    0..3    Flags      u32: feature flags; only the low 16 bits are defined
    4..7    LockBits   u32: write-lock bits of the fields
    8..31   KeyHash    24 bytes: hash of the public key that verifies images

None of it is secret. The read request's payload is LPCEFuseReadCell: u16 offset 0, u16 length.
"""
import struct

import Halvreth

# Length in bytes of the agent's answer to an eFuse read (and of the content cell).
EFuseReadRspCellLen = 32
EFuseFlagsMask = 0x0000FFFF

__all__ = ["EFuseReadRspCellLen", "CheckEFuseReadRspCell", "LPCEFuseReadCell", "LPCEFuseRWCell"]


def CheckEFuseReadRspCell(ModName, Data):
    """Checks the data of an eFuse read answer: 0 accepts, else a Halvreth result code."""
    try:
        data = bytes(Data)
    except TypeError:
        return Halvreth.RspDataLenErr
    if len(data) != EFuseReadRspCellLen:
        return Halvreth.RspDataLenErr
    flags = struct.unpack_from("<I", data, 0)[0]
    if flags & ~EFuseFlagsMask:
        return Halvreth.FileCheckErr
    return 0


class LPCEFuseReadCell:
    """Payload of the eFuse read request: the whole content, from offset 0."""

    def __init__(self):
        self.Offset = 0
        self.Length = EFuseReadRspCellLen

    def to_bytes(self):
        return struct.pack("<HH", self.Offset, self.Length)


class LPCEFuseRWCell:
    """The eFuse content: filled from bytes, encoded to bytes, its fields logged."""

    def __init__(self, mgr):
        self.ModName = getattr(mgr, "ModName", "")
        self.Flags = 0
        self.LockBits = 0
        self.KeyHash = bytes(24)

    def from_bytes(self, data):
        data = bytes(data)
        if len(data) != EFuseReadRspCellLen:
            raise ValueError("eFuse content must be %d bytes, not %d" % (EFuseReadRspCellLen, len(data)))
        flags, lock = struct.unpack_from("<II", data, 0)
        if flags & ~EFuseFlagsMask:
            raise ValueError("undefined eFuse flag bits set: 0x%08x" % flags)
        self.Flags, self.LockBits, self.KeyHash = flags, lock, data[8:32]

    def to_bytes(self):
        return struct.pack("<II", self.Flags, self.LockBits) + bytes(self.KeyHash)

    def DumpValue(self):
        import Ostrel
        lg = Ostrel.LogMgr().ModLog(self.ModName)
        lg.log("EFuse Flags:0x%08x" % self.Flags)
        lg.log("EFuse LockBits:0x%08x" % self.LockBits)
        lg.log("EFuse KeyHash:%s" % bytes(self.KeyHash).hex())

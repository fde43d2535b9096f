"""eFuse cells: the least the LPC frame layer needs (stand-in for the maker's module)."""
import Halvreth

# Length in bytes of the agent's answer to an eFuse read.
EFuseReadRspCellLen = 32


def CheckEFuseReadRspCell(ModName, Data):
    """Checks the data of an eFuse read answer: 0 accepts, else a Halvreth result code."""
    try:
        n = len(Data)
    except TypeError:
        return Halvreth.RspDataLenErr
    return 0 if n == EFuseReadRspCellLen else Halvreth.RspDataLenErr

"""The classes' Python surface: every name in each class dict in its order, with its kind and
signature, the class-level values, and the fields a fresh instance holds (name and type, in order)."""
import Image

CLASSES = ("CtlInfo", "ReservedArea", "VersionInfo", "ImageHeadReserve0", "ImagebodyInfo", "ImageHead", "ImageInfo")

EXPECTED = """
CtlInfo.__init__: instancemethod init(self: object) -> None
CtlInfo.to_bytes: instancemethod to_bytes(self: object) -> bytes
CtlInfo.from_bytes: instancemethod from_bytes(self: object, data: object) -> None
CtlInfo(): hashtype:int loadtype:int baudratectrl:int
ReservedArea.__init__: instancemethod init(self: object) -> None
ReservedArea.to_bytes: instancemethod to_bytes(self: object) -> bytes
ReservedArea.from_bytes: instancemethod from_bytes(self: object, data: object) -> None
ReservedArea.lenth: instancemethod lenth(self: object) -> int
ReservedArea(): ReservedAreaId:int ReservedAreaSize:int Reserved0_1:int
VersionInfo.__init__: instancemethod init(self: object) -> None
VersionInfo.to_bytes: instancemethod to_bytes(self: object) -> bytes
VersionInfo.from_bytes: instancemethod from_bytes(self: object, data: object) -> None
VersionInfo.lenth: instancemethod lenth(self: object) -> int
VersionInfo(): version:int identifier:int date:int oemreserve:int
ImageHeadReserve0.__init__: instancemethod init(self: object) -> None
ImageHeadReserve0.to_bytes: instancemethod to_bytes(self: object) -> bytes
ImageHeadReserve0.from_bytes: instancemethod from_bytes(self: object, data: object) -> None
ImageHeadReserve0.set_pullup_qspi: instancemethod set_pullup_qspi(self: object, val: object) -> None
ImageHeadReserve0(): byte0_bit0_pullup_qspi:int byte0_bit7_2:int byte1:int byte2:int byte3:int byte0:int reserved0:int
ImagebodyInfo.__init__: instancemethod init(self: object) -> None
ImagebodyInfo.to_bytes: instancemethod to_bytes(self: object) -> bytes
ImagebodyInfo.from_bytes: instancemethod from_bytes(self: object, data: object) -> None
ImagebodyInfo.lenth: instancemethod lenth(self: object) -> int
ImagebodyInfo.SetHashValue: instancemethod SetHashValue(self: object, hashv: object) -> None
ImagebodyInfo.SetSign: instancemethod SetSign(self: object, sign: object) -> None
ImagebodyInfo.SetPubkey: instancemethod SetPubkey(self: object, pubkey: object) -> None
ImagebodyInfo.SetIdentifier: instancemethod SetIdentifier(self: object, id: object) -> None
ImagebodyInfo.SetBurnAddr: instancemethod SetBurnAddr(self: object, addr: object) -> None
ImagebodyInfo.GetIdentifier: instancemethod GetIdentifier(self: object) -> detail::accessor<detail::accessor_policies::str_attr>
ImagebodyInfo(): imageid:int burnaddr:int loadaddr:int imagesize:int reserve0_3:bytes hashv:bytes ecdsasign:bytes pubkey:bytes
ImageHead.__init__: instancemethod init(self: object) -> None
ImageHead.to_bytes: instancemethod to_bytes(self: object) -> bytes
ImageHead.lenth: instancemethod lenth(self: object) -> int
ImageHead.from_bytes: instancemethod from_bytes(self: object, data: object) -> None
ImageHead.SetBaud: instancemethod SetBaud(self: object, agbaud: object) -> None
ImageHead.GetBaud: instancemethod GetBaud(self: object) -> object
ImageHead.UpdateGpp: instancemethod UpdateGpp(self: object) -> None
ImageHead.UpdateHashIH: instancemethod UpdateHashIH(self: object, hashtype: object) -> None
ImageHead(): verinfo:VersionInfo imgnum:int ctlinfo:CtlInfo reserved0:ImageHeadReserve0 reserved1:int hashih:bytes imgbody:ImagebodyInfo reservearea:ReservedArea gpppkg:NoneType
ImageInfo.dldidle = 0
ImageInfo.dldstart = 1
ImageInfo.dldsuccess = 2
ImageInfo.dldfail = 3
ImageInfo.dldskip = 4
ImageInfo.__init__: instancemethod init(self: object) -> None
ImageInfo.InitInfo: instancemethod InitInfo(self: object, args: object, imgtype: object) -> None
ImageInfo.UpdateID: instancemethod UpdateID(self: object, imgtype: object) -> None
ImageInfo.SetBurnAddr: instancemethod SetBurnAddr(self: object, addr: object) -> None
ImageInfo.ResetDLD: instancemethod ResetDLD(self: object) -> None
ImageInfo.SetLoadImgFlag: instancemethod SetLoadImgFlag(self: object, loadimgflag: object) -> None
ImageInfo.GetLoadImgFlag: instancemethod GetLoadImgFlag(self: object) -> detail::accessor<detail::accessor_policies::str_attr>
ImageInfo.SetGenImgHdFlag: instancemethod SetGenImgHdFlag(self: object, genimghdflag: object) -> None
ImageInfo.GetGenImgHdFlag: instancemethod GetGenImgHdFlag(self: object) -> detail::accessor<detail::accessor_policies::str_attr>
ImageInfo.GetTotalSize: instancemethod GetTotalSize(self: object) -> object
ImageInfo.SetDLDState: instancemethod SetDLDState(self: object, stat: object) -> None
ImageInfo.SetDLDStart: instancemethod SetDLDStart(self: object) -> None
ImageInfo.SetDLDSuccess: instancemethod SetDLDSuccess(self: object) -> None
ImageInfo.SetDLDFail: instancemethod SetDLDFail(self: object, err: object) -> None
ImageInfo.SetDLDIdle: instancemethod SetDLDIdle(self: object) -> None
ImageInfo.SetDLDSkip: instancemethod SetDLDSkip(self: object) -> None
ImageInfo.getint32: instancemethod getint32(self: object, data: object) -> int
ImageInfo.VerifyImage: instancemethod VerifyImage(self: object) -> object
ImageInfo.LoadImghd: instancemethod LoadImghd(self: object) -> None
ImageInfo.LoadImage: instancemethod LoadImage(self: object, args: object) -> object
ImageInfo.LoadImageFile: instancemethod LoadImageFile(self: object, args: object) -> object
ImageInfo.ReCfgBodyPath: instancemethod ReCfgBodyPath(self: object, bodypath: object) -> object
ImageInfo.IsSysKeyExist: instancemethod IsSysKeyExist(self: object, args: object) -> int
ImageInfo.IsBlKeyExist: instancemethod IsBlKeyExist(self: object, args: object) -> int
ImageInfo.GenImgHdBuf: instancemethod GenImgHdBuf(self: object, args: object) -> object
ImageInfo.GenAgImgHdBuf: instancemethod GenAgImgHdBuf(self: object, args: object) -> object
ImageInfo.GenImghd: instancemethod GenImghd(self: object, args: object) -> object
ImageInfo.GenAgImghd: instancemethod GenAgImghd(self: object, args: object) -> object
ImageInfo.GenImghdForce: instancemethod GenImghdForce(self: object, args: object) -> object
ImageInfo.GenHeadBin: instancemethod GenHeadBin(self: object, imghd: object) -> object
ImageInfo.GenHeadBinSkip: instancemethod GenHeadBinSkip(self: object, imghd: object) -> int
ImageInfo(): imgid:int imghd:ImageHead totalsize:int processize:int size:int bodypath:str headpath:str headcfgsrc:int dldstate:int dlderrval:int imgtype:str burnaddr:int loadimgflag:int genimghdflag:int
"""


def surface():
    out = []
    for name in CLASSES:
        cls = getattr(Image, name)
        for attr, v in vars(cls).items():
            if attr in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__"):
                continue
            if callable(v):
                out.append("%s.%s: %s %s" % (name, attr, type(v).__name__, v.__doc__.strip()))
            else:
                out.append("%s.%s = %r" % (name, attr, v))
        out.append("%s(): %s" % (name, " ".join("%s:%s" % (k, type(x).__name__) for k, x in vars(cls()).items())))
    return out


def test_class_surface_is_pinned():
    assert all(getattr(Image, n).__doc__ is None for n in CLASSES)
    assert surface() == EXPECTED.strip().splitlines()

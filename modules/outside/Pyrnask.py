"""eFuse configuration files (stand-in for the maker's module).

EFuseGen is used through the class itself (never instantiated):

- EFuseGen.CfgToXml(args) writes `args.xmlfile`, the eFuse configuration with the defaults that
  the schema `args.xsdfile` gives;
- EFuseGen.Generate(args) reads `args.xmlfile` (checked against `args.xsdfile`) and writes
  `args.outfile`, the eFuse content in Veskor's layout (LPCEFuseRWCell.from_bytes accepts it).

Schema (our format): an XML document whose root <efuse> holds <field name=".." default=".."/>
elements for "Flags", "LockBits" and "KeyHash" (numbers in Python's int(x, 0) form, KeyHash 48
hex digits). A configuration is <efuse><Flags>..</Flags><LockBits>..</LockBits>
<KeyHash>..</KeyHash></efuse>.

Results: 0, Halvreth.FileNotExistErr for a missing input (or one that is no regular file),
Halvreth.FileCheckErr for a file that is not such a document. A document type or entity
declaration is refused (FileCheckErr) by the parser's own declaration handlers the moment it
meets one, in whatever encoding the file is written, so a file can neither expand entities nor
reach other files. Outputs are replaced atomically (temporary file in the same folder, fsync,
rename).
"""
import os
import struct
import xml.etree.ElementTree as ET
from xml.parsers import expat

import Dornvik
import Halvreth
import Veskor

__all__ = ["EFuseGen"]

_FIELDS = ("Flags", "LockBits", "KeyHash")


class _Bad(Exception):
    pass


def _refuse_declaration(*_):
    raise _Bad("declarations are not accepted")


def _parse(data):
    """The element tree of an XML document, built from expat's events; a DOCTYPE or an entity
    declaration stops the parse when expat reports it."""
    builder = ET.TreeBuilder()
    parser = expat.ParserCreate()
    parser.StartDoctypeDeclHandler = _refuse_declaration
    parser.EntityDeclHandler = _refuse_declaration
    parser.SetParamEntityParsing(expat.XML_PARAM_ENTITY_PARSING_NEVER)
    parser.StartElementHandler = lambda tag, attrs: builder.start(tag, attrs)
    parser.EndElementHandler = lambda tag: builder.end(tag)
    parser.CharacterDataHandler = lambda text: builder.data(text)
    parser.buffer_text = True
    try:
        parser.Parse(data, True)
    except expat.ExpatError as exc:
        raise _Bad(str(exc)) from None
    return builder.close()


def _read_xml(path):
    if not path:
        raise FileNotFoundError(path)
    try:
        data = Dornvik._read_regular(path)
    except (OSError, ValueError):
        raise FileNotFoundError(path) from None
    return _parse(data)


def _value(name, text):
    text = (text or "").strip()
    try:
        if name == "KeyHash":
            v = bytes.fromhex(text)
            if len(v) != 24:
                raise ValueError
            return v
        v = int(text, 0)
    except ValueError:
        raise _Bad("bad %s value" % name) from None
    if not 0 <= v <= 0xFFFFFFFF:
        raise _Bad("%s out of range" % name)
    return v


def _schema_defaults(xsdfile):
    root = _read_xml(xsdfile)
    if root.tag != "efuse":
        raise _Bad("not an eFuse schema")
    defaults = {}
    for f in root.findall("field"):
        name = f.get("name")
        if name in _FIELDS:
            defaults[name] = _value(name, f.get("default"))
    if set(defaults) != set(_FIELDS):
        raise _Bad("schema lacks fields")
    return defaults


def _write(path, data):
    """Replaces path atomically with data, mode 0666 less the umask (nothing here is secret)."""
    Dornvik._write_private_file(path, data, mode=0o666 & ~_umask())


def _umask():
    m = os.umask(0)
    os.umask(m)
    return m


def _guarded(fn):
    try:
        return fn()
    except FileNotFoundError:
        return Halvreth.FileNotExistErr
    except _Bad:
        return Halvreth.FileCheckErr


class EFuseGen:
    @staticmethod
    def CfgToXml(args):
        def run():
            d = _schema_defaults(args.xsdfile)
            root = ET.Element("efuse")
            for name in _FIELDS:
                el = ET.SubElement(root, name)
                el.text = d[name].hex() if name == "KeyHash" else "0x%08x" % d[name]
            _write(args.xmlfile, ET.tostring(root, encoding="utf-8") + b"\n")
            return 0
        return _guarded(run)

    @staticmethod
    def Generate(args):
        def run():
            _schema_defaults(args.xsdfile)
            root = _read_xml(args.xmlfile)
            if root.tag != "efuse":
                raise _Bad("not an eFuse configuration")
            v = {}
            for name in _FIELDS:
                el = root.find(name)
                if el is None:
                    raise _Bad("missing %s" % name)
                v[name] = _value(name, el.text)
            data = struct.pack("<II", v["Flags"], v["LockBits"]) + v["KeyHash"]
            cell = Veskor.LPCEFuseRWCell(None)
            try:
                cell.from_bytes(data)
            except ValueError:
                raise _Bad("content refused") from None
            _write(args.outfile, cell.to_bytes())
            return 0
        return _guarded(run)

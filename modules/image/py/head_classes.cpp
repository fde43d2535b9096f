// The six head classes. Fields live in the instance __dict__ and may hold any value; to_bytes
// and lenth read and check them at call time, from_bytes stores fields one by one so that a
// parse cut short keeps what it had read.
#include <pybind11/pybind11.h>

#include "image_py.hpp"
#include "mcore/sha256.hpp"

namespace imagepy {
namespace {

using imagecore::ByteView;
using imagecore::Bytes;
using imagecore::Field;
using pycommon::add_method;

// Upper bounds passed to to_u64 for the 8-, 16-, 32- and 64-bit fields.
constexpr std::uint64_t kU8 = 0xFF, kU16 = 0xFFFF, kU32 = 0xFFFFFFFFull, kU64 = ~0ull;

// The attribute is read when this is called, not cached, and handed to to_u64 with its bound and
// its name.
std::uint64_t field_int(py::handle obj, const char* name, std::uint64_t max) {
  return pycommon::to_u64(obj.attr(name), max, name);
}

// The bytes are copied into a new Bytes because b reads from v, which is released when this
// returns.
Bytes field_bytes(py::handle obj, const char* name) {
  py::object v = obj.attr(name);
  pycommon::Bytes b(v);
  return Bytes(b.data(), b.data() + b.size());
}

// Uses len() semantics, so any sized object counts. A negative size means Python has set an
// exception, which is rethrown.
std::size_t field_len(py::handle obj, const char* name) {
  Py_ssize_t n = PyObject_Size(obj.attr(name).ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<std::size_t>(n);
}

// r must be a new reference from a C-API call; this takes ownership of it. A null r means an
// exception is pending, and it is rethrown.
py::object num(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// ---- gathering the fields of each part ----------------------------------------------------

imagecore::VersionInfo gather_version(py::handle v) {
  // Fields are read and checked in order, and the first bad one raises before any struct is
  // returned.
  imagecore::VersionInfo out;
  out.version = static_cast<std::uint32_t>(field_int(v, "version", kU32));
  out.identifier = static_cast<std::uint32_t>(field_int(v, "identifier", kU32));
  out.date = static_cast<std::uint32_t>(field_int(v, "date", kU32));
  out.oemreserve = static_cast<std::uint32_t>(field_int(v, "oemreserve", kU32));
  return out;
}

imagecore::CtlInfo gather_ctl(py::handle c) {
  imagecore::CtlInfo out;
  // Widths here are 8, 8 and 16 bits, matching kU8, kU8 and kU16.
  out.hashtype = static_cast<std::uint8_t>(field_int(c, "hashtype", kU8));
  out.loadtype = static_cast<std::uint8_t>(field_int(c, "loadtype", kU8));
  out.baudratectrl = static_cast<std::uint16_t>(field_int(c, "baudratectrl", kU16));
  return out;
}

// The flag word: byte0 and reserved0 are recomputed from the parts with Python's own integer
// arithmetic (parts are added, not masked), stored, and only then checked for 32 bits.
std::uint32_t flag_word(py::handle r) {
  py::object one = py::int_(1);
  // Example: pullup 3 and bit7_2 5 give byte0 = (3&1) + (5<<1) = 11, and byte1 1 then makes the
  // word 11 + 256 = 267. A bit7_2 of 200 would spill into byte1's bits, because nothing masks it.
  py::object byte0 = num(PyNumber_Add(num(PyNumber_And(r.attr("byte0_bit0_pullup_qspi").ptr(), one.ptr())).ptr(),
                                      num(PyNumber_Lshift(r.attr("byte0_bit7_2").ptr(), one.ptr())).ptr()));
  py::object word = num(PyNumber_Add(byte0.ptr(), num(PyNumber_Lshift(r.attr("byte1").ptr(), py::int_(8).ptr())).ptr()));
  word = num(PyNumber_Add(word.ptr(), num(PyNumber_Lshift(r.attr("byte2").ptr(), py::int_(16).ptr())).ptr()));
  word = num(PyNumber_Add(word.ptr(), num(PyNumber_Lshift(r.attr("byte3").ptr(), py::int_(24).ptr())).ptr()));
  r.attr("byte0") = byte0;
  r.attr("reserved0") = word;
  // A word over 32 bits, such as byte3 = 256, raises here after byte0 and reserved0 have already
  // been overwritten.
  return static_cast<std::uint32_t>(pycommon::to_u64(word, kU32, "reserved0"));
}

// The four byte fields are copied at whatever length they have. Their widths are not checked
// against any fixed size.
imagecore::BodyInfo gather_body(py::handle b) {
  imagecore::BodyInfo out;
  out.imageid = static_cast<std::uint32_t>(field_int(b, "imageid", kU32));
  out.burnaddr = static_cast<std::uint32_t>(field_int(b, "burnaddr", kU32));
  out.loadaddr = static_cast<std::uint32_t>(field_int(b, "loadaddr", kU32));
  out.imagesize = static_cast<std::uint32_t>(field_int(b, "imagesize", kU32));
  out.reserve0_3 = field_bytes(b, "reserve0_3");
  out.hashv = field_bytes(b, "hashv");
  out.ecdsasign = field_bytes(b, "ecdsasign");
  out.pubkey = field_bytes(b, "pubkey");
  return out;
}

imagecore::ReservedArea gather_area(py::handle a) {
  imagecore::ReservedArea out;
  // The Python names differ from the struct members. Reserved0_1 is the one 64-bit field.
  out.id = static_cast<std::uint32_t>(field_int(a, "ReservedAreaId", kU32));
  out.size = static_cast<std::uint32_t>(field_int(a, "ReservedAreaSize", kU32));
  out.reserved0_1 = field_int(a, "Reserved0_1", kU64);
  return out;
}

// ---- parsing into the Python objects --------------------------------------------------------

// Stores each parsed field on the object that owns it, as soon as it has been read.
class ObjectSink : public imagecore::FieldSink {
 public:
  // One slot per part object. A slot left null means fields of that part are not expected, and set
  // raises logic_error if one arrives.
  py::object head, version, ctl, flags, body, area;

  void on_int(Field f, std::uint64_t v) override {
    py::int_ value(v);
    switch (f) {
      case Field::version: case Field::identifier: case Field::date: case Field::oemreserve:
        set(version, f, value); break;
      case Field::hashtype: case Field::loadtype: case Field::baudratectrl:
        set(ctl, f, value); break;
      case Field::reserved0: {
        // The word is stored whole and also split, so the parts agree with it after a parse. byte0
        // is not set here and keeps its old value until flag_word next runs.
        imagecore::FlagParts p = imagecore::unpack_flag_word(static_cast<std::uint32_t>(v));
        flags.attr("reserved0") = value;
        flags.attr("byte0_bit0_pullup_qspi") = py::int_(p.pullup);
        flags.attr("byte0_bit7_2") = py::int_(p.bit7_2);
        flags.attr("byte1") = py::int_(p.byte1);
        flags.attr("byte2") = py::int_(p.byte2);
        flags.attr("byte3") = py::int_(p.byte3);
        break;
      }
      case Field::imageid: case Field::burnaddr: case Field::loadaddr: case Field::imagesize:
        set(body, f, value); break;
      case Field::ReservedAreaId: case Field::ReservedAreaSize: case Field::Reserved0_1:
        set(area, f, value); break;
      // Any other integer field belongs to the head object itself.
      default:
        set(head, f, value); break;
    }
  }
  void on_bytes(Field f, ByteView v) override {
    // The value becomes a Python bytes object before it is stored. hashih, gpppkg and any other
    // byte field not listed go to the head.
    py::bytes value = pycommon::to_pybytes(v.data(), v.size());
    switch (f) {
      case Field::reserve0_3: case Field::hashv: case Field::ecdsasign: case Field::pubkey:
        set(body, f, value); break;
      default:
        set(head, f, value); break;
    }
  }

 private:
  // The attribute name is the core's field_name. Each field is stored as it arrives, so a
  // ShortRead later leaves the earlier fields set.
  static void set(py::object& target, Field f, py::handle value) {
    if (!target) throw std::logic_error(std::string("no target for field ") + imagecore::field_name(f));
    target.attr(imagecore::field_name(f)) = value;
  }
};

// The current lengths of the four byte fields decide how many bytes each one takes during a parse.
// If hashv is 32 bytes long, the parse reads 32 bytes for it.
imagecore::BodyWidths body_widths(py::handle b) {
  return {field_len(b, "reserve0_3"), field_len(b, "hashv"), field_len(b, "ecdsasign"), field_len(b, "pubkey")};
}

// ---- writing and parsing each part ---------------------------------------------------------

using Writer = void (*)(py::handle self, Bytes& out);
using Parser = void (*)(const py::object& self, ByteView data);

// Measures by serialising into a scratch buffer, so lenth runs the same range checks as to_bytes,
// including flag_word's writes to the object.
std::size_t written_size(Writer write, py::handle self) {
  Bytes out;
  write(self, out);
  return out.size();
}

void write_ctl(py::handle self, Bytes& out) { imagecore::serialise_ctl(gather_ctl(self), out); }
void write_area(py::handle self, Bytes& out) { imagecore::serialise_area(gather_area(self), out); }
void write_version(py::handle self, Bytes& out) { imagecore::serialise_version(gather_version(self), out); }
void write_flags(py::handle self, Bytes& out) { imagecore::put_u32(out, flag_word(self)); }
void write_body(py::handle self, Bytes& out) { imagecore::serialise_body(gather_body(self), out); }
// Assigns rather than appends, unlike the other writers. Every caller passes an empty buffer.
void write_head(py::handle self, Bytes& out) { out = serialise_head(self); }

// The head's current shape, read through the parts' own serialised lengths.
class ObjectLayout : public imagecore::HeadLayout {
 public:
  // head_ does not own the object, so the layout must not outlive the head it reads. parse_head
  // keeps it on its own stack.
  explicit ObjectLayout(py::handle head) : head_(head) {}
  // Each length is computed when parse_head asks for it, by serialising the part as it is then. A
  // part holding an out-of-range value therefore raises mid-parse.
  std::size_t version_len() override { return written_size(write_version, head_.attr("verinfo")); }
  std::size_t hashih_len() override { return field_len(head_, "hashih"); }
  std::size_t body_len() override { return written_size(write_body, head_.attr("imgbody")); }
  imagecore::BodyWidths body_widths() override { return imagepy::body_widths(head_.attr("imgbody")); }
  std::size_t area_len() override { return written_size(write_area, head_.attr("reservearea")); }

 private:
  py::handle head_;
};

// from_bytes of a part on its own: the parsed fields go to the object itself.
template <py::object ObjectSink::*part, void (*parse)(ByteView, imagecore::FieldSink&)>
void parse_part(const py::object& self, ByteView data) {
  // Only the chosen slot is wired to self. A field from any other part would hit the null-target
  // logic_error.
  ObjectSink s;
  s.*part = self;
  parse(data, s);
}
void parse_body(const py::object& self, ByteView data) {
  ObjectSink s;
  s.body = self;
  // The widths come from self's current byte fields, not from the data.
  imagecore::parse_body(data, body_widths(self), s);
}
void parse_head(const py::object& self, ByteView data) {
  ObjectSink s;
  // Every slot points at the head's current part objects, so from_bytes fills those objects in
  // place. A part attribute replaced by another object receives the fields instead.
  s.head = self;
  s.version = self.attr("verinfo");
  s.ctl = self.attr("ctlinfo");
  s.flags = self.attr("reserved0");
  s.body = self.attr("imgbody");
  s.area = self.attr("reservearea");
  ObjectLayout layout(self);
  imagecore::parse_head(data, layout, s);
}

void init_ctl(py::handle self) {
  // Python defaults come from a default-constructed core struct, so both sides start from the same
  // values.
  imagecore::CtlInfo d;
  self.attr("hashtype") = d.hashtype;
  self.attr("loadtype") = d.loadtype;
  self.attr("baudratectrl") = d.baudratectrl;
}

void init_area(py::handle self) {
  imagecore::ReservedArea d;
  self.attr("ReservedAreaId") = d.id;
  self.attr("ReservedAreaSize") = d.size;
  self.attr("Reserved0_1") = d.reserved0_1;
}

void init_version(py::handle self) {
  imagecore::VersionInfo d;
  self.attr("version") = d.version;
  self.attr("identifier") = d.identifier;
  self.attr("date") = d.date;
  self.attr("oemreserve") = d.oemreserve;
}

void init_flags(py::handle self) {
  // Everything is zeroed, including the derived byte0 and reserved0.
  for (const char* f : {"byte0_bit0_pullup_qspi", "byte0_bit7_2", "byte1", "byte2", "byte3", "byte0", "reserved0"})
    self.attr(f) = 0;
}

void init_body(py::handle self) {
  imagecore::BodyInfo d;
  self.attr("imageid") = d.imageid;
  self.attr("burnaddr") = d.burnaddr;
  self.attr("loadaddr") = d.loadaddr;
  self.attr("imagesize") = d.imagesize;
  // These byte lengths become the widths that from_bytes and ObjectLayout use until the fields are
  // reassigned.
  self.attr("reserve0_3") = pycommon::to_pybytes(d.reserve0_3);
  self.attr("hashv") = pycommon::to_pybytes(d.hashv);
  self.attr("ecdsasign") = pycommon::to_pybytes(d.ecdsasign);
  self.attr("pubkey") = pycommon::to_pybytes(d.pubkey);
}

// ---- the methods every part has ------------------------------------------------------------

void add_init(py::handle cls, void (*init)(py::handle self)) {
  add_method(cls, "__init__", [init](py::object self) { init(self); }, py::arg("self"));
}
void add_to_bytes(py::handle cls, Writer write) {
  add_method(cls, "to_bytes", [write](py::object self) {
    Bytes out;
    write(self, out);
    return pycommon::to_pybytes(out);
  }, py::arg("self"));
}
void add_from_bytes(py::handle cls, Parser parse) {
  // Returns None. An exception from the parse propagates after the fields read so far have been
  // stored.
  add_method(cls, "from_bytes", [parse](py::object self, py::object data) {
    pycommon::Bytes b(data);
    parse(self, ByteView(b.data(), b.size()));
  }, py::arg("self"), py::arg("data"));
}
void add_lenth(py::handle cls, Writer write) {
  // The size of what to_bytes would return, found by building it.
  add_method(cls, "lenth", [write](py::object self) { return written_size(write, self); }, py::arg("self"));
}

// A part's class: __init__, to_bytes, from_bytes and, when it has one, lenth.
struct PartClass {
  const char* name;
  void (*init)(py::handle self);
  Writer write;
  Parser parse;
  bool has_lenth;
};

py::object bind_part(py::module_& mod, const PartClass& p) {
  py::object cls = pycommon::make_class(mod, p.name);
  add_init(cls, p.init);
  add_to_bytes(cls, p.write);
  add_from_bytes(cls, p.parse);
  // Only parts flagged has_lenth get a lenth method.
  if (p.has_lenth) add_lenth(cls, p.write);
  return cls;
}

// ---- ImageHead's own methods ---------------------------------------------------------------

// The head hash before it is computed: all zero.
py::bytes zero_head_hash() { return pycommon::to_pybytes(imagecore::Head{}.hashih); }

void init_head(const Context& m, py::handle self) {
  // Parts are built by calling the classes looked up through m.g at __init__ time. gpppkg stays
  // None until UpdateGpp runs.
  self.attr("verinfo") = pycommon::call_object(m.g.get("VersionInfo"));
  self.attr("imgnum") = 1;
  self.attr("ctlinfo") = pycommon::call_object(m.g.get("CtlInfo"));
  self.attr("reserved0") = pycommon::call_object(m.g.get("ImageHeadReserve0"));
  self.attr("reserved1") = 0;
  self.attr("hashih") = zero_head_hash();
  self.attr("imgbody") = pycommon::call_object(m.g.get("ImagebodyInfo"));
  self.attr("reservearea") = pycommon::call_object(m.g.get("ReservedArea"));
  self.attr("gpppkg") = py::none();
}

void set_baud(const Context& m, py::handle self, py::handle agbaud) {
  py::object ctlinfo = self.attr("ctlinfo");
  // Zero clears the word without logging. Any other value is logged, and one above kMaxAgentBaud
  // is also logged as an error, but it is still encoded.
  if (pycommon::equals_int(agbaud, 0)) {
    ctlinfo.attr("baudratectrl") = 0;
    return;
  }
  m.log_mod(Level::Log, pycommon::format("SetBaud %d", agbaud));
  if (pycommon::py_compare(agbaud, py::int_(imagecore::kMaxAgentBaud), Py_GT))
    m.log_mod(Level::Error, pycommon::format("SetBaud agbaud %d large than 3200000", agbaud));
  // overflow starts at 1, so a non-int such as 115200.0 takes the Python path: 115200.0/100 =
  // 1152.0, int gives 1152, &0x7FFF keeps 0x480, and +0x8000 gives 0x8480.
  int overflow = 1;
  std::int64_t rate = 0;
  if (PyLong_Check(agbaud.ptr())) rate = pycommon::to_i64_sat(agbaud, &overflow);
  if (overflow == 0) {
    ctlinfo.attr("baudratectrl") = imagecore::baud_word(rate);
  } else {
    // Not a machine-sized int: the same rule in Python arithmetic, int(agbaud / 100).
    py::object q = num(PyNumber_Long(num(PyNumber_TrueDivide(agbaud.ptr(), py::int_(100).ptr())).ptr()));
    py::object low = num(PyNumber_And(q.ptr(), py::int_(0x7FFF).ptr()));
    ctlinfo.attr("baudratectrl") = num(PyNumber_Add(low.ptr(), py::int_(0x8000).ptr()));
  }
}

void update_gpp(const Context& m, py::handle self) {
  // The package is stored even when it is empty.
  py::object pkg = pycommon::call_object(m.g.attr("Quorvath", "GppTest"));
  self.attr("gpppkg") = pkg;
  Py_ssize_t n = PyObject_Size(pkg.ptr());
  if (n < 0) throw py::error_already_set();
  // An empty package leaves reservearea untouched, so serialise_head adds no package.
  if (n == 0) {
    py::print("UpdateGpp: no general package info");  // standard output, not the log
    return;
  }
  py::object area = self.attr("reservearea");
  // The area is given the package's id and its exact length, which package_marked in
  // serialise_head then checks to decide whether gpppkg is appended.
  area.attr("ReservedAreaId") = imagecore::WTPRESERVEDAREAID;
  area.attr("ReservedAreaSize") = n;
  m.log_mod(Level::Log, pycommon::format("UpdateGpp size %d", area.attr("ReservedAreaSize")));
}

void update_hash_ih(py::handle self, py::handle hashtype) {
  // hashih is zeroed and hashtype set before serialising, so the digest covers the head as it will
  // be stored, apart from its own hash field.
  self.attr("hashih") = zero_head_hash();
  // Any value equal to 1 or 2 selects that type, as the host compares it.
  const std::int64_t selector = pycommon::equals_int(hashtype, 1) ? 1 : pycommon::equals_int(hashtype, 2) ? 2 : 0;
  self.attr("ctlinfo").attr("hashtype") = imagecore::hash_type_code(selector);
  Bytes bytes = serialise_head(self);
  mcore::Digest d = mcore::sha256(bytes.data(), bytes.size());
  // The SHA-256 digest of the serialised head replaces the zero hash.
  self.attr("hashih") = pycommon::to_pybytes(d);
}

// ---- the six classes -----------------------------------------------------------------------

void bind_flag_word(py::module_& mod) {
  py::object flags = bind_part(mod, {"ImageHeadReserve0", init_flags, write_flags,
                                     parse_part<&ObjectSink::flags, imagecore::parse_flag_word>, false});
  add_method(flags, "set_pullup_qspi", [](py::object self, py::object val) {
    // Only the low bit is kept. byte0 and reserved0 are not refreshed until the next to_bytes or
    // lenth.
    self.attr("byte0_bit0_pullup_qspi") = num(PyNumber_And(val.ptr(), py::int_(1).ptr()));
  }, py::arg("self"), py::arg("val"));
}

void bind_body(py::module_& mod) {
  py::object body = bind_part(mod, {"ImagebodyInfo", init_body, write_body, parse_body, true});
  add_accessors(body, {{"SetHashValue", "hashv", "hashv"}, {"SetSign", "ecdsasign", "sign"},
                       {"SetPubkey", "pubkey", "pubkey"}, {"SetIdentifier", "imageid", "id"},
                       {"SetBurnAddr", "burnaddr", "addr"}, {"GetIdentifier", "imageid", nullptr}});
}

void bind_image_head(py::module_& mod, const Context& m) {
  py::object head = pycommon::make_class(mod, "ImageHead");
  // m is captured by value in each lambda.
  add_method(head, "__init__", [m](py::object self) { init_head(m, self); }, py::arg("self"));
  add_to_bytes(head, write_head);
  add_lenth(head, write_head);
  add_from_bytes(head, parse_head);
  add_method(head, "SetBaud", [m](py::object self, py::object agbaud) { set_baud(m, self, agbaud); },
             py::arg("self"), py::arg("agbaud"));
  add_method(head, "GetBaud", [m](py::object self) {
    // Returned as stored, with no decoding.
    py::object word = self.attr("ctlinfo").attr("baudratectrl");
    m.log_mod(Level::Log, pycommon::format("GetBaudCtrl 0x%x", word));
    return word;
  }, py::arg("self"));
  add_method(head, "UpdateGpp", [m](py::object self) { update_gpp(m, self); }, py::arg("self"));
  add_method(head, "UpdateHashIH", [](py::object self, py::object hashtype) { update_hash_ih(self, hashtype); },
             py::arg("self"), py::arg("hashtype"));
}

}  // namespace

// The parts are gathered in byte order, and the first bad field raises before anything is
// serialised. Gathering reserved0 also rewrites that object's byte0 and reserved0.
Bytes serialise_head(py::handle head) {
  imagecore::Head h;
  h.ver = gather_version(head.attr("verinfo"));
  h.imgnum = static_cast<std::uint32_t>(field_int(head, "imgnum", kU32));
  h.ctl = gather_ctl(head.attr("ctlinfo"));
  h.reserved0 = flag_word(head.attr("reserved0"));
  h.reserved1 = static_cast<std::uint32_t>(field_int(head, "reserved1", kU32));
  h.hashih = field_bytes(head, "hashih");
  h.body = gather_body(head.attr("imgbody"));
  h.area = gather_area(head.attr("reservearea"));
  if (imagecore::package_marked(h.area.id, h.area.size)) {
    py::object pkg = head.attr("gpppkg");
    // When the area is marked but no package has been set, this raises TypeError with Python's own
    // concatenation message.
    if (pkg.is_none()) throw py::type_error("can't concat NoneType to bytes");
    pycommon::Bytes b(pkg);
    h.gpppkg = Bytes(b.data(), b.data() + b.size());
  }
  return imagecore::serialise(h);
}

void bind_head_classes(py::module_& mod, const Context& m) {
  // CtlInfo and ImageHeadReserve0 get no lenth. ReservedArea, VersionInfo, ImagebodyInfo and
  // ImageHead do.
  bind_part(mod, {"CtlInfo", init_ctl, write_ctl, parse_part<&ObjectSink::ctl, imagecore::parse_ctl>, false});
  bind_part(mod, {"ReservedArea", init_area, write_area, parse_part<&ObjectSink::area, imagecore::parse_area>, true});
  bind_part(mod, {"VersionInfo", init_version, write_version,
                  parse_part<&ObjectSink::version, imagecore::parse_version>, true});
  bind_flag_word(mod);
  bind_body(mod);
  bind_image_head(mod, m);
}

}  // namespace imagepy

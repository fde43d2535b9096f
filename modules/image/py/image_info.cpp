// ImageInfo: the record of one image (paths, identifier, head, loaded bytes, download state),
// with loading and verification, head generation and signing, head selection and head files.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "image_py.hpp"
#include "imagecore/files.hpp"
#include "imagecore/paths.hpp"
#include "mcore/files.hpp"
#include "mcore/sha256.hpp"
#include "zcommon/replace_file.hpp"

namespace imagepy {
namespace {

using imagecore::ByteView;
using pycommon::add_method;
using pycommon::equals_int;
using pycommon::py_equal;

constexpr std::size_t kHashChunk = 1 << 20;

// Signing goes through Dornvik, which holds one loaded key for the whole process: from ECCInit
// to the last use of that key no other head may load another one. The lock is therefore
// process-wide, and it is only ever waited for with the GIL released.
std::mutex& key_mutex() {
  static std::mutex mu;
  return mu;
}

class KeyLock {
 public:
  void acquire() {
    pycommon::without_gil([&] { lock_ = std::unique_lock<std::mutex>(key_mutex()); });
  }
  void release() {
    if (lock_.owns_lock()) lock_.unlock();
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

[[noreturn]] void raise_os_error(int err, const std::string& path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fs_decode(path).ptr());
  throw py::error_already_set();
}

mcore::ReadFile open_path(py::handle path, std::string& encoded) {
  encoded = fs_encode(path);
  return mcore::open_for_read(encoded);
}

// A new bytes object holding prefix followed by the rest of the open file (up to the size it
// has now). The file is read, and hashed when asked, with the GIL released: no other thread can
// see the object before it is returned. When the file ended early, the part read is copied, GIL
// held, into bytes of its length and the first object freed.
py::bytes read_after(mcore::ReadFile& f, ByteView prefix, mcore::Sha256* hash, const std::string& path) {
  std::uint64_t size = f.size();
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - prefix.size()) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  Py_ssize_t total = static_cast<Py_ssize_t>(prefix.size() + size);
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, total);
  if (!raw) throw py::error_already_set();
  auto* buf = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(raw));
  if (!prefix.empty()) std::memcpy(buf, prefix.data(), prefix.size());
  std::size_t got = 0;
  int err = 0;
  pycommon::without_gil([&] {
    try {
      got = f.read_into(buf + prefix.size(), static_cast<std::size_t>(size), hash);
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  });
  if (err) {
    Py_DECREF(raw);
    raise_os_error(err, path);
  }
  py::bytes whole = py::reinterpret_steal<py::bytes>(raw);
  if (got < size) {
    PyObject* part = PyBytes_FromStringAndSize(PyBytes_AS_STRING(raw), static_cast<Py_ssize_t>(prefix.size() + got));
    if (!part) throw py::error_already_set();
    whole = py::reinterpret_steal<py::bytes>(part);
  }
  return whole;
}

// SHA-256 of the open file's bytes, read in 1 MiB chunks without the GIL; n_read gets the count.
mcore::Digest hash_file(mcore::ReadFile& f, std::uint64_t& n_read, const std::string& path) {
  mcore::Sha256 h;
  int err = 0;
  pycommon::without_gil([&] {
    try {
      n_read = f.hash_up_to(f.size(), h, kHashChunk);
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  });
  if (err) raise_os_error(err, path);
  return h.finish();
}

mcore::Digest hash_tail(py::handle data, std::size_t from) {
  pycommon::Bytes b(data);
  mcore::Sha256 h;
  if (b.size() > from) pycommon::without_gil([&] { h.update(b.data() + from, b.size() - from); });
  return h.finish();
}

std::size_t as_size(py::handle n) { return static_cast<std::size_t>(pycommon::to_u64(n, PY_SSIZE_T_MAX, "lenth")); }

// Compares the head's body hash with digest; logs the two lines and gives the error on mismatch.
py::object check_body_hash(const Context& m, py::handle self, const mcore::Digest& digest) {
  py::object hashv = self.attr("imghd").attr("imgbody").attr("hashv");
  py::bytes d = pycommon::to_pybytes(digest);
  if (py_equal(hashv, d)) return py::int_(0);
  py::object trans = m.g.get("trans");
  m.log_mod(Level::Error, pycommon::format("VerifyImage failed, imghd.imgbody.hashv: %s != hash %s", trans(hashv), trans(d)));
  m.log_mod(Level::Error, pycommon::format("VerifyImage failed, hash value  in %s used to verify does not match", self.attr("headpath")));
  return m.code("InvalidBodyKeyHashError");
}

// A key path is usable when it exists and is a regular file; a path never configured (None) is not.
bool usable_key(py::handle path) {
  if (path.is_none()) return false;
  return is_usable_file(path);
}

py::int_ key_test(py::handle args, const char* union_file, const char* pub_file, const char* priv_file) {
  if (equals_int(args.attr("use_key_union"), 1)) return py::int_(usable_key(args.attr(union_file)) ? 1 : 0);
  bool ok = usable_key(args.attr(pub_file)) && usable_key(args.attr(priv_file));
  return py::int_(ok ? 1 : 0);
}

// The key paths a key test looks at, in its order; it stops at the first that is no key file.
std::vector<py::object> tested_key_paths(py::handle args, const char* union_file, const char* pub_file,
                                         const char* priv_file) {
  if (equals_int(args.attr("use_key_union"), 1)) return {args.attr(union_file)};
  return {args.attr(pub_file), args.attr(priv_file)};
}

// The file whose public key a signed boot-loader head carries: the system image's key.
py::object system_public_key_path(py::handle args) {
  return equals_int(args.attr("use_key_union"), 1) ? args.attr("keyfile") : args.attr("pubkeyfile");
}

// A key path that names a FIFO or a device would be read as a key: a FIFO fed by a key agent
// blocks the reader for ever, a device may never end. A key file larger than any key would be
// read whole by the key package (a 1 GB file held in memory). Such a path refuses the head with
// one error line and its code; building the head unsigned would pass for a good burn. 0 when the
// path is not refused.
py::object key_path_refused(const Context& m, py::handle path) {
  if (path.is_none()) return py::int_(0);
  if (const char* kind = special_file_kind(path)) {
    m.log_mod(Level::Error, pycommon::format("genimghd failed, key path: %s is %s, not a regular file", path, py::str(kind)));
    return m.code("FileNotExistErr");
  }
  if (pycommon::key_file_over_bound(path)) {
    m.log_mod(Level::Error, pycommon::format("genimghd failed, key path: %s is larger than the %d bytes a key file may hold",
                                             path, py::int_(mcore::kMaxKeyFileBytes)));
    return m.code("FileCheckErr");
  }
  return py::int_(0);
}

// The code of a key file the head's signing would read that is refused, else 0. Nothing is read
// here; a missing key file or a folder still means an unsigned head.
py::object signing_key_refused(const Context& m, py::handle args, bool system, bool bootloader) {
  if (!system && !bootloader) return py::int_(0);
  const std::vector<py::object> paths = system ? tested_key_paths(args, "keyfile", "pubkeyfile", "privkeyfile")
                                               : tested_key_paths(args, "keyfilebl", "pubkeyfilebl", "privkeyfilebl");
  for (const py::object& path : paths) {
    py::object ret = key_path_refused(m, path);
    if (!equals_int(ret, 0)) return ret;
    if (!usable_key(path)) return py::int_(0);  // not signed: the paths after it are not read
  }
  // A signed boot-loader head also carries the system image's public key.
  if (!bootloader) return py::int_(0);
  return key_path_refused(m, system_public_key_path(args));
}

bool non_empty(py::handle text) {
  Py_ssize_t n = PyObject_Size(text.ptr());
  if (n < 0) throw py::error_already_set();
  return n != 0;
}

bool optional_nonzero(py::handle args, const char* name) {
  return py::hasattr(args, name) && !equals_int(args.attr(name), 0);
}

py::bytes le32(py::handle v) { return v.attr("to_bytes")(32, "little"); }

struct BodyDigest {
  mcore::Digest digest{};
  std::uint64_t length = 0;
};
// Opens and hashes the body of a head build; returns false with ret set when the body is
// missing (logged) or cannot be opened (not logged).
bool digest_body(const Context& m, py::handle self, BodyDigest& out, py::object& ret) {
  py::object bodypath = self.attr("bodypath");
  if (!exists(bodypath)) {
    m.log_mod(Level::Error, pycommon::format("genimghd failed, src bin body path: %s does not exist", bodypath));
    ret = m.code("FileNotExistErr");
    return false;
  }
  std::string path;
  mcore::ReadFile f = open_path(bodypath, path);
  if (!f.is_open()) {
    ret = m.code("FileNotExistErr");
    return false;
  }
  out.digest = hash_file(f, out.length, path);
  return true;
}

// ---- set-up, identifiers, size ------------------------------------------------------------

void init_record(const Context& m, py::handle self) {
  self.attr("imgid") = 0;
  self.attr("imghd") = m.g.get("ImageHead")();
  self.attr("totalsize") = 0;
  self.attr("processize") = 0;
  self.attr("size") = 0;
  self.attr("bodypath") = py::str("");
  self.attr("headpath") = py::str("");
  self.attr("headcfgsrc") = 0;
  self.attr("dldstate") = 0;
  self.attr("dlderrval") = 0;
  self.attr("imgtype") = py::str("Normal");
  self.attr("burnaddr") = 0;
  self.attr("loadimgflag") = 0;
  self.attr("genimghdflag") = 0;
}

void init_info(py::handle self, py::handle args, py::handle imgtype) {
  self.attr("imgtype") = imgtype;
  self.attr("headpath") = args.attr("headpath").attr("strip")();
  self.attr("bodypath") = args.attr("bodypath").attr("strip")();
  self.attr("headcfgsrc") = non_empty(self.attr("headpath")) ? 1 : 0;
  self.attr("UpdateID")(imgtype);
}

void update_id(const Context& m, py::handle self, py::handle imgtype) {
  if (py_equal(imgtype, py::str("agentboot")) || py_equal(imgtype, py::str("bootloader"))) {
    self.attr("imgid") = m.g.get("OBMIDENTIFIER");
  } else if (py_equal(imgtype, py::str("system"))) {
    self.attr("imgid") = m.g.get("DKBIDENTIFIER");
  } else if (PyUnicode_Check(imgtype.ptr()) && PyUnicode_GetLength(imgtype.ptr()) > 8 &&
             py_equal(imgtype[py::slice(0, 8, 1)], py::str("flexfile"))) {
    self.attr("imgid") = m.g.get("FLEXIDENTIFIER");
  }
}

py::object total_size(const Context& m, py::handle self) {
  py::object bodypath = self.attr("bodypath");
  if (!exists(bodypath)) {
    m.log_mod(Level::Error, pycommon::format("GetImageSize failed, src bin body path: %s does not exist", bodypath));
    return py::int_(0);
  }
  py::object hd = self.attr("imghd").attr("lenth")();
  std::int64_t size = imagecore::file_size(fs_encode(bodypath));
  if (size < 0) return py::int_(0);  // vanished between the two looks
  return py::reinterpret_steal<py::object>(PyNumber_Add(hd.ptr(), py::int_(size).ptr()));
}

// ---- loading and verification --------------------------------------------------------------

// Reads a head file whole into `out`; nullopt when it was read, else the code to return. A file
// larger than any head is refused by its size before it is read, and a read error is named:
// each with one error line starting with `step`. A path that cannot be opened (a folder) gives
// FileNotExistErr without a line.
std::optional<py::object> read_head_file(const Context& m, py::handle headpath, const char* step, py::object& out) {
  pycommon::InputBytes in;
  try {
    in = pycommon::read_input_up_to(headpath, imagecore::kMaxHeadFileBytes);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    m.log_mod(Level::Error, pycommon::format("%s failed, head path: %s cannot be read: %s", py::str(step), headpath,
                                             e.value().attr("strerror")));
    return m.code("FileNotExistErr");
  }
  if (in.why == mcore::InputRefusal::TooLarge) {
    m.log_mod(Level::Error, pycommon::format("%s failed, head path: %s is larger than the %d bytes a head file may hold",
                                             py::str(step), headpath, py::int_(imagecore::kMaxHeadFileBytes)));
    return m.code("FileCheckErr");
  }
  if (in.data.is_none()) return m.code("FileNotExistErr");
  out = in.data;
  return std::nullopt;
}

py::object load_image(const Context& m, py::handle self) {
  py::object bodypath = self.attr("bodypath");
  if (!exists(bodypath)) {
    m.log_mod(Level::Error, pycommon::format("LoadImage failed, src bin body path: %s does not exist", bodypath));
    return m.code("FileNotExistErr");
  }
  py::object imghd = self.attr("imghd");
  std::size_t hd = as_size(imghd.attr("lenth")());
  py::bytes head = imghd.attr("to_bytes")();
  self.attr("data") = head;
  std::string path;
  mcore::ReadFile f = open_path(bodypath, path);
  if (!f.is_open()) return m.code("FileNotExistErr");
  pycommon::Bytes hb(head);
  mcore::Sha256 body_hash;
  py::bytes data = read_after(f, ByteView(hb.data(), hb.size()), &body_hash, path);
  Py_ssize_t len = PyBytes_GET_SIZE(data.ptr());
  self.attr("data") = data;
  self.attr("size") = len;
  self.attr("totalsize") = self.attr("size");
  // The body was hashed while it was read; a head whose length differs from its own bytes
  // is checked the slow way, exactly as VerifyImage splits.
  py::object ret = (hd == hb.size()) ? check_body_hash(m, self, body_hash.finish()) : self.attr("VerifyImage")();
  if (equals_int(ret, 0)) self.attr("SetLoadImgFlag")(1);
  return ret;
}

py::object load_image_file(const Context& m, py::handle self) {
  py::object bodypath = self.attr("bodypath");
  py::object headpath = self.attr("headpath");
  if (!exists(bodypath)) {
    m.log_mod(Level::Error, pycommon::format("LoadImageFile failed, src bin body path: %s does not exist", bodypath));
    return m.code("FileNotExistErr");
  }
  if (!exists(headpath)) {
    m.log_mod(Level::Error, pycommon::format("LoadImageFile failed, head path: %s does not exist", headpath));
    return m.code("FileNotExistErr");
  }
  py::object head;
  if (std::optional<py::object> refused = read_head_file(m, headpath, "LoadImageFile", head)) return *refused;
  self.attr("data") = head;
  std::string bpath;
  mcore::ReadFile bf = open_path(bodypath, bpath);
  if (!bf.is_open()) return m.code("FileNotExistErr");
  pycommon::Bytes hb(head);
  py::bytes data = read_after(bf, ByteView(hb.data(), hb.size()), nullptr, bpath);
  self.attr("data") = data;
  self.attr("size") = PyBytes_GET_SIZE(data.ptr());
  self.attr("totalsize") = self.attr("size");
  try {
    self.attr("LoadImghd")();
  } catch (py::error_already_set& e) {
    // A head that declares more than was loaded (a patch package of up to 4 GiB) is a bad
    // head like any other: a result code, not an exception.
    if (!e.matches(PyExc_IndexError)) throw;
    m.log_mod(Level::Error, pycommon::format("LoadImageFile failed, the head in %s does not fit in the %d bytes loaded",
                                             headpath, self.attr("size")));
    return m.code("InvalidBodyKeyHashError");
  }
  return self.attr("VerifyImage")();
}

py::object recfg_body_path(const Context& m, py::handle self, py::handle bodypath) {
  if (!exists(bodypath)) {
    m.log_mod(Level::Error, pycommon::format("ReConfigBodyPapth failed,  body path: %s does not exist", bodypath));
    return m.code("FileNotExistErr");
  }
  self.attr("bodypath") = bodypath;
  return py::int_(0);
}

// ---- head generation and signing -----------------------------------------------------------

// Runs a call of the key package that reads the key file at path. A file it cannot use (empty,
// cut short, garbage, unreadable) refuses the head with one error line naming the file and the
// package's reason, and FileCheckErr; the package never puts key material in its texts. An
// interrupt goes on to the caller.
template <class F>
std::optional<py::object> with_key_file(const Context& m, py::handle path, F&& call) {
  try {
    call();
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    m.log_mod(Level::Error, pycommon::format("genimghd failed, key path: %s holds no usable key (%s: %s)", path,
                                             e.type().attr("__name__"), py::str(e.value())));
    return m.code("FileCheckErr");
  }
}

// The private key file the key package loads for the name: the union file, else the private
// file of the pair.
py::object private_key_path(py::handle args, bool system) {
  const bool union_key = equals_int(args.attr("use_key_union"), 1);
  if (system) return args.attr(union_key ? "keyfile" : "privkeyfile");
  return args.attr(union_key ? "keyfilebl" : "privkeyfilebl");
}

// Loads the key the image's kind signs with when its key files are there; from then on the
// key lock is held. `sign` tells whether a key was loaded; the result is 0 or the code of a key
// file the package could not use.
py::object load_signing_key(const Context& m, py::handle self, py::handle args, bool system, bool bootloader,
                            KeyLock& key, bool& sign) {
  sign = false;
  const char* name = nullptr;
  if (system && equals_int(self.attr("IsSysKeyExist")(args), 1))
    name = "appkey";
  else if (bootloader && equals_int(self.attr("IsBlKeyExist")(args), 1))
    name = "blkey";
  if (!name) return py::int_(0);
  key.acquire();
  if (std::optional<py::object> bad = with_key_file(m, private_key_path(args, system), [&] {
        m.g.attr("Dornvik", "ECCInit")(args, name);
      }))
    return *bad;
  sign = true;
  return py::int_(0);
}

// Signs the body digest (as a little-endian number) with the loaded key into the head's body
// part; a bootloader's head also carries the public key. 0, or the code of a public key file
// the package could not use.
py::object sign_body(const Context& m, py::handle ib, py::handle args, const mcore::Digest& digest, bool bootloader) {
  py::object int_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
  py::object value = int_type.attr("from_bytes")(pycommon::to_pybytes(digest), "little");
  py::object dornvik = m.g.get("Dornvik");
  py::object k = dornvik.attr("randrange")(1, dornvik.attr("n"));
  py::object sig = dornvik.attr("privkey").attr("sign")(value, k);
  py::bytes signature = py::reinterpret_steal<py::bytes>(
      PyNumber_Add(le32(sig.attr("r")).ptr(), le32(sig.attr("s")).ptr()));
  if (!signature) throw py::error_already_set();
  ib.attr("SetSign")(signature);
  m.log_mod(Level::Log, pycommon::format("GenImgHdBuf ECC Sign:%s", m.g.get("trans")(signature)));
  if (bootloader) {
    py::object path = system_public_key_path(args);
    py::object pub = py::none();
    if (std::optional<py::object> bad = with_key_file(m, path, [&] { pub = dornvik.attr("GetPubkey")(args, path); }))
      return *bad;
    if (!pub.is_none()) ib.attr("SetPubkey")(pub);
  }
  return py::int_(0);
}

py::object gen_img_hd_buf(const Context& m, py::handle self, py::handle args) {
  BodyDigest body;
  py::object ret;
  if (!digest_body(m, self, body, ret)) return ret;
  py::bytes digest = pycommon::to_pybytes(body.digest);

  py::object imgid = args.attr("imgid");
  bool system = py_equal(imgid, m.g.get("DKBIDENTIFIER"));
  bool bootloader = py_equal(imgid, m.g.get("OBMIDENTIFIER"));
  ret = signing_key_refused(m, args, system, bootloader);
  if (!equals_int(ret, 0)) return ret;
  KeyLock key;
  bool sign = false;
  ret = load_signing_key(m, self, args, system, bootloader, key, sign);
  if (!equals_int(ret, 0)) return ret;

  py::object head = m.g.get("ImageHead")();
  py::object ib = head.attr("imgbody");
  if (!py::hasattr(args, "burnaddr")) {
    if (system) ib.attr("SetBurnAddr")(args.attr("sysburnaddr"));
  } else {
    ib.attr("SetBurnAddr")(args.attr("burnaddr"));
  }
  ib.attr("SetIdentifier")(imgid);
  ib.attr("SetHashValue")(digest);
  if (sign) {
    ret = sign_body(m, ib, args, body.digest, bootloader);
    key.release();
    if (!equals_int(ret, 0)) return ret;  // the record keeps its former head
  }
  ib.attr("imagesize") = body.length;
  if (equals_int(args.attr("gpppkg"), 1) && bootloader) head.attr("UpdateGpp")();
  head.attr("UpdateHashIH")(args.attr("ghash"));
  self.attr("imghd") = head;
  return py::int_(0);
}

py::object gen_ag_img_hd_buf(const Context& m, py::handle self, py::handle args) {
  BodyDigest body;
  py::object ret;
  if (!digest_body(m, self, body, ret)) return ret;
  py::object head = m.g.get("ImageHead")();
  if (optional_nonzero(args, "pullup_qspi")) {
    head.attr("reserved0").attr("set_pullup_qspi")(1);
    m.log_mod(Level::Log, pycommon::format("pullup_qspi %d", args.attr("pullup_qspi")));
  }
  py::object ib = head.attr("imgbody");
  py::object imgid = args.attr("imgid");
  ib.attr("SetIdentifier")(imgid);
  ib.attr("SetHashValue")(pycommon::to_pybytes(body.digest));
  ib.attr("imagesize") = body.length;
  py::object agbaud = args.attr("agbaud");
  if (!equals_int(agbaud, 0) && py_equal(imgid, m.g.get("OBMIDENTIFIER"))) head.attr("SetBaud")(agbaud);
  head.attr("UpdateHashIH")(args.attr("ghash"));
  self.attr("imghd") = head;
  return py::int_(0);
}

// ---- head selection and head files ---------------------------------------------------------

// GenImghd's first branch: the head comes from the configured head file.
py::object load_head_file(const Context& m, py::handle self, py::handle headpath) {
  m.log_mod(Level::Debug, "GenImghd Branch1");
  if (!exists(headpath)) {
    m.log_mod(Level::Error, pycommon::format("genimghd failed, head path: %s does not exist", headpath));
    return m.code("FileNotExistErr");
  }
  py::object bytes;
  if (std::optional<py::object> refused = read_head_file(m, headpath, "genimghd", bytes)) return *refused;
  self.attr("imghd").attr("from_bytes")(bytes);
  m.log_mod(Level::Log, pycommon::format("genimghd load buf from head path: %s exist", headpath));
  self.attr("SetGenImgHdFlag")(1);
  return py::int_(0);
}

py::object gen_imghd(const Context& m, py::handle self, py::handle args) {
  if (py_equal(args.attr("imgid"), m.g.get("FLEXIDENTIFIER"))) {
    py::object ret = self.attr("GenImgHdBuf")(args);
    if (equals_int(ret, 0)) self.attr("SetGenImgHdFlag")(1);
    return ret;
  }
  py::object headpath = self.attr("headpath");
  if (equals_int(self.attr("headcfgsrc"), 1) && non_empty(headpath)) return load_head_file(m, self, headpath);
  m.log_mod(Level::Debug, "GenImghd Branch2");
  py::object ret = self.attr("GenImgHdBuf")(args);
  if (!equals_int(ret, 0)) return ret;
  if (optional_nonzero(args, "genhead")) {
    ret = self.attr("GenHeadBin")(self.attr("imghd"));
    if (equals_int(ret, 0)) self.attr("SetGenImgHdFlag")(1);
    return ret;
  }
  self.attr("GenHeadBinSkip")(self.attr("imghd"));
  self.attr("SetGenImgHdFlag")(1);
  return py::int_(0);
}

// GenImghdForce's write to the configured head path: the result, or nothing when the path is a
// folder or its folder is missing (warned; the head file beside the body is written instead).
std::optional<py::object> write_configured_head(const Context& m, py::handle self, py::handle headpath) {
  if (is_dir(headpath)) {
    m.log_mod(Level::Warn, pycommon::format("path %s is dir, will be ignored!!!", headpath));
    return std::nullopt;
  }
  std::string path = fs_encode(headpath);
  char cwd[4096];
  std::string folder = imagecore::dir_name(imagecore::absolute_path(path, ::getcwd(cwd, sizeof cwd) ? cwd : "/"));
  if (!imagecore::is_folder(folder)) {
    m.log_mod(Level::Warn, pycommon::format("%s do not exist , will be ignored!!!", fs_decode(folder)));
    return std::nullopt;
  }
  py::bytes bytes = self.attr("imghd").attr("to_bytes")();
  pycommon::Bytes b(bytes);
  if (!zcommon::replace_file_atomically(path, b.data(), b.size())) return m.code("FileNotExistErr");
  m.log_mod(Level::Log, pycommon::format("GenImghdForce file %s success", headpath));
  return py::object(py::int_(0));
}

py::object gen_imghd_force(const Context& m, py::handle self, py::handle args) {
  if (py_equal(args.attr("imgid"), m.g.get("FLEXIDENTIFIER"))) {
    m.log_mod(Level::Log, "genimghd skip,  file with imgid FLEXIDENTIFIER does not need genimghd file");
    return py::int_(0);
  }
  py::object ret = self.attr("GenImgHdBuf")(args);
  if (!equals_int(ret, 0)) return ret;
  py::object headpath = self.attr("headpath");
  if (non_empty(headpath)) {
    if (std::optional<py::object> written = write_configured_head(m, self, headpath)) return *written;
  }
  return self.attr("GenHeadBin")(self.attr("imghd"));
}

py::object gen_head_bin(const Context& m, py::handle self, py::handle imghd) {
  py::object bodypath = self.attr("bodypath");
  std::string name = imagecore::head_file_name(fs_encode(bodypath));
  m.log_mod(Level::Log, pycommon::format("GenHeadBin bodypath %s", bodypath));
  py::bytes bytes = imghd.attr("to_bytes")();
  pycommon::Bytes b(bytes);
  if (!zcommon::replace_file_atomically(name, b.data(), b.size())) return m.code("FileNotExistErr");
  py::object headpath = fs_decode(name);
  self.attr("headpath") = headpath;
  m.log_mod(Level::Log, pycommon::format("GenHeadBin %s success", headpath));
  return py::int_(0);
}

// ---- the methods by group ------------------------------------------------------------------

// A download-state setter that also clears the error value.
void add_state_setter(py::handle cls, const char* method, const char* state) {
  add_method(cls, method, [state](py::object self) {
    self.attr("dldstate") = self.attr(state);
    self.attr("dlderrval") = 0;
  }, py::arg("self"));
}

void bind_record(py::handle cls, const Context& m) {
  add_method(cls, "__init__", [m](py::object self) { init_record(m, self); }, py::arg("self"));
  add_method(cls, "InitInfo", [](py::object self, py::object args, py::object imgtype) {
    init_info(self, args, imgtype);
  }, py::arg("self"), py::arg("args"), py::arg("imgtype"));
  add_method(cls, "UpdateID", [m](py::object self, py::object imgtype) { update_id(m, self, imgtype); },
             py::arg("self"), py::arg("imgtype"));
  add_accessors(cls, {{"SetBurnAddr", "burnaddr", "addr"}});
  add_method(cls, "ResetDLD", [](py::object self) {
    for (const char* a : {"totalsize", "processize", "size", "dldstate", "dlderrval"}) self.attr(a) = 0;
  }, py::arg("self"));
  add_accessors(cls, {{"SetLoadImgFlag", "loadimgflag", "loadimgflag"},
                      {"GetLoadImgFlag", "loadimgflag", nullptr},
                      {"SetGenImgHdFlag", "genimghdflag", "genimghdflag"},
                      {"GetGenImgHdFlag", "genimghdflag", nullptr}});
  add_method(cls, "GetTotalSize", [m](py::object self) { return total_size(m, self); }, py::arg("self"));
}

void bind_download_state(py::handle cls) {
  add_accessors(cls, {{"SetDLDState", "dldstate", "stat"}});
  add_state_setter(cls, "SetDLDStart", "dldstart");
  add_state_setter(cls, "SetDLDSuccess", "dldsuccess");
  add_method(cls, "SetDLDFail", [](py::object self, py::object err) {
    self.attr("dldstate") = self.attr("dldfail");
    self.attr("dlderrval") = err;
  }, py::arg("self"), py::arg("err"));
  add_state_setter(cls, "SetDLDIdle", "dldidle");
  add_method(cls, "SetDLDSkip", [](py::object self) { self.attr("dldstate") = self.attr("dldskip"); },
             py::arg("self"));
  add_method(cls, "getint32", [](py::object, py::object data) {
    pycommon::Bytes b(data);
    return py::int_(imagecore::read_u32(ByteView(b.data(), b.size()), 0));
  }, py::arg("self"), py::arg("data"));
}

void bind_loading(py::handle cls, const Context& m) {
  add_method(cls, "VerifyImage", [m](py::object self) {
    std::size_t hd = as_size(self.attr("imghd").attr("lenth")());
    return check_body_hash(m, self, hash_tail(self.attr("data"), hd));
  }, py::arg("self"));
  add_method(cls, "LoadImghd", [](py::object self) { self.attr("imghd").attr("from_bytes")(self.attr("data")); },
             py::arg("self"));
  add_method(cls, "LoadImage", [m](py::object self, py::object /*args*/) { return load_image(m, self); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "LoadImageFile", [m](py::object self, py::object /*args*/) { return load_image_file(m, self); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "ReCfgBodyPath", [m](py::object self, py::object bodypath) {
    return recfg_body_path(m, self, bodypath);
  }, py::arg("self"), py::arg("bodypath"));
}

void bind_head_building(py::handle cls, const Context& m) {
  add_method(cls, "IsSysKeyExist", [](py::object, py::object args) {
    return key_test(args, "keyfile", "pubkeyfile", "privkeyfile");
  }, py::arg("self"), py::arg("args"));
  add_method(cls, "IsBlKeyExist", [](py::object, py::object args) {
    return key_test(args, "keyfilebl", "pubkeyfilebl", "privkeyfilebl");
  }, py::arg("self"), py::arg("args"));
  add_method(cls, "GenImgHdBuf", [m](py::object self, py::object args) { return gen_img_hd_buf(m, self, args); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "GenAgImgHdBuf", [m](py::object self, py::object args) { return gen_ag_img_hd_buf(m, self, args); },
             py::arg("self"), py::arg("args"));
}

void bind_head_files(py::handle cls, const Context& m) {
  add_method(cls, "GenImghd", [m](py::object self, py::object args) { return gen_imghd(m, self, args); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "GenAgImghd", [](py::object self, py::object args) { return self.attr("GenAgImgHdBuf")(args); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "GenImghdForce", [m](py::object self, py::object args) { return gen_imghd_force(m, self, args); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "GenHeadBin", [m](py::object self, py::object imghd) { return gen_head_bin(m, self, imghd); },
             py::arg("self"), py::arg("imghd"));
  add_method(cls, "GenHeadBinSkip", [m](py::object, py::object /*imghd*/) {
    m.log_mod(Level::Log, "GenHeadBin skip");
    return py::int_(0);
  }, py::arg("self"), py::arg("imghd"));
}

}  // namespace

void bind_image_info(py::module_& mod, const Context& m) {
  py::object cls = pycommon::make_class(mod, "ImageInfo");
  // Download states, copied once when the class is made.
  for (const char* s : {"dldidle", "dldstart", "dldsuccess", "dldfail", "dldskip"})
    cls.attr(s) = m.code((std::string("g") + s).c_str());
  bind_record(cls, m);
  bind_download_state(cls);
  bind_loading(cls, m);
  bind_head_building(cls, m);
  bind_head_files(cls, m);
}

}  // namespace imagepy

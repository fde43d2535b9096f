// ImageInfo: the record of one image (paths, identifier, head, loaded bytes, download state),
// with loading and verification, head generation and signing, head selection and head files.
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "image_py.hpp"
#include "imagecore/files.hpp"
#include "imagecore/head_file.hpp"
#include "imagecore/keys.hpp"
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

// Runs a read of the file at path with the GIL released; a read error raises OSError naming it.
template <class F>
void read_released(const std::string& path, F&& read) {
  int err = 0;
  pycommon::without_gil([&] {
    try {
      read();
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
  });
  if (err) pycommon::detail::raise_read_error(err, fs_decode(path));
}

mcore::ReadFile open_path(py::handle path, std::string& encoded) {
  encoded = fs_encode(path);
  return mcore::open_for_read(encoded);
}

// A new bytes object holding prefix followed by the rest of the open file, up to size bytes
// (its size when it was checked). The file is read, and hashed when asked, with the GIL released:
// no other thread can see the object before it is returned. When the file ended early, the part
// read is copied, GIL held, into bytes of its length and the first object freed.
py::bytes read_after(mcore::ReadFile& f, std::uint64_t size, ByteView prefix, mcore::Sha256* hash,
                     const std::string& path) {
  if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) - prefix.size()) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
  py::object whole = pycommon::detail::new_bytes(prefix.size() + size);
  std::uint8_t* buf = pycommon::detail::bytes_data(whole);
  if (!prefix.empty()) std::memcpy(buf, prefix.data(), prefix.size());
  std::size_t got = 0;
  read_released(path, [&] { got = f.read_into(buf + prefix.size(), static_cast<std::size_t>(size), hash); });
  if (got < size) {
    py::object part = pycommon::detail::new_bytes(prefix.size() + got);
    std::memcpy(pycommon::detail::bytes_data(part), buf, prefix.size() + got);
    whole = std::move(part);
  }
  return whole;
}

// SHA-256 of the open file's first size bytes (its size when it was checked), read in 1 MiB
// chunks without the GIL; n_read gets the count.
mcore::Digest hash_file(mcore::ReadFile& f, std::uint64_t size, std::uint64_t& n_read, const std::string& path) {
  mcore::Sha256 h;
  read_released(path, [&] { n_read = f.hash_up_to(size, h, kHashChunk); });
  return h.finish();
}

mcore::Digest hash_tail(py::handle data, std::size_t from) {
  pycommon::Bytes b(data);
  mcore::Sha256 h;
  if (b.size() > from) pycommon::without_gil([&] { h.update(b.data() + from, b.size() - from); });
  return h.finish();
}

// A body longer than a head's 32-bit imagesize can say is refused with one error line starting
// with `step` and FileCheckErr: its head would describe the size modulo 2^32. nullopt when size
// fits.
std::optional<py::object> body_refused(const Context& m, const char* step, py::handle bodypath, std::uint64_t size) {
  if (size <= imagecore::kMaxBodyBytes) return std::nullopt;
  m.log_mod(Level::Error, pycommon::format("%s failed, src bin body path: %s holds %d bytes, more than the %d an "
                                           "image head can describe",
                                           py::str(step), bodypath, py::int_(size), py::int_(imagecore::kMaxBodyBytes)));
  return m.code("FileCheckErr");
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

// ---- key files -------------------------------------------------------------------------------

using imagecore::KeyFile;
using imagecore::SigningKey;

bool use_union(py::handle args) { return equals_int(args.attr("use_key_union"), 1); }

// The configured path of the file `which` picks for the key, read now.
py::object key_path(py::handle args, SigningKey key, KeyFile (*which)(bool use_union)) {
  return args.attr(imagecore::key_file_setting(key, which(use_union(args))));
}

// The key settings of one call, each path read once, when first needed. None, and a name no file
// can have, are a missing file; a value that is no path raises TypeError when it is looked at.
class KeySettings {
 public:
  explicit KeySettings(py::handle args) : args_(args) {}
  py::object path(SigningKey key, KeyFile file) {
    py::object& slot = seen_[static_cast<int>(key) * 3 + static_cast<int>(file)];
    if (!slot) slot = args_.attr(imagecore::key_file_setting(key, file));
    return slot;
  }
  imagecore::KeyPathLookup lookup() {
    return [this](SigningKey key, KeyFile file) -> imagecore::KeyPath {
      py::object p = path(key, file);
      std::string encoded;
      if (p.is_none() || !pycommon::detail::encode_path(p, encoded)) return std::nullopt;
      return encoded;
    };
  }

 private:
  py::handle args_;
  py::object seen_[6];
};

py::int_ key_test(py::handle args, SigningKey key) {
  KeySettings keys(args);
  const bool u = use_union(args);
  return py::int_(imagecore::key_present(key, u, keys.lookup()) ? 1 : 0);
}

// Refuses the head for a key file: its error line and its code.
py::object refuse_key_file(const Context& m, py::handle path, const imagecore::KeyFileVerdict& v) {
  m.log_mod(Level::Error, text_of(imagecore::key_file_line(v, shown(path))));
  return m.code(imagecore::key_file_code(v.cause));
}

// The code of a key file the head's signing would read that is refused, else 0. Nothing is read
// here; a missing key file or a folder still means an unsigned head. Every setting the key test
// looks at is read first, so a missing one fails the build whatever the files are.
py::object signing_key_refused(const Context& m, py::handle args, SigningKey key) {
  KeySettings keys(args);
  const bool u = use_union(args);
  for (KeyFile f : imagecore::tested_key_files(u)) keys.path(key, f);
  std::optional<imagecore::RefusedKeyFile> bad = imagecore::first_refused_key_file(key, u, keys.lookup());
  if (!bad) return py::int_(0);
  return refuse_key_file(m, keys.path(bad->key, bad->file), bad->verdict);
}

bool non_empty(py::handle text) {
  Py_ssize_t n = PyObject_Size(text.ptr());
  if (n < 0) throw py::error_already_set();
  return n != 0;
}

bool optional_nonzero(py::handle args, const char* name) {
  return py::hasattr(args, name) && !equals_int(args.attr(name), 0);
}

py::bytes le32(py::handle v) { return pycommon::call_method(v, "to_bytes", 32, "little"); }

// Whether a configured path exists; when it does not, one error line naming the step and the path.
bool exists_or_logged(const Context& m, const char* step, const char* what, py::handle path) {
  if (exists(path)) return true;
  m.log_mod(Level::Error, pycommon::format("%s failed, %s: %s does not exist", py::str(step), py::str(what), path));
  return false;
}

struct BodyDigest {
  mcore::Digest digest{};
  std::uint64_t length = 0;
};
// Opens and hashes the body of a head build; returns false with ret set when the body is
// missing (logged) or cannot be opened (not logged).
bool digest_body(const Context& m, py::handle self, BodyDigest& out, py::object& ret) {
  py::object bodypath = self.attr("bodypath");
  if (!exists_or_logged(m, "genimghd", "src bin body path", bodypath)) {
    ret = m.code("FileNotExistErr");
    return false;
  }
  std::string path;
  mcore::ReadFile f = open_path(bodypath, path);
  if (!f.is_open()) {
    ret = m.code("FileNotExistErr");
    return false;
  }
  const std::uint64_t size = f.size();
  if (std::optional<py::object> refused = body_refused(m, "genimghd", bodypath, size)) {
    ret = *refused;
    return false;
  }
  out.digest = hash_file(f, size, out.length, path);
  return true;
}

// ---- set-up, identifiers, size ------------------------------------------------------------

void init_record(const Context& m, py::handle self) {
  self.attr("imgid") = 0;
  self.attr("imghd") = pycommon::call_object(m.g.get("ImageHead"));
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
  self.attr("headpath") = pycommon::call_method(args.attr("headpath"), "strip");
  self.attr("bodypath") = pycommon::call_method(args.attr("bodypath"), "strip");
  self.attr("headcfgsrc") = non_empty(self.attr("headpath")) ? 1 : 0;
  pycommon::call_method(self, "UpdateID", imgtype);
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
  if (!exists_or_logged(m, "GetImageSize", "src bin body path", bodypath)) return py::int_(0);
  py::object hd = pycommon::call_method(self.attr("imghd"), "lenth");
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
  using imagecore::HeadFileCause;
  imagecore::HeadFileVerdict v;
  pycommon::InputBytes in;
  pycommon::NotedError e = pycommon::python_error([&] {
    in = pycommon::read_input_up_to(headpath, imagecore::kMaxHeadFileBytes);
    if (in.why == mcore::InputRefusal::TooLarge)
      v.cause = HeadFileCause::TooLarge;
    else if (in.data.is_none())
      v.cause = HeadFileCause::NotOpened;
  }, PyExc_OSError);
  if (e) {
    v.cause = HeadFileCause::Unreadable;
    v.error_text = shown(e->value().attr("strerror"));
  }
  if (v.cause == HeadFileCause::None) {
    out = in.data;
    return std::nullopt;
  }
  const std::string line = imagecore::head_file_line(v, step, shown(headpath));
  if (!line.empty()) m.log_mod(Level::Error, text_of(line));
  return m.code(imagecore::head_file_code(v.cause));
}

// Stores the head's bytes followed by the body's in the record's data, their length in size and
// totalsize; the body is hashed into `hash` when given. The step's error code when the body
// cannot be opened (data then holds the head alone) or is too large for a head to describe.
std::optional<py::object> load_body_after(const Context& m, const char* step, py::handle self, py::handle bodypath,
                                          py::handle head, mcore::Sha256* hash) {
  self.attr("data") = head;
  std::string path;
  mcore::ReadFile f = open_path(bodypath, path);
  if (!f.is_open()) return m.code("FileNotExistErr");
  const std::uint64_t size = f.size();
  if (std::optional<py::object> refused = body_refused(m, step, bodypath, size)) return refused;
  pycommon::Bytes hb(head);
  py::bytes data = read_after(f, size, ByteView(hb.data(), hb.size()), hash, path);
  self.attr("data") = data;
  self.attr("size") = PyBytes_GET_SIZE(data.ptr());
  self.attr("totalsize") = self.attr("size");
  return std::nullopt;
}

py::object load_image(const Context& m, py::handle self) {
  py::object bodypath = self.attr("bodypath");
  if (!exists_or_logged(m, "LoadImage", "src bin body path", bodypath)) return m.code("FileNotExistErr");
  py::object imghd = self.attr("imghd");
  std::size_t hd = as_size(pycommon::call_method(imghd, "lenth"));
  py::bytes head = pycommon::call_method(imghd, "to_bytes");
  mcore::Sha256 body_hash;
  if (std::optional<py::object> refused = load_body_after(m, "LoadImage", self, bodypath, head, &body_hash))
    return *refused;
  // The body was hashed while it was read; a head whose length differs from its own bytes
  // is checked the slow way, exactly as VerifyImage splits.
  const bool whole_head = hd == static_cast<std::size_t>(PyBytes_GET_SIZE(head.ptr()));
  py::object ret = whole_head ? check_body_hash(m, self, body_hash.finish()) : pycommon::call_method(self, "VerifyImage");
  if (equals_int(ret, 0)) pycommon::call_method(self, "SetLoadImgFlag", 1);
  return ret;
}

py::object load_image_file(const Context& m, py::handle self) {
  py::object bodypath = self.attr("bodypath");
  py::object headpath = self.attr("headpath");
  if (!exists_or_logged(m, "LoadImageFile", "src bin body path", bodypath) ||
      !exists_or_logged(m, "LoadImageFile", "head path", headpath))
    return m.code("FileNotExistErr");
  py::object head;
  if (std::optional<py::object> refused = read_head_file(m, headpath, "LoadImageFile", head)) return *refused;
  if (std::optional<py::object> refused = load_body_after(m, "LoadImageFile", self, bodypath, head, nullptr))
    return *refused;
  // A head that declares more than was loaded (a patch package of up to 4 GiB) is a bad head
  // like any other: a result code, not an exception.
  if (pycommon::python_error([&] { pycommon::call_method(self, "LoadImghd"); }, PyExc_IndexError)) {
    m.log_mod(Level::Error, pycommon::format("LoadImageFile failed, the head in %s does not fit in the %d bytes loaded",
                                             headpath, self.attr("size")));
    return m.code("InvalidBodyKeyHashError");
  }
  return pycommon::call_method(self, "VerifyImage");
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
  pycommon::NotedError e = pycommon::python_error(std::forward<F>(call), PyExc_Exception);
  if (!e) return std::nullopt;
  imagecore::KeyFileVerdict v;
  v.cause = imagecore::KeyFileCause::NoUsableKey;
  v.error_type = shown(e->type().attr("__name__"));
  v.error_text = shown(e->value());
  return refuse_key_file(m, path, v);
}

// Loads the key the image's kind signs with when its key files are there; from then on the
// key lock is held. `sign` tells whether a key was loaded; the result is 0 or the code of a key
// file the package could not use.
py::object load_signing_key(const Context& m, py::handle self, py::handle args, SigningKey which, KeyLock& key,
                            bool& sign) {
  sign = false;
  const char* test = which == SigningKey::System ? "IsSysKeyExist" : "IsBlKeyExist";
  if (!equals_int(pycommon::call_method(self, test, args), 1)) return py::int_(0);
  key.acquire();
  const char* name = imagecore::key_package_name(which);
  if (std::optional<py::object> bad = with_key_file(m, key_path(args, which, imagecore::private_key_file), [&] {
        pycommon::call_object(m.g.attr("Dornvik", "ECCInit"), args, name);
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
  py::object value = pycommon::call_method(int_type, "from_bytes", pycommon::to_pybytes(digest), "little");
  py::object dornvik = m.g.get("Dornvik");
  py::object k = pycommon::call_method(dornvik, "randrange", 1, dornvik.attr("n"));
  py::object sig = pycommon::call_method(dornvik.attr("privkey"), "sign", value, k);
  py::bytes signature = py::reinterpret_steal<py::bytes>(
      PyNumber_Add(le32(sig.attr("r")).ptr(), le32(sig.attr("s")).ptr()));
  if (!signature) throw py::error_already_set();
  pycommon::call_method(ib, "SetSign", signature);
  m.log_mod(Level::Log, pycommon::format("GenImgHdBuf ECC Sign:%s", pycommon::call_object(m.g.get("trans"), signature)));
  if (bootloader) {
    py::object path = key_path(args, SigningKey::System, imagecore::public_key_file);
    py::object pub = py::none();
    if (std::optional<py::object> bad = with_key_file(m, path, [&] { pub = pycommon::call_method(dornvik, "GetPubkey", args, path); }))
      return *bad;
    if (!pub.is_none()) pycommon::call_method(ib, "SetPubkey", pub);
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
  KeyLock key;
  bool sign = false;
  if (system || bootloader) {
    const SigningKey which = system ? SigningKey::System : SigningKey::BootLoader;
    ret = signing_key_refused(m, args, which);
    if (!equals_int(ret, 0)) return ret;
    ret = load_signing_key(m, self, args, which, key, sign);
    if (!equals_int(ret, 0)) return ret;
  }

  py::object head = pycommon::call_object(m.g.get("ImageHead"));
  py::object ib = head.attr("imgbody");
  if (!py::hasattr(args, "burnaddr")) {
    if (system) pycommon::call_method(ib, "SetBurnAddr", args.attr("sysburnaddr"));
  } else {
    pycommon::call_method(ib, "SetBurnAddr", args.attr("burnaddr"));
  }
  pycommon::call_method(ib, "SetIdentifier", imgid);
  pycommon::call_method(ib, "SetHashValue", digest);
  if (sign) {
    ret = sign_body(m, ib, args, body.digest, bootloader);
    key.release();
    if (!equals_int(ret, 0)) return ret;  // the record keeps its former head
  }
  ib.attr("imagesize") = body.length;
  if (equals_int(args.attr("gpppkg"), 1) && bootloader) pycommon::call_method(head, "UpdateGpp");
  pycommon::call_method(head, "UpdateHashIH", args.attr("ghash"));
  self.attr("imghd") = head;
  return py::int_(0);
}

py::object gen_ag_img_hd_buf(const Context& m, py::handle self, py::handle args) {
  BodyDigest body;
  py::object ret;
  if (!digest_body(m, self, body, ret)) return ret;
  py::object head = pycommon::call_object(m.g.get("ImageHead"));
  if (optional_nonzero(args, "pullup_qspi")) {
    pycommon::call_method(head.attr("reserved0"), "set_pullup_qspi", 1);
    m.log_mod(Level::Log, pycommon::format("pullup_qspi %d", args.attr("pullup_qspi")));
  }
  py::object ib = head.attr("imgbody");
  py::object imgid = args.attr("imgid");
  pycommon::call_method(ib, "SetIdentifier", imgid);
  pycommon::call_method(ib, "SetHashValue", pycommon::to_pybytes(body.digest));
  ib.attr("imagesize") = body.length;
  py::object agbaud = args.attr("agbaud");
  if (!equals_int(agbaud, 0) && py_equal(imgid, m.g.get("OBMIDENTIFIER"))) pycommon::call_method(head, "SetBaud", agbaud);
  pycommon::call_method(head, "UpdateHashIH", args.attr("ghash"));
  self.attr("imghd") = head;
  return py::int_(0);
}

// ---- head selection and head files ---------------------------------------------------------

// GenImghd's first branch: the head comes from the configured head file.
py::object load_head_file(const Context& m, py::handle self, py::handle headpath) {
  m.log_mod(Level::Debug, "GenImghd Branch1");
  if (!exists_or_logged(m, "genimghd", "head path", headpath)) return m.code("FileNotExistErr");
  py::object bytes;
  if (std::optional<py::object> refused = read_head_file(m, headpath, "genimghd", bytes)) return *refused;
  pycommon::call_method(self.attr("imghd"), "from_bytes", bytes);
  m.log_mod(Level::Log, pycommon::format("genimghd load buf from head path: %s exist", headpath));
  pycommon::call_method(self, "SetGenImgHdFlag", 1);
  return py::int_(0);
}

py::object gen_imghd(const Context& m, py::handle self, py::handle args) {
  if (py_equal(args.attr("imgid"), m.g.get("FLEXIDENTIFIER"))) {
    py::object ret = pycommon::call_method(self, "GenImgHdBuf", args);
    if (equals_int(ret, 0)) pycommon::call_method(self, "SetGenImgHdFlag", 1);
    return ret;
  }
  py::object headpath = self.attr("headpath");
  if (equals_int(self.attr("headcfgsrc"), 1) && non_empty(headpath)) return load_head_file(m, self, headpath);
  m.log_mod(Level::Debug, "GenImghd Branch2");
  py::object ret = pycommon::call_method(self, "GenImgHdBuf", args);
  if (!equals_int(ret, 0)) return ret;
  if (optional_nonzero(args, "genhead")) {
    ret = pycommon::call_method(self, "GenHeadBin", self.attr("imghd"));
    if (equals_int(ret, 0)) pycommon::call_method(self, "SetGenImgHdFlag", 1);
    return ret;
  }
  pycommon::call_method(self, "GenHeadBinSkip", self.attr("imghd"));
  pycommon::call_method(self, "SetGenImgHdFlag", 1);
  return py::int_(0);
}

// Replaces the file at path with the head's bytes; false when it cannot be written.
bool write_head(py::handle imghd, const std::string& path) {
  py::bytes bytes = pycommon::call_method(imghd, "to_bytes");
  pycommon::Bytes b(bytes);
  return zcommon::replace_file_atomically(path, b.data(), b.size());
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
  if (!write_head(self.attr("imghd"), path)) return m.code("FileNotExistErr");
  m.log_mod(Level::Log, pycommon::format("GenImghdForce file %s success", headpath));
  return py::object(py::int_(0));
}

py::object gen_imghd_force(const Context& m, py::handle self, py::handle args) {
  if (py_equal(args.attr("imgid"), m.g.get("FLEXIDENTIFIER"))) {
    m.log_mod(Level::Log, "genimghd skip,  file with imgid FLEXIDENTIFIER does not need genimghd file");
    return py::int_(0);
  }
  py::object ret = pycommon::call_method(self, "GenImgHdBuf", args);
  if (!equals_int(ret, 0)) return ret;
  py::object headpath = self.attr("headpath");
  if (non_empty(headpath)) {
    if (std::optional<py::object> written = write_configured_head(m, self, headpath)) return *written;
  }
  return pycommon::call_method(self, "GenHeadBin", self.attr("imghd"));
}

py::object gen_head_bin(const Context& m, py::handle self, py::handle imghd) {
  py::object bodypath = self.attr("bodypath");
  std::string name = imagecore::head_file_name(fs_encode(bodypath));
  m.log_mod(Level::Log, pycommon::format("GenHeadBin bodypath %s", bodypath));
  if (!write_head(imghd, name)) return m.code("FileNotExistErr");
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
  add_method(cls, "getint32", [](py::object, py::object data) { return getint32(data); }, py::arg("self"),
             py::arg("data"));
}

void bind_loading(py::handle cls, const Context& m) {
  add_method(cls, "VerifyImage", [m](py::object self) {
    std::size_t hd = as_size(pycommon::call_method(self.attr("imghd"), "lenth"));
    return check_body_hash(m, self, hash_tail(self.attr("data"), hd));
  }, py::arg("self"));
  add_method(cls, "LoadImghd", [](py::object self) { pycommon::call_method(self.attr("imghd"), "from_bytes",
                                                                           self.attr("data")); },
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
    return key_test(args, SigningKey::System);
  }, py::arg("self"), py::arg("args"));
  add_method(cls, "IsBlKeyExist", [](py::object, py::object args) {
    return key_test(args, SigningKey::BootLoader);
  }, py::arg("self"), py::arg("args"));
  add_method(cls, "GenImgHdBuf", [m](py::object self, py::object args) { return gen_img_hd_buf(m, self, args); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "GenAgImgHdBuf", [m](py::object self, py::object args) { return gen_ag_img_hd_buf(m, self, args); },
             py::arg("self"), py::arg("args"));
}

void bind_head_files(py::handle cls, const Context& m) {
  add_method(cls, "GenImghd", [m](py::object self, py::object args) { return gen_imghd(m, self, args); },
             py::arg("self"), py::arg("args"));
  add_method(cls, "GenAgImghd", [](py::object self, py::object args) { return pycommon::call_method(self, "GenAgImgHdBuf", args); },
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

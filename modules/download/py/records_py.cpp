// DLDStat, SyncDetInfo and the bookkeeping methods of DLDManage: the records of a line's images,
// the sync detection, the processed size and the progress line. What changes and what is logged
// is decided in download_core (dldcore/records.hpp); this file adapts its interfaces to the
// manager's Python objects.
#include <string>

#include "dldcore/records.hpp"
#include "download_py.hpp"

namespace pc = pycommon;

namespace download_py {

namespace {

using dld::DldState;
using dld::SyncStep;

// The host's names of the states and of the sync detection's steps, in the core's order.
const char* stateName(DldState s) {
  // The table is indexed by the state's integer value with no bound check, so each DldState must
  // lie in 0..7 and sit in the same order as these names; a new state needs a name here.
  static const char* const names[] = {"gdldidle", "gdldstart",      "gdldsuccess",    "gdldfail",
                                      "gdldskip", "gdldfailsyning", "gdldfailsynsuc", "gdldfailsynfail"};
  return names[static_cast<int>(s)];
}
const char* stepName(SyncStep s) {
  // SyncDetInfo stores each of these names as an attribute whose value is the step's integer, so
  // syncMatch and setSyncStep can read a step back from the Python object by name.
  static const char* const names[] = {"step_sync_none", "step_sync_idle", "step_sync_doing", "step_sync_finish"};
  return names[static_cast<int>(s)];
}

// PyDict_GetItemWithError gives a borrowed reference or null: null with no error set means no
// record for this imgtype (None is returned), while null with an error (an unhashable imgtype) is
// rethrown to Python.
py::object findRecord(py::handle self, py::handle imginfo) {
  py::dict d = self.attr("DLDStatDict");
  PyObject* r = PyDict_GetItemWithError(d.ptr(), imginfo.attr("imgtype").ptr());
  if (!r) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
  }
  return py::reinterpret_borrow<py::object>(r);
}

// One image's record and the manager's sync detection. `given` is the caller's value the entry
// stores (a state, an error value or a processed size).
class PyRecord final : public dld::RecordIo {
 public:
  // Only handles are kept, so self, imginfo and given must outlive the adapter; in the bound
  // methods they are the call's own arguments. The entries that take no image leave imginfo and
  // given as None.
  PyRecord(const Context& m, py::handle self, py::handle imginfo = py::none(), py::handle given = py::none())
      : m_(m), self_(self), imginfo_(imginfo), given_(given) {}
  void log(Level l, const std::string& s) override { m_.log(self_.attr("ModName"), l, s); }
  std::string imageType() override { return py::str(imginfo_.attr("imgtype")); }
  // Assigning by imgtype replaces any record already stored under the same type.
  void newRecord() override {
    py::object rec = pycommon::call_object(m_.g.get("DLDStat"), imginfo_);
    py::dict d = self_.attr("DLDStatDict");
    d[imginfo_.attr("imgtype")] = rec;
  }
  // The found record is cached in rec_, and the setters below write to rec_, so the core must call
  // this successfully before any of them.
  bool findRecord() override {
    rec_ = download_py::findRecord(self_, imginfo_);
    return !rec_.is_none();
  }
  void setState(DldState s) override { rec_.attr("dldstate") = m_.code(stateName(s)); }
  void setGivenState() override { rec_.attr("dldstate") = given_; }
  void clearError() override { rec_.attr("dlderrval") = 0; }
  void setGivenError() override { rec_.attr("dlderrval") = given_; }
  void setGivenProcSize() override { rec_.attr("processize") = given_; }
  void markSyncDetecting() override { pycommon::call_method(self_, "SetDLDSynDeting", imginfo_); }
  // With ofImage false, None is passed, and IsSyncDetMatch then skips its image test.
  bool syncMatch(SyncStep step, bool ofImage) override {
    py::object& s = sync();
    return pc::truthy(pycommon::call_method(s, "IsSyncDetMatch", s.attr(stepName(step)), ofImage ? imginfo_ : py::none()));
  }
  void setSyncStep(SyncStep step) override {
    py::object& s = sync();
    pycommon::call_method(s, "SetSyncDetStep", s.attr(stepName(step)));
  }
  void setSyncImage() override { pycommon::call_method(sync(), "SetSyncDetImg", imginfo_); }
  void setSyncEnabled(bool on) override { pycommon::call_method(sync(), on ? "SetSyncDetEn" : "SetSyncDetDis"); }

 private:
  // tReSyncInfo is read at most once per adapter, and only by the entries that touch the sync
  // detection.
  py::object& sync() {
    if (!sync_) sync_ = self_.attr("tReSyncInfo");
    return sync_;
  }
  const Context& m_;
  py::handle self_, imginfo_, given_;
  py::object rec_, sync_;
};

// The records of one moment, taken while no Python code can run: the line's thread may add or
// drop records meanwhile, and the sum must cover the records of one moment.
class PyProcSize final : public dld::ProcSizeIo {
 public:
  // PyDict_Items returns a new list that this object steals; a null result means a Python error is
  // set. Later changes to DLDStatDict do not reach records() or item().
  PyProcSize(const Context& m, py::handle self) : m_(m) {
    py::dict d = self.attr("DLDStatDict");
    items_ = py::reinterpret_steal<py::list>(PyDict_Items(d.ptr()));
    if (!items_) throw py::error_already_set();
    modName_ = self.attr("ModName");
  }
  void log(Level l, const std::string& s) override { m_.log(modName_, l, s); }
  size_t records() override { return py::len(items_); }
  bool typeIs(size_t i, const char* type) override { return pc::py_equal(item(i)[0], py::str(type)); }
  std::string typeText(size_t i) override { return py::str(item(i)[0]); }
  // Python's + is used, so processize values add as the host's numbers do: records of 100 and 250
  // give a sum of 350. The returned text is for the core's log.
  std::string addProcSize(size_t i) override {
    py::object ps = item(i)[1].attr("processize");
    sum_ = sum_ + ps;
    return py::str(ps);
  }
  py::object sum() const { return sum_; }

 private:
  // Each item is a (key, record) pair: [0] is the imgtype key and [1] is the DLDStat.
  py::tuple item(size_t i) { return py::reinterpret_borrow<py::tuple>(items_[i]); }
  const Context& m_;
  py::list items_;
  py::object sum_ = py::int_(0), modName_;
};

class PyBootEst final : public dld::BootEstIo {
 public:
  explicit PyBootEst(py::handle self) : self_(self) {}
  // GetDetectPara is called at most once per adapter, so every mode test in one update compares
  // against the same value.
  bool detectModeIs(long long mode) override {
    if (!read_) {
      mode_ = pycommon::call_method(self_.attr("tLineParent"), "GetDetectPara");
      read_ = true;
    }
    return pc::equals_int(mode_, mode);
  }
  // The flag is stored as 1 or 0, which is what GetBootVagEstPara hands back.
  void setBootVagueEst(bool on) override { self_.attr("BootVagEst") = on ? 1 : 0; }

 private:
  py::handle self_;
  py::object mode_;
  bool read_ = false;
};

class PyProgress final : public dld::ProgressIo {
 public:
  PyProgress(const Context& m, py::handle self, py::handle imginfo, py::handle remain)
      : m_(m), self_(self), imginfo_(imginfo), remain_(remain) {}
  void log(Level l, const std::string& s) override {
    if (!modName_) modName_ = self_.attr("ModName");
    m_.log(modName_, l, s);
  }
  // This must run inside a catch handler, because the bare throw rethrows the exception being
  // handled. A forced unwind has to be rethrown, not swallowed. A Python exception counts as
  // ordinary only if it derives from Exception, so SystemExit and KeyboardInterrupt do not, and
  // any non-Python exception does not.
  bool ordinaryFailure() override {
    try {
      throw;
    } catch (abi::__forced_unwind&) {
      throw;  // the host ends this thread: no question to answer
    } catch (py::error_already_set& e) {
      return e.matches(PyExc_Exception);
    } catch (...) {
      return false;
    }
  }
  // The arithmetic is done in Python and only then converted. With GetTotalSize 1000 and RemainLen
  // 250, total is 1000.0 and sent is 750.0.
  void sizes(double& total, double& sent) override {
    py::object t = pycommon::call_method(imginfo_, "GetTotalSize");
    py::object s = t - remain_;
    total = py::float_(t).cast<double>();
    sent = py::float_(s).cast<double>();
  }
  // The last '/'-separated part is used: "a/b/c.bin" gives "c.bin", a path with no '/' is returned
  // whole, and a trailing '/' gives "".
  std::string fileName() override {
    py::list parts = pycommon::call_method(imginfo_.attr("bodypath"), "split", "/");
    return py::str(parts[py::len(parts) - 1]);
  }

 private:
  const Context& m_;
  py::handle self_, imginfo_, remain_;
  py::object modName_;
};

}  // namespace

void bindStatClasses(py::module_& mod, const Context& m) {
  py::object stat = pc::make_class(mod, "DLDStat");
  // A new record starts idle, with no error and nothing processed, and takes its sizes from the
  // image info.
  pc::add_method(stat, "__init__", [m](py::object self, py::object imginfo) {
    self.attr("imginfo") = imginfo;
    self.attr("dldstate") = m.code(stateName(DldState::Idle));
    self.attr("dlderrval") = 0;
    self.attr("processize") = 0;
    self.attr("bodysize") = imginfo.attr("imghd").attr("imgbody").attr("imagesize");
    self.attr("size") = imginfo.attr("size");
  }, py::arg("self"), py::arg("imginfo"));

  py::object sync = pc::make_class(mod, "SyncDetInfo");
  pc::add_method(sync, "__init__", [](py::object self) {
    // The step constants become instance attributes equal to the enum integers, so Python callers
    // and stepName lookups see the same values.
    for (SyncStep s : {SyncStep::None, SyncStep::Idle, SyncStep::Doing, SyncStep::Finish})
      self.attr(stepName(s)) = static_cast<int>(s);
    self.attr("SyncDetImg") = py::none();
    self.attr("SynDetEn") = 0;
    // A new detection starts disabled, at step Idle, with no image.
    self.attr("SynDetStep") = self.attr(stepName(SyncStep::Idle));
  });
  pc::add_method(sync, "SetSyncDetImg", [](py::object self, py::object img) { self.attr("SyncDetImg") = img; },
                 py::arg("self"), py::arg("imginfo"));
  // The SetSyncDet* methods return 0 to their Python callers.
  pc::add_method(sync, "SetSyncDetStep", [](py::object self, py::object step) {
    self.attr("SynDetStep") = step;
    return 0;
  }, py::arg("self"), py::arg("step"));
  pc::add_method(sync, "SetSyncDetEn", [](py::object self) {
    self.attr("SynDetEn") = 1;
    return 0;
  });
  pc::add_method(sync, "SetSyncDetDis", [](py::object self) {
    self.attr("SynDetEn") = 0;
    return 0;
  });
  // The result is 1 only when detection is enabled, the step is equal and the image is either None
  // or the very object stored (identity, not equality). For example, with the detection enabled at
  // step doing and image A stored, (doing, B) gives 0 and (doing, None) gives 1.
  pc::add_method(sync, "IsSyncDetMatch", [](py::object self, py::object step, py::object img) {
    bool imgOk = img.is_none() || img.is(self.attr("SyncDetImg"));
    return (imgOk && pc::equals_int(self.attr("SynDetEn"), 1) && pc::py_equal(self.attr("SynDetStep"), step)) ? 1 : 0;
  }, py::arg("self"), py::arg("step"), py::arg("imginfo"));
}

void bindManagerBookkeeping(py::object cls, const Context& m) {
  pc::add_method(cls, "__init__", [m](py::object self, py::object parent) {
    self.attr("tLineParent") = parent;
    self.attr("ModName") = parent.attr("ModName");
    self.attr("DLDStatDict") = py::dict();
    // The detection object is built through the module's SyncDetInfo class, looked up in the
    // globals.
    self.attr("tReSyncInfo") = pycommon::call_object(m.g.get("SyncDetInfo"));
    self.attr("BootVagEst") = 0;
    self.attr("max_preamble_cnt") = dld::kDefaultMaxPreambleCount;
  }, py::arg("self"), py::arg("parent"));
  // max_preamble_cnt is changed only when args carries it; otherwise the current value stays.
  pc::add_method(cls, "SetDLDPara", [](py::object self, py::object args) {
    if (py::hasattr(args, "max_preamble_cnt")) self.attr("max_preamble_cnt") = args.attr("max_preamble_cnt");
  }, py::arg("self"), py::arg("args"));
  // A new dict is swapped in rather than the old one being cleared, so a snapshot already taken by
  // PyProcSize keeps the old records.
  pc::add_method(cls, "DLDStatReset", [](py::object self) { self.attr("DLDStatDict") = py::dict(); });

  // The entries on one image's record: each runs its core procedure over the record's adapter.
  using Entry = void (*)(dld::RecordIo&);
  // Each method captures its own copy of the Context and the core entry pointer, so the bound
  // method outlives this function's locals.
  auto onImage = [&](const char* name, Entry entry) {
    pc::add_method(cls, name, [m, entry](py::object self, py::object imginfo) {
      PyRecord io(m, self, imginfo);
      entry(io);
    }, py::arg("self"), py::arg("imginfo"));
  };
  // value is the Python keyword name given to the stored argument ("stat", "err" or "processize").
  auto withValue = [&](const char* name, Entry entry, const char* value) {
    pc::add_method(cls, name, [m, entry](py::object self, py::object imginfo, py::object given) {
      PyRecord io(m, self, imginfo, given);
      entry(io);
    }, py::arg("self"), py::arg("imginfo"), py::arg(value));
  };
  onImage("DLDStatInit", dld::initRecord);
  pc::add_method(cls, "GetDLDStat", [](py::object self, py::object imginfo) { return findRecord(self, imginfo); },
                 py::arg("self"), py::arg("imginfo"));
  withValue("SetDLDState", dld::setGivenState, "stat");
  onImage("SetDLDStart", dld::markStart);
  onImage("SetDLDSuccess", dld::markSuccess);
  onImage("SetDLDIdle", dld::markIdle);
  onImage("SetDLDSkip", dld::markSkip);
  withValue("SetDLDFail", dld::markFail, "err");
  onImage("SetDLDSynDeting", dld::markSyncDetecting);
  onImage("SetDLDSynDetSuc", dld::markSyncDetectSuc);
  withValue("SetDLDSynDetFail", dld::markSyncDetectFail, "err");
  // No image is passed here, so the adapter has None for both its image and its value.
  pc::add_method(cls, "SetDLDSynDetStepStart", [m](py::object self) {
    PyRecord io(m, self);
    dld::startSyncDetection(io);
  });
  pc::add_method(cls, "SetDLDSynDetStepEnd", [m](py::object self) {
    PyRecord io(m, self);
    dld::endSyncDetection(io);
  });
  withValue("SetDLDProcSize", dld::setProcSize, "processize");
  // The total is the Python object built by addProcSize, starting from int 0 when there are no
  // records.
  pc::add_method(cls, "GetDLDProcSize", [m](py::object self) {
    PyProcSize io(m, self);
    dld::sumProcSizes(io);
    return io.sum();
  });
  pc::add_method(cls, "UpdateBootVagEstPara", [](py::object self) {
    PyBootEst io(self);
    dld::updateBootVagueEst(io);
  });
  pc::add_method(cls, "GetBootVagEstPara", [](py::object self) { return self.attr("BootVagEst"); });
  // RemainLen is the keyword the host passes; it is subtracted from the image's total size to get
  // the sent bytes.
  pc::add_method(cls, "ShowDldImgPer", [m](py::object self, py::object imginfo, py::object remainLen) {
    PyProgress io(m, self, imginfo, remainLen);
    dld::showPercent(io);
  }, py::arg("self"), py::arg("imginfo"), py::arg("RemainLen"));
}

}  // namespace download_py

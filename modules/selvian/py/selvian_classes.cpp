// The nine parameter classes: plain classes whose instances keep every value in their __dict__,
// so the load may add attributes, and deepcopy and pickle need nothing of their own.
#include "selvian_py.hpp"

#include <vector>
#include <utility>

namespace selvian_py {

namespace {

using Init = std::vector<std::pair<const char*, py::object>>;

// A class whose __init__ sets `attrs` in order; `fresh` gives the values for one instance.
template <class Fresh>
py::object data_class(py::module_& mod, const char* name, Fresh fresh) {
  // Each class is built by the helper and given only an __init__ taking self.
  py::object cls = pycommon::make_class(mod, name);
  pycommon::add_method(
      cls, "__init__",
      [fresh](py::object self) {
        // fresh runs on every __init__, so a mutable default such as LineConfig's list is new for
        // each instance, not shared between them.
        for (const auto& kv : fresh()) py::setattr(self, kv.first, kv.second);
      },
      py::arg("self"));
  return cls;
}

py::object none() { return py::none(); }
py::object num(long v) { return py::int_(v); }
py::object text(const char* s) { return py::str(s); }

}  // namespace

// Registers the nine classes on the module; only TFleximg.valid needs the Context, which it
// captures to check file existence.
void bind_classes(py::module_& mod, const Context& m) {
  // baud and agbaud stay None until a load sets them.
  data_class(mod, "Tconfig", [] { return Init{{"baud", none()}, {"agbaud", none()}}; });

  data_class(mod, "LinePara",
             [] { return Init{{"port", text("")}, {"valid", num(0)}, {"idx", none()}}; });

  py::object line_config =
      data_class(mod, "LineConfig", [] { return Init{{"tLineList", py::list()}}; });
  // Reset binds a new empty list rather than clearing the old one, so any object still holding the
  // old list keeps its lines.
  pycommon::add_method(
      line_config, "Reset", [](py::object self) { py::setattr(self, "tLineList", py::list()); },
      py::arg("self"));
  pycommon::add_method(
      line_config, "AddLine",
      [](py::object self, py::object tLinePara) { pycommon::call_method(self.attr("tLineList"), "append", tLinePara); },
      py::arg("self"), py::arg("tLinePara"));
  // Linear scan comparing each line's port with Python ==; returns the int 1 or 0.
  pycommon::add_method(
      line_config, "IsPortExist",
      [](py::object self, py::object portname) {
        py::object lines = self.attr("tLineList");
        const Py_ssize_t n = py::len(lines);
        for (Py_ssize_t i = 0; i < n; ++i)
          if (pycommon::py_equal(lines[py::int_(i)].attr("port"), portname)) return 1;
        return 0;
      },
      py::arg("self"), py::arg("portname"));

  data_class(mod, "TSecurity", [] {
    // Security values start as None except use_key_union, which starts at 0.
    return Init{{"ghash", none()},        {"gpppkg", none()},       {"use_key_union", num(0)},
                {"keyfile", none()},      {"keyfilebl", none()},    {"privkeyfile", none()},
                {"pubkeyfile", none()},   {"privkeyfilebl", none()}, {"pubkeyfilebl", none()}};
  });

  data_class(mod, "TAgimg", [] { return Init{{"ag", none()}, {"agskip", none()}}; });
  data_class(mod, "TBlimg",
             [] { return Init{{"blhead", none()}, {"bl", none()}, {"blskip", none()}}; });
  data_class(mod, "TSysimg",
             [] { return Init{{"syshead", none()}, {"sys", none()}, {"sysskip", none()}}; });

  py::object flex = data_class(mod, "TFleximg", [] {
    // burnaddr starts at 0, so a TFleximg is not valid until a non-zero address is set.
    return Init{{"flexname", text("flexfile0")}, {"filepath", none()}, {"burnaddr", num(0)}};
  });
  // valid returns 0 when burnaddr equals 0 or when the filepath does not exist, and 1 otherwise;
  // read_flex keeps only instances that return 1.
  pycommon::add_method(
      flex, "valid",
      [m](py::object self) {
        if (pycommon::equals_int(self.attr("burnaddr"), 0)) return 0;
        if (!exists(m, self.attr("filepath"))) return 0;
        return 1;
      },
      py::arg("self"));

  data_class(mod, "TControl", [] {
    // max_preamble_cnt 16, msg_waittime 5 and prempt_detect_time 6 match the absent values of the
    // load, which the argument dump treats as not worth printing.
    return Init{{"reset", num(0)},          {"trace", none()},       {"genhead", num(0)},
                {"max_preamble_cnt", num(16)}, {"msg_waittime", num(5)}, {"lpc_recover_en", num(0)},
                {"detect", num(0)},         {"prempt_detect_time", num(6)}, {"pullup_qspi", num(0)}};
  });
}

}  // namespace selvian_py

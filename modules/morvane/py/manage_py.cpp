// LPCManage: the per-line LPC operations manager.
#include "morvane_py.hpp"

namespace py = pybind11;
namespace pc = pycommon;

namespace morvane_py {

void bind_manage(py::module_& mod, const M&) {
  py::object cls = pc::make_class(mod, "LPCManage");
  pc::add_method(cls, "__init__", [](py::object self, py::object parent) {
    self.attr("tLineParent") = parent;
    self.attr("ModName") = parent.attr("ModName");
    self.attr("SyncStat") = 0;
    self.attr("max_preamble_cnt") = 16;
  }, py::arg("self"), py::arg("parent"));
}

}  // namespace morvane_py

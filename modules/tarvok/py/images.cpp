// The shared image tables: imglist (agent boot, boot loader, system at fixed indexes) and
// fleximglist (the valid flexible images), rebuilt whole by every parameter load.
#include "tarvok_py.hpp"

namespace tarvok_py {

namespace {

py::object new_record(const Context& m, py::object args, py::handle head, py::handle body, py::handle imgtype) {
  args.attr("headpath") = head;
  args.attr("bodypath") = body;
  py::object rec = pycommon::call_object(m.g.attr("Image", "ImageInfo"));
  pycommon::call_method(rec, "InitInfo", args, imgtype);
  return rec;
}

// The element at idx of a table read once; None for a negative index or one past the end.
py::object at_index(const Context& m, const char* table, py::object idx) {
  if (pycommon::py_compare(idx, py::int_(0), Py_LT)) return py::none();
  py::list lst = m.g.get(table);
  if (pycommon::py_compare(idx, py::int_(py::len(lst)), Py_LT)) return lst[idx];
  return py::none();
}

py::object by_type(const Context& m, const char* table, py::handle imgtype) {
  py::list lst = m.g.get(table);
  for (py::handle rec : lst)
    if (pycommon::py_equal(rec.attr("imgtype"), imgtype)) return py::reinterpret_borrow<py::object>(rec);
  return py::none();
}

py::object index_of(const Context& m, const char* table, py::handle imginfo) {
  py::list lst = m.g.get(table);
  py::object imgtype = imginfo.attr("imgtype");
  for (std::size_t i = 0; i < py::len(lst); ++i)
    if (pycommon::py_equal(lst[i].attr("imgtype"), imgtype)) return py::int_(i);
  return py::none();
}

}  // namespace

void bind_images(py::module_& mod, const Context& m) {
  pycommon::add_function(mod, "AddImgInfo", [m](py::object info) { pycommon::call_method(m.g.get("imglist"), "append",
                                                                                         info); },
                         py::arg("info"));

  // Both tables are built aside and only then rebound, imglist first: a reader during a rebuild
  // sees the old tables or the new ones, and a build that raises leaves the old ones in place.
  pycommon::add_function(mod, "InitLoadImgInfo", [m](py::object args) {
    py::str empty("");
    py::list fixed;
    fixed.append(new_record(m, args, empty, args.attr("ag_biname"), py::str("agentboot")));
    fixed.append(new_record(m, args, args.attr("blhead_biname"), args.attr("bl_biname"), py::str("bootloader")));
    py::object sys = new_record(m, args, args.attr("syshead_biname"), args.attr("sys_biname"), py::str("system"));
    pycommon::call_method(sys, "SetBurnAddr", args.attr("sysburnaddr"));
    fixed.append(sys);

    py::list flex;
    py::object flexlist = args.attr("flexlist");
    for (std::size_t i = 0; i < py::len(flexlist); ++i) {
      py::object item = flexlist[py::int_(i)];
      if (!pycommon::truthy(pycommon::call_method(item, "valid"))) continue;
      py::object rec = new_record(m, args, empty, item.attr("filepath"), item.attr("flexname"));
      pycommon::call_method(rec, "SetBurnAddr", item.attr("burnaddr"));
      flex.append(rec);
    }
    m.g.set("imglist", fixed);
    m.g.set("fleximglist", flex);
  }, py::arg("args"));

  pycommon::add_function(mod, "InitDldImgInfo", [m](py::object /*args*/) {
    for (const char* table : {"imglist", "fleximglist"}) {
      py::list lst = m.g.get(table);
      for (py::handle rec : lst) pycommon::call_method(rec, "ResetDLD");
    }
  }, py::arg("args"));

  pycommon::add_function(mod, "GetImgInfoByIdx", [m](py::object idx) { return at_index(m, "imglist", idx); },
                         py::arg("idx"));
  pycommon::add_function(mod, "GetImgInfoByType", [m](py::object t) { return by_type(m, "imglist", t); },
                         py::arg("imgtype"));
  pycommon::add_function(mod, "GetFlexImgInfoByIdx", [m](py::object idx) { return at_index(m, "fleximglist", idx); },
                         py::arg("idx"));
  pycommon::add_function(mod, "GetFlexImgInfoByType", [m](py::object t) { return by_type(m, "fleximglist", t); },
                         py::arg("imgtype"));
  pycommon::add_function(mod, "GetGLImgInfoByType", [m](py::object t) {
    py::object rec = m.call("GetImgInfoByType", t);
    return rec.is_none() ? m.call("GetFlexImgInfoByType", t) : rec;
  }, py::arg("imgtype"));
  pycommon::add_function(mod, "GetIdxByImgInfo", [m](py::object r) { return index_of(m, "imglist", r); },
                         py::arg("imginfo"));
  pycommon::add_function(mod, "GetFlexIdxByImgInfo", [m](py::object r) { return index_of(m, "fleximglist", r); },
                         py::arg("imginfo"));
}

}  // namespace tarvok_py

/*
 * Holds the image list as rows of eight text cells plus a check mark and a stamp. Cell 1 is the
 * name, 2 the path, 3 to 6 the index, sizes and burn address, and 7 the type number. fill appends
 * package records; readChecked and checkedPaths read checked rows back. updateFromPackage
 * refreshes checked rows from a new read and reports any change.
 */
#include "zgui/image_list_model.hpp"

#include "zentor/number_text.hpp"

namespace zgui {

const std::array<const char*, ImageListModel::kColumns>& ImageListModel::headings() {
  static const std::array<const char*, kColumns> h = {"",          "Name",      "Path",      "File Index",
                                                      "File Size", "Burn Addr", "Burn Size", "Type"};
  return h;
}
const std::array<int, ImageListModel::kColumns>& ImageListModel::widths() {
  static const std::array<int, kColumns> w = {25, 145, 205, 70, 70, 70, 70, 70};
  return w;
}

int ImageListModel::type(size_t row) const {
  // Parsed from cell 7 on each call; row must be below the row count.
  return static_cast<int>(zentor::StrToUInt(rows_[row].cells[7]));
}

void ImageListModel::fill(const zentor::BinList& records) {
  for (const zentor::BinInfo& b : records) {
    Row r;
    r.cells = {"", b.name, b.path, b.fileIndex, b.fileSize, b.burnAddr, b.burnSize, std::to_string(b.type)};
    // RadioConfig images start unchecked, all others checked; fill appends and never clears.
    r.checked = b.type != zentor::image_type::kRadioConfig;
    r.stamp = b.stamp;
    rows_.push_back(std::move(r));
  }
}

// Only the first n rows are looked at, capped at the row count.
zentor::BinList ImageListModel::readChecked(size_t n) const {
  zentor::BinList out;
  for (size_t i = 0; i < n && i < rows_.size(); ++i) {
    if (!rows_[i].checked) continue;
    const auto& c = rows_[i].cells;
    zentor::BinInfo b;
    b.path = c[2];
    b.name = c[1];
    b.fileIndex = c[3];
    b.fileSize = c[4];
    b.burnAddr = c[5];
    b.burnSize = c[6];
    b.type = static_cast<int32_t>(zentor::StrToUInt(c[7]));
    b.stamp = rows_[i].stamp;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<std::string> ImageListModel::checkedPaths() const {
  std::vector<std::string> out;
  for (const Row& r : rows_)
    if (r.checked) out.push_back(r.cells[2]);
  return out;
}

void ImageListModel::deleteChecked() {
  // Walks from the back so erasing a row does not shift the rows still to visit.
  for (size_t i = rows_.size(); i-- > 0;)
    if (rows_[i].checked) rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(i));
}

bool ImageListModel::allChecked() const {
  for (const Row& r : rows_)
    if (!r.checked) return false;
  return true;
}

void ImageListModel::setAllChecked(bool on) {
  for (Row& r : rows_) r.checked = on;
}

// Changes nothing and returns false when walkable() is false. A record matches checked rows with
// the same path and name.
bool ImageListModel::updateFromPackage(const zentor::BinList& records) {
  if (!walkable()) return false;
  bool changed = false;
  for (const zentor::BinInfo& e : records) {
    for (Row& r : rows_) {
      auto& c = r.cells;
      if (!r.checked || c[2] != e.path || c[1] != e.name) continue;
      // A named record skips rows of another type and copies index, sizes and address; an unnamed
      // one updates only the file size.
      if (!e.name.empty()) {
        if (static_cast<int32_t>(zentor::StrToUInt(c[7])) != e.type) continue;
        if (c[3] != e.fileIndex || c[4] != e.fileSize || c[5] != e.burnAddr || c[6] != e.burnSize) {
          c[3] = e.fileIndex, c[4] = e.fileSize, c[5] = e.burnAddr, c[6] = e.burnSize;
          changed = true;
        }
      } else if (c[4] != e.fileSize) {
        c[4] = e.fileSize;
        changed = true;
      }
      // The row now stands for the file as it was just read.
      if (r.stamp != e.stamp) {
        r.stamp = e.stamp;
        changed = true;
      }
    }
  }
  return changed;
}

}  // namespace zgui

#pragma once
// The main window's image list: one BinInfo per row as texts, plus the row's check. Checked
// rows, top first, are what the engines burn. No widgets: the Qt list view shows this model.
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "zentor/package.hpp"

namespace zgui {

class ImageListModel {
 public:
  // Columns: 0 check box, 1 Name, 2 Path, 3 File Index, 4 File Size, 5 Burn Addr, 6 Burn Size,
  // 7 Type.
  static constexpr int kColumns = 8;
  static constexpr size_t kMaxWalkRows = 4096;  // walks over the whole list stop beyond this
  static const std::array<const char*, kColumns>& headings();
  static const std::array<int, kColumns>& widths();

  size_t rowCount() const { return rows_.size(); }
  bool walkable() const { return rows_.size() <= kMaxWalkRows; }
  const std::string& text(size_t row, int column) const { return rows_[row].cells[column]; }
  void setText(size_t row, int column, std::string text) { rows_[row].cells[column] = std::move(text); }
  bool checked(size_t row) const { return rows_[row].checked; }
  void setChecked(size_t row, bool on) { rows_[row].checked = on; }
  int type(size_t row) const;  // StrToUInt of column 7

  // Appends one row per record; checked unless its type is 13. Each row keeps the record's
  // stamp: the version of the file its cells were read from.
  void fill(const zentor::BinList& records);
  // Records of the checked rows among the first n rows, stamps included.
  zentor::BinList readChecked(size_t n) const;
  zentor::BinList collectChecked() const { return readChecked(rows_.size()); }
  // Paths of the checked rows, in row order, repeats kept.
  std::vector<std::string> checkedPaths() const;
  void clear() { rows_.clear(); }
  // Deletes every checked row, last first.
  void deleteChecked();
  bool allChecked() const;
  void setAllChecked(bool on);
  // Updates the rows a fresh read of a package matches, their stamps included; true when a
  // cell or a stamp changed (a package rebuilt with the same layout changes only the stamps).
  bool updateFromPackage(const zentor::BinList& records);
  const zentor::FileStamp& stamp(size_t row) const { return rows_[row].stamp; }

 private:
  struct Row {
    std::array<std::string, kColumns> cells;
    bool checked = false;
    zentor::FileStamp stamp;
  };
  std::vector<Row> rows_;
};

}  // namespace zgui

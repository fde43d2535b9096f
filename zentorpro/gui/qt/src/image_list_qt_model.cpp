/*
 * Adapts the controller's image list to a Qt table view without holding any rows itself: row
 * count, cell text and check state are read from ctl_.list() on every call. A check toggle goes
 * through the window's run(), which reads the controls, lets the controller change the row and
 * renders again. reload() tells attached views to query everything afresh.
 */
#include "zgui/qt/image_list_qt_model.hpp"

#include "zentor/display_text.hpp"
#include "zgui/qt/main_window.hpp"

namespace zgui {

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ImageListQtModel::ImageListQtModel(MainWindow* window, MainController& ctl)
    : QAbstractTableModel(window), window_(window), ctl_(ctl) {}

int ImageListQtModel::rowCount(const QModelIndex& parent) const {
  // The table is flat, so only the invisible root has rows; any valid parent has none.
  return parent.isValid() ? 0 : static_cast<int>(ctl_.list().rowCount());
}
int ImageListQtModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ImageListModel::kColumns;
}

QVariant ImageListQtModel::data(const QModelIndex& index, int role) const {
  // A row at or past the list's current count gives an empty QVariant, so a view asking before the
  // next reset gets nothing instead of reading past the list.
  if (!index.isValid() || static_cast<size_t>(index.row()) >= ctl_.list().rowCount()) return {};
  const size_t row = static_cast<size_t>(index.row());
  if (index.column() == 0) {
    // Column 0 holds only the check box and shows no text.
    if (role == Qt::CheckStateRole) return ctl_.list().checked(row) ? Qt::Checked : Qt::Unchecked;
    return {};
  }
  if (role == Qt::DisplayRole) {
    const std::string& t = ctl_.list().text(row, index.column());
    // Column 1 passes through zentor::DisplayText before conversion; every other column shows its
    // stored text unchanged.
    return index.column() == 1 ? q(zentor::DisplayText(t)) : q(t);
  }
  return {};
}

QVariant ImageListQtModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o == Qt::Horizontal && role == Qt::DisplayRole) return QString(ImageListModel::headings()[section]);
  return {};
}

Qt::ItemFlags ImageListQtModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  if (index.column() == 0) f |= Qt::ItemIsUserCheckable;
  return f;
}

// The value passed in is ignored: each accepted edit toggles the row's check through the
// controller.
bool ImageListQtModel::setData(const QModelIndex& index, const QVariant&, int role) {
  if (role != Qt::CheckStateRole || index.column() != 0) return false;
  bool changed = false;
  // changed stays false when run() skips the handler because a render is in progress.
  window_->run([&] { changed = ctl_.toggleCheck(static_cast<size_t>(index.row())); });
  return changed;
}

void ImageListQtModel::reload() {
  // The reset pair carries no data change of its own; it makes views drop cached rows and ask
  // again.
  beginResetModel();
  endResetModel();
}

}  // namespace zgui

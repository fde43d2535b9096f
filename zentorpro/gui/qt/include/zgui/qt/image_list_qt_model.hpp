#pragma once
#include <QAbstractTableModel>

#include "zgui/main_controller.hpp"

namespace zgui {

class MainWindow;

// The image list as the list view shows it; check changes go through the controller.
class ImageListQtModel : public QAbstractTableModel {
 public:
  ImageListQtModel(MainWindow* window, MainController& ctl);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  void reload();

 private:
  MainWindow* window_;
  MainController& ctl_;
};

}  // namespace zgui

#pragma once
// The small dialogs: COM settings (dlg132), About (dlgAbout), and the prompter that shows
// message boxes and file dialogs for the controllers.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "zgui/com_settings.hpp"
#include "zgui/iprompter.hpp"

namespace zgui {

// The dialogs' font: a narrow sans face at the size of an 8 pt dialog font at 96 dpi, so
// captions fit the controls laid out in dialog units.
void applyDialogFont();

// Dialog units to pixels (8 pt dialog font at 96 dpi).
QRect dluRect(int x, int y, int w, int h);
// The control whose objectName is "ctl<id>" under dialog `dlg`, skipping nested dialogs.
QWidget* byId(QWidget* dlg, int id);
// A widget named after its control id.
template <class W>
W* named(W* w, int id) {
  w->setObjectName(QStringLiteral("ctl%1").arg(id));
  return w;
}

class ComSettingsDialog : public QDialog {
 public:
  ComSettingsDialog(const ComSettings& values, QWidget* parent = nullptr);
  // The values OK would return now.
  ComSettings result() const;

  QComboBox *baud, *data, *stop, *parity, *flow;
  QCheckBox* forceRead;
  QLineEdit* forceReadTime;

 private:
  ComSettings filled_;
};

class AboutDialog : public QDialog {
 public:
  explicit AboutDialog(QWidget* parent = nullptr);
};

// A message box over `parent` (not shown): the caption, the program's name when empty, in full
// on its title bar.
QMessageBox* makeMessageBox(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
                            QMessageBox::StandardButtons buttons);
// The width a window needs for its title bar to show `caption` whole.
int captionRoom(const QString& caption);

// Message boxes and file dialogs, modal on `parent`; notifyLater shows a box without waiting.
class QtPrompter : public IPrompter {
 public:
  explicit QtPrompter(QWidget* parent) : parent_(parent) {}
  // The window the boxes open over (a prompter shared by windows made after it).
  void setParent(QWidget* parent) { parent_ = parent; }
  void info(const std::string& text, const std::string& caption, Icon icon) override;
  bool yesNo(const std::string& text, const std::string& caption) override;
  bool okCancel(const std::string& text, const std::string& caption) override;
  std::optional<std::string> openFile(const std::string& filter) override;
  std::optional<std::string> saveFile(const std::string& filter) override;
  bool comSettings(ComSettings& inOut) override;
  void about() override;
  void notifyLater(const std::string& text) override;
  void notice(zentor::Notice kind, const std::string& text) override;

 private:
  QPointer<QWidget> parent_;  // null once that window is gone: boxes then have no parent
};

}  // namespace zgui

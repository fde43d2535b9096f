#pragma once
// The prompter that shows message boxes and file dialogs for the controllers.
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

#include "zentor/port_settings.hpp"
#include "zgui/iprompter.hpp"

namespace zgui {

// A message box over `parent` (not shown): the caption, the program's name when empty, in full
// on its title bar.
QMessageBox* makeMessageBox(QWidget* parent, const std::string& text, const std::string& caption, Icon icon,
                            QMessageBox::StandardButtons buttons);
// The width a window needs for its title bar to show `caption` whole.
int captionRoom(const QString& caption);

// Message boxes and file dialogs, modal on `parent`; notifyLater and notice show a box modal to
// `parent` (window-modal) without waiting.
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
  bool comSettings(zentor::PortSettings& inOut) override;
  void about() override;
  void notifyLater(const std::string& text) override;
  void notice(zentor::Notice kind, const std::string& text) override;

 private:
  QPointer<QWidget> parent_;  // null once that window is gone: boxes then have no parent
};

}  // namespace zgui

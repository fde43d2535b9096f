// Writes PNG pictures of the windows into a folder: `zentor_shots --out DIR`. Runs offscreen;
// each picture gets a strip with the window's title and object name (offscreen grabs have no
// title bar). The main window burns into a simulated board on a pseudo-terminal, so each picture
// shows a state the live window reaches.
#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pkggen/pkg_builder.hpp"
#include "shot_save.hpp"
#include "zapp/window_modes.hpp"
#include "zentor/engine/engine_sink.hpp"
#include "zentor/engine/engine_state.hpp"
#include "zentor/frames.hpp"
#include "zgui/qt/about_dialog.hpp"
#include "zgui/qt/com_settings_dialog.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/main_window.hpp"
#include "zgui/qt/qt_prompter.hpp"
#include "zguitest/qt_wait.hpp"
#include "ztest/process.hpp"

using namespace zgui;
using zentor::EngineState;
using zentor::ToInt;

using zguitest::waitFor;

namespace {

QString outDir;

void save(QWidget* w, const QString& file) { zguishots::saveShot(w, outDir, file, "zentor_shots"); }

// A prompter that answers every question with yes and opens the given files in turn.
class ShotPrompter : public QtPrompter {
 public:
  using QtPrompter::QtPrompter;
  std::vector<std::string> files;
  void info(const std::string& t, const std::string&, Icon) override { std::fprintf(stderr, "info: %s\n", t.c_str()); }
  bool yesNo(const std::string&, const std::string&) override { return true; }
  bool okCancel(const std::string&, const std::string&) override { return true; }
  std::optional<std::string> openFile(const std::string&) override {
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.erase(files.begin());
    return f;
  }
  void notifyLater(const std::string& t) override { std::fprintf(stderr, "note: %s\n", t.c_str()); }
  void notice(zentor::Notice, const std::string& t) override { notifyLater(t); }
};

std::string writePackage(const std::string& dir, int appSize) {
  pkggen::PkgBuilder b(2);
  b.name("zentor-demo-1.2.0");
  b.loader("loader", 0, 0);
  b.add({"app.bin", 1, 0x10000, 0x40000, {}, static_cast<size_t>(appSize), 3, {}});
  b.add({"nv.bin", 1, 0x50000, 0x1000, {}, 2048, 5, {}});
  b.add({"radio_config.bin", 13, 0x60000, 0x1000, {}, 512, 6, {}});
  const std::string path = dir + "/demo.fwpkg";
  b.write(path);
  return path;
}

// Waits for cond while the event loop runs; false after the time-out.
}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ztest::TempDir work("zentor-shots");
  ::setenv("ZENTOR_HOME", work.file("home").c_str(), 1);
  ::setenv("ZENTOR_PORTS_DIR", work.file("ports").c_str(), 1);
  std::filesystem::create_directories(work.file("ports"));
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const int i = args.indexOf("--out");
  outDir = i >= 0 && i + 1 < args.size() ? args[i + 1] : QStringLiteral("screenshots");
  QDir().mkpath(outDir);
  if (QFontDatabase::families(QFontDatabase::SimplifiedChinese).isEmpty()) {
    std::fprintf(stderr, "zentor_shots: no Chinese font installed (install fonts-wqy-microhei)\n");
    return 1;
  }
  applyDialogFont();

  // A board on COM3, so the port list shows it and the burn picture is real.
  const std::string boardDir = work.file("board");
  std::filesystem::create_directories(boardDir);
  ztest::Child board({"/usr/bin/python3", std::string(ZENTOR_SOURCE_DIR) + "/testing/board_sim/board_sim.py",
                      "--com", "3", "--ports-dir", work.file("ports"), "--out-dir", boardDir});
  ztest::WaitPath(work.file("ports") + "/COM3");

  const std::string pkg = writePackage(work.path(), 40000);
  const std::string plain = work.file("firmware.bin");
  {
    // The window as the program assembles it: the eight-port panel behind "More".
    ShotPrompter prompter(nullptr);
    zapp::MainWindowSet::Parts parts;
    parts.prompter = &prompter;
    zapp::MainWindowSet set(parts);
    MainWindow& w = set.window();
    save(&w, "dlg137_empty.png");

    prompter.files = {pkg};
    w.run([&] { w.controller().onSelectFile(); });
    save(&w, "dlg137_idle.png");

    w.list->setFocus();
    const QModelIndex idx = w.list->model()->index(1, 6);
    w.list->scrollTo(idx);
    QTest::mouseDClick(w.list->viewport(), Qt::LeftButton, {}, w.list->visualRect(idx).center());
    save(&w, "dlg137_cell_edit.png");
    w.run([&] { w.controller().commitCellEdit(w.cellEditor->text().toStdString()); });
    w.list->horizontalScrollBar()->setValue(0);

    w.run([&] { w.controller().onConnect(); });
    waitFor([&] { return w.engine()->burnState() == ToInt(EngineState::kConnected); }, 10000);
    w.run([&] { w.controller().onSendFile(); });
    waitFor([&] { return w.controller().isBusy(); }, 2000);
    waitFor([&] { return w.progress->value() > 0 && w.progress->value() < w.progress->maximum(); }, 10000);
    save(&w, "dlg137_burning.png");
    waitFor([&] { return w.logModel().text().find("All images burn successfully") != std::string::npos; }, 30000);
    QTest::qWait(100);
    save(&w, "dlg137_after_burn.png");

    // "Send file" again in the same connection: the bar runs from 0 again and ends full.
    auto banners = [&] {
      const std::string log = w.logModel().text();
      size_t n = 0;
      for (size_t at = log.find("All images burn successfully"); at != std::string::npos;
           at = log.find("All images burn successfully", at + 1))
        ++n;
      return n;
    };
    auto barFull = [&] { return w.progress->value() == w.progress->maximum(); };
    const size_t before = banners();
    w.run([&] { w.controller().onSendFile(); });
    waitFor([&] { return banners() > before && barFull(); }, 30000);
    QTest::qWait(100);
    save(&w, "dlg137_second_burn.png");

    // A plain file in place of the package (the list is cleared as it is added): no loader.
    {
      const auto bytes = pkggen::SeededBytes(6000, 8);
      std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    }
    prompter.files = {plain};
    w.run([&] { w.controller().onSelectFile(); });
    const size_t beforePlain = banners();
    w.run([&] { w.controller().onSendFile(); });
    waitFor([&] { return banners() > beforePlain && barFull(); }, 30000);
    QTest::qWait(100);
    save(&w, "dlg137_plain_burn.png");

    w.run([&] { w.controller().onMore(); });
    save(&w, "dlg137_panel.png");
    w.run([&] { w.controller().onMore(); });
  }
  {
    zentor::PortSettings cs;
    cs.baud = 921600;
    cs.dataBits = 8;
    cs.stopBits = zentor::stop_bits::kTwo;
    cs.parity = zentor::parity_letter::kEven;
    cs.flowControl = zentor::flow_control::kHardware;
    cs.forceRead = true;
    cs.forceReadTime = 10;
    ComSettingsDialog d(cs);
    save(&d, "dlg132.png");
  }
  {
    AboutDialog d;
    save(&d, "dlgAbout.png");
  }
  board.stop();

  // The pictures are all there.
  int missing = 0;
  for (const char* f : {"dlg137_empty.png", "dlg137_idle.png", "dlg137_cell_edit.png", "dlg137_burning.png",
                        "dlg137_after_burn.png", "dlg137_second_burn.png", "dlg137_plain_burn.png", "dlg137_panel.png", "dlg132.png", "dlgAbout.png"}) {
    if (!QFile::exists(outDir + "/" + f)) {
      std::fprintf(stderr, "zentor_shots: %s was not written\n", f);
      ++missing;
    }
  }
  return missing == 0 ? 0 : 1;
}

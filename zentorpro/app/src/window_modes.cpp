#include "zapp/window_modes.hpp"

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "zapp/engine_adapter.hpp"
#include "zapp/service_loop.hpp"
#include "zapp/std_streams.hpp"
#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/qt/dialog_units.hpp"
#include "zgui/qt/eight_port_panel.hpp"
#include "zgui/qt/job_window.hpp"
#include "zgui/qt/main_controller_owner.hpp"
#include "zgui/qt/main_window.hpp"
#include "zgui/qt/qt_multi_burn_launcher.hpp"
#include "zgui/qt/qt_prompter.hpp"
#include "zgui/qt/window_engine_sink.hpp"

namespace zapp {

bool displayAvailable() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

namespace {

// Qt's own start-up messages, held until the display is known to open.
std::vector<std::pair<QtMsgType, QString>>* heldQtMessages = nullptr;

// A display that does not open ends Qt's start with a fatal message (and an abort): the
// program says so on one line and ends with kNoDisplayExit instead.
void startupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& msg) {
  if (type == QtFatalMsg) {
    std::string where;
    for (const char* v : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"})
      if (const char* s = std::getenv(v); s && *s) where = s;
    stderrLine("zentorpro: cannot open the display " + where + " for the window");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kNoDisplayExit);
  }
  if (heldQtMessages) heldQtMessages->emplace_back(type, msg);
}

}  // namespace

std::unique_ptr<QApplication> openDisplay(int& argc, char** argv) {
  std::vector<std::pair<QtMsgType, QString>> held;
  heldQtMessages = &held;
  const QtMessageHandler previous = qInstallMessageHandler(startupMessageHandler);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(previous);
  heldQtMessages = nullptr;
  for (const auto& [type, msg] : held) qt_message_output(type, QMessageLogContext(), msg);
  zgui::applyDialogFont();
  return app;
}

MainWindowSet::MainWindowSet(Parts parts) {
  zgui::IPrompter* prompter = parts.prompter;
  if (!prompter) {
    ownPrompter_ = std::make_unique<zgui::QtPrompter>(nullptr);  // over the window once it exists
    prompter = ownPrompter_.get();
  }
  zgui::PanelController::Deps pd;
  pd.prompter = prompter;
  pd.listPorts = std::move(parts.listPorts);
  panel_ = std::make_unique<zgui::PanelController>(std::move(pd));
  panel_->createEngines(zgui::kMainWindowChip);
  launcher_ = std::make_unique<zgui::QtMultiBurnLauncher>();

  zgui::MainWindow::Options o;
  o.prompter = prompter;
  o.panel = panel_.get();
  o.panelWidget = panelView_ = new zgui::EightPortPanel(*panel_);  // taken over by the window
  o.multiBurn = launcher_.get();
  o.makeEngine = zgui::burnCtrlEngineFactory();
  window_ = std::make_unique<zgui::MainWindow>(std::move(o));
  if (ownPrompter_) ownPrompter_->setParent(window_.get());

  owner_ = std::make_unique<zgui::MainControllerOwner>(window_->controller());
  panel_->setOwner(owner_.get());
  launcher_->attach(window_.get(), owner_.get());
}

MainWindowSet::~MainWindowSet() {
  // Nothing may reach the window's controller once it is going.
  panel_->setOwner(nullptr);
  launcher_->attach(nullptr, nullptr);
  window_.reset();
  owner_.reset();
}

int runMainWindowMode(int& argc, char** argv) {
  std::unique_ptr<QApplication> app = openDisplay(argc, argv);
  MainWindowSet set;
  set.window().show();
  app->exec();
  return 0;
}

int runShownJob(const JobOptions& options, int& argc, char** argv) {
  // The display first: without one, one line and nothing else.
  std::unique_ptr<QApplication> app = openDisplay(argc, argv);
  zgui::JobWindow window;  // outlives the engine: it is the engine's sink and log view
  using Held = zgui::WindowEngineSink::Held;
  // A stop signal ends the job as the close button does, and closes an error box too.
  QTimer stopWatch;
  QObject::connect(&stopWatch, &QTimer::timeout, app.get(), [] {
    if (stopRequested()) QCoreApplication::exit(0);  // quit() would ask the window, which refuses
  });
  stopWatch.start(50);

  PreparedJob prepared = prepareJob(options);
  for (const std::string& m : prepared.messages) stderrLine(m);
  if (prepared.code != 0) {
    std::vector<Held> boxes;
    for (const std::string& m : prepared.messages) boxes.push_back({zentor::Notice::Error, m});
    window.show();
    window.showMessages(boxes, true);
    return prepared.code;
  }

  std::unique_ptr<zentor::BurnCtrl> engine = makeEngine(prepared.setup.chip);
  if (!engine) return exit_code::kNoEngine;
  window.sink().holdNotices();  // until the window is up to show them
  applySetup(*engine, prepared.setup, &window.sink());
  engine->SetLogView(&window.logModel());
  const bool started = startJob(*engine);
  const std::vector<Held> early = window.sink().releaseNotices();
  window.show();
  if (!started) {
    destroyEngine(engine);
    window.showMessages(early, true);
    return exit_code::kPortNotOpened;
  }
  window.showMessages(early, false);
  app->exec();  // ends only by the close button (or a stop signal)
  // Closed before the engine set any result: not a success.
  const int code = engine->ResultWasSet() ? zentor::ToInt(engine->BurnResult()) : exit_code::kNoResult;
  destroyEngine(engine);
  return code;
}

}  // namespace zapp

#include "zapp/window_modes.hpp"

#include <QApplication>
#include <QTimer>
#include <cstdlib>

#include "zapp/engine_adapter.hpp"
#include "zapp/service_loop.hpp"
#include "zapp/std_streams.hpp"
#include "zgui/burn_ctrl_engine.hpp"
#include "zgui/qt/dialogs.hpp"
#include "zgui/qt/job_window.hpp"
#include "zgui/qt/main_window.hpp"
#include "zgui/qt/multi_views.hpp"

namespace zapp {

bool displayAvailable() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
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
  QApplication app(argc, argv);
  zgui::applyDialogFont();
  MainWindowSet set;
  set.window().show();
  app.exec();
  return 0;
}

int runShownJob(const JobOptions& options, int& argc, char** argv) {
  PreparedJob prepared = prepareJob(options);
  for (const std::string& m : prepared.messages) stderrLine(m);
  if (prepared.code != 0) return prepared.code;

  QApplication app(argc, argv);
  zgui::applyDialogFont();
  zgui::JobWindow window;  // outlives the engine: it is the engine's sink and log view
  std::unique_ptr<zentor::BurnCtrl> engine = makeEngine(prepared.setup.chip);
  if (!engine) return -1;
  applySetup(*engine, prepared.setup, &window.sink());
  engine->SetLogView(&window.logModel());
  if (!startJob(*engine)) {
    destroyEngine(engine);
    return 17;
  }
  window.show();
  // A stop signal ends the job as the close button does.
  QTimer stopWatch;
  QObject::connect(&stopWatch, &QTimer::timeout, &app, [] {
    if (stopRequested()) QCoreApplication::exit(0);  // quit() would ask the window, which refuses
  });
  stopWatch.start(50);
  app.exec();  // ends only by the close button (or a stop signal)
  // Closed before the engine set any result: not a success.
  const int code = engine->ResultWasSet() ? engine->BurnResult() : -3;
  destroyEngine(engine);
  return code;
}

}  // namespace zapp

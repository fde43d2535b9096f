#include "zapp/window_modes.hpp"

#include <QApplication>
#include <QTimer>
#include <cstdlib>

#include "zapp/engine_adapter.hpp"
#include "zapp/service_loop.hpp"
#include "zapp/std_streams.hpp"
#include "zgui/qt/dialogs.hpp"
#include "zgui/qt/job_window.hpp"
#include "zgui/qt/main_window.hpp"

namespace zapp {

bool displayAvailable() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* s = std::getenv(v);
    if (s && *s) return true;
  }
  return false;
}

int runMainWindowMode(int& argc, char** argv) { return zgui::runMainWindow(argc, argv); }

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

#pragma once
// The levels of the log lines the module cores report, and the Ostrel logger method that writes
// each one (tLogMgr.ModLog(name).<method>(text)).
namespace mcore {

enum class Level { Log, Debug, Warn, Error, Critical };

inline const char* ostrel_method(Level l) {
  switch (l) {
    case Level::Debug: return "logDebug";
    case Level::Warn: return "logWarn";
    case Level::Error: return "logError";
    case Level::Critical: return "logCritical";
    default: return "log";
  }
}

}  // namespace mcore

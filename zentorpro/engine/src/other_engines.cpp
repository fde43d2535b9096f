// Engines for chip types other than the frame engine's.
#include "engine_internal.hpp"
#include "zentor/engine/console_engine.hpp"

namespace zentor::internal {

std::unique_ptr<BurnCtrl> NewOtherBurnCtrl(int chipType) {
  if (chipType == 0) return std::make_unique<ConsoleBurnCtrl>();
  return nullptr;
}

}  // namespace zentor::internal

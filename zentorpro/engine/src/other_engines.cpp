// Engines for chip types other than the frame engine's.
#include "engine_internal.hpp"

namespace zentor::internal {

std::unique_ptr<BurnCtrl> NewOtherBurnCtrl(int /*chipType*/) { return nullptr; }

}  // namespace zentor::internal

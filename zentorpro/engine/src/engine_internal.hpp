#pragma once
// Helpers shared by the engine sources.
#include "zentor/engine/burn_ctrl.hpp"

// Public operations may be called from any thread: off the worker they re-enter themselves on
// it and wait for the result.
#define ZENTOR_ON_WORKER(...)                                   \
  do {                                                          \
    if (!worker_.onThread()) {                                  \
      return worker_.call([&] { return __VA_ARGS__; });         \
    }                                                           \
  } while (0)

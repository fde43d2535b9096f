#pragma once
// Real engines behind the job and the service.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "zapp/command_line.hpp"
#include "zapp/engine_setup.hpp"
#include "zapp/service_core.hpp"
#include "zentor/engine/burn_ctrl.hpp"

namespace zapp {

// The engine for a chip type (0 console, 2 frame), or null.
std::unique_ptr<zentor::BurnCtrl> makeEngine(uint32_t chip);

// Applies a set-up to a fresh engine, on its worker: the options first, then the image list or
// file, the line settings and the port, then the command list.
void applySetup(zentor::BurnCtrl& engine, const EngineSetup& s, zentor::EngineSink* sink);

// Stops timers, disconnects (closing the port and its reader) and frees the engine.
void destroyEngine(std::unique_ptr<zentor::BurnCtrl>& engine);

// A job's start once its engine is set up: the result flag cleared, the port opened (false
// when it did not open), connecting started and its log line written.
bool startJob(zentor::BurnCtrl& engine);

// The engine factory of the service mode.
ServiceEngineFactory realServiceEngineFactory();

// Runs a headless job; returns the exit code before 8-bit truncation (the engine's result or
// an exit_code).
int runHeadlessJob(const JobOptions& options);

// The process exit status of a job result (8-bit: -1 is 255, -3 is 253).
int exitStatus(int code);

}  // namespace zapp

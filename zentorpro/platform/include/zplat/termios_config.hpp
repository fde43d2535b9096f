#pragma once
// Pure translation of the port settings into termios, kept apart so it can be tested without a
// device.
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zentor/port_settings.hpp"

namespace zplat {

// The B... constant of a standard rate, or 0 when the rate needs BOTHER.
speed_t StandardSpeed(uint32_t baud);

// Builds the raw-mode termios from the current one and the line fields of s (a flow control
// code outside zentor::flow_control keeps what the line had). false for a speed of 0, a parity letter or
// a data width the line cannot take (the caller reports "BuildCommDCB()"). Warnings for settings termios
// cannot express exactly are appended. A rate without a B... constant leaves the speed of
// `current` in place; the caller sets it with SetCustomSpeed after tcsetattr.
bool BuildTermios(const termios& current, const zentor::PortSettings& s, termios& out,
                  std::vector<std::string>& warnings);

// Sets an arbitrary rate (termios2, BOTHER). 0, or -1 with errno (EINVAL when the line kept a
// rate more than 5% away from the one asked for, as a UART that cannot divide down to it does).
int SetCustomSpeed(int fd, uint32_t baud);

// Whether SetCustomSpeed(fd, baud) succeeds; the line's settings are restored either way.
bool CustomSpeedWorks(int fd, uint32_t baud);

}  // namespace zplat

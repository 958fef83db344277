// src/module/console_handler.h: what console control events (Ctrl+C, closing the console) do
// to the engine, and the handler's one registration per process.
#pragma once

#include "platform/win32.h"

namespace torvane {

// Called by the system on a thread of its own, without the interpreter lock.
// CTRL_C_EVENT, CTRL_BREAK_EVENT: marks the engine interrupted (reads and writes are refused
// from then on) and returns FALSE, so the event goes on to the handlers registered before,
// through which the interpreter raises KeyboardInterrupt in the main thread.
// CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT: marks the engine interrupted,
// cancels and closes every open file, and returns TRUE: the event is handled.
// Any other event: FALSE, nothing done.
win::BOOL console_ctrl_handler(win::DWORD event);

// Registers console_ctrl_handler the first time it is called in the process; later calls do
// nothing. Called by the module body once the engine has started. Interpreter lock held.
void install_console_handler();

}  // namespace torvane

// src/module/console_handler.h: what console control events (Ctrl+C, closing the console) do
// to the engine, and the handler's registration, once per process, for the signals that the
// program leaves to their default.
#pragma once

#include "platform/win32.h"

namespace torvane {

// Called by the system on a thread of its own, without the interpreter lock.
// CTRL_C_EVENT, CTRL_BREAK_EVENT: marks the engine interrupted (reads and writes are refused
// from then on) and returns FALSE, so the event goes on to the disposition in place before,
// through which the interpreter raises KeyboardInterrupt in the main thread.
// CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT: marks the engine interrupted,
// cancels and closes every open file and returns TRUE, holding the interpreter lock for good
// (IOCPManager::close_all_before_the_end): the signal's default action ends the process next.
// Any other event: FALSE, nothing done.
win::BOOL console_ctrl_handler(win::DWORD event);

// The first call in a process registers console_ctrl_handler and claims each of SIGINT,
// SIGQUIT, SIGHUP and SIGTERM whose disposition is the default one (SIG_DFL; for SIGINT also
// Python's default_int_handler); a signal the program handles or ignores stays the program's.
// It also puts a wrapper in the place of _signal.signal (once per interpreter) that claims a
// signal again whenever the program restores its default, as asyncio.run() does on its way
// out. Later calls in the same process do nothing; a forked child's first call installs again.
// Called by the module body once the engine has started. Interpreter lock held, main thread.
void install_console_handler();

}  // namespace torvane

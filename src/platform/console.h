// src/platform/console.h: Linux-only control of which signals raise console control events.
// SetConsoleCtrlHandler (win32.h) registers the routines; a signal reaches them only while
// the layer has claimed it, so that a program keeps the signals it handles itself.
#pragma once

namespace torvane::platform {

// Puts the layer's handler in place for `signo` (SIGINT, SIGQUIT, SIGHUP or SIGTERM), so that
// its deliveries become console events (see linux/console.cpp), and starts the console thread if no
// routine has started it yet. The disposition in place at this call is the one each event is
// passed on to afterwards.
// Returns true when the layer's handler is in place afterwards: put there now, or still there
// from an earlier claim, whose captured disposition then stays. Returns false and changes
// nothing when the signal is ignored (SIG_IGN stays, as under nohup), when `signo` is not one
// of the four, or when the console thread cannot start.
// A disposition that someone sets later (sigaction, Python's signal.signal) replaces the
// layer's handler: the signal is theirs until the next claim. Any thread.
bool claim_console_signal(int signo);

// Puts back the disposition captured by the claim of `signo`, when the layer's handler is
// still the one in place; a disposition that someone else set since stays. Returns true when
// it put one back, false when the signal was not claimed or no longer carries the layer's
// handler (nothing changes then). Events already delivered are still dispatched. Any thread.
bool release_console_signal(int signo);

}  // namespace torvane::platform

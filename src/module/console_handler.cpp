// src/module/console_handler.cpp: the console control handler: an interrupt marks the engine
// interrupted; closing the console, logging off or shutting down closes every open file.
#include "module/console_handler.h"

#include "engine/iocp_manager.h"

namespace torvane {

using namespace win;

namespace {

// Set by the first registration and never cleared: a second module object (the module body
// run again) must not add the routine twice. Only the importing thread, holding the
// interpreter lock, reads or writes it.
bool console_handler_installed = false;

}  // namespace

BOOL console_ctrl_handler(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            IOCPManager::instance().interrupted.store(true);
            return FALSE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: {
            // The process is about to end: close the files now, while their handles can
            // still be cancelled and closed in order.
            IOCPManager& engine = IOCPManager::instance();
            engine.interrupted.store(true);
            engine.cancel_all();
            return TRUE;
        }
        default:
            return FALSE;
    }
}

void install_console_handler() {
    if (console_handler_installed) return;
    // Whatever the registration returns, it is not tried again: without the handler the
    // module still works, it only misses the console events.
    SetConsoleCtrlHandler(console_ctrl_handler, TRUE);
    console_handler_installed = true;
}

}  // namespace torvane

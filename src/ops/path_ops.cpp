// src/ops/path_ops.cpp: operations that name paths rather than an open file (stat, rename,
// mkdir, listdir, ...), issued through the engine's port as platform path requests.
#include <memory>

#include "engine/iocp_manager.h"
#include "engine/overlapped_op.h"
#include "engine/path_call.h"
#include "ops/operations.h"

namespace torvane::ops {

PyObject* path_operation(std::unique_ptr<PathCall> call, PyObject* loop) {
    IOCPManager& engine = IOCPManager::instance();
    engine.let_waiting_workers_run();
    engine.require_running();
    if (call->has_path) call->request.path = call->path.c_str();
    if (call->has_path2) call->request.path2 = call->path2.c_str();
    std::shared_ptr<LoopServices> services = engine.get_dispatcher(loop);
    PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
    if (future == nullptr) return nullptr;
    LoopDispatcher* dispatcher = services->dispatcher.get();
    call->services = std::move(services);
    OverlappedOp* record = new_path_op(future, call.release());
    if (record == nullptr) {
        Py_DECREF(future);
        return nullptr;
    }
    record->dispatcher = dispatcher;
    return engine.issue_path_request(record, future);
}

}  // namespace torvane::ops

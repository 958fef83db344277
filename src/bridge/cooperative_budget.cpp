// src/bridge/cooperative_budget.cpp: bounding the operations one loop turn settles on the spot.
#include "bridge/cooperative_budget.h"

#include <nanobind/nanobind.h>

#include <stdexcept>

#include "bridge/future_helpers.h"

namespace nb = nanobind;

namespace torvane {

CooperativeBudget::CooperativeBudget(PyObject* loop) : turn_(std::make_shared<Turn>()) {
    call_soon_ = PyObject_GetAttrString(loop, "call_soon");
    if (call_soon_ == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon from loop");
    }
    refill_callback_ = nb::cpp_function([turn = turn_]() {
                           turn->remaining = kOperationsPerTurn;
                           turn->refill_scheduled = false;
                       })
                           .release()
                           .ptr();
    deferred_result_ = nb::cpp_function([](nb::handle future, nb::handle value) {
                           // The awaiting task may have been cancelled meanwhile.
                           if (!nb::cast<bool>(future.attr("done")())) future.attr("set_result")(value);
                       })
                           .release()
                           .ptr();
}

CooperativeBudget::~CooperativeBudget() {
    Py_XDECREF(deferred_result_);
    Py_XDECREF(refill_callback_);
    Py_XDECREF(call_soon_);
}

void CooperativeBudget::settle(PyObject* future, PyObject* value) {
    if (value == nullptr) {
        fail_future(future, nullptr);  // the pending error: nothing to defer
        return;
    }
    if (!turn_->refill_scheduled) {
        PyObject* handle = PyObject_CallOneArg(call_soon_, refill_callback_);
        if (handle != nullptr) {
            Py_DECREF(handle);
            turn_->refill_scheduled = true;
        } else {
            // A closed loop cannot run the refill: settle on the spot, as if unbudgeted.
            PyErr_Clear();
            resolve_future(future, value);
            return;
        }
    }
    if (turn_->remaining > 0) {
        --turn_->remaining;
        resolve_future(future, value);
        return;
    }
    PyObject* handle = PyObject_CallFunctionObjArgs(call_soon_, deferred_result_, future, value, nullptr);
    Py_DECREF(value);
    if (handle == nullptr) {
        fail_future(future, nullptr);
        return;
    }
    Py_DECREF(handle);
}

}  // namespace torvane

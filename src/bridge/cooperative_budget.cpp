// src/bridge/cooperative_budget.cpp: bounding the operations one loop turn settles on the spot.
#include "bridge/cooperative_budget.h"

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>

#include "bridge/future_helpers.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {

CooperativeBudget::CooperativeBudget(PyObject* loop) : turn_(std::make_shared<Turn>()) {
    call_soon_ = PyObject_GetAttrString(loop, "call_soon");
    if (call_soon_ == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon from loop");
    }
    refill_callback_ = nb::cpp_function([turn = turn_]() { refill(*turn); }).release().ptr();
}

CooperativeBudget::~CooperativeBudget() {
    Py_XDECREF(refill_callback_);
    Py_XDECREF(call_soon_);
}

void CooperativeBudget::Turn::release(const std::vector<Deferred>& results) {
    for (const Deferred& result : results) {
        Py_DECREF(result.future);
        Py_DECREF(result.value);
    }
}

void CooperativeBudget::refill(Turn& turn) {
    turn.remaining = kOperationsPerTurn;
    turn.refill_scheduled = false;
    // Taken first: a task woken by one of these may issue (and defer) again before the loop.
    const std::vector<Turn::Deferred> results = turn.take_deferred();
    for (const Turn::Deferred& result : results) {
        // The awaiting task may have been cancelled meanwhile.
        finish_delivery(PyObject_CallMethodOneArg(result.future, py_globals.str_set_result, result.value));
    }
    Turn::release(results);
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
    try {
        Py_INCREF(future);
        turn_->deferred.push_back({future, value});
    } catch (const std::bad_alloc&) {
        Py_DECREF(future);
        Py_DECREF(value);
        PyErr_NoMemory();
        fail_future(future, nullptr);
    }
}

}  // namespace torvane

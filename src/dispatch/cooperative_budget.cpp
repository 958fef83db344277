// src/dispatch/cooperative_budget.cpp: bounding the operations one loop turn settles on the spot.
#include "dispatch/cooperative_budget.h"

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>

#include "pyglue/future_helpers.h"
#include "pyglue/gil_release.h"

namespace nb = nanobind;

namespace torvane {

CooperativeBudget::CooperativeBudget(PyObject* loop) : turn_(std::make_shared<Turn>()) {
    call_soon_ = PyObject_GetAttrString(loop, "call_soon");
    if (call_soon_ == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to get call_soon from loop");
    }
    refill_callback_ = nb::cpp_function([turn = turn_]() { refill(*turn); }).release().ptr();
    turn_->call_soon = call_soon_;
    turn_->refill_callback = refill_callback_;
}

CooperativeBudget::~CooperativeBudget() {
    turn_->call_soon = nullptr;
    turn_->refill_callback = nullptr;
    if (!may_release_references()) return;
    Py_XDECREF(refill_callback_);
    Py_XDECREF(call_soon_);
}

CooperativeBudget::Turn::~Turn() {
    if (!may_release_references()) return;
    for (const Deferred& result : deferred) {
        Py_DECREF(result.future);
        Py_DECREF(result.value);
    }
}

bool CooperativeBudget::schedule_refill(Turn& turn) {
    if (turn.call_soon == nullptr) return false;
    PyObject* handle = PyObject_CallOneArg(turn.call_soon, turn.refill_callback);
    if (handle == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(handle);
    turn.refill_scheduled = true;
    return true;
}

void CooperativeBudget::refill(Turn& turn) {
    turn.remaining = kOperationsPerTurn;
    turn.refill_scheduled = false;
    // With the budget gone (or the loop refusing) no later refill would come: settle them all.
    std::size_t settling = turn.deferred.size();
    if (settling > kDeferredPerTurn && schedule_refill(turn)) settling = kDeferredPerTurn;
    for (; settling > 0 && !turn.deferred.empty(); --settling) {
        const Turn::Deferred result = turn.deferred.front();
        turn.deferred.pop_front();
        // The awaiting task may have been cancelled meanwhile.
        finish_delivery(result.failure ? call_set_exception(result.future, result.value)
                                       : call_set_result(result.future, result.value),
                        result.future);
        Py_DECREF(result.future);
        Py_DECREF(result.value);
    }
}

void CooperativeBudget::settle(PyObject* future, PyObject* value) {
    if (value == nullptr) {
        settle_failure(future, nullptr);
        return;
    }
    settle_outcome(future, value, false);
}

void CooperativeBudget::settle_failure(PyObject* future, PyObject* exception) {
    if (exception == nullptr) exception = take_pending_exception();
    if (exception == nullptr) {
        fail_future(future, nullptr);  // the exception could not be made: its own error, at once
        return;
    }
    settle_outcome(future, exception, true);
}

void CooperativeBudget::settle_outcome(PyObject* future, PyObject* value, bool failure) {
    auto at_once = [&] {
        if (failure) {
            fail_future(future, value);
        } else {
            resolve_future(future, value);
        }
    };
    if (!turn_->refill_scheduled && !schedule_refill(*turn_)) {
        // A closed loop cannot run the refill: settle on the spot, as if unbudgeted.
        at_once();
        return;
    }
    if (turn_->remaining > 0) {
        --turn_->remaining;
        at_once();
        return;
    }
    try {
        Py_INCREF(future);
        turn_->deferred.push_back({future, value, failure});
    } catch (const std::bad_alloc&) {
        Py_DECREF(future);
        Py_DECREF(value);
        PyErr_NoMemory();
        fail_future(future, nullptr);
    }
}

}  // namespace torvane

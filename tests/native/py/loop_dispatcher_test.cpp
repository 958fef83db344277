// tests/native/py/loop_dispatcher_test.cpp: batching and delivery of results to a stand-in event loop.
#include <Python.h>
#include <gtest/gtest.h>
#include <nanobind/eval.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/loop_dispatcher.h"
#include "pyglue/py_globals.h"

namespace nb = nanobind;

namespace torvane {
namespace {

constexpr std::uint32_t nothing_pending = 0xFFFFFFFF;
constexpr std::int64_t ns_per_ms = 1'000'000;

// The dispatchers of most tests read this clock, so due times need no sleeping.
std::atomic<std::int64_t> fake_now{0};
std::int64_t fake_clock() { return fake_now.load(); }

constexpr const char* python_helpers = R"(
import gc, sys

class FakeLoop:
    """Keeps what call_soon_threadsafe is given; run_ready() runs it as a loop iteration would."""

    def __init__(self):
        self.ready = []
        self.posts = 0
        self.most_ready = 0     # the most callbacks ever waiting at once
        self.failures_left = 0  # posts to refuse, as a closed loop does

    def call_soon_threadsafe(self, callback, *args):
        self.posts += 1
        if self.failures_left:
            self.failures_left -= 1
            raise RuntimeError("Event loop is closed")
        self.ready.append(callback)
        self.most_ready = max(self.most_ready, len(self.ready))

    def run_ready(self):
        ready, self.ready = self.ready, []
        for callback in ready:
            if callback() is not None:
                raise AssertionError("a drain callback returned something")
        return len(ready)

class Log:
    """Callables that record (tag, value) in one shared list, in call order."""

    def __init__(self):
        self.entries = []

    def sink(self, tag):
        return lambda value: self.entries.append((tag, value))

def failing(exception):
    def fail(value):
        raise exception
    return fail

def forget_printed_errors():
    """PyErr_Print keeps the error it printed, with its frames, in sys.last_*, and a raised
    exception and its frames form a cycle; release both."""
    for name in ("last_type", "last_value", "last_traceback"):
        sys.__dict__.pop(name, None)
    gc.collect()
)";

// Swaps sys.stderr for a buffer, where PyErr_Print and the default sys.unraisablehook write.
class StderrCapture {
public:
    StderrCapture() : sys_(nb::module_::import_("sys")), buffer_(nb::module_::import_("io").attr("StringIO")()) {
        saved_ = sys_.attr("stderr");
        sys_.attr("stderr") = buffer_;
    }
    ~StderrCapture() { sys_.attr("stderr") = saved_; }
    std::string text() const { return nb::cast<std::string>(buffer_.attr("getvalue")()); }

private:
    nb::object sys_, buffer_, saved_;
};

std::string text_of(nb::handle h) { return nb::cast<std::string>(nb::repr(h)); }

// Every test runs on the main thread, which holds the interpreter lock.
class LoopDispatcherTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        helpers_ = new nb::dict();  // lives as long as the interpreter, which is never finalised
        nb::exec(nb::str(python_helpers), *helpers_);
        // The two cached objects the dispatcher reads, unless the import-time cache has them.
        if (!py_globals.invalid_state_error) {
            nb::object invalid_state = nb::module_::import_("asyncio.exceptions").attr("InvalidStateError");
            py_globals.invalid_state_error = invalid_state.release().ptr();
        }
        if (!py_globals.str_call_soon_threadsafe) {
            py_globals.str_call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
        }
    }

    void SetUp() override {
        fake_now = 1000 * ns_per_ms;
        loop = helper("FakeLoop")();
        log = helper("Log")();
    }

    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred()) << "a Python error was left set";
        helper("forget_printed_errors")();  // what printed frames hold is not a leak
    }

    static nb::object helper(const char* name) { return (*helpers_)[name]; }

    // A dispatcher on `loop`, on the fake clock, with a fixed threshold unless adaptive.
    std::unique_ptr<LoopDispatcher> make_dispatcher(std::uint32_t max_batch, bool adaptive = false) {
        auto dispatcher = std::make_unique<LoopDispatcher>(loop.ptr(), max_batch, 5, fake_clock);
        dispatcher->set_adaptive(adaptive);
        return dispatcher;
    }

    // Queues (callable, value), handing both references over, as the completion side does.
    static bool enqueue(LoopDispatcher& dispatcher, nb::object callable, nb::object value) {
        return dispatcher.enqueue(callable.release().ptr(), value.release().ptr());
    }
    // Queues a pair whose delivery the log records as (tag, value).
    bool enqueue_logged(LoopDispatcher& dispatcher, nb::object tag, nb::object value) {
        return enqueue(dispatcher, log.attr("sink")(tag), value);
    }

    int posts() const { return nb::cast<int>(loop.attr("posts")); }
    int waiting_drains() const { return static_cast<int>(nb::len(nb::object(loop.attr("ready")))); }
    int run_loop() { return nb::cast<int>(loop.attr("run_ready")()); }
    nb::list logged() const { return nb::borrow<nb::list>(log.attr("entries")); }
    static nb::object entry(nb::object tag, nb::object value) { return nb::make_tuple(tag, value); }

    inline static nb::dict* helpers_ = nullptr;
    nb::object loop, log;
};

// ---- construction --------------------------------------------------------------------------

// Hunts a loop without call_soon_threadsafe being accepted, or its AttributeError left set.
TEST_F(LoopDispatcherTest, LoopWithoutCallSoonThreadsafeIsRefused) {
    nb::object not_a_loop = nb::module_::import_("builtins").attr("object")();
    try {
        LoopDispatcher dispatcher(not_a_loop.ptr(), 64, 5);
        FAIL() << "constructed a dispatcher on a plain object";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to get call_soon_threadsafe from loop");
    }
    EXPECT_FALSE(PyErr_Occurred());
}

// ---- batching and delivery -----------------------------------------------------------------

class LoopDispatcherThresholdTest : public LoopDispatcherTest,
                                    public testing::WithParamInterface<std::uint32_t> {};

// Hunts a wake-up per result, or a second drain posted while one is outstanding.
TEST_P(LoopDispatcherThresholdTest, ReachingTheThresholdPostsExactlyOneDrain) {
    const std::uint32_t max_batch = GetParam();
    auto dispatcher = make_dispatcher(max_batch);
    nb::list expected;
    for (std::uint32_t i = 0; i + 1 < max_batch; ++i) {
        EXPECT_FALSE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(i))) << "pair " << i << " of " << max_batch;
        expected.append(entry(nb::int_(0), nb::int_(i)));
    }
    EXPECT_EQ(posts(), 0) << "posted below the threshold of " << max_batch;

    EXPECT_TRUE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(max_batch - 1))) << "threshold " << max_batch;
    expected.append(entry(nb::int_(0), nb::int_(max_batch - 1)));
    dispatcher->schedule_drain();
    EXPECT_EQ(posts(), 1) << "threshold " << max_batch;

    // More results over the threshold, each followed by schedule_drain as the worker does.
    for (int extra = 0; extra < 3; ++extra) {
        EXPECT_TRUE(enqueue_logged(*dispatcher, nb::int_(1), nb::int_(extra)));
        expected.append(entry(nb::int_(1), nb::int_(extra)));
        dispatcher->schedule_drain();
    }
    EXPECT_EQ(posts(), 1) << "threshold " << max_batch;

    EXPECT_EQ(run_loop(), 1);
    EXPECT_TRUE(logged().equal(expected)) << text_of(logged());
}

INSTANTIATE_TEST_SUITE_P(MaxBatch, LoopDispatcherThresholdTest, testing::Values(1u, 4u, 64u, 256u));

// Hunts pairs lost, reordered, or handed to the wrong callable by a drain.
TEST_F(LoopDispatcherTest, DrainDeliversEveryPairInArrivalOrder) {
    auto dispatcher = make_dispatcher(64);
    nb::list expected;
    for (int i = 0; i < 200; ++i) {
        nb::object tag = nb::str("abc").attr("__getitem__")(i % 3);
        if (enqueue_logged(*dispatcher, tag, nb::int_(i))) dispatcher->schedule_drain();
        expected.append(entry(tag, nb::int_(i)));
    }
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(run_loop(), 1);
    EXPECT_TRUE(logged().equal(expected)) << text_of(logged());
    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);
}

// Hunts a drain that takes only what was queued when it was posted, stranding later pairs.
TEST_F(LoopDispatcherTest, PairsQueuedWhileTheDrainIsPostedGoWithIt) {
    auto dispatcher = make_dispatcher(2);
    enqueue_logged(*dispatcher, nb::int_(0), nb::int_(0));
    ASSERT_TRUE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(1)));
    dispatcher->schedule_drain();
    for (int i = 2; i < 5; ++i) {
        enqueue_logged(*dispatcher, nb::int_(0), nb::int_(i));
        dispatcher->schedule_drain();
        dispatcher->flush_if_due();
    }
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(run_loop(), 1);
    EXPECT_EQ(nb::len(logged()), 5u) << text_of(logged());
    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);

    // The drain returned the dispatcher to idle: the next batch posts a drain of its own.
    enqueue_logged(*dispatcher, nb::int_(1), nb::int_(5));
    EXPECT_TRUE(enqueue_logged(*dispatcher, nb::int_(1), nb::int_(6)));
    dispatcher->schedule_drain();
    EXPECT_EQ(posts(), 2);
    EXPECT_EQ(run_loop(), 1);
    EXPECT_EQ(nb::len(logged()), 7u) << text_of(logged());
}

// Hunts a batch below the threshold that is never handed over, or handed over early.
TEST_F(LoopDispatcherTest, BatchBelowTheThresholdIsPostedOnceItHasWaitedItsWait) {
    auto dispatcher = make_dispatcher(64);
    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);
    dispatcher->schedule_drain();
    dispatcher->flush_if_due();
    EXPECT_EQ(posts(), 0) << "posted with nothing queued";

    const std::int64_t opened = fake_now;
    EXPECT_FALSE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(0)));
    fake_now = opened + 3 * ns_per_ms;
    EXPECT_FALSE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(1)));  // does not restart the wait
    EXPECT_EQ(dispatcher->time_until_due(), 2u);

    fake_now = opened + 5 * ns_per_ms - 1;
    dispatcher->flush_if_due();
    EXPECT_EQ(posts(), 0) << "posted before the wait was over";
    EXPECT_EQ(dispatcher->time_until_due(), 1u);

    fake_now = opened + 5 * ns_per_ms;
    dispatcher->flush_if_due();
    EXPECT_EQ(posts(), 1);
    // Nothing to wait for until the loop runs the drain (a worker that kept waking for it
    // would spin while the loop is busy); flushing again posts nothing more.
    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);
    dispatcher->flush_if_due();
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);

    EXPECT_EQ(run_loop(), 1);
    EXPECT_EQ(nb::len(logged()), 2u) << text_of(logged());
    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);
}

// ---- results held by a worker --------------------------------------------------------------

// Hunts held results that wait past the moment their loop would have been handed them had they
// been enqueued at once, and held results reported due while enqueueing them would only have
// queued them (each such report costs a worker the interpreter lock).
TEST_F(LoopDispatcherTest, HeldResultsAreDueExactlyWhenEnqueueingThemWouldHandThemOver) {
    auto dispatcher = make_dispatcher(4);
    for (int i = 0; i < 3; ++i) dispatcher->operation_started();
    const std::int64_t since = fake_now;

    // Two of three operations in flight are held: enqueued now, they would only wait.
    dispatcher->result_held();
    dispatcher->result_held();
    EXPECT_EQ(dispatcher->time_until_handed_over(2, since), 5u);
    fake_now = since + 2 * ns_per_ms;
    EXPECT_EQ(dispatcher->time_until_handed_over(2, since), 3u);
    fake_now = since + 5 * ns_per_ms;
    EXPECT_EQ(dispatcher->time_until_handed_over(2, since), 0u) << "they have waited the batch's wait";

    // The last operation in flight finished too, here or held by the other worker.
    fake_now = since;
    dispatcher->result_held();
    EXPECT_EQ(dispatcher->time_until_handed_over(2, since), 0u) << "nothing else is left to wait for";
    for (int i = 0; i < 3; ++i) dispatcher->result_let_go();
    for (int i = 0; i < 3; ++i) dispatcher->operation_finished();
    EXPECT_EQ(posts(), 0) << "asking posted something";
}

// Hunts held results counted against the threshold without the queued ones, or together with
// the ones a posted drain takes, and a batch opened before them whose wait they restart.
TEST_F(LoopDispatcherTest, HeldResultsCountWithTheQueuedBatchButNotWithAPostedOne) {
    auto dispatcher = make_dispatcher(4);
    for (int i = 0; i < 100; ++i) dispatcher->operation_started();
    const std::int64_t opened = fake_now;
    EXPECT_FALSE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(0)));
    EXPECT_FALSE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(1)));

    fake_now = opened + 3 * ns_per_ms;
    EXPECT_EQ(dispatcher->time_until_handed_over(1, fake_now), 2u) << "the queued batch opened first";
    EXPECT_EQ(dispatcher->time_until_handed_over(2, fake_now), 0u) << "2 queued + 2 held fill the batch";

    EXPECT_FALSE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(2)));
    ASSERT_TRUE(enqueue_logged(*dispatcher, nb::int_(0), nb::int_(3)));
    dispatcher->schedule_drain();
    ASSERT_EQ(posts(), 1);
    // The posted drain takes the four queued; held ones would open the next batch.
    EXPECT_EQ(dispatcher->time_until_handed_over(1, fake_now), 5u);
    EXPECT_EQ(dispatcher->time_until_handed_over(3, fake_now), 5u);
    EXPECT_EQ(dispatcher->time_until_handed_over(4, fake_now), 0u);
    EXPECT_EQ(posts(), 1) << "asking posted something";
    EXPECT_EQ(run_loop(), 1);
    EXPECT_EQ(nb::len(logged()), 4u) << text_of(logged());
}

// ---- failures ------------------------------------------------------------------------------

enum class Trigger { Threshold, Due };

std::ostream& operator<<(std::ostream& os, Trigger trigger) {
    return os << (trigger == Trigger::Threshold ? "Threshold" : "Due");
}

class LoopDispatcherPostFailureTest : public LoopDispatcherTest, public testing::WithParamInterface<Trigger> {
protected:
    // Queues two pairs and asks for a drain the way `trigger` does.
    void request_drain(LoopDispatcher& dispatcher) {
        if (GetParam() == Trigger::Threshold) {
            dispatcher.schedule_drain();
        } else {
            fake_now += 5 * ns_per_ms;
            dispatcher.flush_if_due();
        }
    }
};

// Hunts a failed post that leaves the drain marked (nothing would ever post again), drops the
// pairs, or leaves its error set.
TEST_P(LoopDispatcherPostFailureTest, FailedPostIsPrintedKeepsThePairsAndIsRetried) {
    const bool by_threshold = GetParam() == Trigger::Threshold;
    auto dispatcher = make_dispatcher(by_threshold ? 2 : 64);
    loop.attr("failures_left") = 1;
    enqueue_logged(*dispatcher, nb::int_(0), nb::int_(0));
    enqueue_logged(*dispatcher, nb::int_(0), nb::int_(1));
    {
        StderrCapture stderr_capture;
        request_drain(*dispatcher);
        EXPECT_FALSE(PyErr_Occurred());
        EXPECT_NE(stderr_capture.text().find("RuntimeError: Event loop is closed"), std::string::npos)
            << stderr_capture.text();
        // Reported as unraisable, naming the call that failed; never through sys.excepthook.
        EXPECT_NE(stderr_capture.text().find("Exception ignored in: <bound method FakeLoop.call_soon_threadsafe"),
                  std::string::npos)
            << stderr_capture.text();
    }
    EXPECT_EQ(posts(), 1);
    EXPECT_EQ(waiting_drains(), 0);
    EXPECT_NE(dispatcher->time_until_due(), nothing_pending) << "the pairs were dropped";
    if (!by_threshold) {
        EXPECT_EQ(dispatcher->time_until_due(), 0u) << "a failed post must leave the batch due";
    }

    request_drain(*dispatcher);
    EXPECT_EQ(posts(), 2) << "the failed post left the drain marked as posted";
    EXPECT_EQ(run_loop(), 1);
    EXPECT_EQ(nb::len(logged()), 2u) << text_of(logged());
}

INSTANTIATE_TEST_SUITE_P(Triggers, LoopDispatcherPostFailureTest, testing::Values(Trigger::Threshold, Trigger::Due),
                         testing::PrintToStringParamName());

// Hunts a cancelled future stopping or polluting the delivery of its batch.
TEST_F(LoopDispatcherTest, ResultForACancelledFutureIsDroppedSilently) {
    nb::object real_loop = nb::module_::import_("asyncio").attr("new_event_loop")();
    nb::object done = real_loop.attr("create_future")();
    nb::object cancelled = real_loop.attr("create_future")();
    nb::object failed = real_loop.attr("create_future")();
    cancelled.attr("cancel")();
    nb::object error = nb::module_::import_("builtins").attr("OSError")(5, "I/O operation failed");

    auto dispatcher = make_dispatcher(64);
    enqueue(*dispatcher, done.attr("set_result"), nb::str("first"));
    enqueue(*dispatcher, cancelled.attr("set_result"), nb::str("lost"));
    enqueue(*dispatcher, failed.attr("set_exception"), error);
    enqueue_logged(*dispatcher, nb::str("after"), nb::int_(3));
    dispatcher->schedule_drain();
    {
        StderrCapture stderr_capture;
        EXPECT_EQ(run_loop(), 1);
        EXPECT_EQ(stderr_capture.text(), "") << "InvalidStateError was printed";
    }
    EXPECT_TRUE(done.attr("result")().equal(nb::str("first")));
    EXPECT_TRUE(nb::cast<bool>(cancelled.attr("cancelled")()));
    EXPECT_TRUE(failed.attr("exception")().is(error));
    EXPECT_EQ(nb::len(logged()), 1u) << text_of(logged());
    real_loop.attr("close")();
}

// Hunts a failing callable that ends the drain early or whose error is swallowed.
TEST_F(LoopDispatcherTest, FailingCallableIsPrintedAndTheRestDelivered) {
    nb::object builtins = nb::module_::import_("builtins");
    auto dispatcher = make_dispatcher(64);
    enqueue_logged(*dispatcher, nb::str("a"), nb::int_(1));
    enqueue(*dispatcher, helper("failing")(builtins.attr("ValueError")("first failure")), nb::int_(2));
    enqueue_logged(*dispatcher, nb::str("b"), nb::int_(3));
    enqueue(*dispatcher, helper("failing")(builtins.attr("LookupError")("second failure")), nb::int_(4));
    enqueue_logged(*dispatcher, nb::str("c"), nb::int_(5));
    dispatcher->schedule_drain();
    {
        StderrCapture stderr_capture;
        EXPECT_EQ(run_loop(), 1);
        const std::string printed = stderr_capture.text();
        EXPECT_NE(printed.find("ValueError: first failure"), std::string::npos) << printed;
        EXPECT_NE(printed.find("LookupError: second failure"), std::string::npos) << printed;
        EXPECT_NE(printed.find("Exception ignored in: <function failing.<locals>.fail"), std::string::npos) << printed;
    }
    nb::list expected;
    expected.append(entry(nb::str("a"), nb::int_(1)));
    expected.append(entry(nb::str("b"), nb::int_(3)));
    expected.append(entry(nb::str("c"), nb::int_(5)));
    EXPECT_TRUE(logged().equal(expected)) << text_of(logged());
}

// Hunts a refused pair that leaks its other member or gets queued anyway.
TEST_F(LoopDispatcherTest, PairWithAMissingMemberIsReleasedAndNotQueued) {
    auto dispatcher = make_dispatcher(1);
    nb::object value = nb::module_::import_("builtins").attr("object")();
    nb::object callable = log.attr("sink")("never");
    const Py_ssize_t value_refs = Py_REFCNT(value.ptr());
    const Py_ssize_t callable_refs = Py_REFCNT(callable.ptr());

    EXPECT_FALSE(dispatcher->enqueue(nullptr, nb::object(value).release().ptr()));
    EXPECT_FALSE(dispatcher->enqueue(nb::object(callable).release().ptr(), nullptr));
    EXPECT_EQ(Py_REFCNT(value.ptr()), value_refs);
    EXPECT_EQ(Py_REFCNT(callable.ptr()), callable_refs);

    EXPECT_EQ(dispatcher->time_until_due(), nothing_pending);
    dispatcher->schedule_drain();
    EXPECT_EQ(posts(), 0);
}

// ---- destruction ---------------------------------------------------------------------------

// Hunts references kept alive (or released twice) by a dispatcher destroyed with pairs queued.
TEST_F(LoopDispatcherTest, DestructionReleasesQueuedPairsAndTheLoop) {
    nb::object builtins = nb::module_::import_("builtins");
    nb::object callable = builtins.attr("id");
    std::vector<nb::object> values;
    for (int i = 0; i < 10; ++i) values.push_back(builtins.attr("object")());
    const Py_ssize_t loop_refs = Py_REFCNT(loop.ptr());
    const Py_ssize_t callable_refs = Py_REFCNT(callable.ptr());
    const Py_ssize_t value_refs = Py_REFCNT(values[0].ptr());

    auto dispatcher = make_dispatcher(64);
    EXPECT_GT(Py_REFCNT(loop.ptr()), loop_refs) << "the dispatcher must keep its loop alive";
    for (const nb::object& value : values) enqueue(*dispatcher, callable, value);
    EXPECT_EQ(Py_REFCNT(values[0].ptr()), value_refs + 1);

    dispatcher.reset();
    EXPECT_EQ(Py_REFCNT(loop.ptr()), loop_refs);
    EXPECT_EQ(Py_REFCNT(callable.ptr()), callable_refs);
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(Py_REFCNT(values[i].ptr()), value_refs) << "value " << i;
    EXPECT_EQ(posts(), 0) << "destruction must not deliver";
}

// Hunts a drain that touches its dispatcher after the engine has destroyed it.
TEST_F(LoopDispatcherTest, DrainRunAfterDestructionDoesNothing) {
    nb::object value = nb::module_::import_("builtins").attr("object")();
    const Py_ssize_t value_refs = Py_REFCNT(value.ptr());
    auto dispatcher = make_dispatcher(1);
    ASSERT_TRUE(enqueue_logged(*dispatcher, nb::str("late"), value));
    dispatcher->schedule_drain();
    ASSERT_EQ(waiting_drains(), 1);

    dispatcher.reset();
    EXPECT_EQ(Py_REFCNT(value.ptr()), value_refs) << "destruction kept the queued value";
    {
        StderrCapture stderr_capture;
        EXPECT_EQ(run_loop(), 1);
        EXPECT_EQ(stderr_capture.text(), "");
    }
    EXPECT_EQ(nb::len(logged()), 0u) << text_of(logged());
}

// ---- threads -------------------------------------------------------------------------------

// Hunts pairs lost or reordered when two workers enqueue while the loop thread drains and a
// worker reads its timeout without the interpreter lock. Real threads and the real clock.
TEST_F(LoopDispatcherTest, ConcurrentEnqueuesLoseNothing) {
    constexpr int producers = 2;
    constexpr int pairs_each = 5000;
    auto dispatcher = std::make_unique<LoopDispatcher>(loop.ptr(), 8, 5);
    const nb::object sinks[producers] = {log.attr("sink")(0), log.attr("sink")(1)};

    std::atomic<int> producers_left{producers};
    std::atomic<bool> python_failed{false};
    std::atomic<std::uint32_t> longest_due{0};
    std::barrier start(producers + 2);
    std::vector<std::thread> threads;

    PyThreadState* main_thread = PyEval_SaveThread();
    for (int producer = 0; producer < producers; ++producer) {
        threads.emplace_back([&, producer] {
            start.arrive_and_wait();
            for (int i = 0; i < pairs_each; ++i) {
                const PyGILState_STATE gil = PyGILState_Ensure();
                PyObject* value = PyLong_FromLong(i);
                Py_INCREF(sinks[producer].ptr());
                if (dispatcher->enqueue(sinks[producer].ptr(), value)) dispatcher->schedule_drain();
                PyGILState_Release(gil);
            }
            --producers_left;
        });
    }
    threads.emplace_back([&] {  // the loop thread
        start.arrive_and_wait();
        while (producers_left > 0) {
            const PyGILState_STATE gil = PyGILState_Ensure();
            if (PyObject* ran = PyObject_CallMethod(loop.ptr(), "run_ready", nullptr)) {
                Py_DECREF(ran);
            } else {
                PyErr_Print();
                python_failed = true;
            }
            PyGILState_Release(gil);
        }
    });
    threads.emplace_back([&] {  // a worker computing its port timeout
        start.arrive_and_wait();
        while (producers_left > 0) {
            const std::uint32_t due = dispatcher->time_until_due();
            if (due != nothing_pending && due > longest_due) longest_due = due;
        }
    });
    for (std::thread& thread : threads) thread.join();
    PyEval_RestoreThread(main_thread);

    ASSERT_FALSE(python_failed);
    EXPECT_LE(longest_due, 5u) << "a pending batch reported a due time beyond the 5 ms wait";
    EXPECT_LE(nb::cast<int>(loop.attr("most_ready")), 1) << "two drains were outstanding at once";

    dispatcher->schedule_drain();  // the tail below the threshold
    run_loop();
    std::vector<int> next(producers, 0);
    for (nb::handle logged_entry : logged()) {
        const int producer = nb::cast<int>(logged_entry[0]);
        const int value = nb::cast<int>(logged_entry[1]);
        ASSERT_EQ(value, next[producer]) << "producer " << producer << ": lost or reordered";
        ++next[producer];
    }
    for (int producer = 0; producer < producers; ++producer) {
        EXPECT_EQ(next[producer], pairs_each) << "producer " << producer;
    }
}

}  // namespace
}  // namespace torvane

#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

// Runs coroutines to completion in a private event loop with a watchdog. GoogleTest's ASSERT_*
// cannot run inside a coroutine, so tests await here and assert on the outcome afterwards.

template<typename T> struct TaskOutcome
{
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    bool finished = false;
    std::optional<Value> value;
    std::exception_ptr error;

    bool succeeded() const { return finished && !error; }

    // The exception the task ended with, if it is of type E.
    template<typename E> std::optional<E> errorAs() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E& e) {
            return e;
        } catch (...) {
            return std::nullopt;
        }
    }
};

namespace CoroutineTest::detail {

template<typename T> struct State
{
    TaskOutcome<T> outcome;
    QEventLoop* loop = nullptr;
};

template<typename T> QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<State<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->outcome.value.emplace();
        } else {
            state->outcome.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->outcome.error = std::current_exception();
    }
    state->outcome.finished = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace CoroutineTest::detail

// The task is started here; the loop runs until it ends or the watchdog fires, whichever is first.
template<typename T>
TaskOutcome<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds watchdog = std::chrono::seconds(20))
{
    auto state = std::make_shared<CoroutineTest::detail::State<T>>();
    QEventLoop loop;
    state->loop = &loop;
    auto driver = CoroutineTest::detail::drive<T>(std::move(task), state);
    if (!state->outcome.finished) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(watchdog);
        loop.exec();
    }
    state->loop = nullptr;
    EXPECT_TRUE(state->outcome.finished) << "the task did not finish within the watchdog";
    return state->outcome;
}

// Spins the event loop until `condition` holds or `timeout` passes; returns whether it holds.
template<typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (condition())
        return true;
    poll.start(5);
    deadline.start(timeout);
    loop.exec();
    return condition();
}

/*
 * Runs QwenEngine's coroutine calls to completion with runTask. snapshot() reports whether a model
 * is held and whether an unload was asked for. On an engine with no model, unload() only records
 * the request. The engine runs on its own thread, but awaiting it brings the coroutine back to the
 * caller's thread.
 */
#include "QwenEngine.h"

#include "CoroutineTest.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

TEST(TestQwenEngine, unloadWithoutAModelOnlySetsTheFlag)
{
    std::atomic<int> emptied = 0;
    QwenEngine engine({.emptyBufferCache = [&emptied] { ++emptied; }});

    const auto before = runTask(engine.snapshot());
    ASSERT_TRUE(before.succeeded());
    EXPECT_FALSE(before.value->holdsModel);
    EXPECT_FALSE(before.value->unloadRequested);

    ASSERT_TRUE(runTask(engine.unload()).succeeded());
    const auto after = runTask(engine.snapshot());
    ASSERT_TRUE(after.succeeded());
    EXPECT_TRUE(after.value->unloadRequested);
    EXPECT_FALSE(after.value->holdsModel);
    // No model was ever loaded, so the buffer-cache callback never runs.
    EXPECT_EQ(emptied.load(), 0);
}

TEST(TestQwenEngine, runsOnItsOwnThreadAndResumesTheCaller)
{
    QwenEngine engine;
    EXPECT_NE(engine.thread(), QThread::currentThread());
    EXPECT_TRUE(engine.thread()->isRunning());

    QThread* resumedOn = nullptr;
    const auto outcome = runTask([](QwenEngine& engine, QThread*& resumedOn) -> QCoro::Task<> {
        co_await engine.unload();
        resumedOn = QThread::currentThread();
    }(engine, resumedOn));
    ASSERT_TRUE(outcome.succeeded());
    // The coroutine resumes after co_await on the test thread, not on the engine's thread.
    EXPECT_EQ(resumedOn, QThread::currentThread());
}

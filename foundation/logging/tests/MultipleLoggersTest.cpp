/*
 * Checks how CMultipleLoggers passes calls on to registered loggers and how it keeps them alive.
 * Counting loggers record what reaches them and how many references are held, so each test can
 * compare both after registering, logging and releasing. Text and XML loggers are registered
 * separately, and one logger may have both roles. Later tests log or unregister from inside a
 * call, or log while another thread holds the registration lock. The loggers live in the test
 * itself, so their counts can still be read after the last Release.
 */
#include "foundation/logging/MultipleLoggers.h"

#include "documents/XMLRecords.h"
#include "foundation/RefCounted.h"
#include "foundation/logging/tests/LoggingTestTools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace LoggingTest;

namespace
{
// The caller owns the one reference taken here. Releasing it ends the object and with it the
// references to its loggers.
CMultipleLoggers* NewMultipleLoggers()
{
    auto* pLoggers = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
    pLoggers->AddRef();
    return pLoggers;
}

// Logs again through the multiple loggers from inside its own call.
class CEchoLogger : public CCountingLogger
{
public:
    explicit CEchoLogger(ITextLogger* pTarget) : CCountingLogger(LOG_LEVEL_STATUS), m_pTarget(pTarget) {}
    void LogText(int iLevel, const char* szText) override
    {
        // Kept before it logs again, so the outer call stands ahead of the inner one in the list.
        CCountingLogger::LogText(iLevel, szText);
        // The inner call comes back to this same logger; without the check it would echo without
        // end.
        if (std::string(szText) != "echo")
            m_pTarget->LogText(iLevel, "echo");
    }

private:
    // A plain pointer without a reference: the target already holds this logger, and two
    // references would keep each other alive.
    ITextLogger* m_pTarget;
};
}

// Loggers of both roles count for the level. Without any it is error, then a warning logger lowers
// it to warning and a status logger to status.
TEST(MultipleLoggers, LevelIsTheLowestOfAllLoggers)
{
    CMultipleLoggers* pLoggers = NewMultipleLoggers();
    EXPECT_EQ(pLoggers->GetLogLevel(), LOG_LEVEL_ERROR);
    CCountingLogger recorder(LOG_LEVEL_WARNING), daily(LOG_LEVEL_STATUS);
    pLoggers->RegisterXMLLogger(&recorder);
    EXPECT_EQ(pLoggers->GetLogLevel(), LOG_LEVEL_WARNING);
    pLoggers->RegisterTextLogger(&daily);
    EXPECT_EQ(pLoggers->GetLogLevel(), LOG_LEVEL_STATUS);
    // The object has both logger interfaces, so the casts say which one is asked.
    EXPECT_FALSE(IsLogLevelEnabled(static_cast<ITextLogger*>(pLoggers), LOG_LEVEL_UNDEFINED));
    EXPECT_TRUE(IsLogLevelEnabled(static_cast<IXMLLogger*>(pLoggers), LOG_LEVEL_STATUS));
    pLoggers->Release();
    EXPECT_EQ(recorder.m_iRefCount, 0);
    EXPECT_EQ(daily.m_iRefCount, 0);
}

// A reference is held for each role, not for each call to register: the first logger ends up with
// 2 for text and XML, the second with 1.
TEST(MultipleLoggers, FanOutInRegistrationOrderWithOneReferenceEach)
{
    CMultipleLoggers* pLoggers = NewMultipleLoggers();
    CCountingLogger first(LOG_LEVEL_ERROR), second(LOG_LEVEL_STATUS);
    pLoggers->RegisterTextLogger(&first);
    pLoggers->RegisterXMLLogger(&first);
    pLoggers->RegisterTextLogger(&second);
    pLoggers->RegisterTextLogger(&first);  // again: nothing changes
    pLoggers->RegisterXMLLogger(&first);
    EXPECT_EQ(first.m_iRefCount, 2);
    EXPECT_EQ(second.m_iRefCount, 1);

    // Levels are each logger's own business: both get every call.
    pLoggers->LogText(LOG_LEVEL_STATUS, "text");
    // The format mixes a number, narrow text and UTF-16 text, so arguments passed on wrongly would
    // change the result "5-narrow-wide".
    pLoggers->LogFormatted(LOG_LEVEL_WARNING, "%d-%s-%ls", 5, "narrow", u"wide");
    SXMLLogMessage record;
    CreateTextLogMessage(record, u"record");
    pLoggers->LogXML(LOG_LEVEL_ERROR, &record.m_Document);
    // Every call's references are given back.
    EXPECT_EQ(first.m_iRefCount, 2);
    EXPECT_EQ(second.m_iRefCount, 1);

    const auto firstCalls = first.GetCalls();
    ASSERT_EQ(firstCalls.size(), 3u);
    EXPECT_EQ(firstCalls[0].m_sKind, "text");
    // LogFormatted reaches each logger through its LogFormattedV.
    EXPECT_EQ(firstCalls[1].m_sKind, "formattedv");
    EXPECT_EQ(firstCalls[1].m_sText, "5-narrow-wide");
    EXPECT_EQ(firstCalls[2].m_sKind, "xml");
    EXPECT_EQ(firstCalls[2].m_iLevel, LOG_LEVEL_ERROR);
    const auto secondCalls = second.GetCalls();
    // Two calls instead of three, because the second logger was not registered for XML.
    ASSERT_EQ(secondCalls.size(), 2u);
    EXPECT_EQ(secondCalls[1].m_sText, "5-narrow-wide");

    // After unregistering, nothing reaches them and the level is 3.
    pLoggers->UnregisterAllLoggers();
    EXPECT_EQ(first.m_iRefCount, 0);
    EXPECT_EQ(second.m_iRefCount, 0);
    EXPECT_EQ(pLoggers->GetLogLevel(), LOG_LEVEL_ERROR);
    pLoggers->LogText(LOG_LEVEL_ERROR, "lost");
    pLoggers->LogXML(LOG_LEVEL_ERROR, &record.m_Document);
    EXPECT_EQ(first.GetCalls().size(), 3u);
    pLoggers->Release();
}

TEST(MultipleLoggers, ManyLoggersAndNullOnes)
{
    CMultipleLoggers* pLoggers = NewMultipleLoggers();
    std::vector<std::unique_ptr<CCountingLogger>> loggers;
    for (int i = 0; i < 8; ++i)
    {
        loggers.push_back(std::make_unique<CCountingLogger>(LOG_LEVEL_STATUS));
        pLoggers->RegisterTextLogger(loggers.back().get());
    }
    pLoggers->RegisterTextLogger(nullptr);
    pLoggers->RegisterXMLLogger(nullptr);
    // A va_list can be read just once. The same "n=8" in all eight loggers shows that each got
    // usable arguments, and the null registrations before it were ignored.
    pLoggers->LogFormatted(LOG_LEVEL_STATUS, "n=%d", 8);
    for (auto& pLogger : loggers)
    {
        ASSERT_EQ(pLogger->GetCalls().size(), 1u);
        EXPECT_EQ(pLogger->GetCalls()[0].m_sText, "n=8");
    }
    pLoggers->Release();
    for (auto& pLogger : loggers)
        EXPECT_EQ(pLogger->m_iRefCount, 0);
}

// The inner call arrives while the outer one is still running, so nothing held during a call may
// block another call from the same thread.
TEST(MultipleLoggers, LoggerMayLogThroughItAgain)
{
    CMultipleLoggers* pLoggers = NewMultipleLoggers();
    CEchoLogger echo(pLoggers);
    pLoggers->RegisterTextLogger(&echo);
    pLoggers->LogText(LOG_LEVEL_STATUS, "first");
    const auto calls = echo.GetCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].m_sText, "first");
    EXPECT_EQ(calls[1].m_sText, "echo");
    pLoggers->Release();
}

TEST(MultipleLoggers, LoggingGoesOnWhileRegistrationIsLocked)
{
    // Makes the inherited registration mutex reachable, so the test can hold it from outside.
    struct CLockableLoggers : public CMultipleLoggers
    {
        CMutualExclusion& Mutex() { return m_Mutex; }
    };
    auto* pLoggers = new AutoDeleteThreadObjectImpl<CLockableLoggers>();
    pLoggers->AddRef();
    CCountingLogger logger(LOG_LEVEL_STATUS);
    pLoggers->RegisterTextLogger(&logger);
    std::atomic<bool> bHeld{false}, bRelease{false};
    std::thread registrar([&] {
        CMutualExclusionLock lock(pLoggers->Mutex());
        bHeld = true;
        while (!bRelease)
            std::this_thread::yield();
    });
    // Waits until the lock is really held; otherwise the logging below could finish before that
    // and prove nothing.
    while (!bHeld)
        std::this_thread::yield();
    // Neither waits for the registration lock.
    pLoggers->LogText(LOG_LEVEL_ERROR, "taken");
    EXPECT_EQ(pLoggers->GetLogLevel(), LOG_LEVEL_STATUS);
    EXPECT_EQ(logger.GetCalls().size(), 1u);
    // Set after both calls have returned. If either one needed the lock, the test would hang here
    // above instead of failing.
    bRelease = true;
    registrar.join();
    pLoggers->Release();
    EXPECT_EQ(logger.m_iRefCount, 0);
}

TEST(MultipleLoggers, ReplacedListLivesUntilItsLastCallEnds)
{
    // A logger that unregisters everything from inside its own call: the
    // list it is called from, and it, stay alive until the call ends.
    struct CUnregisteringLogger : public CCountingLogger
    {
        CUnregisteringLogger() : CCountingLogger(LOG_LEVEL_STATUS) {}
        void LogText(int iLevel, const char* szText) override
        {
            // Replaces the list in the middle of the call that came from it. The reference counted
            // next can only be the one the running call still keeps, hence the expected 1.
            m_pLoggers->UnregisterAllLoggers();
            m_iRefsDuringCall = m_iRefCount.load();
            CCountingLogger::LogText(iLevel, szText);
        }
        CMultipleLoggers* m_pLoggers = nullptr;
        // Stays -1 if LogText never ran, which keeps that apart from a count of 0.
        int m_iRefsDuringCall = -1;
    };
    CMultipleLoggers* pLoggers = NewMultipleLoggers();
    CUnregisteringLogger logger;
    CCountingLogger second(LOG_LEVEL_STATUS);
    logger.m_pLoggers = pLoggers;
    pLoggers->RegisterTextLogger(&logger);
    pLoggers->RegisterTextLogger(&second);
    EXPECT_EQ(logger.m_iRefCount, 1);
    // The call goes on with the list it began with, although the first logger empties the
    // registration. When it returns, that list goes and both counts drop to 0.
    pLoggers->LogText(LOG_LEVEL_STATUS, "once");
    EXPECT_EQ(logger.m_iRefsDuringCall, 1);
    EXPECT_EQ(logger.m_iRefCount, 0);
    // The call that was under way still reached the second logger.
    EXPECT_EQ(second.GetCalls().size(), 1u);
    EXPECT_EQ(second.m_iRefCount, 0);
    pLoggers->LogText(LOG_LEVEL_STATUS, "none");
    EXPECT_EQ(logger.GetCalls().size(), 1u);
    pLoggers->Release();
}

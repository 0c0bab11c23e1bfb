/*
 * Logs one XML record through the stderr logger and checks the captured text: one line with level,
 * message and parameter, and nothing behind it.
 */
#include "service/StderrLogger.h"

#include "documents/XMLRecords.h"
#include "foundation/Logging.h"
#include "foundation/RefCounted.h"

#include <gtest/gtest.h>

#include <string>

TEST(StderrLogger, ARecordIsItsLinesWithoutATrailingIndentedLine)
{
    auto* pLogger = new AutoDeleteThreadObjectImpl<CStderrLogger>(LOG_LEVEL_STATUS);
    pLogger->AddRef();
    SXMLLogMessage message;
    CreateTextLogMessage(message, u"Start TCP Server");
    AppendParameterElementText(message, u"Port number", "12654");
    testing::internal::CaptureStderr();
    pLogger->LogXML(LOG_LEVEL_STATUS, &message.m_Document);
    // One level below the logger's own, so this record must add nothing to the output.
    pLogger->LogXML(LOG_LEVEL_STATUS - 1, &message.m_Document);
    const std::string strOut = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strOut, "Status: Start TCP Server Port number=\"12654\"\n");
    pLogger->Release();
}

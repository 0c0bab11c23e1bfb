#pragma once
// Helpers shared by the hub's tests: a hub made and stopped the way the
// service does it, waiting for a condition, a logger that keeps what it is
// given, and loopback as the only network adapter.

#include "documents/XMLDocument.h"
#include "foundation/Logging.h"
#include "foundation/logging/MultipleLoggers.h"
#include "foundation/RefCounted.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/core/MessagingProtocolManagement.h"
#include "net/tests/NetTestSupport.h"
#include "platform/NetworkAdapters.h"
#include "records/AccessPermissionTables.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

using nettest::WaitUntil;

inline CMessagingProtocolManagement* MakeHub()
{
    auto* pHub = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>();
    pHub->AddRef();
    EXPECT_TRUE(pHub->Initialize());
    return pHub;
}

// Releases the hub the way the service's stop does.
inline void StopHub(CMessagingProtocolManagement* pHub)
{
    pHub->ReleaseAllResources();
    pHub->Release();
}

// Keeps the records the hub logs, rendered as text, with their levels.
class CCaptureLogger : public IXMLLogger
{
public:
    int GetLogLevel() override { return LOG_LEVEL_UNDEFINED; }
    void LogXML(int iLevel, const CXMLDocument* pRecord) override
    {
        std::string text;
        pRecord->SaveToUtf8Text(text);
        std::lock_guard lock(m_Mutex);
        m_Records.emplace_back(iLevel, text);
    }
    // The level of the first record whose text holds the part; -1 if none.
    int LevelOf(const std::string& part)
    {
        std::lock_guard lock(m_Mutex);
        for (const auto& [iLevel, text] : m_Records)
            if (text.find(part) != std::string::npos)
                return iLevel;
        return -1;
    }

    // The number of records whose text holds the part.
    int CountOf(const std::string& part)
    {
        std::lock_guard lock(m_Mutex);
        int iCount = 0;
        for (const auto& record : m_Records)
            iCount += record.second.find(part) != std::string::npos ? 1 : 0;
        return iCount;
    }

    // The texts of the records that hold the part, oldest first.
    std::vector<std::string> TextsOf(const std::string& part)
    {
        std::lock_guard lock(m_Mutex);
        std::vector<std::string> texts;
        for (const auto& record : m_Records)
            if (record.second.find(part) != std::string::npos)
                texts.push_back(record.second);
        return texts;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::pair<int, std::string>> m_Records;
};

// The adapters the listeners test sees: loopback only.
inline bool LoopbackAdapters(std::vector<SPlatformAdapter>& adapters)
{
    SPlatformAdapter loopback;
    loopback.m_strName = "lo";
    loopback.m_bUp = true;
    loopback.m_UnicastAddresses.push_back(htonl(INADDR_LOOPBACK));
    adapters = {loopback};
    return true;
}

// A hub whose log records a test reads back: made before each test and
// stopped after it. Fixtures with more to check at the end do so before
// calling TearDown here.
class CLoggedHubTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pHub = MakeHub();
        m_pLogger = new AutoDeleteThreadObjectImpl<CMultipleLoggers>();
        m_pLogger->AddRef();
        m_pLogger->RegisterXMLLogger(&m_Captured);
        m_pHub->SetLogger(m_pLogger);
    }
    void TearDown() override
    {
        StopHub(m_pHub);
        m_pLogger->UnregisterAllLoggers();
        m_pLogger->Release();
    }

    CMessagingProtocolManagement* m_pHub = nullptr;
    CMultipleLoggers* m_pLogger = nullptr;
    CStaticStickyImpl<CCaptureLogger> m_Captured;
};

// A logged hub with one device on a UDP context that logged in with its
// password; the test sends the device's messages through Send.
class CDeviceHubTest : public CLoggedHubTest
{
protected:
    void ConnectDevice(int32_t iDeviceID, const char16_t* pszPassword)
    {
        m_pHub->GetAccessPermissionTables()->AddDevicePasswordIfMissing(iDeviceID, pszPassword);
        m_pDevice = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
        m_pDevice->AddRef();
        m_pDevice->StartUDPConnectionProtocol(m_pHub, true, "192.0.2.1", "192.0.2.1", 40000, nullptr, nullptr,
                                              cfKztXml);
        m_pDevice->m_szReliableAddress = "192.0.2.1";
    }
    void TearDown() override
    {
        if (m_pDevice)
        {
            m_pHub->HandleContextTermination(m_pDevice);
            m_pDevice->ReleaseResources();
            m_pDevice->Release();
        }
        CLoggedHubTest::TearDown();
    }
    void Send(const std::string& records)
    {
        SReceivedMessageRecord record;
        record.m_strText = "<kzt:Message xmlns:kzt=\"urn:velvane:kzt\">" + records + "</kzt:Message>";
        m_pDevice->HandleXMLMessage(record);
    }

    CMessagingConnectionContext* m_pDevice = nullptr;
};

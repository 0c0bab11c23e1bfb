/*
 * Joins a TLS client session and a server-side connection context in one process, through two
 * in-memory connections set as each other's peer. The test drives both ends by turns until the hub
 * records an event, then checks the log texts, the detected format and the security name.
 */
#include "ContextTestSupport.h"

#include "security/tests/TlsTestSupport.h"

#include <gtest/gtest.h>

// A TLS client whose first decrypted byte is '<': the link is an XML text
// link inside the TLS session, also when plain links are not allowed.
TEST(ConnectionContextTls, XMLInsideTLSWithOnlySecureLinksAllowed)
{
    if (!tlstest::UseTestIdentity())
        GTEST_SKIP() << "the openssl tool could not make the test identity";
    CRecordingHub hub;
    hub.m_bPlain = false;
    hub.m_bSecure = true;
    CTextsLogger logger;
    tlstest::CMemoryConnection clientInner;
    tlstest::CMemoryConnection serverInner;
    clientInner.SetPeer(&serverInner);
    serverInner.SetPeer(&clientInner);
    tlstest::CCapturingXMLLogger clientLog;
    CStdSecureSession* pClient = tlstest::NewSession<CStdSecureSession>(false, &clientInner, &clientLog);
    pClient->SetExpectedHostName("localhost");
    pClient->SetTrustStorePath(tlstest::TestIdentity().m_strCAPath.c_str());

    auto* pContext = new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>();
    pContext->AddRef();
    pContext->StartTCPConnectionProtocol(&hub, &serverInner, true, "", "127.0.0.1", 40000, false, &logger, nullptr,
                                         0, false);
    const std::string strMessage =
        "<kzt:Message xmlns:kzt=\"urn:k\"><kzt:MonitorIdentification/></kzt:Message>";
    // Sent before the server has taken a single step, so the client must accept the full length
    // while the handshake is still unfinished.
    ASSERT_EQ(pClient->Send(strMessage.data(), static_cast<int>(strMessage.size()), nullptr),
              static_cast<int>(strMessage.size()));
    // The bound of 64 turns makes a stuck handshake end in failed expectations instead of a hang.
    for (int i = 0; i < 64 && hub.m_Events.empty(); ++i)
    {
        {
            CMutualExclusionLock lock(pContext->m_mxStep);
            EXPECT_TRUE(pContext->Conversation());
        }
        // Called for its effect, not its result: it is the client's only turn in the loop, where
        // it takes in what the server's step wrote.
        pClient->GetAvailableReadQueueLength();
    }
    EXPECT_EQ(logger.Count("New SSL Connection"), 1);
    EXPECT_EQ(logger.Count("New KZT XML Connection"), 1);
    EXPECT_EQ(pContext->m_cfConnectionFormat, cfKztXml);
    EXPECT_EQ(hub.m_Events, std::vector<std::string>{"element 5 kzt:MonitorIdentification"});
    std::string strSecurity;
    pContext->GetSecurityName(strSecurity);
    EXPECT_EQ(strSecurity.rfind("TLS", 0), 0u) << strSecurity;
    EXPECT_TRUE(pContext->IsOwnConnection(&serverInner));
    pContext->Disconnect();
    pContext->Release();
    pClient->Release();
}

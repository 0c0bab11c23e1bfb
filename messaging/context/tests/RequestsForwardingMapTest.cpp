/*
 * Checks that a forwarding map answers a pending entry once and holds a reference on its context
 * for as long as the entry exists. A counting context and a recording publisher are registered
 * with the map, and Published builds the replies fed to it. The tests then compare the recorded
 * callbacks and the reference counts after answers, a lost link and the map's own destruction.
 */
#include "messaging/context/RequestsForwardingMap.h"

#include "records/MaintenanceMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
class CCountedContext : public virtual ISticky
{
public:
    int AddRef() override { return ++m_iReferences; }
    int Release() override { return --m_iReferences; }
    // Starts at 1 for the test's own hold, so 1 means the map holds nothing; Release never
    // deletes, which lets contexts live on the stack.
    int m_iReferences = 1;
};

class CPublisher : public IFilePublisherCB
{
public:
    void HandleFilePublished(uint64_t ullParameter, const char16_t* wszAddress, SForwardedRequestEntry* pEntry) override
    {
        // Narrows the address unit by unit, which is right only for ASCII text such as Published
        // sets.
        m_Events.push_back("published " + std::to_string(ullParameter) + " " +
                           std::string(wszAddress, wszAddress + std::char_traits<char16_t>::length(wszAddress)) +
                           " " + std::to_string(pEntry->m_iID));
    }
    void HandleFilePublishFailed(uint64_t ullParameter, int32_t iResult, SForwardedRequestEntry* pEntry) override
    {
        m_Events.push_back("failed " + std::to_string(ullParameter) + " " + std::to_string(iResult) + " " +
                           std::to_string(pEntry->m_iID));
    }
    std::vector<std::string> m_Events;
};

SMaintenanceMessage Published(int32_t iToken, int32_t iResult)
{
    SMaintenanceMessage message;
    message.Type = mntFilePublished;
    message.ReceiveToken = iToken;
    message.Result = iResult;
    message.Address = u"http://192.0.2.1/f";
    return message;
}
} // namespace

TEST(RequestsForwardingMap, AnswersEndTheirEntries)
{
    CCountedContext context;
    CPublisher publisher;
    CRequestsForwardingMap map;
    ASSERT_TRUE(map.AddEntry(5, &publisher, 50, &context));
    ASSERT_TRUE(map.AddEntry(6, &publisher, 60, &context));
    // The refused duplicate must take no reference: 1 + 2 accepted entries = 3 below.
    EXPECT_FALSE(map.AddEntry(6, &publisher, 61, &context));
    EXPECT_EQ(context.m_iReferences, 3);

    // Unknown token, other types: nothing changes.
    map.HandleMaintenanceMessage(Published(7, 0));
    SMaintenanceMessage other = Published(5, 0);
    // Token 5 is pending, so only the type can keep this message from ending its entry.
    other.Type = mntPublishFile;
    map.HandleMaintenanceMessage(other);
    EXPECT_EQ(map.GetCount(), 2);
    EXPECT_TRUE(publisher.m_Events.empty());

    map.HandleMaintenanceMessage(Published(5, 0));
    map.HandleMaintenanceMessage(Published(6, 3));
    // Result 0 reports success and 3 a failure; the caller's parameter comes first, the entry's
    // token last.
    EXPECT_EQ(publisher.m_Events,
              (std::vector<std::string>{"published 50 http://192.0.2.1/f 5", "failed 60 3 6"}));
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_EQ(context.m_iReferences, 1);
    // Answered once only.
    map.HandleMaintenanceMessage(Published(5, 0));
    EXPECT_EQ(publisher.m_Events.size(), 2u);
}

TEST(RequestsForwardingMap, EndedLinkDropsOnlyItsEntries)
{
    CCountedContext first, second;
    CRequestsForwardingMap map;
    ASSERT_TRUE(map.AddEntry(1, nullptr, 0, &first));
    ASSERT_TRUE(map.AddEntry(2, nullptr, 0, &second));
    ASSERT_TRUE(map.AddEntry(3, nullptr, 0, &first));
    // Entries 1 and 3 both held first, so its count falls from 3 to 1.
    map.HandleContextDisconnection(&first);
    EXPECT_EQ(first.m_iReferences, 1);
    EXPECT_EQ(second.m_iReferences, 2);
    EXPECT_FALSE(map.HasEntry(1));
    EXPECT_TRUE(map.HasEntry(2));
    EXPECT_FALSE(map.HasEntry(3));
    // An entry without callback is answered silently.
    map.HandleMaintenanceMessage(Published(2, 0));
    EXPECT_EQ(second.m_iReferences, 1);
    {
        // The inner scope destroys the map with entry 9 unanswered, which must give the reference
        // back.
        CRequestsForwardingMap dropped;
        ASSERT_TRUE(dropped.AddEntry(9, nullptr, 0, &second));
        EXPECT_EQ(second.m_iReferences, 2);
    }
    EXPECT_EQ(second.m_iReferences, 1);
}

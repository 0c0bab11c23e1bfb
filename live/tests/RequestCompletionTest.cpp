/*
 * Checks how a maintenance message completes a pending request. An entry ties a token to a
 * callback, a parameter and a link; a message of the right type with a known token ends the entry,
 * calls back with the parameter and releases the link. The result code picks between the answer
 * and the failure call.
 */
#include "messaging/context/RequestsForwardingMap.h"

#include "foundation/RefCounted.h"
#include "records/MaintenanceMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
class CAnswers : public IFilePublisherCB
{
public:
    // Narrows the address one UTF-16 unit to one char, which is enough for the ASCII text used
    // here.
    void HandleFilePublished(uint64_t ullParameter, const char16_t* wszAddress, SForwardedRequestEntry*) override
    {
        m_Calls.push_back("answer " + std::to_string(ullParameter) + " " +
                          std::string(wszAddress, wszAddress + std::char_traits<char16_t>::length(wszAddress)));
    }
    void HandleFilePublishFailed(uint64_t ullParameter, int32_t iResult, SForwardedRequestEntry*) override
    {
        m_Calls.push_back("failure " + std::to_string(ullParameter) + " " + std::to_string(iResult));
    }
    std::vector<std::string> m_Calls;
};

// Counts references without deleting at zero, so it can live on the stack. The initial 1 stands
// for the test's own reference.
class CCountedLink : public ISticky
{
public:
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    int m_iRefs = 1;
};
} // namespace

TEST(RequestCompletion, AnAnswerEndsItsEntryOnceAndAFailureGoesToTheFailureCall)
{
    struct SCase
    {
        const char* szName;
        int32_t iType;
        int32_t iToken;
        int32_t iResult;
        const char* szCall; // null: nobody is told
        int32_t iLeft;      // entries left of the two
    };
    // Token 5 with result 0 gives "answer 50 a": the callback gets the parameter 50, not the
    // token. Result 33 makes token 6 a failure, and the last two rows match no entry, so both
    // stay.
    const SCase cases[] = {
        {"answer", mntFilePublished, 5, 0, "answer 50 a", 1},
        {"failure code", mntFilePublished, 6, 33, "failure 60 33", 1},
        {"unknown id", mntFilePublished, 7, 0, nullptr, 2},
        {"another message type", mntFilePublished + 1, 5, 0, nullptr, 2},
    };
    for (const SCase& row : cases)
    {
        CAnswers answers;
        CCountedLink link;
        CRequestsForwardingMap map;
        ASSERT_TRUE(map.AddEntry(5, &answers, 50, &link));
        ASSERT_TRUE(map.AddEntry(6, &answers, 60, &link));
        EXPECT_EQ(link.m_iRefs, 3);
        SMaintenanceMessage message;
        message.Type = row.iType;
        message.ReceiveToken = row.iToken;
        message.Result = row.iResult;
        message.Address = WideString(1, u'a'); // (g++ 12 misreads assigning a literal here as overlapping)
        map.CompleteRequest(message);
        EXPECT_EQ(answers.m_Calls, row.szCall ? std::vector<std::string>{row.szCall} : std::vector<std::string>{})
            << row.szName;
        EXPECT_EQ(map.GetCount(), row.iLeft) << row.szName;
        // One reference for the test plus one for each entry left: ending one entry takes the link
        // from 3 to 2.
        EXPECT_EQ(link.m_iRefs, 1 + row.iLeft) << row.szName;
        // Once ended, the same answer does nothing.
        map.CompleteRequest(message);
        EXPECT_EQ(answers.m_Calls.size(), row.szCall ? 1u : 0u) << row.szName;
        map.ClearAll();
        EXPECT_EQ(map.GetCount(), 0) << row.szName;
        EXPECT_EQ(link.m_iRefs, 1) << row.szName;
        EXPECT_EQ(answers.m_Calls.size(), row.szCall ? 1u : 0u) << row.szName; // cleared entries are not told
    }
}

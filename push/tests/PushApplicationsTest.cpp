/*
 * Runs a table of registrations against one client, in order: empty fields and a repeated name are
 * refused, and a name refused for an empty field can still be registered later.
 */
#include "push/PushMessaging.h"

#include <gtest/gtest.h>

TEST(PushApplications, RegistrationNeedsANameAnIdAndAKeyOnce)
{
    CFCMApplicationClient client(nullptr);
    struct SCase
    {
        const char* szName;
        const char* szSenderID;
        const char* szKey;
        bool bAdded;
    };
    const SCase cases[] = {
        {"first", "100000000001", "k1:abc", true},
        {"first", "100000000002", "k2:def", false}, // the name is taken
        {"", "100000000003", "k3:ghi", false},
        {"second", "", "k4:jkl", false},
        {"second", "100000000005", "", false},
        {"second", "100000000005", "k5:mno", true},
    };
    for (const SCase& row : cases)
        EXPECT_EQ(client.RegisterApplication(row.szName, row.szSenderID, row.szKey), row.bAdded) << row.szName;
    // Just the two rows marked true may have left an entry.
    EXPECT_EQ(client.GetApplicationsCount(), 2);
}

/*
 * Checks how AssignSticky and ReleaseSticky change reference counts, using an object that starts
 * at zero references and deletes itself when the count returns to zero. Its destructor sets a bool
 * owned by the test, so destruction can be checked without touching the freed object.
 */
#include "foundation/Sticky.h"

#include <gtest/gtest.h>

namespace
{
// A counted object that records its destruction.
class CCounted : public ISticky
{
public:
    explicit CCounted(bool* pbDestroyed) : m_pbDestroyed(pbDestroyed) {}
    int AddRef() override { return ++m_iCount; }
    int Release() override
    {
        // Kept in a local because m_iCount no longer exists after delete this.
        int iCount = --m_iCount;
        if (iCount == 0)
            delete this;
        return iCount;
    }
    int GetCount() const { return m_iCount; }

private:
    // Private, so the object can't live on the stack or be deleted from outside; only Release ends
    // it.
    ~CCounted() override { *m_pbDestroyed = true; }
    bool* m_pbDestroyed;
    int m_iCount = 0;
};
}

TEST(Sticky, AssignTakesTheNewReferenceBeforeDroppingTheOld)
{
    bool bFirstGone = false, bSecondGone = false;
    auto* pFirst = new CCounted(&bFirstGone);
    auto* pSecond = new CCounted(&bSecondGone);
    pSecond->AddRef();  // the test's own reference

    CCounted* pSlot = nullptr;
    AssignSticky(&pSlot, pFirst);
    EXPECT_EQ(pSlot, pFirst);
    EXPECT_EQ(pFirst->GetCount(), 1);

    AssignSticky(&pSlot, pFirst);  // already held: no change
    EXPECT_EQ(pFirst->GetCount(), 1);

    AssignSticky(&pSlot, pSecond);
    EXPECT_TRUE(bFirstGone);
    EXPECT_EQ(pSlot, pSecond);
    EXPECT_EQ(pSecond->GetCount(), 2);

    AssignSticky(&pSlot, nullptr);
    EXPECT_EQ(pSlot, nullptr);
    EXPECT_EQ(pSecond->GetCount(), 1);
    EXPECT_FALSE(bSecondGone);
    pSecond->Release();
    EXPECT_TRUE(bSecondGone);
}

TEST(Sticky, AssigningTheOnlyHolderToItselfKeepsTheObject)
{
    bool bGone = false;
    ISticky* pSlot = nullptr;
    AssignSticky(&pSlot, new CCounted(&bGone));
    // The count is 1 here, so releasing the old pointer before adding the new reference would
    // destroy the object being assigned.
    ISticky* pSame = pSlot;
    AssignSticky(&pSlot, pSame);
    EXPECT_FALSE(bGone);
    ReleaseSticky(&pSlot);
    EXPECT_TRUE(bGone);
}

TEST(Sticky, ReleaseLeavesThePointerInTheSlot)
{
    bool bGone = false;
    auto* pObject = new CCounted(&bGone);
    pObject->AddRef();
    pObject->AddRef();
    CCounted* pSlot = pObject;
    // Takes the count from 2 to 1. The slot keeps its address, so after a last release it would
    // dangle.
    ReleaseSticky(&pSlot);
    EXPECT_EQ(pSlot, pObject);
    EXPECT_EQ(pObject->GetCount(), 1);
    EXPECT_FALSE(bGone);

    CCounted* pEmpty = nullptr;
    ReleaseSticky(&pEmpty);  // nothing to release
    EXPECT_EQ(pEmpty, nullptr);
    pObject->Release();
    EXPECT_TRUE(bGone);
}

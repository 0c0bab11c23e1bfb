/*
 * Checks the per-thread chain of trace frames: TRACE_FRAME pushes a frame for the enclosing scope,
 * TRACE_WATCH adds variables to it, and leaving the scope restores the previous head. The tests
 * compare the head of the chain before, inside and after nested scopes, early pops and an
 * exception.
 */
#include "foundation/TraceFrame.h"

#include <gtest/gtest.h>

namespace
{
STraceFrame* CurrentFrame() { return GetAllocExVarsStorage()->m_pTraceHead; }

void Inner(STraceFrame* pOuter)
{
    TRACE_FRAME("T::Inner");
    int iValue = 7;
    bool bFlag = true;
    TRACE_WATCH(iValue);
    TRACE_WATCH(bFlag);
    STraceFrame* pFrame = CurrentFrame();
    EXPECT_STREQ(pFrame->m_szTag, "T::Inner");
    EXPECT_EQ(pFrame->m_pParent, pOuter);
    EXPECT_EQ(pOuter->m_pChild, pFrame);
    ASSERT_NE(pFrame->m_pFirstVariable, nullptr);
    EXPECT_STREQ(pFrame->m_pFirstVariable->m_szName, "iValue");
    EXPECT_EQ(pFrame->m_pFirstVariable->m_iType, tvtInt32);
    // The variables are linked in the order they were watched, so with two of them the first
    // points straight to the last.
    EXPECT_EQ(pFrame->m_pFirstVariable->m_pNext, pFrame->m_pLastVariable);
    EXPECT_STREQ(pFrame->m_pLastVariable->m_szName, "bFlag");
    EXPECT_EQ(pFrame->m_pLastVariable->m_iType, tvtBool);
}
}

TEST(TraceFrame, PushesAndPopsOnTheThreadChain)
{
    STraceFrame* pBefore = CurrentFrame();
    {
        TRACE_FRAME("T::Outer");
        STraceFrame* pOuter = CurrentFrame();
        EXPECT_EQ(pOuter->m_pParent, pBefore);
        Inner(pOuter);
        EXPECT_EQ(CurrentFrame(), pOuter);
        // Popping the inner frame must also clear the parent's link, or it would point to a frame
        // that no longer exists.
        EXPECT_EQ(pOuter->m_pChild, nullptr);
    }
    EXPECT_EQ(CurrentFrame(), pBefore);
}

TEST(TraceFrame, SecondPopChangesNothing)
{
    STraceFrame* pBefore = CurrentFrame();
    TRACE_FRAME("T::Twice");
    traceFrame_.Pop();
    EXPECT_EQ(CurrentFrame(), pBefore);
    {
        TRACE_FRAME("T::Other");
        // This name is the inner scope's own frame, which hides the outer one. Each scope end pops
        // again after the explicit call, and that must leave the chain alone.
        traceFrame_.Pop();
    }
    traceFrame_.Pop();
    EXPECT_EQ(CurrentFrame(), pBefore);
}

TEST(TraceFrame, PopsWhenAnExceptionPasses)
{
    STraceFrame* pBefore = CurrentFrame();
    // Unwinding has to pop the frame before EXPECT_THROW catches the int.
    EXPECT_THROW(
        {
            TRACE_FRAME("T::Throw");
            throw 1;
        },
        int);
    EXPECT_EQ(CurrentFrame(), pBefore);
}

TEST(TraceFrame, TypeCodes)
{
    // An enum takes the code of its underlying type, here int16_t.
    enum class E16 : int16_t { a };
    EXPECT_EQ(TraceTypeOf<uint32_t>(), tvtInt32);
    EXPECT_EQ(TraceTypeOf<int64_t>(), tvtInt64);
    EXPECT_EQ(TraceTypeOf<uint64_t>(), tvtHex64);
    EXPECT_EQ(TraceTypeOf<uint8_t>(), tvtByte);
    EXPECT_EQ(TraceTypeOf<E16>(), tvtInt16);
    EXPECT_EQ(TraceTypeOf<uint16_t>(), tvtUInt16);
    EXPECT_EQ(TraceTypeOf<const char*>(), tvtNarrowText);
    EXPECT_EQ(TraceTypeOf<const char16_t*>(), tvtWideText);
    EXPECT_EQ(TraceTypeOf<void*>(), tvtPointer);
}

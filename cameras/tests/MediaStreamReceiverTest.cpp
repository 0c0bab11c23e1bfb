/*
 * Checks that the encoder setters of a receiver accept a full set of positive values and refuse a
 * set in which one value is zero or negative.
 */
#include "cameras/MediaStreamReceiver.h"

#include <gtest/gtest.h>

TEST(MediaStreamReceiver, EncoderParametersNeedAnAlgorithmAndPositiveValues)
{
    CMediaStreamReceiver receiver(nullptr);
    struct SVideoCase
    {
        int32_t a, w, h, b, f;
        bool bTaken;
    };
    // Each refused row differs from the accepted first one in a single field, so a failure points
    // at the check of that argument.
    const SVideoCase video[] = {
        {1, 640, 480, 500000, 25, true}, {0, 640, 480, 500000, 25, false}, {1, 0, 480, 500000, 25, false},
        {1, 640, -1, 500000, 25, false}, {1, 640, 480, 0, 25, false},      {1, 640, 480, 500000, 0, false},
    };
    for (const SVideoCase& row : video)
        EXPECT_EQ(receiver.SetVideoEncoderParameters(row.a, row.w, row.h, row.b, row.f), row.bTaken);
    struct SAudioCase
    {
        int32_t a, s, b;
        bool bTaken;
    };
    for (const SAudioCase& row : {SAudioCase{2, 8000, 16000, true}, SAudioCase{0, 8000, 16000, false},
                                  SAudioCase{2, 0, 16000, false}, SAudioCase{2, 8000, 0, false}})
        EXPECT_EQ(receiver.SetAudioEncoderParameters(row.a, row.s, row.b), row.bTaken);
}

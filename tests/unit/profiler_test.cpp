/*
 * Checks the base profiler's defaults and accessors through a lock profiler: capture type, object
 * depth 1, stack depth 3, inactive status, stage round trip, and setters returning zero.
 */
#include <gtest/gtest.h>

#include "mutexlockprofiler.h"

TEST(ProfilerBase, DefaultsAndAccessors) {
    mutexLockProfiler p;
    EXPECT_EQ(p.getProfilerCaptureObjectType(), OBJTYPE_LOCAL_ARGS_CLASS_VARS);
    EXPECT_EQ(p.getProfilerCaptureObjectDepth(), 1);
    EXPECT_EQ(p.getProfilerCaptureSTDepth(), 3);
    EXPECT_FALSE(p.GetStatus());
    EXPECT_EQ(p.setProfilerStage(mutex_detail), 0);
    EXPECT_EQ(p.getProfilerStage(), mutex_detail);
    p.setProfilerCaptureObjectType(7);
    EXPECT_EQ(static_cast<int>(p.getProfilerCaptureObjectType()), 7);
    EXPECT_EQ(p.setProfileData(nullptr), 0);
}

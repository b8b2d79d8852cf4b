// The lock-limit rules of the memory manager's values, in the three variants the tools use.
#include "setup/mm_limits.h"

#include <gtest/gtest.h>

namespace {

const int64_t MB = 1 << 20;

TEST(MmLimits, LockLimitForMemory)
{
    struct {
        int64_t memory;
        double fraction;
        mm_variant variant;
        int64_t expect;
    } cases[] = {
        {64 * MB, 0.5, MM_TUNER, 32 * MB},
        {64 * MB, 0.5, MM_INSTALLER, 33546240},     // less 32 MB / 4096
        {64 * MB, 0.5, MM_COINSTALLER, 33296384},   // less 0x3F000
        {512 * MB, 0.5, MM_INSTALLER, 128 * MB},    // clamped in every variant
        {512 * MB, 0.5, MM_COINSTALLER, 128 * MB},
        {12 * MB, 0.5, MM_INSTALLER, 8 * MB},       // 6 MB rounds to 8 MB, less, raised back
        {12 * MB, 0.5, MM_COINSTALLER, 8 * MB},
        {100 * MB, 0.9, MM_TUNER, 72 * MB},         // 90 % is taken as 75 %: 75 MB rounds to 72 MB
        {100 * MB, 0.76, MM_TUNER, 72 * MB},
        {100 * MB, 0.6, MM_TUNER, 64 * MB},         // 60 MB, halves upwards: 64 MB
        {0, 0.5, MM_COINSTALLER, 8 * MB},
        {int64_t(64) << 30, 0.5, MM_TUNER, 128 * MB},   // 64 GB: no 32-bit wrap
    };
    for (auto &c : cases)
        EXPECT_EQ(lock_limit_for_memory(c.memory, c.fraction, MM_8MB, MM_128MB, c.variant), c.expect)
            << c.memory << " " << c.fraction << " " << c.variant;
    EXPECT_EQ(round8(0x400000), 0x800000);
    EXPECT_EQ(round8(0x3FFFFF), 0);
}

TEST(MmLimits, WhatTheTunerWritesAndWhenValuesStillSuit)
{
    mm_settings w2k = lock_limit_to_write(256 * MB, 0.75, 100 * MB, MM_8MB, MM_128MB, MM_W2K);
    EXPECT_EQ(w2k.lock_limit, 104 * MB - MM_W2K_SYSTEM_PAGES);
    EXPECT_EQ(w2k.system_pages, MM_W2K_SYSTEM_PAGES);
    mm_settings nt4 = lock_limit_to_write(256 * MB, 0.75, 100 * MB, MM_8MB, MM_128MB, MM_NT4);
    EXPECT_EQ(nt4.lock_limit, 104 * MB - 104 * MB / 4096);
    EXPECT_EQ(nt4.system_pages, nt4.lock_limit / 4096);
    EXPECT_EQ(lock_limit_to_write(64 * MB, 0.75, 100 * MB, MM_8MB, MM_128MB, MM_NT4).lock_limit, 48 * MB)
        << "never above 75 % of memory";
    EXPECT_EQ(lock_limit_to_write(1024 * MB, 0.75, 300 * MB, MM_8MB, MM_128MB, MM_W2K).lock_limit, 128 * MB);
    struct {
        int64_t memory, limit, pages;
        mm_system system;
        bool expect;
    } cases[] = {
        {256 * MB, 64 * MB, 0x3F000, MM_W2K, true},
        {256 * MB, 64 * MB, 0x3E000, MM_W2K, false},
        {256 * MB, 4 * MB, 0x3F000, MM_W2K, false},
        {256 * MB, 129 * MB, 0x3F000, MM_W2K, false},
        {64 * MB, 49 * MB, 0x3F000, MM_W2K, false},    // above 75 % of memory
        {256 * MB, 64 * MB, 64 * MB / 4096, MM_NT4, true},
        {256 * MB, 64 * MB, 64 * MB / 4096 - 1, MM_NT4, false},
        {256 * MB, 64 * MB, 0x10000, MM_NT4, true},
        {256 * MB, 64 * MB, 0x10001, MM_NT4, false},
    };
    for (auto &c : cases)
        EXPECT_EQ(memory_settings_valid(c.memory, c.limit, c.pages, c.system), c.expect) << c.limit << " " << c.pages;
}

}  // namespace

// Fails the n-th allocation of the test binary on request, to drive the conversion into every out-of-memory path.
#include "PixavonTestSupport.h"

#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_failAt{0};  // 0: never; n: the n-th allocation from now fails

void* allocate(size_t n)
{
    // fetch_sub returns the old value: armed with 3, successive allocations see 3, 2 and 1, and
    // the third throws. The counter is then 0, which also means "never", so allocations made while
    // the error is handled succeed.
    if (g_failAt.load(std::memory_order_relaxed) > 0 && g_failAt.fetch_sub(1) == 1)
        throw std::bad_alloc();
    // malloc(0) may return null, which would pass for a real out-of-memory; one byte gives the
    // distinct non-null pointer that operator new owes its caller.
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

} // namespace

// These replace the global operators for the whole binary, including the test framework's and the
// tests' own containers. The counter must therefore be armed directly before the call under test
// and disarmed directly after it.
void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    // Goes through the same counter, so a nothrow allocation can be the n-th one too; the
    // exception has to be turned into null here because the function is noexcept.
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every form of new above gets its memory from malloc, so every form of delete has to hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace pixavon_test;

namespace {

// Calls run(out) with the n-th allocation failing, for n = 1, 2, ... until a call gets through; expects
// every failed call to answer 202 and to leave out untouched (first allocation) or cleared (later ones).
// check, when given, looks at every call. Returns the number of failed calls.
long failEachAllocation(std::vector<uint8_t>& out, const std::function<int16_t()>& run,
                        const std::function<void(long n, int16_t code)>& check = nullptr, uint8_t untouched = 0xAA)
{
    long failures = 0;
    for (long n = 1;; ++n) {
        std::fill(out.begin(), out.end(), untouched);
        g_failAt = n;
        const int16_t code = run();
        // On the last, successful call the counter is still armed here, so check must not allocate
        // as long as its expectations hold.
        if (check)
            check(n, code);
        // Reads and disarms in one step. A value left over means the run made fewer than n
        // allocations and none failed: with 8 allocations in a run, n = 9 leaves 1 and the loop
        // ends with 8 failures.
        if (g_failAt.exchange(0) != 0) {
            EXPECT_EQ(code, kPixavonSuccess);
            return failures;
        }
        ++failures;
        EXPECT_EQ(code, kPixavonOutOfMemory) << "allocation " << n;
        const uint8_t expected = n == 1 ? untouched : 0;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == expected; })) << "allocation " << n;
    }
}

// Colour table, contrast and sharpening on, print mode 261.
tagCPAImageEffectParams everyStage(uint64_t ver, tagCPDContrastTable* contrast)
{
    tagCPAImageEffectParams p = effectParams(ver, 261);
    p.DLLColorTable = 0;
    p.pContTbl = contrast;
    return p;
}

} // namespace

TEST(AllocationFailure, EveryFailureEndsAs202WithTheOutputCleared)
{
    TempDir dir;
    ASSERT_TRUE(pixavon_data::writeNeutralCP80Files(dir.path(), nullptr));
    ScopedDataDir data(dir.path());
    std::vector<uint8_t> rgb(6 * 5 * 3, 90);
    // The rectangle is top, left, bottom, right: 5 rows of 6 pixels, 18 bytes a row.
    tagCPDBandImageParams band{rgb.data(), 18, {0, 0, 5, 6}};
    tagCPDContrastTable contrast{};
    tagCPAImageEffectParams params = everyStage(104, &contrast);
    const Point size{5, 6};
    std::vector<uint8_t> out(3 * 512);

    uint8_t speed = 0x77;
    const long failures = failEachAllocation(
        out,
        [&] {
            // Set again before each run, so a failed call must leave 0x77 standing and a value
            // from an earlier run cannot hide a write.
            speed = 0x77;
            return CP80ChangeImage(&band, &params, size, out.data(), &speed);
        },
        [&](long n, int16_t code) { EXPECT_EQ(speed, code == kPixavonSuccess ? 4 : 0x77) << "allocation " << n; });
    // Guards against an empty pass: had the first run succeeded, the helper would have had no
    // failure to look at.
    EXPECT_GE(failures, 8);
}

TEST(AllocationFailure, CP70AndCP60)
{
    TempDir dir;
    ASSERT_TRUE(pixavon_data::writeNeutralCP70Files(dir.path(), nullptr));
    ASSERT_TRUE(pixavon_data::writeNeutralCP60Files(dir.path(), nullptr));
    ScopedDataDir data(dir.path());
    Page page(5, 6);
    tagCPDContrastTable contrast{};
    tagCPAImageEffectParams params = everyStage(103, &contrast);
    std::vector<uint8_t> out(3 * 512);
    uint8_t a = 0, b = 0;
    EXPECT_GE(failEachAllocation(out, [&] { return CP70ChangeImage(&page.band, &params, Point{6, 5}, out.data(), &a); }), 8);
    EXPECT_GE(failEachAllocation(out, [&] { return CP60ChangeImage(&page.band, &params, Point{6, 5}, out.data(), &a, &b); }), 8);
    // Both series end in a successful call, so a holds a finished result here.
    EXPECT_EQ(a, 1);
}

TEST(AllocationFailure, CP98ReportsOutOfMemoryOrAFailedFilter)
{
    Page page(6, 4);
    tagCPDContrastTable contrast{};
    tagCPAImageEffectParams params{};
    params.ver = 103;
    params.DLLColorTable = 0;
    params.pContTbl = &contrast;
    params.sharpness0 = 4;
    params.gamma = 257;
    params.printMode = 257;
    std::vector<uint8_t> out(6 * 6 * 4);
    long outOfMemory = 0, failedFilter = 0;
    // A loop of its own, because a failed allocation may give either of two codes here, and the
    // expected state of the output follows from the code instead of from n.
    for (long n = 1;; ++n) {
        std::fill(out.begin(), out.end(), 0xAA);
        g_failAt = n;
        const int16_t code = CP98ChangeImage(&page.band, &params, Point{4, 6}, out.data());
        if (g_failAt.exchange(0) != 0) {
            EXPECT_EQ(code, kPixavonSuccess);
            break;
        }
        // Before the 16-bit stage nothing is written; the W-MAM filter's buffers fail the conversion.
        const uint8_t expected = code == kPixavonFailure ? 0 : 0xAA;
        EXPECT_TRUE(code == kPixavonOutOfMemory || code == kPixavonFailure) << "allocation " << n << ": " << code;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == expected; })) << "allocation " << n;
        // The conditional yields one of the two counters itself, which is then incremented.
        ++(code == kPixavonFailure ? failedFilter : outOfMemory);
    }
    EXPECT_GE(outOfMemory, 4);
    // An exact count, unlike the lower bound above, so one allocation more or less in that stage
    // shows up here.
    EXPECT_EQ(failedFilter, 5);
}

TEST(AllocationFailure, BandEntriesLeaveTheBandUntouched)
{
    uint8_t contrast[3 * 256] = {};
    // These entries change the caller's pixels in place, so a failure has to leave the input as it
    // was; there is no separate output to clear.
    const std::function<int16_t(tagCPDBandImageParams*)> entries[] = {
        [&](tagCPDBandImageParams* b) { return CP95ChangeImage(b, contrast, 1.0, 1.0, 0); },
        [](tagCPDBandImageParams* b) { return CPColorChange(0, b); },
        [](tagCPDBandImageParams* b) { return CPColorChange(1, b); },
    };
    for (const auto& entry : entries) {
        long failures = 0;
        for (long n = 1;; ++n) {
            // Page and copy are made before the counter is armed, so their allocations don't
            // count. The pixels are coloured because CPColorChange gives greys back unchanged,
            // which would defeat the comparison after success.
            Page page(5, 4, [](int x, int y, uint8_t* p) { p[0] = uint8_t(x * 40), p[1] = uint8_t(y * 60), p[2] = 7; });
            const std::vector<uint8_t> before = page.rgb;
            g_failAt = n;
            const int16_t code = entry(&page.band);
            if (g_failAt.exchange(0) != 0) {
                EXPECT_EQ(code, kPixavonSuccess);
                EXPECT_NE(page.rgb, before);
                break;
            }
            ++failures;
            EXPECT_EQ(code, kPixavonOutOfMemory) << "allocation " << n;
            EXPECT_EQ(page.rgb, before) << "allocation " << n;
        }
        EXPECT_GE(failures, 2);
    }
}

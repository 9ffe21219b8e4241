// Fails the n-th allocation of the test binary on request, to drive the conversion into every out-of-memory path.
#include "PixavonTestSupport.h"

#include "Pixavon/Pixavon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_failAt{0};  // 0: never; n: the n-th allocation from now fails

void* allocate(size_t n)
{
    if (g_failAt.load(std::memory_order_relaxed) > 0 && g_failAt.fetch_sub(1) == 1)
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept
{
    try {
        return allocate(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace pixavon_test;

TEST(AllocationFailure, EveryFailureEndsAs202WithTheOutputCleared)
{
    TempDir dir;
    ASSERT_TRUE(pixavon_data::writeNeutralCP80Files(dir.path(), nullptr));
    ScopedDataDir data(dir.path());
    std::vector<uint8_t> rgb(6 * 5 * 3, 90);
    tagCPDBandImageParams band{rgb.data(), 18, {0, 0, 5, 6}};
    tagCPDContrastTable contrast{};
    tagCPAImageEffectParams params{};
    params.ver = 104;
    params.DLLColorTable = 0;
    params.pContTbl = &contrast;
    params.sharpness0 = 4;
    params.gamma = -1;
    params.printMode = 261;
    const Point size{5, 6};
    std::vector<uint8_t> out(3 * 512);

    long failures = 0;
    for (long n = 1;; ++n) {
        std::fill(out.begin(), out.end(), 0xAA);
        uint8_t speed = 0x77;
        g_failAt = n;
        const int16_t code = CP80ChangeImage(&band, &params, size, out.data(), &speed);
        const bool reached = g_failAt.exchange(0) == 0;
        if (!reached) {
            EXPECT_EQ(code, kPixavonSuccess);
            EXPECT_EQ(speed, 4);
            break;
        }
        ++failures;
        EXPECT_EQ(code, kPixavonOutOfMemory) << "allocation " << n;
        EXPECT_EQ(speed, 0x77) << "allocation " << n;
        // The first allocation is the temporary buffer; before it nothing has been written.
        const uint8_t expected = n == 1 ? 0xAA : 0;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](uint8_t v) { return v == expected; })) << "allocation " << n;
    }
    EXPECT_GE(failures, 8);
}

// Seeded random parameter records, images and tables for the tests that hold the fast paths to the
// reference: every coefficient non-zero, and on request infinities, NaNs, subnormals and huge values.
#pragma once

#include "Pixavon/ImageEffect70.h"
#include "Pixavon/LineKernels.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pixavon_test {

// Sets the kernel choice for the life of the object.
class ScopedKernels {
public:
    explicit ScopedKernels(const char* choice)
    {
        if (const char* old = std::getenv("PIXAVON_KERNELS"))
            old_ = old;
        setenv("PIXAVON_KERNELS", choice, 1);
    }
    ~ScopedKernels()
    {
        if (old_)
            setenv("PIXAVON_KERNELS", old_->c_str(), 1);
        else
            unsetenv("PIXAVON_KERNELS");
    }

private:
    std::optional<std::string> old_;
};

// The paths this processor can run besides the reference.
inline std::vector<const char*> fastPaths()
{
    std::vector<const char*> paths = {"baseline"};
    if (pixavon_kernels::avx2Kernels() != nullptr)
        paths.push_back("avx2");
    if (pixavon_kernels::avx512Kernels() != nullptr)
        paths.push_back("avx512");
    return paths;
}

class RandomFixture {
public:
    explicit RandomFixture(unsigned seed, double specialChance = 0.0) : rng_(seed), special_(specialChance) {}

    std::mt19937& rng() { return rng_; }
    int uniformInt(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    // Uniform in [lo, hi], never exactly zero; with the special chance one of the awkward values.
    double real(double lo, double hi)
    {
        if (special_ > 0.0 && chance(special_)) {
            static const double specials[] = {
                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                std::numeric_limits<double>::denorm_min(), -1e-310, 1e300, -1e300, DBL_MAX, 0.0, -0.0};
            return specials[uniformInt(0, int(std::size(specials)) - 1)];
        }
        double v = std::uniform_real_distribution<double>(lo, hi)(rng_);
        return v == 0.0 ? hi : v;
    }

    int64_t offset()
    {
        if (special_ > 0.0 && chance(special_)) {
            static const int64_t huge[] = {INT64_MAX, INT64_MIN, 1'000'000'000'000'000LL, -70000, 70000};
            return huge[uniformInt(0, int(std::size(huge)) - 1)];
        }
        return uniformInt(-3000, 3000);
    }

    std::unique_ptr<tagImageEffectParam70> record()
    {
        auto r = std::make_unique<tagImageEffectParam70>();
        for (int k = 0; k < 3; ++k) {
            for (int64_t& v : r->lineOffset[k])
                v = offset();
            for (uint16_t& v : r->gammaTbl[k])
                v = uint16_t(uniformInt(0, 65535));
        }
        for (double& v : r->fccLevelTbl)
            v = real(0.0, 2.0);
        for (int i = 0; i < 128; ++i) {
            r->ttdStateGainPos[i] = real(-1.5, 1.5);
            r->ttdStateGainNeg[i] = real(-1.5, 1.5);
            r->ttdCorrPos[i] = real(-1.0, 1.0);
            r->ttdCorrNeg[i] = real(-1.0, 1.0);
        }
        for (int j = 0; j < 11; ++j) {
            r->ttdLineCoefPos[j] = real(-0.2, 0.2);
            r->ttdLineCoefNeg[j] = real(-0.2, 0.2);
        }
        for (double& v : r->htdCoef)
            v = real(0.0, 0.5);
        for (int64_t& v : r->speedThreshold)
            v = uniformInt(0, 65535);
        // The divisors stay at 1 or above (a file with less is refused before the pipeline runs).
        r->fccCoef[0] = std::uniform_real_distribution<double>(1.0, 100.0)(rng_);
        r->fccCoef[1] = std::uniform_real_distribution<double>(1.0, 100.0)(rng_);
        for (int i = 2; i < 5; ++i)
            r->fccCoef[i] = real(-50.0, 50.0);
        for (auto& row : r->sharpCoef)
            for (double& v : row)
                v = real(-0.3, 0.3);
        for (double& v : r->endFactor)
            v = real(0.5, 1.5);
        for (int64_t& v : r->rollerMark)
            v = uniformInt(-100, 100);
        for (int64_t& v : r->ribbonLevel)
            v = uniformInt(0, 2000);
        return r;
    }

private:
    std::mt19937 rng_;
    double special_;
};

} // namespace pixavon_test

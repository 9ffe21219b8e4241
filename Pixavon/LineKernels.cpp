// Chooses the kernels of the line pipeline for this call.
#include "Pixavon/LineKernels.h"

#include <cstdlib>
#include <cstring>

// Pairs a processor test with a table getter that may itself give null, so that selectedKernels
// can step down from AVX-512 through AVX2 to the baseline, which always exists.
const pixavon_kernels::Kernels* pixavon_kernels::avx2Kernels()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? avx2KernelTable() : nullptr;
#else
    return avx2KernelTable();
#endif
}

const pixavon_kernels::Kernels* pixavon_kernels::avx512Kernels()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // AVX2 is required too, because the AVX-512 table borrows the AVX2 widen, colour and planes
    // kernels and finishes each row's tail with AVX2 code.
    const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                     __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                     __builtin_cpu_supports("avx512bw");
    return has ? avx512KernelTable() : nullptr;
#else
    return avx512KernelTable();
#endif
}

const pixavon_kernels::Kernels* pixavon_kernels::selectedKernels()
{
    const char* choice = std::getenv("PIXAVON_KERNELS");
    // The match is exact and case-sensitive, so "AVX2" counts as unset.
    auto is = [choice](const char* name) { return choice != nullptr && std::strcmp(choice, name) == 0; };
    if (is("reference"))
        return nullptr;
    if (is("baseline"))
        return &baselineKernels();
    // "avx512" has no test of its own: it takes this path like an unset variable.
    if (!is("avx2"))
        if (const Kernels* best = avx512Kernels())
            return best;
    const Kernels* avx2 = avx2Kernels();
    return avx2 != nullptr ? avx2 : &baselineKernels();
}

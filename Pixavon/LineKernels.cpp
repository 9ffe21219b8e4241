// Chooses the kernels of the line pipeline for this call.
#include "Pixavon/LineKernels.h"

#include <cstdlib>
#include <cstring>

const pixavon_kernels::Kernels* pixavon_kernels::avx2Kernels()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? avx2KernelTable() : nullptr;
#else
    return avx2KernelTable();
#endif
}

const pixavon_kernels::Kernels* pixavon_kernels::selectedKernels()
{
    const char* choice = std::getenv("PIXAVON_KERNELS");
    if (choice != nullptr && std::strcmp(choice, "reference") == 0)
        return nullptr;
    if (choice != nullptr && std::strcmp(choice, "baseline") == 0)
        return &baselineKernels();
    const Kernels* best = avx2Kernels();
    return best != nullptr ? best : &baselineKernels();
}

// The line kernels compiled for AVX2 (see CMakeLists.txt); only reached after the processor said it has it.
#include "Pixavon/LineKernels.h"

#if defined(__AVX2__)
#define PIXAVON_KERNEL_NS avx2
#define PIXAVON_KERNEL_NAME "avx2"
#include "Pixavon/LineKernelsImpl.h"

// Only the address: the processor check lives in code compiled for every x86-64.
const pixavon_kernels::Kernels* pixavon_kernels::avx2KernelTable()
{
    return &avx2::kKernels;
}
#else
const pixavon_kernels::Kernels* pixavon_kernels::avx2KernelTable()
{
    return nullptr;
}
#endif

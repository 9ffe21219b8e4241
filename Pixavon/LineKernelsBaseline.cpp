// The line kernels for any x86-64 processor (and any other target): lanes of four doubles split into
// whatever the base instruction set offers.
#define PIXAVON_KERNEL_NS baseline
#define PIXAVON_KERNEL_NAME "baseline"
#include "Pixavon/LineKernelsImpl.h"

const pixavon_kernels::Kernels& pixavon_kernels::baselineKernels()
{
    return baseline::kKernels;
}

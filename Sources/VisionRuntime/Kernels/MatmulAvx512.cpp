#include "Kernels/MatmulVariants.h"

namespace vr::detail {

bool matmulAvx512(
    const ComputeContext&, const MatrixView&, const float*, std::int64_t, std::int64_t, float*, std::int64_t)
{
    return false;
}

} // namespace vr::detail

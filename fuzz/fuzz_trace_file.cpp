// The libFuzzer entry point of the `trace_file` target (see entries.hpp).

#include <cstddef>
#include <cstdint>

#include "entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vorn::fuzz::trace_file({data, size});
}

// The libFuzzer entry point of the `program_run` target (see entries.hpp).

#include <cstddef>
#include <cstdint>

#include "entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vorn::fuzz::program_run({data, size});
}

// The libFuzzer entry point of the `paired_text` target (see entries.hpp).

#include <cstddef>
#include <cstdint>

#include "entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vorn::fuzz::paired_text({data, size});
}

#pragma once
// The items of a small engine deployment that several suites compile: a device with a KV
// capacity and a time resource, an engine with a native schedule whose admission takes the KV
// pool and whose worker calls that resource, and the KV pool on the device. Each line is
// indented as an item of `fn main`; the engine's name is on the text's second line.

#include <string_view>

namespace vorn::testing {

inline constexpr std::string_view kOneEngine =
    "  device gpu { kv cap 1000; iter(n) = 0.002 + n * 0.0001; }\n"
    "  engine llm on gpu {\n"
    "    tokens cap 2048;\n"
    "    scheduler {\n"
    "      advance running decode first;\n"
    "      admit waiting while (running.preempted == 0) taking kv (request.input + request.output);\n"
    "    }\n"
    "    worker { forward (iter(batch.tokens)); }\n"
    "  }\n"
    "  pool kv on gpu { }\n";

}  // namespace vorn::testing

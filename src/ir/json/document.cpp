// The IR file's document: the program's description, the version probe, and `to_json` and
// `from_json`.

#include "ir/json/document.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>

#include <fmt/format.h>

#include "ir/check/driver.hpp"
#include "ir/json/engine_codec.hpp"
#include "ir/json/expr_codec.hpp"
#include "ir/json/stmt_codec.hpp"
#include "ir/json/depth.hpp"
#include "ir/json/writer.hpp"
#include "platform/assert.hpp"
#include "platform/escape.hpp"
#include "platform/file_limit.hpp"
#include "platform/stack_guard.hpp"
#include "platform/nesting.hpp"

namespace vorn::ir::json {

namespace {

// What the version probe reads of a document: its `version` alone, every other key skipped.
struct Version {
    std::uint32_t version = 0;
};

}  // namespace

template <>
struct Describe<Version> {
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Version";
    static constexpr auto fields = std::tuple{field<&Version::version>("version")};
};

template <>
struct Describe<ir::Program> {
    using P = ir::Program;
    static constexpr Shape shape = Shape::Record;
    static constexpr std::string_view name = "Program";
    static constexpr auto fields = std::tuple{
        field<&P::version>("version"),
        name_field<&P::attrs>("attrs"),
        field<&P::attr_types>("attr_types"),
        field<&P::sides>("sides"),
        name_field<&P::observes>("observes"),
        field<&P::pools>("pools"),
        field<&P::stages>("stages"),
        field<&P::arrival>("arrival"),
        field<&P::trace, Write::NullWhenNone, Read::Optional>("trace"),
        field<&P::trace_ordered>("trace_ordered"),
        field<&P::init>("init"),
        field<&P::turn>("turn"),
        field<&P::session>("session"),
        field<&P::blocks>("blocks"),
        field<&P::horizon>("horizon"),
        field<&P::warmup>("warmup"),
        field<&P::seed, Write::Always, Read::Required, U64>("seed"),
        field<&P::arrivals, Write::OmitNone, Read::Defaulted>("arrivals"),
        field<&P::slot_cached>("slot_cached"),
        field<&P::slot_serial>("slot_serial"),
        field<&P::slot_turn>("slot_turn"),
        field<&P::slot_new>("slot_new"),
        field<&P::slot_out>("slot_out"),
        field<&P::slot_think>("slot_think"),
        field<&P::slot_more>("slot_more"),
        field<&P::slot_forced>("slot_forced"),
        field<&P::slot_computed>("slot_computed"),
        field<&P::hidden>("hidden"),
        field<&P::gauges, Write::OmitEmpty, Read::Defaulted>("gauges"),
        field<&P::claims, Write::OmitEmpty, Read::Defaulted>("claims"),
        field<&P::registers, Write::OmitEmpty, Read::Defaulted>("registers"),
        field<&P::routes, Write::OmitEmpty, Read::Defaulted>("routes"),
    };
};

void Codec<ir::Program>::write(Sink& s, const ir::Program& v) { Described<ir::Program>::write(s, v); }
Result<ir::Program> Codec<ir::Program>::read(Reader& r) { return Described<ir::Program>::read(r); }

}  // namespace vorn::ir::json

namespace vorn::ir {

TooLargeForFile::TooLargeForFile(std::uint64_t bytes)
    : std::length_error(fmt::format(
          "the program's IR would take {} bytes, more than the 1 GiB (1073741824 bytes) a file the system reads may "
          "hold, so it is not written: the IR indents each line by two spaces per level of nesting, and this "
          "program nests deep",
          bytes)),
      bytes_(bytes) {}

std::string to_json(const Program& program) {
    return platform::at_entry([&] { return json::write_program(program); });
}

std::expected<Program, std::string> from_json(std::string_view text) {
    return platform::at_entry([&] { return json::read_program(text); });
}

}  // namespace vorn::ir

namespace vorn::ir::json {

namespace {

void write_into(json::PrettyWriter& writer, const Program& program) {
    try {
        json::Codec<Program>::write(writer, program);
    } catch (const Fatal&) {
        // The writer met a value it cannot write (an enumeration without a name, say): the
        // program is not one that the linker or the reader could have made.
        VORN_FATAL("IR serialises");
    }
}

}  // namespace

std::uint64_t document_size(const Program& program) {
    auto measure = json::PrettyWriter::measuring();
    write_into(measure, program);
    return measure.size();
}

std::string write_program(const Program& program) {
    // The file `vorn ir` writes ends with a line break: the document and that break must fit.
    const std::uint64_t bytes = document_size(program);
    if (bytes + 1 > platform::kMaxFileBytes) throw TooLargeForFile(bytes);
    json::PrettyWriter writer;
    writer.reserve(bytes + 1);
    write_into(writer, program);
    return writer.take();
}

std::expected<Program, std::string> read_program(std::string_view text) {
    // A byte-order mark an editor writes first is skipped, and takes no column of the first line.
    text = platform::past_byte_order_mark(text);
    // A document of another version may have any shape at all: refuse it by its version before
    // reading the rest. A text whose version cannot be read goes on to the full read, which
    // reports what is wrong with it.
    if (auto probe = json::read_text<json::Version>(text); probe && probe->version != kIrVersion) {
        return std::unexpected(fmt::format("IR version {} (this interpreter reads {})", probe->version, kIrVersion));
    }
    auto program = json::read_text<Program>(text);
    if (!program) return std::unexpected(fmt::format("IR: {}", program.error()));
    if (auto message = validate(*program)) return std::unexpected(std::move(*message));
    return program;
}

}  // namespace vorn::ir::json

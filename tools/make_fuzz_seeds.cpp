// Writes a seed corpus for each fuzz target, in the input layout that target
// reads, from the demo capture and the driver fixtures of the tests (and a
// few small texts, key-on rhythms, samples and archives), so that fuzzing
// starts from inputs that reach a target's code instead of from nothing.
//
//   make_fuzz_seeds <demo.spc> <folder>
//
// The seeds go to <folder>/<target>/; each is cut to the longest input that
// target is fuzzed with (scripts/test gives it as -max_len).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/dsp_registers.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/brr_encoder.h"
#include "tests/support/capture_builder.h"
#include "tests/support/driver_fixtures.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
namespace cl = capture_layout;

// The longest input of each target, as scripts/test fuzzes it.
struct TargetLimit {
    const char* target;
    size_t maxLength;
};
constexpr TargetLimit Limits[] = {
    {"fuzz_archive_entries", 8192}, {"fuzz_capture", 70000},       {"fuzz_command_line", 1024},
    {"fuzz_cpu", 2048},             {"fuzz_instrument_map", 4096}, {"fuzz_pipeline", 4096},
    {"fuzz_sample_analysis", 1024}, {"fuzz_samples", 1152},        {"fuzz_sound_font", 4096},
    {"fuzz_tag", 4096},             {"fuzz_tempo", 128},
};

size_t LimitOf(const std::string& target) {
    for (const TargetLimit& limit : Limits)
        if (target == limit.target) return limit.maxLength;
    return 4096;
}

bool Seed(const fs::path& folder, const std::string& target, const std::string& name, Bytes bytes) {
    fs::create_directories(folder / target);
    if (bytes.size() > LimitOf(target)) bytes.resize(LimitOf(target));
    std::ofstream out(folder / target / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

// A capture file's parts back in a builder.
CaptureBuilder FromSpcFile(const Bytes& file) {
    CaptureBuilder capture;
    std::copy_n(file.begin() + cl::SpcRam, 0x10000, capture.Ram());
    std::copy_n(file.begin() + cl::SpcDsp, 128, capture.Dsp());
    capture.regs.pc = static_cast<uint16_t>(file[cl::SpcPc] | file[cl::SpcPc + 1] << 8);
    capture.regs.a = file[cl::SpcA];
    capture.regs.x = file[cl::SpcX];
    capture.regs.y = file[cl::SpcY];
    capture.regs.psw = file[cl::SpcPsw];
    capture.regs.sp = file[cl::SpcSp];
    return capture;
}

// The processor target: the image from RAM $0000 on, its first seven bytes
// the registers (PC, A, X, Y, PSW, SP).
Bytes CpuInput(const CaptureBuilder& capture) {
    Bytes input(capture.Ram(), capture.Ram() + LimitOf("fuzz_cpu"));
    const CaptureRegisters& r = capture.regs;
    const uint8_t registers[] = {static_cast<uint8_t>(r.pc), static_cast<uint8_t>(r.pc >> 8), r.a, r.x, r.y, r.psw, r.sp};
    std::copy(std::begin(registers), std::end(registers), input.begin());
    return input;
}

// The pipeline target's field layout of an SPC file: a first byte with bit 7
// set, the registers, 1,024 bytes of RAM from PC on, the DSP registers, then
// the RAM after those 1,024 bytes.
Bytes PipelineInput(const CaptureBuilder& capture) {
    const CaptureRegisters& r = capture.regs;
    Bytes input = {0x80, static_cast<uint8_t>(r.pc), static_cast<uint8_t>(r.pc >> 8), r.a, r.x, r.y, r.psw, r.sp};
    for (uint32_t i = 0; i < 1024; ++i) input.push_back(capture.Peek(static_cast<uint16_t>(r.pc + i)));
    input.insert(input.end(), capture.Dsp(), capture.Dsp() + 128);
    for (uint32_t i = 1024; input.size() < LimitOf("fuzz_pipeline"); ++i)
        input.push_back(capture.Peek(static_cast<uint16_t>(r.pc + i)));
    return input;
}

// The sample targets: the DSP registers, then RAM from the directory's page.
Bytes SamplesInput(const CaptureBuilder& capture) {
    Bytes input(capture.Dsp(), capture.Dsp() + 128);
    const uint32_t base = uint32_t{capture.GetDsp(DspRegister::SourceDirectory)} * 256;
    for (uint32_t i = 0; input.size() < LimitOf("fuzz_samples"); ++i)
        input.push_back(capture.Peek(static_cast<uint16_t>(base + i)));
    return input;
}

void CaptureSeeds(const fs::path& folder, const std::string& name, const CaptureBuilder& capture) {
    Bytes file = capture.SpcFile();
    Bytes captureInput = {0};
    captureInput.insert(captureInput.end(), file.begin(), file.end());
    Seed(folder, "fuzz_capture", name, captureInput);
    Seed(folder, "fuzz_cpu", name, CpuInput(capture));
    Seed(folder, "fuzz_pipeline", name, PipelineInput(capture));
    Seed(folder, "fuzz_samples", name, SamplesInput(capture));
    Bytes image(capture.Ram(), capture.Ram() + 0x10000);
    Seed(folder, "fuzz_sound_font", name, image);
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <demo.spc> <folder>\n");
        return 2;
    }
    const fs::path folder = argv[2];
    const Bytes demo = ReadFile(argv[1]);
    if (demo.size() < cl::SpcFileSize) {
        std::fprintf(stderr, "make_fuzz_seeds: %s is not a whole capture\n", argv[1]);
        return 1;
    }
    CaptureSeeds(folder, "demo", FromSpcFile(demo));
    for (const DriverFixture& fixture : DriverFixtures()) {
        CaptureBuilder capture;
        fixture.build(capture);
        CaptureSeeds(folder, fixture.name, capture);
    }

    // The tag: the tagged demo's header and what follows the capture.
    const Bytes tagged = TaggedDemoCapture(argv[1], 2);
    Bytes tag(tagged.begin(), tagged.begin() + 0x100);
    tag.insert(tag.end(), tagged.begin() + cl::SpcFileSize, tagged.end());
    Seed(folder, "fuzz_tag", "tagged-demo", tag);
    Bytes header = {0x81}; // an SPC file made whole from its header
    header.insert(header.end(), tagged.begin(), tagged.begin() + 0x100);
    Seed(folder, "fuzz_capture", "tagged-header", header);

    Seed(folder, "fuzz_command_line", "conversion", Text("varnotel -midi -fast -noda -auto -bend -tempo -tracks song.spc"));
    Seed(folder, "fuzz_command_line", "play", Text("varnotel /fm/sine -r 22050 -m44100 -dp5 -solo135 -len30 x.zst"));
    Seed(folder, "fuzz_instrument_map", "map",
         Text("# a map\n  832   800  795007D7  program=74 freq=440.00 transpose=-12 velocity=1.20  # flute\n"
              "  384     0  D2EB193F  drum=38 channel=10\n48 0 AB cents=-35 channel=auto\n"));

    // The beat finder: 16ths at 120 bpm (2,000 ticks of 16), with chords.
    Bytes steady;
    for (int i = 0; i < 64; ++i) {
        const int16_t step = i % 4 == 0 ? 0 : 125;
        steady.push_back(static_cast<uint8_t>(step));
        steady.push_back(static_cast<uint8_t>(step >> 8));
    }
    Seed(folder, "fuzz_tempo", "sixteenths", steady);

    // The sample analysis: a looped tone (loop from block 2, repeating).
    Bytes tone = {2, 0, 1, 0};
    for (int i = 0; i < 510; ++i) {
        const auto value = static_cast<int16_t>(8000 * std::sin(i * 2 * 3.14159265 / 32));
        tone.push_back(static_cast<uint8_t>(value));
        tone.push_back(static_cast<uint8_t>(value >> 8));
    }
    Seed(folder, "fuzz_sample_analysis", "tone", tone);

    // Archives of small captures in each format the batch reads.
    const Bytes small(demo.begin(), demo.begin() + 600);
    const std::vector<ArchiveFixtureEntry> entries = {{"Game/01 Title.spc", small, {}}, {"notes.txt", Text("hi"), {}}};
    const struct {
        const char* name;
        ArchiveKind kind;
    } kinds[] = {{"set.zip", ArchiveKind::Zip}, {"set.7z", ArchiveKind::SevenZip},
                 {"set.tar.gz", ArchiveKind::TarGzip}, {"set.tar.zst", ArchiveKind::TarZstd}};
    fs::create_directories(folder / "fuzz_archive_entries");
    for (const auto& kind : kinds) WriteArchive((folder / "fuzz_archive_entries" / kind.name).string(), kind.kind, entries);
    Seed(folder, "fuzz_archive_entries", "set.rar", Rar4StoredArchive(entries));
    return 0;
}

/*
 * Parses a SoundFont 2 file into plain structures and checks its layout strictly, stopping at the
 * first broken rule. ParseSoundFont opens the RIFF chunk, takes the INFO, sdta and pdta lists in
 * that order, then resolves presets, samples and instruments from the nine pdta tables. Reader
 * bounds each chunk by its container, and Zones follows the bag indices to the generators. They
 * all report through one shared error string. Later steps rely on the counts and terminal records
 * checked before them, so the order of the checks matters.
 */
#include "tests/support/sound_font_reader.h"

#include "devices/builtin_synth.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Generator numbers of the format. Instrument closes a preset zone and SampleId closes an
// instrument zone; the two ranges may only stand at a zone's start.
constexpr uint16_t KeyRange = 43, VelRange = 44, Instrument = 41, SampleId = 53;
constexpr uint32_t ZeroPoints = 46;

// Values are stored low byte first: 2C 01 reads as 0x012C = 300. Building them from bytes works at
// odd addresses and on any host byte order.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) { return U16(p) | static_cast<uint32_t>(U16(p + 2)) << 16; }

// A view into the caller's buffer, which must outlive it. The tag has a fifth byte for the
// terminating zero that strcmp needs.
struct Chunk {
    char tag[5];
    const uint8_t* data;
    uint32_t size;
};

// Holds the file's bytes and a reference to the caller's error string, so both must outlive it.
// Offsets passed to its methods count from the start of the file.
class Reader {
public:
    Reader(const uint8_t* data, size_t size, std::string& error) : data_(data), size_(size), error_(error) {}

    // Returns false so that a caller can report and leave in one statement. The first message is
    // kept, since it names the original cause.
    bool Fail(const std::string& message) {
        if (error_.empty()) error_ = message;
        return false;
    }

    // Reads the chunk at offset within [offset, limit); offset moves past it (and its pad byte).
    bool NextChunk(size_t& offset, size_t limit, Chunk& chunk) {
        // The subtraction is unsigned, so offset must not be above limit on entry. A successful
        // call keeps that true for the next one.
        if (limit - offset < 8) return Fail("chunk header beyond its container");
        std::memcpy(chunk.tag, data_ + offset, 4);
        chunk.tag[4] = '\0';
        chunk.size = U32(data_ + offset + 4);
        if (chunk.size > limit - offset - 8) return Fail(std::string("chunk ") + chunk.tag + " runs past its container");
        chunk.data = data_ + offset + 8;
        // Chunks are padded to an even length, but the size field leaves the pad byte out: a size
        // of 5 moves offset by 8 + 5 + 1 = 14.
        offset += 8 + chunk.size + (chunk.size % 2);
        if (offset > limit) return Fail(std::string("pad byte of ") + chunk.tag + " beyond its container");
        return true;
    }

    // Checks that a chunk is a LIST of the given type. The type takes the first four data bytes,
    // which is why callers start reading the contents 4 bytes in.
    bool List(const Chunk& chunk, const char* type) {
        if (std::strcmp(chunk.tag, "LIST") != 0) return Fail(std::string("expected LIST ") + type + ", got " + chunk.tag);
        if (chunk.size < 4 || std::memcmp(chunk.data, type, 4) != 0) return Fail(std::string("expected LIST ") + type);
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    std::string& error_;
};

// Names fill a 20-byte field and have no terminating zero when all 20 are used, so the length is
// limited here.
std::string FixedName(const uint8_t* p) {
    size_t n = 0;
    while (n < 20 && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Accepts a string only with its zero and an even size. The text ends at the first zero, so the
// bytes "ab", 0, 0 give "ab" without the padding.
bool ZeroString(const Chunk& chunk, std::string& out, std::string& error) {
    if (chunk.size == 0 || chunk.size % 2 != 0 || chunk.data[chunk.size - 1] != 0) {
        error = std::string(chunk.tag) + " is not an even, zero-terminated string";
        return false;
    }
    out.assign(reinterpret_cast<const char*>(chunk.data), strnlen(reinterpret_cast<const char*>(chunk.data), chunk.size));
    return true;
}

// Indices of a zone's first generator and first modulator. The zone ends where the next bag
// begins, so the last real zone needs the terminal bag after it.
struct Bag {
    uint16_t gen, mod;
};

// Zones of headers [first, next) from the bags and generators; checks the generator order.
bool Zones(const std::vector<Bag>& bags, const std::vector<SoundFontGenerator>& gens, uint32_t first, uint32_t next,
           uint16_t lastOper, std::vector<SoundFontZoneInfo>& zones, std::string& error, const std::string& what) {
    // Reads bags[b + 1], so next may be at most the index of the terminal bag. The callers check
    // that before they call.
    for (uint32_t b = first; b < next; ++b) {
        if (bags[b + 1].gen < bags[b].gen) {
            error = what + ": generator indices decrease";
            return false;
        }
        SoundFontZoneInfo zone;
        for (uint32_t g = bags[b].gen; g < bags[b + 1].gen; ++g) zone.generators.push_back(gens[g]);
        const auto& z = zone.generators;
        for (size_t i = 0; i < z.size(); ++i) {
            if (z[i].oper == KeyRange && i != 0) {
                error = what + ": keyRange not first in its zone";
                return false;
            }
            // A velocity range may be first, or second directly after a key range.
            if (z[i].oper == VelRange && !(i == 0 || (i == 1 && z[0].oper == KeyRange))) {
                error = what + ": velRange not after keyRange";
                return false;
            }
            if (z[i].oper == lastOper && i + 1 != z.size()) {
                error = what + ": generator " + std::to_string(lastOper) + " not last in its zone";
                return false;
            }
        }
        // Only the first zone may lack the closing generator; it is then the global zone, whose
        // generators are defaults for the zones after it. An empty first zone passes as global
        // too.
        const bool global = b == first && (z.empty() || z.back().oper != lastOper);
        if (!global && (z.empty() || z.back().oper != lastOper)) {
            error = what + ": a zone without generator " + std::to_string(lastOper);
            return false;
        }
        zones.push_back(zone);
    }
    return true;
}

} // namespace

// Reads the 16-bit amount as two's complement, so 0xFFF6 gives -10. The first matching generator
// wins, and fallback is returned when the zone has none.
int32_t SoundFontZoneInfo::Signed(uint16_t oper, int32_t fallback) const {
    for (const SoundFontGenerator& g : generators)
        if (g.oper == oper) return static_cast<int16_t>(g.amount);
    return fallback;
}

// Tells a missing generator from one whose amount happens to equal the fallback given to Signed.
bool SoundFontZoneInfo::Has(uint16_t oper) const {
    for (const SoundFontGenerator& g : generators)
        if (g.oper == oper) return true;
    return false;
}

// Clears out and error first. On failure, out keeps whatever was filled in before the broken rule,
// so it is complete only when true is returned.
bool ParseSoundFont(const uint8_t* data, size_t size, ParsedSoundFont& out, std::string& error) {
    error.clear();
    out = ParsedSoundFont{};
    Reader reader(data, size, error);
    size_t offset = 0;
    Chunk riff{};
    if (!reader.NextChunk(offset, size, riff)) return false;
    if (std::strcmp(riff.tag, "RIFF") != 0 || riff.size < 4 || std::memcmp(riff.data, "sfbk", 4) != 0)
        return reader.Fail("not a RIFF sfbk file");
    // NextChunk has moved offset past the whole RIFF chunk, so anything but the exact file size
    // means trailing bytes or a wrong size field.
    if (offset != size) return reader.Fail("bytes after the RIFF chunk, or its size is not the file's");

    const size_t riffEnd = 8 + riff.size;
    // The lists start after the RIFF tag, its size and the "sfbk" type, 4 bytes each.
    size_t at = 12;
    Chunk info{}, sdta{}, pdta{};
    if (!reader.NextChunk(at, riffEnd, info) || !reader.List(info, "INFO")) return false;
    if (!reader.NextChunk(at, riffEnd, sdta) || !reader.List(sdta, "sdta")) return false;
    if (!reader.NextChunk(at, riffEnd, pdta) || !reader.List(pdta, "pdta")) return false;
    if (at != riffEnd) return reader.Fail("more than INFO, sdta and pdta in the RIFF chunk");

    // INFO: ifil first, then isng and INAM among the rest.
    {
        // NextChunk wants offsets from the start of the file, so the pointer is turned back into
        // one; the 4 skips the list type.
        size_t p = static_cast<size_t>(info.data - data) + 4;
        const size_t end = static_cast<size_t>(info.data - data) + info.size;
        bool first = true, haveEngine = false, haveName = false;
        while (p < end) {
            Chunk c{};
            if (!reader.NextChunk(p, end, c)) return false;
            if (first && std::strcmp(c.tag, "ifil") != 0) return reader.Fail("INFO does not start with ifil");
            first = false;
            if (std::strcmp(c.tag, "ifil") == 0) {
                if (c.size != 4) return reader.Fail("ifil is not 4 bytes");
                out.versionMajor = U16(c.data);
                out.versionMinor = U16(c.data + 2);
            } else if (std::strcmp(c.tag, "isng") == 0) {
                if (!ZeroString(c, out.engine, error)) return false;
                haveEngine = true;
            } else if (std::strcmp(c.tag, "INAM") == 0) {
                if (c.size > 256) return reader.Fail("INAM longer than 256 bytes");
                if (!ZeroString(c, out.name, error)) return false;
                haveName = true;
            }
        }
        // first is still true only when INFO held no chunk at all. Other INFO chunks are stepped
        // over without a check.
        if (first || !haveEngine || !haveName) return reader.Fail("INFO lacks ifil, isng or INAM");
    }

    // sdta: smpl.
    {
        size_t p = static_cast<size_t>(sdta.data - data) + 4;
        const size_t end = static_cast<size_t>(sdta.data - data) + sdta.size;
        Chunk smpl{};
        if (!reader.NextChunk(p, end, smpl)) return false;
        if (std::strcmp(smpl.tag, "smpl") != 0 || smpl.size % 2 != 0) return reader.Fail("sdta without an even smpl");
        // Sample points are 16 bits wide, hence half as many points as bytes.
        out.points.resize(smpl.size / 2);
        for (size_t i = 0; i < out.points.size(); ++i) out.points[i] = static_cast<int16_t>(U16(smpl.data + 2 * i));
    }

    // pdta: the nine lists in order.
    constexpr const char* Names[9] = {"phdr", "pbag", "pmod", "pgen", "inst", "ibag", "imod", "igen", "shdr"};
    // Record sizes in bytes, in step with Names. The index into both arrays and into lists is the
    // same, and the code below uses it directly: 1 is pbag, 4 is inst, 8 is shdr.
    constexpr uint32_t Sizes[9] = {38, 4, 10, 4, 22, 4, 10, 4, 46};
    Chunk lists[9];
    {
        size_t p = static_cast<size_t>(pdta.data - data) + 4;
        const size_t end = static_cast<size_t>(pdta.data - data) + pdta.size;
        for (int i = 0; i < 9; ++i) {
            if (!reader.NextChunk(p, end, lists[i])) return false;
            if (std::strcmp(lists[i].tag, Names[i]) != 0)
                return reader.Fail(std::string("pdta: expected ") + Names[i] + ", got " + lists[i].tag);
            // Every list needs at least its terminal record. That keeps the later count - 1 from
            // wrapping below zero and lets back() be called on the bags.
            if (lists[i].size % Sizes[i] != 0 || lists[i].size < Sizes[i])
                return reader.Fail(std::string(Names[i]) + ": size not a non-zero multiple of its record");
        }
        if (p != end) return reader.Fail("pdta holds more than its nine lists");
    }
    // Counts the terminal record too: a phdr of 114 bytes holds 114 / 38 = 3 records, so two
    // presets.
    auto count = [&](int i) { return lists[i].size / Sizes[i]; };

    std::vector<Bag> pbags, ibags;
    std::vector<SoundFontGenerator> pgens, igens;
    for (uint32_t i = 0; i < count(1); ++i) pbags.push_back({U16(lists[1].data + 4 * i), U16(lists[1].data + 4 * i + 2)});
    for (uint32_t i = 0; i < count(5); ++i) ibags.push_back({U16(lists[5].data + 4 * i), U16(lists[5].data + 4 * i + 2)});
    for (uint32_t i = 0; i < count(3); ++i) pgens.push_back({U16(lists[3].data + 4 * i), U16(lists[3].data + 4 * i + 2)});
    for (uint32_t i = 0; i < count(7); ++i) igens.push_back({U16(lists[7].data + 4 * i), U16(lists[7].data + 4 * i + 2)});
    for (int mods : {2, 6}) {
        // A modulator record is 10 bytes, so this points at the last one in the list.
        const uint8_t* last = lists[mods].data + lists[mods].size - 10;
        for (int k = 0; k < 10; ++k)
            if (last[k] != 0) return reader.Fail(std::string(Names[mods]) + ": terminal record not zero");
    }
    for (int gens : {3, 7})
        if (U32(lists[gens].data + lists[gens].size - 4) != 0)
            return reader.Fail(std::string(Names[gens]) + ": terminal record not zero");
    // The terminal bag must point at the terminal generator and modulator. With 5 generator
    // records its index is 4, which closes the last zone after generators 0 to 3.
    if (pbags.back().gen != pgens.size() - 1 || pbags.back().mod != count(2) - 1)
        return reader.Fail("pbag: terminal record does not count pgen and pmod");
    if (ibags.back().gen != igens.size() - 1 || ibags.back().mod != count(6) - 1)
        return reader.Fail("ibag: terminal record does not count igen and imod");

    // Presets.
    const uint32_t presets = count(0) - 1;
    const uint8_t* phdr = lists[0].data;
    if (FixedName(phdr + 38 * presets) != "EOP") return reader.Fail("phdr: no EOP terminal record");
    // Runs up to and including the terminal record, because its bag index marks the end of the
    // last preset's zones.
    for (uint32_t i = 0; i <= presets; ++i) {
        // The bag index lies at byte 24, after the 20-byte name and two 16-bit numbers.
        const uint16_t bag = U16(phdr + 38 * i + 24);
        if (i > 0 && bag < U16(phdr + 38 * (i - 1) + 24)) return reader.Fail("phdr: bag indices decrease");
        if (bag >= pbags.size()) return reader.Fail("phdr: bag index beyond pbag");
    }
    if (U16(phdr + 38 * presets + 24) != pbags.size() - 1) return reader.Fail("phdr: EOP does not count pbag");
    for (uint32_t i = 0; i < presets; ++i) {
        const uint8_t* r = phdr + 38 * i;
        SoundFontPresetInfo preset{FixedName(r), U16(r + 20), U16(r + 22), {}};
        // The zones end at the bag index of the next 38-byte header; for the last preset that
        // header is EOP.
        if (!Zones(pbags, pgens, U16(r + 24), U16(r + 38 + 24), Instrument, preset.zones, error, "preset " + preset.name))
            return false;
        // Signed extends the sign, and the mask takes it off again: a stored 0x8000 comes back as
        // -32768 and becomes index 32768. The limit leaves out the EOI record.
        for (const SoundFontZoneInfo& z : preset.zones)
            if (z.Has(Instrument) && static_cast<uint32_t>(z.Signed(Instrument, 0) & 0xFFFF) >= count(4) - 1)
                return reader.Fail("preset " + preset.name + ": instrument index beyond inst");
        out.presets.push_back(preset);
    }

    // Instruments.
    const uint32_t instruments = count(4) - 1;
    const uint8_t* inst = lists[4].data;
    if (FixedName(inst + 22 * instruments) != "EOI") return reader.Fail("inst: no EOI terminal record");
    // The same index checks as for presets, on 22-byte records whose bag index follows the name at
    // byte 20.
    for (uint32_t i = 0; i <= instruments; ++i) {
        const uint16_t bag = U16(inst + 22 * i + 20);
        if (i > 0 && bag < U16(inst + 22 * (i - 1) + 20)) return reader.Fail("inst: bag indices decrease");
        if (bag >= ibags.size()) return reader.Fail("inst: bag index beyond ibag");
    }
    if (U16(inst + 22 * instruments + 20) != ibags.size() - 1) return reader.Fail("inst: EOI does not count ibag");

    // Samples.
    const uint32_t samples = count(8) - 1;
    const uint8_t* shdr = lists[8].data;
    if (FixedName(shdr + 46 * samples) != "EOS") return reader.Fail("shdr: no EOS terminal record");
    for (uint32_t i = 0; i < samples; ++i) {
        const uint8_t* r = shdr + 46 * i;
        // The 32-bit fields start right after the name. Byte 41 is a signed correction, so 0xFF
        // there means -1.
        SoundFontSampleInfo s{FixedName(r), U32(r + 20), U32(r + 24), U32(r + 28), U32(r + 32), U32(r + 36),
                              r[40], static_cast<int8_t>(r[41]), U16(r + 42), U16(r + 44)};
        const std::string what = "sample " + std::to_string(i) + " (" + s.name + ")";
        // end is the first point after the sample, so a start equal to it means no points at all.
        if (!(s.start < s.end)) return reader.Fail(what + ": empty or reversed");
        // Widened to 64 bits, as an end of 0xFFFFFFF0 plus 46 would wrap round to 30 and pass. It
        // also has to come before the loop that reads those points.
        if (s.end + static_cast<uint64_t>(ZeroPoints) > out.points.size())
            return reader.Fail(what + ": it and its 46 zero points run past smpl");
        // The loop needs at least one point, and its end may coincide with the sample's end.
        if (!(s.start <= s.loopStart && s.loopStart < s.loopEnd && s.loopEnd <= s.end))
            return reader.Fail(what + ": loop not within the sample");
        for (uint32_t k = 0; k < ZeroPoints; ++k)
            if (out.points[s.end + k] != 0) return reader.Fail(what + ": not followed by 46 zero points");
        if (s.rate == 0 || s.originalPitch > 127 || s.correction < -99 || s.correction > 99 || s.type != 1)
            return reader.Fail(what + ": bad rate, pitch, correction or type");
        // Samples must lie in header order with their zeros between them: after one that ends at
        // 100, zeros fill 100 to 145 and the next may start at 146.
        if (!out.samples.empty() && s.start < out.samples.back().end + ZeroPoints)
            return reader.Fail(what + ": overlaps the previous sample or its zero points");
        out.samples.push_back(s);
    }

    // Same steps as for presets, with SampleId as the closing generator. This comes after the
    // samples because the index check needs their count.
    for (uint32_t i = 0; i < instruments; ++i) {
        const uint8_t* r = inst + 22 * i;
        SoundFontInstrumentInfo instrument{FixedName(r), {}};
        if (!Zones(ibags, igens, U16(r + 20), U16(r + 22 + 20), SampleId, instrument.zones, error,
                   "instrument " + instrument.name))
            return false;
        for (const SoundFontZoneInfo& z : instrument.zones)
            if (z.Has(SampleId) && static_cast<uint32_t>(z.Signed(SampleId, 0) & 0xFFFF) >= samples)
                return reader.Fail("instrument " + instrument.name + ": sample index beyond shdr");
        out.instruments.push_back(instrument);
    }
    return true;
}

// Reads the whole file into memory and parses it there. When the file cannot be opened, error is
// set and out is left as it was.
bool ParseSoundFontFile(const std::string& path, ParsedSoundFont& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return ParseSoundFont(bytes.data(), bytes.size(), out, error);
}

// Returns the first path in DefaultSoundFonts that opens for reading, so the order of that list
// decides. An empty result means that none of them did.
std::string SystemSoundFont() {
    for (const char* path : DefaultSoundFonts)
        if (std::ifstream(path).good()) return path;
    return {};
}

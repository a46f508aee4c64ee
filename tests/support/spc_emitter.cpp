/*
 * Writes machine code byte by byte into a 64 KB image and resolves labels as it goes. Every
 * emitted byte passes through Byte, which advances pc_. A reference to a bound label is patched at
 * once; one to an unbound label leaves a zero placeholder and an entry in fixups_, which Bind
 * later fills in and drops. Call Finish after the last Bind, since a forgotten label otherwise
 * leaves its zeros in the image unnoticed.
 */
#include "tests/support/spc_emitter.h"

#include <cstdio>
#include <stdexcept>

namespace {
std::string Hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "$%04X", value & 0xFFFFu);
    return text;
}
} // namespace

// own_ is declared before image_, so the array already exists when image_ takes its address.
SpcEmitter::SpcEmitter(uint16_t origin)
    : own_(std::make_unique<std::array<uint8_t, 0x10000>>()), image_(own_->data()), pc_(origin) {
    own_->fill(0);
}

SpcEmitter::SpcEmitter(uint8_t* image, uint16_t origin) : image_(image), pc_(origin) {}

std::vector<uint8_t> SpcEmitter::Bytes(uint16_t from, uint16_t to) const {
    std::vector<uint8_t> out;
    // The 16-bit index wraps: $FFFE to $0001 gives the bytes at $FFFE, $FFFF and $0000. Equal
    // bounds give an empty result, not the whole image.
    for (uint16_t a = from; a != to; ++a) out.push_back(image_[a]);
    return out;
}

SpcLabel SpcEmitter::NewLabel() {
    labels_.push_back(-1);
    return SpcLabel{static_cast<int>(labels_.size() - 1)};
}

void SpcEmitter::CheckLabel(SpcLabel label) const {
    // Catches a default-constructed label (id -1) before it is used as an index into labels_.
    if (label.id < 0 || static_cast<size_t>(label.id) >= labels_.size())
        throw std::runtime_error("SpcEmitter: label " + std::to_string(label.id) + " does not belong to this emitter");
}

void SpcEmitter::Bind(SpcLabel label) {
    CheckLabel(label);
    // Address 0 is a valid binding, so the test is for not negative rather than nonzero.
    if (labels_[label.id] >= 0)
        throw std::runtime_error("SpcEmitter: label " + std::to_string(label.id) + " bound twice (at " +
                                 Hex4(static_cast<unsigned>(labels_[label.id])) + " and " + Hex4(pc_) + ")");
    labels_[label.id] = pc_;
    for (const Fixup& fixup : fixups_)
        if (fixup.label == label.id) Patch(fixup, pc_);
    std::erase_if(fixups_, [&](const Fixup& fixup) { return fixup.label == label.id; });
}

SpcLabel SpcEmitter::Here() {
    SpcLabel label = NewLabel();
    Bind(label);
    return label;
}

bool SpcEmitter::IsBound(SpcLabel label) const {
    CheckLabel(label);
    return labels_[label.id] >= 0;
}

uint16_t SpcEmitter::AddressOf(SpcLabel label) const {
    if (!IsBound(label)) throw std::runtime_error("SpcEmitter: label " + std::to_string(label.id) + " is not bound");
    return static_cast<uint16_t>(labels_[label.id]);
}

void SpcEmitter::Finish() const {
    // Entries are appended in the order of emission and erased without reordering, so the front
    // one is the earliest unresolved reference.
    if (!fixups_.empty())
        throw std::runtime_error("SpcEmitter: label " + std::to_string(fixups_.front().label) +
                                 " is referenced at " + Hex4(fixups_.front().at) + " but never bound");
}

// pc_ is 16 bits wide, so a write at $FFFF is followed by one at $0000 and stays inside the image.
void SpcEmitter::Byte(uint8_t value) { image_[pc_++] = value; }

void SpcEmitter::Bytes(std::span<const uint8_t> values) {
    for (uint8_t value : values) Byte(value);
}

void SpcEmitter::Word(uint16_t value) {
    Byte(static_cast<uint8_t>(value));
    Byte(static_cast<uint8_t>(value >> 8));
}

void SpcEmitter::Word(SpcLabel label) {
    CheckLabel(label);
    // The position is taken before the placeholder is written, because Word moves pc_ past it.
    Fixup fixup{label.id, pc_, FixupKind::Abs16};
    Word(0);
    if (labels_[label.id] >= 0)
        Patch(fixup, static_cast<uint16_t>(labels_[label.id]));
    else
        fixups_.push_back(fixup);
}

void SpcEmitter::Fill(uint16_t count, uint8_t value) {
    for (uint16_t i = 0; i < count; ++i) Byte(value);
}

void SpcEmitter::Rel(SpcLabel target) {
    CheckLabel(target);
    Fixup fixup{target.id, pc_, FixupKind::Rel8};
    Byte(0);
    if (labels_[target.id] >= 0)
        Patch(fixup, static_cast<uint16_t>(labels_[target.id]));
    else
        fixups_.push_back(fixup);
}

void SpcEmitter::Patch(const Fixup& fixup, uint16_t address) {
    if (fixup.kind == FixupKind::Abs16) {
        image_[fixup.at] = static_cast<uint8_t>(address);
        // The cast wraps the high byte of a word placed at $FFFF round to $0000.
        image_[static_cast<uint16_t>(fixup.at + 1)] = static_cast<uint8_t>(address >> 8);
        return;
    }
    // The displacement counts from the instruction that follows; the
    // displacement byte is always the branch's last byte.
    const int next = fixup.at + 1;
    int distance = static_cast<int>(address) - next;
    // Addresses wrap at 64 KB, so take the shorter way round.
    if (distance > 0x8000) distance -= 0x10000;
    // With the displacement byte at $FFFE, next is $FFFF; a target of $0005 gives 5 - 65535 =
    // -65530, which becomes 6.
    if (distance < -0x8000) distance += 0x10000;
    if (distance < -128 || distance > 127)
        throw std::runtime_error("SpcEmitter: branch displacement at " + Hex4(fixup.at) + " to " +
                                 Hex4(address) + " is out of range (" + std::to_string(distance) + " bytes)");
    image_[fixup.at] = static_cast<uint8_t>(static_cast<int8_t>(distance));
}

void SpcEmitter::Branch(uint8_t opcode, SpcLabel target) {
    Byte(opcode);
    Rel(target);
}

void SpcEmitter::BranchRaw(uint8_t opcode, int8_t displacement) {
    Byte(opcode);
    Byte(static_cast<uint8_t>(displacement));
}

void SpcEmitter::bbsDp(uint8_t dp, unsigned bit, SpcLabel target) {
    // The bit number sits in the top three bits of the opcode: bit 3 gives $63 here and $73 in
    // bbcDp.
    Byte(static_cast<uint8_t>(0x03 | (bit & 7) << 5));
    Byte(dp);
    // The displacement must come after dp, since Patch measures from the byte behind it.
    Rel(target);
}

void SpcEmitter::bbcDp(uint8_t dp, unsigned bit, SpcLabel target) {
    Byte(static_cast<uint8_t>(0x13 | (bit & 7) << 5));
    Byte(dp);
    Rel(target);
}

void SpcEmitter::cbneDp(uint8_t dp, SpcLabel target) {
    Byte(0x2E);
    Byte(dp);
    Rel(target);
}

void SpcEmitter::cbneDpX(uint8_t dp, SpcLabel target) {
    Byte(0xDE);
    Byte(dp);
    Rel(target);
}

void SpcEmitter::dbnzDp(uint8_t dp, SpcLabel target) {
    Byte(0x6E);
    Byte(dp);
    Rel(target);
}

void SpcEmitter::dbnzY(SpcLabel target) {
    Byte(0xFE);
    Rel(target);
}

// SPDX-License-Identifier: Apache-2.0
// The plug-in's version stamp: an ELF note in the section ".note.mirvak",
// owner "mirvak", type 1, whose description is the text
// "mirvak_419 version X.Y.Z" (NUL-terminated). `readelf -n`, `readelf -p
// .note.mirvak` and `strings` show it; read_plugin_version reads it from the
// file without loading it. Standard C++ only, for any host.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Literals, so that the stamp can be spelt at compile time.
#define MIRVAK_NOTE_SECTION ".note.mirvak"
#define MIRVAK_NOTE_OWNER "mirvak"
#define MIRVAK_NOTE_PREFIX "mirvak_419 version "

namespace mirvak_note {

constexpr char kSection[] = MIRVAK_NOTE_SECTION;
constexpr char kOwner[] = MIRVAK_NOTE_OWNER;
constexpr std::uint32_t kType = 1;
constexpr char kPrefix[] = MIRVAK_NOTE_PREFIX;

namespace detail {

// The ELF file as far as the notes need it: header, section and program
// headers, read with bounds checks, in the file's own class and byte order.
class ElfFile {
public:
    explicit ElfFile(const std::string& path) : in_(path, std::ios::binary) {
        if (!in_) return;
        in_.seekg(0, std::ios::end);
        const std::streamoff end = in_.tellg();
        if (end < 0) return;
        size_ = static_cast<std::uint64_t>(end);
        unsigned char ident[16];
        if (!read(0, ident, sizeof ident)) return;
        if (std::memcmp(ident,
                        "\x7f"
                        "ELF",
                        4) != 0)
            return;
        if (ident[4] != 1 && ident[4] != 2) return;  // ELFCLASS32, ELFCLASS64
        if (ident[5] != 1 && ident[5] != 2) return;  // ELFDATA2LSB, ELFDATA2MSB
        wide_ = ident[4] == 2;
        big_ = ident[5] == 2;
        elf_ = true;
    }

    bool is_elf() const { return elf_; }
    bool wide() const { return wide_; }

    bool read(std::uint64_t offset, void* out, std::uint64_t count) {
        if (offset > size_ || count > size_ - offset) return false;
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset));
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
        return bool(in_);
    }
    bool bytes(std::uint64_t offset, std::uint64_t count, std::vector<unsigned char>& out) {
        if (offset > size_ || count > size_ - offset) return false;
        out.resize(static_cast<std::size_t>(count));
        return count == 0 || read(offset, out.data(), count);
    }
    // An unsigned field of `width` bytes at `offset`, or false.
    bool field(std::uint64_t offset, int width, std::uint64_t& value) {
        unsigned char b[8];
        if (!read(offset, b, static_cast<std::uint64_t>(width))) return false;
        value = decode(b, width);
        return true;
    }
    std::uint64_t decode(const unsigned char* b, int width) const {
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) {
            const int byte = big_ ? i : width - 1 - i;
            v = (v << 8) | b[byte];
        }
        return v;
    }

private:
    std::ifstream in_;
    std::uint64_t size_ = 0;
    bool elf_ = false;
    bool wide_ = false;
    bool big_ = false;
};

// Walks the notes of one note area; the version text of ours, or empty.
inline std::string find_in_notes(const ElfFile& elf, const std::vector<unsigned char>& area) {
    std::size_t at = 0;
    auto pad4 = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t(3); };
    while (area.size() - at >= 12) {
        const std::uint64_t namesz = elf.decode(&area[at], 4);
        const std::uint64_t descsz = elf.decode(&area[at + 4], 4);
        const std::uint64_t type = elf.decode(&area[at + 8], 4);
        const std::uint64_t left = area.size() - at - 12;
        if (namesz > left || pad4(namesz) > left || descsz > left - pad4(namesz)) break;
        const char* name = reinterpret_cast<const char*>(&area[at + 12]);
        const char* desc = name + pad4(namesz);
        if (type == kType && namesz == sizeof kOwner && std::memcmp(name, kOwner, namesz) == 0) {
            std::string text(desc, static_cast<std::size_t>(descsz));
            text = text.substr(0, text.find('\0'));
            const std::string prefix(kPrefix);
            if (text.compare(0, prefix.size(), prefix) == 0) return text.substr(prefix.size());
        }
        const std::uint64_t step = 12 + pad4(namesz) + pad4(descsz);
        if (step > area.size() - at) break;
        at += static_cast<std::size_t>(step);
    }
    return std::string();
}

}  // namespace detail

// The version that the plug-in at `path` carries ("1.0.0"), or an empty
// text when the file cannot be read, is not ELF or carries no stamp (then
// `why`, when given, says which).
inline std::string read_plugin_version(const std::string& path, std::string* why = nullptr) {
    auto fail = [why](const char* reason) {
        if (why) *why = reason;
        return std::string();
    };
    detail::ElfFile elf(path);
    if (!elf.is_elf()) return fail("not a readable ELF file");
    const bool w = elf.wide();
    // Offsets of the header fields, in the ELF32 and ELF64 layouts.
    std::uint64_t phoff, shoff, phentsize, phnum, shentsize, shnum, shstrndx;
    if (!elf.field(w ? 32 : 28, w ? 8 : 4, phoff) || !elf.field(w ? 40 : 32, w ? 8 : 4, shoff) ||
        !elf.field(w ? 54 : 42, 2, phentsize) || !elf.field(w ? 56 : 44, 2, phnum) ||
        !elf.field(w ? 58 : 46, 2, shentsize) || !elf.field(w ? 60 : 48, 2, shnum) ||
        !elf.field(w ? 62 : 50, 2, shstrndx)) {
        return fail("truncated ELF header");
    }
    constexpr std::uint64_t kMaxArea = 1 << 20;  // notes are small; refuse silly sizes
    std::vector<unsigned char> area;

    // Section headers, when kept: the note section by name.
    if (shoff != 0 && shentsize >= (w ? 64u : 40u) && shstrndx < shnum) {
        auto section = [&](std::uint64_t index, std::uint64_t& name, std::uint64_t& type,
                           std::uint64_t& offset, std::uint64_t& size) {
            const std::uint64_t at = shoff + index * shentsize;
            return elf.field(at, 4, name) && elf.field(at + 4, 4, type) &&
                   elf.field(at + (w ? 24 : 16), w ? 8 : 4, offset) &&
                   elf.field(at + (w ? 32 : 20), w ? 8 : 4, size);
        };
        std::uint64_t n, t, stroff, strsize;
        if (section(shstrndx, n, t, stroff, strsize)) {
            for (std::uint64_t i = 0; i < shnum; ++i) {
                std::uint64_t name, type, offset, size;
                if (!section(i, name, type, offset, size)) break;
                if (type != 7 /* SHT_NOTE */ || size > kMaxArea || name >= strsize) continue;
                char label[sizeof kSection] = {};
                const std::uint64_t room = strsize - name;
                if (!elf.read(stroff + name, label,
                              room < sizeof label ? room : std::uint64_t(sizeof label)))
                    continue;
                if (std::memcmp(label, kSection, sizeof kSection) != 0) continue;
                if (!elf.bytes(offset, size, area)) return fail("truncated note section");
                const std::string version = detail::find_in_notes(elf, area);
                if (!version.empty()) return version;
            }
        }
    }
    // Program headers: every PT_NOTE segment (section headers may be gone).
    if (phoff != 0 && phentsize >= (w ? 56u : 32u)) {
        for (std::uint64_t i = 0; i < phnum; ++i) {
            const std::uint64_t at = phoff + i * phentsize;
            std::uint64_t type, offset, size;
            if (!elf.field(at, 4, type) || !elf.field(at + (w ? 8 : 4), w ? 8 : 4, offset) ||
                !elf.field(at + (w ? 32 : 16), w ? 8 : 4, size))
                break;
            if (type != 4 /* PT_NOTE */ || size > kMaxArea) continue;
            if (!elf.bytes(offset, size, area)) continue;
            const std::string version = detail::find_in_notes(elf, area);
            if (!version.empty()) return version;
        }
    }
    return fail("no mirvak_419 version note");
}

}  // namespace mirvak_note

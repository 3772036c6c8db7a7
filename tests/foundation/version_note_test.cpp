// SPDX-License-Identifier: Apache-2.0
// The plug-in's version stamp, read back from files without loading them:
// the built plug-in, damaged copies of it, and small hand-made ELF files of
// both classes and byte orders.
#include "plugin/version_note.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VersionNote : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/version_note_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : files_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        files_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> files_;
};

TEST_F(VersionNote, TheBuiltPluginCarriesTheProjectVersion) {
    std::string why;
    EXPECT_EQ(mirvak_note::read_plugin_version(MIRVAK_PLUGIN_PATH, &why), MIRVAK_VERSION) << why;
}

TEST_F(VersionNote, WithoutSectionHeadersTheNoteSegmentServes) {
    Bytes so = read_all(MIRVAK_PLUGIN_PATH);
    ASSERT_GT(so.size(), 64u);
    const bool wide = so[4] == 2;
    // e_shoff: 8 bytes at 0x28 (ELF64) or 4 bytes at 0x20 (ELF32).
    std::memset(&so[wide ? 0x28 : 0x20], 0, wide ? 8 : 4);
    EXPECT_EQ(mirvak_note::read_plugin_version(write("no_sections.so", so)), MIRVAK_VERSION);
}

TEST_F(VersionNote, DamagedOrForeignFilesGiveNoVersion) {
    const Bytes so = read_all(MIRVAK_PLUGIN_PATH);
    // The note's description size, made to run past the section and the file.
    Bytes oversized = so;
    const unsigned char owner[] = {'m', 'i', 'r', 'v', 'a', 'k', 0, 0};
    bool patched = false;
    for (std::size_t i = 12; i + sizeof owner <= oversized.size(); ++i) {
        if (std::memcmp(&oversized[i], owner, sizeof owner) == 0 && oversized[i - 12] == 7) {
            std::memset(&oversized[i - 8], 0xff, 4);
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    struct Case {
        const char* name;
        Bytes bytes;
        const char* why;
    };
    const Case cases[] = {
        {"header_only", Bytes(so.begin(), so.begin() + 40), "truncated ELF header"},
        {"oversized_note", oversized, "no mirvak_419 version note"},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}, "not a readable ELF file"},
        {"empty", Bytes{}, "not a readable ELF file"},
        {"this_test", read_all("/proc/self/exe"), "no mirvak_419 version note"},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(mirvak_note::read_plugin_version(write(c.name, c.bytes), &why), "") << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    std::string why;
    EXPECT_EQ(mirvak_note::read_plugin_version(dir_ + "/missing.so", &why), "");
    EXPECT_EQ(why, "not a readable ELF file");
}

// A minimal ELF file: the header, one PT_NOTE program header, the notes.
Bytes make_elf(bool wide, bool big, const Bytes& notes) {
    Bytes b;
    auto put = [&](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            const int shift = 8 * (big ? width - 1 - i : i);
            b.push_back(static_cast<unsigned char>(v >> shift));
        }
    };
    const int word = wide ? 8 : 4;
    const std::uint64_t ehsize = wide ? 64 : 52, phentsize = wide ? 56 : 32;
    const unsigned char cls = wide ? 2 : 1, order = big ? 2 : 1;
    b = {0x7f, 'E', 'L', 'F', cls, order, 1};
    b.resize(16, 0);
    put(3, 2);               // e_type ET_DYN
    put(8, 2);               // e_machine
    put(1, 4);               // e_version
    put(0, word);            // e_entry
    put(ehsize, word);       // e_phoff
    put(0, word);            // e_shoff: no sections
    put(0, 4);               // e_flags
    put(ehsize, 2);          // e_ehsize
    put(phentsize, 2);       // e_phentsize
    put(1, 2);               // e_phnum
    put(wide ? 64 : 40, 2);  // e_shentsize
    put(0, 2);               // e_shnum
    put(0, 2);               // e_shstrndx
    const std::uint64_t offset = ehsize + phentsize;
    put(4, 4);                // p_type PT_NOTE
    if (wide) put(4, 4);      // p_flags (ELF64 place)
    put(offset, word);        // p_offset
    put(0, word);             // p_vaddr
    put(0, word);             // p_paddr
    put(notes.size(), word);  // p_filesz
    put(notes.size(), word);  // p_memsz
    if (!wide) put(4, 4);     // p_flags (ELF32 place)
    put(4, word);             // p_align
    // The notes' own words are in the file's byte order.
    for (std::size_t i = 0; i < notes.size(); i += 4) {
        if (i < 12 || (i >= 20 && i < 32)) {  // namesz, descsz, type of each note
            std::uint32_t v;
            std::memcpy(&v, &notes[i], 4);
            put(v, 4);
        } else {
            b.insert(b.end(), notes.begin() + long(i), notes.begin() + long(i) + 4);
        }
    }
    return b;
}

// A note in host order as the table lays it: namesz, descsz, type, name, desc.
void add_note(Bytes& notes, const std::string& name, std::uint32_t type, const std::string& desc) {
    auto word = [&](std::uint32_t v) {
        unsigned char w[4];
        std::memcpy(w, &v, 4);
        notes.insert(notes.end(), w, w + 4);
    };
    word(std::uint32_t(name.size() + 1));
    word(std::uint32_t(desc.size() + 1));
    word(type);
    for (const std::string& s : {name, desc}) {
        notes.insert(notes.end(), s.begin(), s.end());
        notes.push_back(0);
        while (notes.size() % 4) notes.push_back(0);
    }
}

TEST_F(VersionNote, EveryClassAndByteOrder) {
    // A foreign note first (12 + 4 + 4 bytes: "GNU", one word), then ours.
    Bytes notes;
    add_note(notes, "GNU", 3, "abc");
    ASSERT_EQ(notes.size(), 20u);
    add_note(notes, "mirvak", 1, "mirvak_419 version 2.3.4");
    for (bool wide : {false, true}) {
        for (bool big : {false, true}) {
            const std::string name = std::string(wide ? "elf64" : "elf32") + (big ? "be" : "le");
            std::string why;
            EXPECT_EQ(
                mirvak_note::read_plugin_version(write(name, make_elf(wide, big, notes)), &why),
                "2.3.4")
                << name << ": " << why;
        }
    }
}

}  // namespace

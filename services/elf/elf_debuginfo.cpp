// Separate debug-info and DWZ files: deciding whether a file is itself a
// debug-info file, finding its debug-info file by build ID, debug link or
// name, finding the DWZ file of its alternate link, and choosing the file
// that holds the DWARF data.
#include <elf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "framework/errors.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf.h"
#include "services/elf/elf_internal.h"

namespace vyr_elf {

namespace {

constexpr uint32_t kNoteGnuBuildId = 3;
constexpr std::string_view kSystemDebugDir = "/usr/lib/debug";

bool named(const ElfSection* s, const char* name) { return s->name != nullptr && strcmp(s->name, name) == 0; }

// Directory part (up to and including the last '/' or '\\') and base name.
std::string_view dir_of(std::string_view path) {
    // The separator stays with the directory so that a file name can be appended directly:
    // "/usr/bin/foo" splits into "/usr/bin/" and "foo". A path without a separator has an empty
    // directory and is all base name.
    size_t pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? std::string_view() : path.substr(0, pos + 1);
}
std::string_view base_of(std::string_view path) { return path.substr(dir_of(path).size()); }

// The zero-terminated string at the start of a loaded section, or an empty
// view when the section holds no terminator: a link name is never read past
// its section.
std::string_view section_string(const ElfSection* s) {
    // The search is bounded by the section size. The view returned points into the section's own
    // data, so callers copy what they keep.
    const void* end = memchr(s->data, 0, s->size);
    if (end == nullptr)
        return {};
    return std::string_view(reinterpret_cast<const char*>(s->data), static_cast<const uint8_t*>(end) - s->data);
}

// A candidate counts only when it is a regular file: anything else (a FIFO
// above all) could block or mislead the open that follows.
bool candidate_exists(const std::string& path) {
    struct stat st;
    return elf_stat_regular(path.c_str(), &st);
}

// On success the file holds its own copy of the path, and the callers stop searching at once, so
// the first candidate that exists wins.
bool try_candidate(ElfFile* file, const std::string& path) {
    if (!candidate_exists(path))
        return false;
    file->debug_info_file_name = loc_strdup(path.c_str());
    trace(LOG_ELF, "Debug info file found %s", file->debug_info_file_name);
    return true;
}

// A load failure ends the whole search by raising, whereas get_dwz_file_name reports the same
// failure through its error argument.
void load_or_raise(ElfSection* s) {
    if (elf_load(s) < 0)
        exception(errno);
}

bool search_build_id(ElfFile* file, ElfSection* s) {
    load_or_raise(s);
    static const char hex[] = "0123456789abcdef";
    uint64_t pos = 0;
    // A note starts with three 4-byte words: name size, descriptor size and type. Fewer than 12
    // bytes left cannot hold another one.
    while (pos + 12 <= s->size) {
        const uint8_t* p = s->data + pos;
        uint64_t namesz = elf_u32(file, p);
        uint64_t descsz = elf_u32(file, p + 4);
        uint32_t type = elf_u32(file, p + 8);
        uint64_t name_pos = pos + 12;
        // Name and descriptor are each padded to a multiple of 4, so a size of 5 takes 8 bytes.
        // The sums are done in 64 bits because 32-bit sizes read from the file could otherwise
        // wrap and pass the bounds check.
        uint64_t desc_pos = name_pos + ((namesz + 3) & ~uint64_t(3));
        uint64_t next = desc_pos + ((descsz + 3) & ~uint64_t(3));
        // The descriptor is checked without its padding, so a last note that lacks the padding is
        // still accepted; next then lies past the end and stops the loop.
        if (desc_pos > s->size || desc_pos + descsz > s->size || name_pos + namesz > s->size)
            break;
        // The name size of 4 counts the terminating zero, which memcmp compares too.
        if (type == kNoteGnuBuildId && namesz == 4 && memcmp(s->data + name_pos, "GNU", 4) == 0 && descsz > 0) {
            std::string id;
            for (uint64_t i = 0; i < descsz; i++) {
                uint8_t b = s->data[desc_pos + i];
                id += hex[b >> 4];
                id += hex[b & 15];
            }
            trace(LOG_ELF, "Found GNU build ID %s", id.c_str());
            // The first byte of the ID names the directory and the rest the file: the bytes ab cd
            // ef give "/usr/lib/debug/.build-id/ab/cdef.debug".
            std::string path = std::string(kSystemDebugDir) + "/.build-id/" + id.substr(0, 2) + "/" +
                               (id.size() > 2 ? id.substr(2) : std::string()) + ".debug";
            if (try_candidate(file, elf_path_map(path.c_str())))
                return true;
        }
        pos = next;
    }
    return false;
}

bool search_debug_link(ElfFile* file, ElfSection* s) {
    load_or_raise(s);
    std::string_view link = section_string(s);
    if (link.empty()) {
        trace(LOG_ELF, "Ignoring debug link of %s: no file name", file->name);
        return false;
    }
    std::string_view name = file->name;
    std::string_view dir = dir_of(name);
    // A link equal to the file's own name would find the file itself in its own directory, so that
    // place is skipped; the two below are still tried.
    if (base_of(name) != link && try_candidate(file, std::string(dir) + std::string(link)))
        return true;
    if (try_candidate(file, std::string(dir) + ".debug/" + std::string(link)))
        return true;
    // The directory keeps its leading slash, so "/usr/bin/foo" with the link "foo.debug" gives
    // "/usr/lib/debug/usr/bin/foo.debug".
    std::string system = std::string(kSystemDebugDir) + std::string(dir) + std::string(link);
    return try_candidate(file, elf_path_map(system.c_str()));
}

// The first deciding section in table order settles the answer: .text or .data without file
// contents means yes, a debug link means no. Only when neither appears does the name decide, and
// it must be longer than the suffix ".debug" itself.
bool is_debug_info_file(const ElfFile* file) {
    for (uint32_t i = 1; i < file->section_count; i++) {
        const ElfSection* s = file->sections + i;
        if (s->size == 0 || s->name == nullptr)
            continue;
        if (s->type == SHT_NOBITS && (named(s, ".text") || named(s, ".data")))
            return true;
        if (named(s, ".gnu_debuglink"))
            return false;
    }
    size_t len = strlen(file->name);
    return len > 6 && strcmp(file->name + len - 6, ".debug") == 0;
}

} // namespace

// The flag is set before any search because get_dwarf_file relies on it. A debug-info file gets no
// debug_info_file_name here, which ends the chain that get_dwarf_file follows. Build ID and debug
// link have no fixed priority: the section that comes first in the table is tried first.
void elf_find_debug_info(ElfFile* file) {
    file->is_debug_info_file = is_debug_info_file(file) ? 1 : 0;
    if (file->is_debug_info_file)
        return;
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (s->size == 0)
            continue;
        if (s->type == SHT_NOTE && (s->flags & SHF_ALLOC) != 0 && search_build_id(file, s))
            return;
        if (named(s, ".gnu_debuglink") && search_debug_link(file, s))
            return;
    }
    std::string beside = std::string(file->name) + ".debug";
    try_candidate(file, elf_path_map(beside.c_str()));
}

// The result is allocated with loc_strdup and belongs to the caller. Null with *error untouched
// means that no DWZ file was found, so the caller has to clear *error beforehand to tell this from
// a load failure.
char* get_dwz_file_name(ElfFile* file, int* error) {
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (s->size == 0 || !named(s, ".gnu_debugaltlink"))
            continue;
        if (elf_load(s) < 0) {
            *error = errno;
            return nullptr;
        }
        std::string link(section_string(s));
        if (link.empty())
            continue;
        std::string_view name = file->name;
        std::string dir(dir_of(name));
        if (base_of(name) != link) {
            // The link may hold a path of its own. For a file in "/a/" and the link "../dwz/x",
            // the places tried are "/a/../dwz/x", then "/a/x", then the mapped link by itself.
            std::string path = dir + link;
            if (candidate_exists(path))
                return loc_strdup(path.c_str());
            path = dir + std::string(base_of(link));
            if (candidate_exists(path))
                return loc_strdup(path.c_str());
        }
        std::string mapped = elf_path_map(link.c_str());
        if (candidate_exists(mapped))
            return loc_strdup(mapped.c_str());
        trace(LOG_ALWAYS, "Cannot open DWZ file: %s", mapped.c_str());
    }
    return nullptr;
}

} // namespace vyr_elf

using namespace vyr_elf;

namespace {

// The debug-info file named by `file`, from the cache; null with errno set
// when it carries an error.
ElfFile* open_debug_info_file(ElfFile* file) {
    ElfFile* debug = create_elf_cache(file->debug_info_file_name);
    elf_call_open_listeners(debug);
    if (debug->error != nullptr) {
        set_error_report_errno(debug->error);
        return nullptr;
    }
    return debug;
}

} // namespace

// For a non-null file the result is never null: when a debug-info file cannot be opened or is not
// flagged as one, the file itself is returned. errno may be left set by the failed open.
ElfFile* get_dwarf_file(ElfFile* file) {
    if (file == nullptr)
        return nullptr;
    if (file->debug_info_file_name == nullptr)
        return file;
    ElfFile* debug = open_debug_info_file(file);
    if (debug == nullptr)
        return file;
    // The search ends here if the name led back to the same file or the file found names no
    // further one.
    if (debug == file || debug->debug_info_file_name == nullptr)
        return debug->is_debug_info_file ? debug : file;
    // One more step is followed, for a file that was not itself classed as debug info but names
    // another. A name held by that second file is not followed, so files naming each other cannot
    // cause a loop.
    ElfFile* second = open_debug_info_file(debug);
    if (second == nullptr)
        return file;
    return second->is_debug_info_file ? second : file;
}

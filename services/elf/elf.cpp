// ELF file cache: finding and creating records by path, reading and checking
// headers, loading sections, synthetic inode numbers and disposal.
#include "services/elf/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/errors.h"
#include "framework/fd.h"
#include "framework/myalloc.h"
#include "framework/trace.h"
#include "framework/trap.h"
#include "services/elf/elf_internal.h"

namespace vyr_elf {

// Keeps one record per ELF file in a singly linked list, most recently used first, and fills each
// record from the file's own headers. A request is matched by path, then by device and inode, and
// otherwise gets a new record whose parsing runs under a trap, so that a bad file yields a record
// with a sticky error instead of a raised one. Section contents come later, through elf_load,
// which needs an open descriptor and a file unchanged since parsing. Listeners bracket a record's
// life: open listeners may run many times for it, close listeners run as elf_dispose starts.
ElfFile* files = nullptr;

namespace {

// Sections this large are mapped rather than copied.
constexpr uint64_t kMmapThreshold = 0x100000;
// SHF_COMPRESSED: the contents are a compression header and a deflated
// stream; reading them as plain bytes would hand the DWARF reader garbage.
constexpr uint32_t kShfCompressed = 0x800;

// Both lists run in the order of registration. Nothing removes an entry or looks for duplicates,
// so a listener added twice is called twice.
std::vector<ElfFileListener> openlisteners;
std::vector<ElfFileListener> closelisteners;

// Ties one spelling of a path to a synthetic inode number; several entries may share a number when
// they lead to the same canonical path.
struct ElfInodeEntry {
    std::string path;
    uint64_t number; // 0: the path has no canonical form
};
// Newest last; looked up from the back.
std::vector<ElfInodeEntry> inodes;
// Starts at 1 because 0 means that no number could be given. elf_free_inodes leaves it running, so
// a number handed out before a clear is not reused after it.
uint64_t elf_ino_cnt = 1;

// canonicalize_file_name returns memory from malloc, which has to go back through free and not
// through loc_free.
struct FreeDeleter {
    void operator()(char* p) const { free(p); }
};
using MallocString = std::unique_ptr<char, FreeDeleter>;

[[noreturn]] void format_error(const char* msg) { str_exception(ERR_INV_FORMAT, msg); }

// Keeps a (offset, size) pair of the file inside the file before anything is
// read or mapped, so a damaged header can neither read garbage past the end
// nor make us allocate what the file could never hold.
void check_extent(const ElfFile* file, uint64_t offset, uint64_t size) {
    uint64_t file_size = file->size < 0 ? 0 : static_cast<uint64_t>(file->size);
    // The second test subtracts instead of adding, because offset + size could wrap around. With a
    // 100-byte file, offset 90 and size 20, it compares 20 with the 10 bytes left and raises. An
    // offset equal to the file size passes only with size 0.
    if (offset > file_size || size > file_size - offset)
        format_error("Unexpected end of file");
}

void add_alias(ElfFile* file, const char* path) {
    // A new record has count and capacity both 0, so the first alias already allocates 8 slots,
    // and the ninth grows the array to 16. The path is copied, so the caller keeps its own string.
    if (file->alias_count == file->alias_capacity) {
        file->alias_capacity += 8;
        file->aliases = static_cast<char**>(loc_realloc(file->aliases, sizeof(char*) * file->alias_capacity));
    }
    file->aliases[file->alias_count++] = loc_strdup(path);
}

// Decodes either header class into the one 64-bit form that the later readers take. Raises on
// anything unsupported; fields already stored in the record then stay as they are, beside the
// error.
void read_header(ElfFile* file, Elf64_Ehdr& eh) {
    unsigned char ident[sizeof(Elf64_Ehdr)] = {};
    // Reads just the 52 bytes of the 32-bit header, since the class is not known yet and a small
    // 32-bit file need not hold 64 bytes. The 64-bit branch reads again at full length.
    read_fully(file->fd, 0, ident, sizeof(Elf32_Ehdr));
    if (memcmp(ident, ELFMAG, SELFMAG) != 0)
        format_error("Unsupported ELF identification code");
    // The byte order has to be settled before the first elf_u16 call below, because those helpers
    // consult byte_swap.
    switch (ident[EI_DATA]) {
    case ELFDATA2LSB:
        break;
    case ELFDATA2MSB:
        file->big_endian = 1;
        break;
    default:
        format_error("Invalid ELF data encoding ID");
    }
    file->byte_swap = file->big_endian; // the agent runs on little-endian x86-64
    const uint8_t* p = ident;
    if (ident[EI_CLASS] == ELFCLASS32) {
        eh.e_type = elf_u16(file, p + 16);
        eh.e_machine = elf_u16(file, p + 18);
        eh.e_version = elf_u32(file, p + 20);
        eh.e_entry = elf_u32(file, p + 24);
        eh.e_phoff = elf_u32(file, p + 28);
        eh.e_shoff = elf_u32(file, p + 32);
        eh.e_flags = elf_u32(file, p + 36);
        eh.e_phentsize = elf_u16(file, p + 42);
        eh.e_phnum = elf_u16(file, p + 44);
        eh.e_shentsize = elf_u16(file, p + 46);
        eh.e_shnum = elf_u16(file, p + 48);
        eh.e_shstrndx = elf_u16(file, p + 50);
    } else if (ident[EI_CLASS] == ELFCLASS64) {
        file->elf64 = 1;
        read_fully(file->fd, 0, ident, sizeof(Elf64_Ehdr));
        eh.e_type = elf_u16(file, p + 16);
        eh.e_machine = elf_u16(file, p + 18);
        eh.e_version = elf_u32(file, p + 20);
        eh.e_entry = elf_u64(file, p + 24);
        eh.e_phoff = elf_u64(file, p + 32);
        eh.e_shoff = elf_u64(file, p + 40);
        eh.e_flags = elf_u32(file, p + 48);
        eh.e_phentsize = elf_u16(file, p + 54);
        eh.e_phnum = elf_u16(file, p + 56);
        eh.e_shentsize = elf_u16(file, p + 58);
        eh.e_shnum = elf_u16(file, p + 60);
        eh.e_shstrndx = elf_u16(file, p + 62);
    } else {
        format_error("Invalid ELF class ID");
    }
    file->type = eh.e_type;
    file->machine = eh.e_machine;
    file->flags = eh.e_flags;
    file->os_abi = ident[EI_OSABI];
    file->entry_address = eh.e_entry;
    if (eh.e_type != ET_REL && eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
        format_error("Invalid ELF type ID");
    if (eh.e_version != EV_CURRENT)
        format_error("Unsupported ELF version");
    if (eh.e_shoff == 0)
        // The text becomes the format of the file's sticky error report, where
        // a quote must be doubled to survive.
        format_error("Invalid section header table''s file offset");
}

void read_sections(ElfFile* file, const Elf64_Ehdr& eh) {
    size_t std_size = file->elf64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Entries are copied into a fixed 64-byte buffer, so a longer entry must be refused here. The
    // limit is 64 bytes for a 64-bit file and 40 for a 32-bit one. With no entries the size does
    // not matter.
    if (eh.e_shnum != 0 && eh.e_shentsize > std_size)
        exception(ERR_INV_FORMAT);
    // The table is checked against the file before anything is allocated for it.
    uint64_t table_size = uint64_t(eh.e_shnum) * eh.e_shentsize;
    // For 30 entries of 64 bytes the table takes 1920 bytes, all of which must lie inside the
    // file.
    check_extent(file, eh.e_shoff, table_size);
    std::vector<uint8_t> table(table_size);
    read_fully(file->fd, eh.e_shoff, table.data(), table.size());
    file->section_count = eh.e_shnum;
    // Zeroed memory gives each section null data, index and hash pointers, which elf_load and
    // elf_dispose rely on. One element is allocated even for an empty table, so the pointer is set
    // whenever this step was reached.
    file->sections = static_cast<ElfSection*>(loc_alloc_zero(sizeof(ElfSection) * (eh.e_shnum ? eh.e_shnum : 1)));
    for (uint32_t i = 0; i < eh.e_shnum; i++) {
        // An entry shorter than the standard one leaves the rest zero.
        uint8_t buf[sizeof(Elf64_Shdr)] = {};
        if (eh.e_shentsize != 0)
            memcpy(buf, table.data() + size_t(i) * eh.e_shentsize, eh.e_shentsize);
        ElfSection* s = file->sections + i;
        s->file = file;
        s->index = i;
        if (file->elf64) {
            s->name_offset = elf_u32(file, buf + 0);
            s->type = elf_u32(file, buf + 4);
            s->flags = static_cast<uint32_t>(elf_u64(file, buf + 8));
            s->address = elf_u64(file, buf + 16);
            s->offset = elf_u64(file, buf + 24);
            s->size = elf_u64(file, buf + 32);
            s->link = elf_u32(file, buf + 40);
            s->info = elf_u32(file, buf + 44);
            s->alignment = static_cast<uint32_t>(elf_u64(file, buf + 48));
            s->entry_size = static_cast<uint32_t>(elf_u64(file, buf + 56));
        } else {
            s->name_offset = elf_u32(file, buf + 0);
            s->type = elf_u32(file, buf + 4);
            s->flags = elf_u32(file, buf + 8);
            s->address = elf_u32(file, buf + 12);
            s->offset = elf_u32(file, buf + 16);
            s->size = elf_u32(file, buf + 20);
            s->link = elf_u32(file, buf + 24);
            s->info = elf_u32(file, buf + 28);
            s->alignment = elf_u32(file, buf + 32);
            s->entry_size = elf_u32(file, buf + 36);
        }
        if (s->type == SHT_SYMTAB || s->type == SHT_DYNSYM) {
            // Integer division drops a trailing partial entry: 250 bytes of 24-byte 64-bit symbols
            // count as 10. A 32-bit symbol takes 16 bytes.
            uint64_t count = s->size / (file->elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym));
            // A count beyond 32 bits can only come from a damaged header; the
            // table's extent is checked when it is loaded.
            s->symbol_count = count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
        }
    }
}

// Follows the same pattern as read_sections: limit the entry size, check the extent, read the
// table once, decode entry by entry. A file without program headers, such as a typical relocatable
// object, keeps a null table and count 0.
void read_program_headers(ElfFile* file, const Elf64_Ehdr& eh) {
    if (eh.e_phnum == 0)
        return;
    size_t std_size = file->elf64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    if (eh.e_phentsize > std_size)
        exception(ERR_INV_FORMAT);
    uint64_t table_size = uint64_t(eh.e_phnum) * eh.e_phentsize;
    check_extent(file, eh.e_phoff, table_size);
    std::vector<uint8_t> table(table_size);
    read_fully(file->fd, eh.e_phoff, table.data(), table.size());
    file->pheader_count = eh.e_phnum;
    file->pheaders = static_cast<ElfProgramHeader*>(loc_alloc_zero(sizeof(ElfProgramHeader) * eh.e_phnum));
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
        uint8_t buf[sizeof(Elf64_Phdr)] = {};
        if (eh.e_phentsize != 0)
            memcpy(buf, table.data() + size_t(i) * eh.e_phentsize, eh.e_phentsize);
        ElfProgramHeader* p = file->pheaders + i;
        if (file->elf64) {
            p->type = elf_u32(file, buf + 0);
            p->flags = elf_u32(file, buf + 4);
            p->offset = elf_u64(file, buf + 8);
            p->address = elf_u64(file, buf + 16);
            p->physical_address = elf_u64(file, buf + 24);
            p->file_size = elf_u64(file, buf + 32);
            p->memory_size = elf_u64(file, buf + 40);
            p->alignment = static_cast<uint32_t>(elf_u64(file, buf + 48));
        } else {
            p->type = elf_u32(file, buf + 0);
            p->offset = elf_u32(file, buf + 4);
            p->address = elf_u32(file, buf + 8);
            p->physical_address = elf_u32(file, buf + 12);
            p->file_size = elf_u32(file, buf + 16);
            p->memory_size = elf_u32(file, buf + 20);
            // The flags sit near the end of a 32-bit entry, at offset 24, but directly after the
            // type in a 64-bit one, so the two layouts differ in order as well as in width.
            p->flags = elf_u32(file, buf + 24);
            p->alignment = elf_u32(file, buf + 28);
        }
    }
}

void read_section_names(ElfFile* file, const Elf64_Ehdr& eh) {
    // A file without a usable name-table index is accepted; its sections simply keep null names.
    // That is why users of a section name test it for null first. An index that does point at a
    // section must lead to a non-empty pool, or the file is refused.
    if (eh.e_shstrndx == 0 || eh.e_shstrndx >= file->section_count)
        return;
    const ElfSection* pool = file->sections + eh.e_shstrndx;
    if (pool->offset == 0 || pool->size == 0)
        format_error("Invalid ELF string pool offset or size");
    check_extent(file, pool->offset, pool->size);
    // One byte more than the pool, always zero, so that no name can run past it.
    file->section_names = static_cast<char*>(loc_alloc_zero(pool->size + 1));
    read_fully(file->fd, pool->offset, file->section_names, pool->size);
    // Section 0 is the reserved null entry and gets no name. Names point into the pool and are not
    // copies, so they live exactly as long as section_names. An offset outside the pool leaves the
    // name null.
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (s->name_offset < pool->size)
            s->name = file->section_names + s->name_offset;
    }
}

// Parses the whole file in dependency order: the header sets byte order and class, the section
// table must exist before names can be attached, and the names are needed to find ".opd". Any step
// may raise, so the caller must run it under a trap and have the descriptor open.
void open_sequence(ElfFile* file) {
    Elf64_Ehdr eh = {};
    read_header(file, eh);
    read_sections(file, eh);
    read_program_headers(file, eh);
    read_section_names(file, eh);
    for (uint32_t i = 1; i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        if (file->machine == EM_PPC64 && s->name != nullptr && strcmp(s->name, ".opd") == 0)
            file->opd_section = i;
        if (s->symbol_count != 0 && create_symbol_names_hash(s) < 0)
            exception(errno);
    }
    elf_find_debug_info(file);
    if (file->machine == EM_PPC64) {
        // The low two bits of the flags give the ABI version. Values 0 and 1 require the ".opd"
        // section found in the loop above, 2 forbids it, and 3 passes without a check.
        unsigned abi = file->flags & 3;
        if (abi <= 1 && file->opd_section == 0)
            format_error("PPC64 ELFv1 file must contain an OPD section");
        if (abi == 2 && file->opd_section != 0)
            format_error("PPC64 ELFv2 file should not contain an OPD section");
    }
    // A null name with error 0 is the ordinary case of a file that uses no DWZ file; only a
    // non-zero error stops the opening.
    int error = 0;
    file->dwz_file_name = get_dwz_file_name(file, &error);
    if (error != 0)
        exception(error);
    if (file->dwz_file_name != nullptr)
        trace(LOG_ELF, "DWZ file found %s", file->dwz_file_name);
}

// Opens a regular file read-only. The open is non-blocking, so that a FIFO
// or a device named where an ELF file was expected cannot stall the agent;
// anything but a regular file is refused, and the descriptor is then made
// blocking again. Fills `st` from the descriptor, which names what will
// actually be read even if the path changed meanwhile.
Fd open_regular(const char* path, struct stat* st, int* error) {
    Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *error = errno;
        return fd;
    }
    if (fstat(fd.get(), st) != 0) {
        *error = errno;
        return Fd();
    }
    if (!S_ISREG(st->st_mode)) {
        *error = set_errno(ERR_INV_FORMAT, "Not a regular file");
        return Fd();
    }
    int fl = fcntl(fd.get(), F_GETFL);
    if (fl >= 0)
        fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    *error = 0;
    return fd;
}

// Replaces the inode, times and size that create_elf_cache took from the path with those of the
// opened descriptor, so that later version checks compare against the file actually parsed.
// Returns an error code and does not raise. On success the record owns the descriptor until
// elf_dispose closes it.
int open_descriptor(ElfFile* file) {
    struct stat st;
    int error = 0;
    Fd fd = open_regular(file->name, &st, &error);
    if (error != 0)
        return error;
    if (st.st_dev != 0)
        file->dev = st.st_dev;
    file->ino = st.st_ino != 0 ? st.st_ino : elf_ino(file->name);
    file->mtime = st.st_mtim.tv_sec;
    file->mtime_nsec = st.st_mtim.tv_nsec;
    file->size = st.st_size;
    file->fd = fd.release();
    return 0;
}

// For a mapped section, data may point some bytes into the mapping, so the unmapping must use
// mmap_address and never data. Clearing the fields returns the section to its unloaded state.
void unmap_or_free(ElfSection* s) {
    if (s->mmap_address != nullptr)
        munmap(s->mmap_address, s->mmap_size);
    else if (s->data != nullptr)
        loc_free(s->data);
    s->mmap_address = nullptr;
    s->mmap_size = 0;
    s->data = nullptr;
}

// Reopens a file whose descriptor was closed; the contents must still be
// the ones the record was read from.
int reopen(ElfFile* file) {
    struct stat st;
    int error = 0;
    Fd fd = open_regular(file->name, &st, &error);
    if (error == 0 && !elf_same_version(file, st))
        error = set_errno(ERR_OTHER, "Invalid file mtime");
    if (error == 0) {
        // The descriptor is stored before the listeners run, so they see a usable record. They are
        // called again here although the record is not new.
        file->fd = fd.release();
        elf_call_open_listeners(file);
        return 0;
    }
    trace(LOG_ELF, "Error re-opening ELF file: %d %s", error, errno_to_str(error));
    // The error becomes sticky: from now on elf_load refuses each section of this file that is not
    // loaded yet.
    file->error = get_error_report(error);
    errno = error;
    return -1;
}

// Expects elf_load to have checked the extent and opened the file. The section's data is set only
// after the complete read, so a non-null pointer means complete contents; on failure the buffer is
// freed and the section stays unloaded.
int read_section(ElfSection* s) {
    ElfFile* file = s->file;
    // Allocate only once the size is known to lie inside the file.
    auto* buf = static_cast<uint8_t*>(loc_alloc(s->size));
    int error = trap_run([&] { read_fully(file->fd, s->offset, buf, s->size); });
    if (error != 0) {
        loc_free(buf);
        errno = set_errno(error, "Cannot read symbol file");
        return -1;
    }
    s->data = buf;
    trace(LOG_ELF, "Section %s in ELF file %s is loaded", s->name ? s->name : "", file->name);
    return 0;
}

} // namespace

// Copies the bytes because p may be unaligned for the type. For a big-endian file the bytes 00 02
// load as 0x0200 on this host and are swapped to 2. The 32-bit and 64-bit readers work the same
// way.
uint16_t elf_u16(const ElfFile* file, const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return file->byte_swap ? __builtin_bswap16(v) : v;
}

uint32_t elf_u32(const ElfFile* file, const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return file->byte_swap ? __builtin_bswap32(v) : v;
}

uint64_t elf_u64(const ElfFile* file, const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, sizeof v);
    return file->byte_swap ? __builtin_bswap64(v) : v;
}

// pread may return fewer bytes than asked for, so the loop advances until all have arrived: a
// request for 100 bytes answered with 60 goes on with 40 at offset + 60. The descriptor's own
// position is not used. Raises on an I/O error or an early end of file, leaving the buffer partly
// filled; size 0 reads nothing.
void read_fully(int fd, uint64_t offset, void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            exception(errno);
        }
        if (n == 0)
            format_error("Unexpected end of file");
        p += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
}

// Device and inode are not compared here; create_elf_cache matches those itself before it asks.
bool elf_same_version(const ElfFile* file, const struct stat& st) {
    return st.st_mtim.tv_sec == file->mtime && st.st_mtim.tv_nsec == file->mtime_nsec && st.st_size == file->size;
}

// Compares spellings only and never touches the disk. Another route to the same file is recognised
// once it has been added as an alias.
bool elf_has_name(const ElfFile* file, const char* path) {
    if (strcmp(file->name, path) == 0)
        return true;
    for (uint32_t i = 0; i < file->alias_count; i++)
        if (strcmp(file->aliases[i], path) == 0)
            return true;
    return false;
}

bool elf_stat_regular(const char* path, struct stat* st) { return stat(path, st) == 0 && S_ISREG(st->st_mode); }

// Moves a record to the front of the list. The link must be the pointer that currently points at
// the file: with A, B, C and B touched, A's next becomes C, B's next becomes A and the head
// becomes B. Unlinking comes first so that touching the head also works. A caller walking the list
// must stop afterwards, as its link now leads elsewhere.
void elf_touch(ElfFile* file, ElfFile** link) {
    *link = file->next;
    file->next = files;
    files = file;
    file->age = 0;
}

void elf_call_open_listeners(ElfFile* file) {
    // By index: a listener may register another one.
    for (size_t i = 0; i < openlisteners.size(); i++) openlisteners[i](file);
}

// Gives equal numbers to paths with the same canonical form. If "/a/l" is a link to "/b/f", the
// first call for "/a/l" stores both paths under number 1, and a later call for "/b/f" finds 1
// directly.
uint64_t elf_ino(const char* path) {
    for (auto it = inodes.rbegin(); it != inodes.rend(); ++it)
        if (it->path == path)
            return it->number;
    MallocString canonical(canonicalize_file_name(path));
    if (!canonical) {
        // The failure is remembered too, so this path keeps yielding 0 until elf_free_inodes
        // clears the table.
        inodes.push_back({path, 0});
        return 0;
    }
    for (auto it = inodes.rbegin(); it != inodes.rend(); ++it) {
        if (it->path == canonical.get()) {
            uint64_t number = it->number;
            inodes.push_back({path, number});
            return number;
        }
    }
    uint64_t number = elf_ino_cnt++;
    inodes.push_back({path, number});
    if (strcmp(canonical.get(), path) != 0)
        inodes.push_back({canonical.get(), number});
    return number;
}

void elf_free_inodes() {
    inodes.clear();
    inodes.shrink_to_fit();
}

// Returns a record in every case, with its error field set if the file could not be opened or
// parsed. The first pass goes by name alone without a stat call, so it relies on changed_on_disk
// to skip outdated records.
ElfFile* create_elf_cache(const char* path) {
    for (ElfFile** link = &files; *link != nullptr; link = &(*link)->next) {
        ElfFile* file = *link;
        if (file->changed_on_disk || !elf_has_name(file, path))
            continue;
        elf_touch(file, link);
        return file;
    }

    struct stat st = {};
    int error = 0;
    // A failed stat does not end the call. A record carrying the error is still created under this
    // path, and the next request for it finds that record by name.
    if (stat(path, &st) != 0) {
        error = errno;
        memset(&st, 0, sizeof st);
    } else if (st.st_ino == 0) {
        st.st_ino = elf_ino(path);
    }

    if (error == 0) {
        // Catches the same file reached by a new path, such as a hard link or symbolic link. The
        // path is then added as an alias, so the next request succeeds in the pass by name.
        for (ElfFile** link = &files; *link != nullptr; link = &(*link)->next) {
            ElfFile* file = *link;
            if (file->dev != st.st_dev || file->ino != st.st_ino)
                continue;
            // A modification time of 0 seconds is not used for comparison; changed_on_disk then
            // decides alone.
            if (st.st_mtim.tv_sec != 0 ? !elf_same_version(file, st) : file->changed_on_disk != 0)
                continue;
            elf_touch(file, link);
            add_alias(file, path);
            return file;
        }
    }

    trace(LOG_ELF, "Create ELF file cache %s", path);
    auto* file = static_cast<ElfFile*>(loc_alloc_zero(sizeof(ElfFile)));
    // Zeroed memory would make this 0, which is a valid descriptor that elf_dispose would close.
    file->fd = -1;
    MallocString canonical(error == 0 ? canonicalize_file_name(path) : nullptr);
    if (canonical && strcmp(canonical.get(), path) != 0) {
        file->name = loc_strdup(canonical.get());
        add_alias(file, path);
    } else {
        file->name = loc_strdup(path);
    }
    file->dev = st.st_dev;
    if (error == 0) {
        file->ino = st.st_ino;
        file->mtime = st.st_mtim.tv_sec;
        file->mtime_nsec = st.st_mtim.tv_nsec;
        file->size = st.st_size;
        error = open_descriptor(file);
    }
    // The trap turns anything raised while parsing into an error code. What was parsed up to that
    // point stays in the record and is freed by elf_dispose.
    if (error == 0)
        error = trap_run([&] { open_sequence(file); });
    if (error != 0) {
        trace(LOG_ELF, "Error opening ELF file: %d %s", error, errno_to_str(error));
        file->error = get_error_report(error);
    }

    // The flag keeps a single tick pending however many files are created. The delay is in
    // microseconds, so 1000000 is one second.
    if (!elf_cleanup_posted) {
        elf_cleanup_posted = true;
        elf_hooks().post_tick(elf_cleanup_event, nullptr, 1000000);
    }
    file->next = files;
    files = file;
    return file;
}

// Frees the record and all it owns, but does not take it off the files list; the caller has to
// unlink it, or the list would lead to freed memory. Close listeners run first, while sections and
// names are still intact.
void elf_dispose(ElfFile* file) {
    trace(LOG_ELF, "Dispose ELF file cache %s", file->name);
    for (size_t i = 0; i < closelisteners.size(); i++) closelisteners[i](file);
    // Gives back the lock held on the DWZ file, whose record is separate and is not disposed of
    // here.
    if (file->dwz_file != nullptr) {
        file->dwz_file->lock_count--;
        file->dwz_file = nullptr;
    }
    if (file->fd >= 0)
        close(file->fd);
    // The table is null if opening failed before the section headers were read. Each section's
    // contents and indexes must go before the array that holds their pointers.
    for (uint32_t i = 0; file->sections != nullptr && i < file->section_count; i++) {
        ElfSection* s = file->sections + i;
        unmap_or_free(s);
        loc_free(s->address_index);
        loc_free(s->name_hash);
        loc_free(s->name_hash_next);
        loc_free(s->reloc_runs);
    }
    loc_free(file->sections);
    for (uint32_t i = 0; i < file->alias_count; i++) loc_free(file->aliases[i]);
    loc_free(file->aliases);
    release_error_report(file->error);
    loc_free(file->pheaders);
    loc_free(file->section_names);
    loc_free(file->debug_info_file_name);
    loc_free(file->dwz_file_name);
    loc_free(file->name);
    loc_free(file);
}

} // namespace vyr_elf

using namespace vyr_elf;

// The listeners run on each call, for cached records as well as new ones, and before the error is
// tested. A listener therefore has to cope with repeated calls and with a record that was only
// partly parsed.
ElfFile* elf_open(const char* path) {
    ElfFile* file = create_elf_cache(path);
    elf_call_open_listeners(file);
    if (file->error != nullptr) {
        set_error_report_errno(file->error);
        return nullptr;
    }
    return file;
}

void elf_release_pages(ElfSection* s) {
    // The mapping is private and read-only: nothing of it was ever written,
    // so dropping its pages loses nothing.
    if (s->mmap_address != nullptr)
        madvise(s->mmap_address, s->mmap_size, MADV_DONTNEED);
}

// Does nothing for a section already loaded, even if the file has since gained a sticky error.
// Otherwise it refuses what cannot be read as plain bytes, checks the extent, finds the relocation
// section, makes sure the descriptor still shows the parsed version, and only then maps or reads.
int elf_load(ElfSection* s) {
    if (s->data != nullptr || s->size == 0)
        return 0;
    ElfFile* file = s->file;
    if ((s->flags & kShfCompressed) != 0) {
        errno = set_errno(ERR_INV_FORMAT, "compressed debug sections are not supported");
        return -1;
    }
    if (s->type == SHT_NOBITS) {
        // The header's offset and size describe memory, not file contents.
        errno = set_fmt_errno(ERR_INV_FORMAT, "Section %s has no data in the file", s->name ? s->name : "");
        return -1;
    }
    int error = trap_run([&] { check_extent(file, s->offset, s->size); });
    if (error != 0) {
        errno = set_errno(error, "Cannot read symbol file");
        return -1;
    }

    s->reloc_section = nullptr;
    if (s->type != SHT_RELA && s->type != SHT_REL) {
        // A relocation section names its target in the info field. The first non-empty match wins,
        // and relocation sections themselves are not searched for.
        for (uint32_t i = 1; i < file->section_count; i++) {
            ElfSection* r = file->sections + i;
            if ((r->type == SHT_RELA || r->type == SHT_REL) && r->entry_size != 0 && r->size != 0 &&
                r->info == s->index) {
                s->reloc_section = r;
                break;
            }
        }
    }

    if (file->error != nullptr) {
        set_error_report_errno(file->error);
        return -1;
    }
    // The descriptor may have been closed since parsing; reopen sets errno itself when it fails.
    if (file->fd < 0 && reopen(file) < 0)
        return -1;
    // The extent was checked against the file the record describes. A file
    // rewritten or truncated since then would be read as garbage, and pages
    // mapped past its new end would fault on access.
    struct stat st;
    if (fstat(file->fd, &st) != 0) {
        errno = set_errno(errno, "Cannot read symbol file");
        return -1;
    }
    if (!elf_same_version(file, st)) {
        errno = set_errno(ERR_OTHER, "Invalid file mtime");
        return -1;
    }

    if (s->size >= kMmapThreshold) {
        // mmap accepts only page-aligned file offsets, so the mapping starts at the page boundary
        // below the section. With 4096-byte pages and offset 0x12345 the skew is 0x345: the
        // mapping begins at 0x12000 and data points 0x345 bytes into it. The mapped length
        // includes the skew.
        uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
        uint64_t skew = s->offset % page;
        void* map =
            mmap(nullptr, skew + s->size, PROT_READ, MAP_PRIVATE, file->fd, static_cast<off_t>(s->offset - skew));
        if (map != MAP_FAILED) {
            s->mmap_address = map;
            s->mmap_size = skew + s->size;
            s->data = static_cast<const uint8_t*>(map) + skew;
            trace(LOG_ELF, "Section %s in ELF file %s is mapped to %#lx", s->name ? s->name : "", file->name,
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s->data)));
            return 0;
        }
        // A failed mapping is not an error; the section is read into memory instead.
        trace(LOG_ALWAYS, "Cannot mmap section %s in ELF file %s", s->name ? s->name : "", file->name);
    }
    return read_section(s);
}

void elf_add_open_listener(ElfFileListener listener) {
    if (openlisteners.capacity() == 0)
        openlisteners.reserve(16);
    openlisteners.push_back(listener);
}

void elf_add_close_listener(ElfFileListener listener) {
    if (closelisteners.capacity() == 0)
        closelisteners.reserve(16);
    closelisteners.push_back(listener);
}

void ini_elf() {}

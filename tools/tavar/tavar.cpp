// tavar: puts object images together into an object library.
//
//   tavar [--aix | --bare] [--extnames] [fault options] -o OUT IMAGE...
//
// Each IMAGE is a wrapped image (as tavasm writes it) or a raw image ("OIMG"), which is wrapped here
// under its module name. The default output is a "!<arch>" archive with 60-byte member headers
// (member names longer than 15 characters, or all with --extnames, go through a "//" name table);
// --aix writes the small-format "<aiaff>" archive; --bare writes the single wrapped image.
//
// Fault options, for tests of the readers:
//   --version TEXT     the 8-byte format version in every wrapper (default "std3.0  ")
//   --magic TEXT       the 8 bytes that begin the file
//   --size-delta N     added to every member's size field
//   --bad-terminator   member headers end with "`x" in place of "`\n"
//   --truncate N       the output is cut to N bytes
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

int usage() {
    std::fprintf(stderr,
                 "usage: tavar [--aix | --bare] [--extnames] [--version TEXT] [--magic TEXT] [--size-delta N]\n"
                 "             [--bad-terminator] [--truncate N] -o OUT IMAGE...\n");
    return 2;
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void put_be32(bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

std::string field(const std::string& text, size_t width) {
    std::string s = text.substr(0, width);
    s.resize(width, ' ');
    return s;
}

void append(bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }

std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole file; false when it cannot be read. Streams are close-on-exec like every fd here.
bool read_file(const std::string& path, bytes* out) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    unsigned char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The whole file written; false on any failure, the final flush included.
bool write_file(const std::string& path, const bytes& data) {
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return false;
    const bool written = data.empty() || std::fwrite(data.data(), data.size(), 1, f) == 1;
    return std::fclose(f) == 0 && written;
}

// The member data: the wrapped image, with the version text replaced when asked.
bool load_member(const std::string& path, const std::string& version, bytes* out) {
    bytes b;
    if (!read_file(path, &b)) {
        std::fprintf(stderr, "tavar: cannot read %s\n", path.c_str());
        return false;
    }
    if (b.size() >= 20 && std::memcmp(b.data(), "!<oimg>\n", 8) == 0) {
        *out = b;
    } else if (b.size() >= 8 && std::memcmp(b.data(), "OIMG", 4) == 0) {
        const uint32_t n = be32(b.data() + 4);
        if (n < 1 || n > b.size() - 8) {
            std::fprintf(stderr, "tavar: %s is not a readable image\n", path.c_str());
            return false;
        }
        std::string name(reinterpret_cast<const char*>(b.data() + 8), n);
        name.resize(std::strlen(name.c_str()));
        out->clear();
        append(*out, "!<oimg>\nstd3.0  ");
        put_be32(*out, static_cast<uint32_t>(name.size() + 1));
        append(*out, name);
        out->push_back(0);
        out->insert(out->end(), b.begin(), b.end());
    } else {
        std::fprintf(stderr, "tavar: %s is not an object image\n", path.c_str());
        return false;
    }
    std::memcpy(out->data() + 8, field(version, 8).data(), 8);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, version = "std3.0  ", magic;
    bool aix = false, bare = false, extnames = false, bad_terminator = false;
    long size_delta = 0, truncate_to = -1;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "-o" && more) {
            out = argv[++i];
        } else if (a == "--aix") {
            aix = true;
        } else if (a == "--bare") {
            bare = true;
        } else if (a == "--extnames") {
            extnames = true;
        } else if (a == "--bad-terminator") {
            bad_terminator = true;
        } else if (a == "--version" && more) {
            version = argv[++i];
        } else if (a == "--magic" && more) {
            magic = argv[++i];
        } else if (a == "--size-delta" && more) {
            size_delta = std::strtol(argv[++i], nullptr, 10);
        } else if (a == "--truncate" && more) {
            truncate_to = std::strtol(argv[++i], nullptr, 10);
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            inputs.push_back(a);
        }
    }
    if (out.empty() || inputs.empty() || (aix && bare) || (bare && inputs.size() != 1)) return usage();

    std::vector<bytes> members;
    for (const std::string& in : inputs) {
        bytes m;
        if (!load_member(in, version, &m)) return 1;
        members.push_back(std::move(m));
    }

    bytes file;
    const std::string terminator = bad_terminator ? "`x" : "`\n";
    if (bare) {
        file = members[0];
    } else if (aix) {
        append(file, "<aiaff>\n");
        file.resize(68, ' ');
        const std::string first = field("68", 12);
        std::memcpy(file.data() + 32, first.data(), 12);
        size_t prev = 0;
        for (size_t i = 0; i < members.size(); ++i) {
            const std::string name = base_name(inputs[i]);
            const size_t start = file.size();
            size_t end = start + 88 + name.size() + (name.size() % 2) + 2 + members[i].size();
            end += end % 2;
            const long size = static_cast<long>(members[i].size()) + size_delta;
            std::string h = field(std::to_string(size), 12) + field(std::to_string(end), 12) +
                            field(std::to_string(prev), 12) + field("0", 12) + field("0", 12) + field("0", 12) +
                            field("644", 12) + field(std::to_string(name.size()), 4) + name;
            if (name.size() % 2) h.push_back('\0');
            h += terminator;
            append(file, h);
            file.insert(file.end(), members[i].begin(), members[i].end());
            if (file.size() % 2) file.push_back('\n');
            prev = start;
        }
        // The member table closes the archive: a member with an empty name.
        const size_t table = file.size();
        append(file, field("0", 12) + field("0", 12) + field(std::to_string(prev), 12) + field("0", 12) + field("0", 12) +
                         field("0", 12) + field("0", 12) + field("0", 4) + "`\n");
        const std::string memoff = field(std::to_string(table), 12);
        std::memcpy(file.data() + 8, memoff.data(), 12);
    } else {
        append(file, "!<arch>\n");
        std::string table;
        std::vector<std::string> names;
        for (const std::string& in : inputs) {
            const std::string name = base_name(in) + "/";
            if (extnames || name.size() > 16) {
                names.push_back("/" + std::to_string(table.size()));
                table += name + "\n";
            } else {
                names.push_back(name);
            }
        }
        if (!table.empty()) {
            append(file, field("//", 16) + field("", 12) + field("", 6) + field("", 6) + field("", 8) +
                             field(std::to_string(table.size()), 10) + terminator);
            append(file, table);
            if (table.size() % 2) file.push_back('\n');
        }
        for (size_t i = 0; i < members.size(); ++i) {
            const long size = static_cast<long>(members[i].size()) + size_delta;
            append(file, field(names[i], 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("100644", 8) +
                             field(std::to_string(size), 10) + terminator);
            file.insert(file.end(), members[i].begin(), members[i].end());
            if (members[i].size() % 2) file.push_back('\n');
        }
    }
    if (!magic.empty()) std::memcpy(file.data(), field(magic, 8).data(), 8);
    if (truncate_to >= 0 && static_cast<size_t>(truncate_to) < file.size()) file.resize(static_cast<size_t>(truncate_to));

    if (!write_file(out, file)) {
        std::fprintf(stderr, "tavar: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

// A stand-in for the product's Java helper classes: the engine starts it as "<home>\jre\bin\javaw"
// (tests install it there, and as "java") with
//
//     javaw -cp CLASSPATH CLASS DEBUG COMMAND...
//
// and talks to it through its standard input and output in messages of five decimal length digits
// and the bytes. The class path is ignored; CLASS and COMMAND choose what it does:
//
//   com.morvanthe.cm.util.ACNP makekey      -> public key, private key (crypto_box key pair)
//   com.morvanthe.cm.util.ACNP encrypt      our public key, our private key, the peer's public key,
//                                           the plain bytes -> box nonce + crypto_box of the bytes
//   com.morvanthe.cm.util.ACNP decrypt      our public key, our private key, the peer's public key,
//                                           the sealed bytes -> the plain bytes
//   com.morvanthe.cm.util.VrkRCFile vrkrc_write   host, password (exit 0 once the file is written)
//   com.morvanthe.cm.util.VrkRCFile vrkrc_read    host, empty -> the password (exit 1 when none)
//   com.morvanthe.cm.util.MacUtilities -m   per call: message, key -> signed text
//   com.morvanthe.cm.util.MacUtilities -r   per call: signed text, key, maximum age -> the message,
//                                           or an empty reply when it does not verify
//   com.morvanthe.cm.util.MacUtilities -c   single sign-on: router port, credential text, time
//                                           value -> exit code 0 when the text is accepted, else 1
//   com.morvanthe.cm.server.VrkServer getServerProtocol
//                                           the server's protocol as one line on standard output
//
// The last two are started without the debug level (CLASS COMMAND directly after the class path).
// Single sign-on accepts the text equal to VRKJAVA_SSO_ACCEPT (nothing when it is not set) and
// appends the three messages, separated by "|", as one line to VRKJAVA_SSO_RECORD when set. The
// server protocol is VRKJAVA_SERVER_PROTOCOL, else "http".
//
// The signing helpers serve calls until their input ends. A signed text is the base64 form of an
// HMAC-SHA512/256 tag (crypto_auth, keyed with the BLAKE2b hash of the key text), the signing time
// (8 bytes, big-endian) and the message; the engine hands it out reversed and masked (crypter.h),
// so "-r" undoes that first. A maximum age of 0 accepts any age.
//
// The credentials file is VRK_RC_FILE, else ".vrkrc" in HOME: one line per host, the host, a tab
// and the password in hexadecimal; mode 0600, replaced as a whole.
//
// Test hooks: VRKJAVA_LOG=FILE appends "CLASS COMMAND" for every start; VRKJAVA_FAULT=hang reads
// its input and never answers, =exit ends with status 3 at once, =short answers a decrypt with two
// bytes.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool g_debug = false;

// Bytes that are wiped when they go.
struct secret {
    std::string bytes;
    ~secret() { wipe(); }
    void wipe() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
        bytes.clear();
    }
};

bool read_exact(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(fd, buf + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool write_all(int fd, const char* buf, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, buf, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        buf += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// One message from standard input; false at its end or on a malformed length.
bool get(std::string& out) {
    char len[5];
    if (!read_exact(0, len, 5)) return false;
    size_t n = 0;
    for (char c : len) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (!out.empty()) sodium_memzero(out.data(), out.size());
    out.assign(n, '\0');
    return n == 0 || read_exact(0, out.data(), n);
}

bool put(const void* data, size_t n) {
    if (n > 99999) return false;
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", n);
    return write_all(1, len, 5) && write_all(1, static_cast<const char*>(data), n);
}
bool put(const std::string& s) { return put(s.data(), s.size()); }

void debug(const char* what) {
    if (g_debug) std::fprintf(stderr, "vrkjava: %s\n", what);
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

const char* fault() {
    const char* f = std::getenv("VRKJAVA_FAULT");
    return f != nullptr ? f : "";
}

// ---- key pairs and the password exchange

int acnp(const std::string& command) {
    if (command == "makekey") {
        unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
        crypto_box_keypair(pk, sk);
        const bool ok = put(pk, sizeof pk) && put(sk, sizeof sk);
        sodium_memzero(sk, sizeof sk);
        return ok ? 0 : 1;
    }
    if (command != "encrypt" && command != "decrypt") return 2;
    secret our_pk, our_sk, peer_pk, data;
    if (!get(our_pk.bytes) || !get(our_sk.bytes) || !get(peer_pk.bytes) || !get(data.bytes)) return 1;
    if (std::strcmp(fault(), "hang") == 0) hang();
    if (our_sk.bytes.size() != crypto_box_SECRETKEYBYTES || peer_pk.bytes.size() != crypto_box_PUBLICKEYBYTES) {
        debug("bad key length");
        return 1;
    }
    const auto* sk = reinterpret_cast<const unsigned char*>(our_sk.bytes.data());
    const auto* pk = reinterpret_cast<const unsigned char*>(peer_pk.bytes.data());
    if (command == "encrypt") {
        std::string out(crypto_box_NONCEBYTES + crypto_box_MACBYTES + data.bytes.size(), '\0');
        auto* n = reinterpret_cast<unsigned char*>(out.data());
        randombytes_buf(n, crypto_box_NONCEBYTES);
        if (crypto_box_easy(n + crypto_box_NONCEBYTES, reinterpret_cast<const unsigned char*>(data.bytes.data()),
                            data.bytes.size(), n, pk, sk) != 0) {
            debug("the key does not seal");
            return 1;
        }
        return put(out) ? 0 : 1;
    }
    const std::string& sealed = data.bytes;
    if (sealed.size() < crypto_box_NONCEBYTES + crypto_box_MACBYTES) {
        debug("sealed text too short");
        return 1;
    }
    const auto* n = reinterpret_cast<const unsigned char*>(sealed.data());
    secret plain;
    plain.bytes.assign(sealed.size() - crypto_box_NONCEBYTES - crypto_box_MACBYTES, '\0');
    if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.bytes.data()), n + crypto_box_NONCEBYTES,
                             sealed.size() - crypto_box_NONCEBYTES, n, pk, sk) != 0) {
        debug("the sealed text does not open");
        return 1;
    }
    if (std::strcmp(fault(), "short") == 0) plain.bytes.resize(plain.bytes.size() < 2 ? plain.bytes.size() : 2);
    return put(plain.bytes) ? 0 : 1;
}

// ---- credentials file

std::string rc_path() {
    const char* named = std::getenv("VRK_RC_FILE");
    if (named != nullptr && *named != '\0') return named;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.vrkrc";
}

std::string to_hex(const std::string& s) {
    std::string out(s.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
    out.pop_back();
    return out;
}

bool from_hex(const std::string& hex, std::string& out) {
    out.assign(hex.size() / 2, '\0');
    size_t n = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(), hex.size(), nullptr, &n,
                       nullptr) != 0) {
        return false;
    }
    out.resize(n);
    return true;
}

int rcfile(const std::string& command) {
    secret host, password;
    if (!get(host.bytes) || !get(password.bytes)) return 1;
    if (host.bytes.empty() || host.bytes.find_first_of("\t\n") != std::string::npos) return 1;
    const std::string path = rc_path();
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line, found;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos && line.compare(0, tab, host.bytes) == 0) {
            found = line.substr(tab + 1);
            continue;
        }
        lines.push_back(line);
    }
    in.close();
    if (command == "vrkrc_read") {
        secret pw;
        if (found.empty() || !from_hex(found, pw.bytes)) return 1;
        return put(pw.bytes) ? 0 : 1;
    }
    if (command != "vrkrc_write") return 2;
    lines.push_back(host.bytes + "\t" + to_hex(password.bytes));
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    sodium_memzero(text.data(), text.size());
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return 1;
    }
    return 0;
}

// ---- signed messages

void mac_key(const std::string& text, unsigned char key[crypto_auth_KEYBYTES]) {
    crypto_generichash(key, crypto_auth_KEYBYTES, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
}

// Undoes the engine's transform of a signed text: unmask with the byte at length / 3, then reverse.
std::string unmask(std::string t) {
    if (t.empty()) return t;
    const unsigned char k = static_cast<unsigned char>(t[t.size() / 3]);
    for (char& c : t) {
        const unsigned char b = static_cast<unsigned char>(c);
        if ((b ^ k) >= 32) c = static_cast<char>(b ^ k);
    }
    return std::string(t.rbegin(), t.rend());
}

std::string sign(const std::string& message, const std::string& key_text) {
    unsigned char key[crypto_auth_KEYBYTES];
    mac_key(key_text, key);
    std::string body(8, '\0');
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    for (int i = 0; i < 8; ++i) body[i] = static_cast<char>((now >> (56 - 8 * i)) & 0xff);
    body += message;
    unsigned char tag[crypto_auth_BYTES];
    crypto_auth(tag, reinterpret_cast<const unsigned char*>(body.data()), body.size(), key);
    sodium_memzero(key, sizeof key);
    const std::string raw = std::string(reinterpret_cast<const char*>(tag), sizeof tag) + body;
    std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The message of a signed text, or "" when it does not verify or is older than max_age seconds.
std::string verify(const std::string& signed_text, const std::string& key_text, unsigned long max_age) {
    const std::string b64 = unmask(signed_text);
    std::string raw(b64.size(), '\0');
    size_t n = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), b64.data(), b64.size(), nullptr,
                          &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        n < crypto_auth_BYTES + 8) {
        return "";
    }
    raw.resize(n);
    unsigned char key[crypto_auth_KEYBYTES];
    mac_key(key_text, key);
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    const bool good = crypto_auth_verify(bytes, bytes + crypto_auth_BYTES, n - crypto_auth_BYTES, key) == 0;
    sodium_memzero(key, sizeof key);
    if (!good) return "";
    uint64_t when = 0;
    for (int i = 0; i < 8; ++i) when = (when << 8) | bytes[crypto_auth_BYTES + i];
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    if (max_age != 0 && now > when && now - when > max_age) return "";
    return raw.substr(crypto_auth_BYTES + 8);
}

// Single sign-on: the verdict is the exit code.
int sso() {
    std::string port, text, time;
    if (!get(port) || !get(text) || !get(time)) return 1;
    if (const char* record = std::getenv("VRKJAVA_SSO_RECORD")) {
        if (FILE* f = std::fopen(record, "a")) {
            std::fprintf(f, "%s|%s|%s\n", port.c_str(), text.c_str(), time.c_str());
            std::fclose(f);
        }
    }
    if (std::strcmp(fault(), "hang") == 0) hang();
    const char* accept = std::getenv("VRKJAVA_SSO_ACCEPT");
    return accept != nullptr && text == accept ? 0 : 1;
}

int server(const std::string& command) {
    if (command != "getServerProtocol") return 2;
    if (std::strcmp(fault(), "hang") == 0) hang();
    const char* protocol = std::getenv("VRKJAVA_SERVER_PROTOCOL");
    std::printf("%s\n", protocol != nullptr ? protocol : "http");
    return 0;
}

int mac(const std::string& command) {
    if (command == "-c") return sso();
    if (command != "-m" && command != "-r") return 2;
    std::string first, second, number;
    for (;;) {
        if (!get(first)) return 0;
        if (!get(second)) return 1;
        if (command == "-r" && !get(number)) return 1;
        if (std::strcmp(fault(), "hang") == 0) hang();
        const std::string reply =
            command == "-m" ? sign(first, second) : verify(first, second, std::strtoul(number.c_str(), nullptr, 10));
        if (!put(reply)) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-cp") == 0 && i + 1 < argc) {
            ++i;
            continue;
        }
        words.emplace_back(argv[i]);
    }
    // Single sign-on and the server tool come without a debug level.
    const bool bare = words.size() == 2 && (words[1] == "-c" || words[1] == "getServerProtocol");
    if (words.size() < 3 && !bare) {
        std::fprintf(stderr, "usage: javaw -cp CLASSPATH CLASS [DEBUG] COMMAND...\n");
        return 2;
    }
    const std::string& cls = words[0];
    g_debug = !bare && words[1] != "0";
    const std::string& command = bare ? words[1] : words[2];
    if (const char* log = std::getenv("VRKJAVA_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s %s\n", cls.c_str(), command.c_str());
            std::fclose(f);
        }
    }
    if (std::strcmp(fault(), "exit") == 0) return 3;
    if (sodium_init() < 0) return 1;
    if (cls == "com.morvanthe.cm.util.ACNP") return acnp(command);
    if (cls == "com.morvanthe.cm.util.VrkRCFile") return rcfile(command);
    if (cls == "com.morvanthe.cm.util.MacUtilities") return mac(command);
    if (cls == "com.morvanthe.cm.server.VrkServer") return server(command);
    std::fprintf(stderr, "Error: Could not find or load main class %s\n", cls.c_str());
    return 1;
}

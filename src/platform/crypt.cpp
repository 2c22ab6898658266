// Password scrambling.
#include "platform/crypt.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/vrk_assert.h"

namespace {

// Turns bytes into letter pairs and back, in the caller's own buffer. crypt_encrypt and
// crypt_decrypt check the context and pass the work to the pair workers. Encoding doubles the
// length, so it first copies the input to the context's work buffer; decoding shrinks the text and
// needs no copy. Reading an rc password is separate: it goes through one registered function
// pointer.
const char kSrc[] = "src/Crypt/Crypt";

constexpr std::size_t kInitialWork = 256;

crypt_rc_reader_fn g_rc_reader = nullptr;

}  // namespace

// For example, byte 0x4B at i = 10 has k = 2: the low nibble 11 gives 'N' (11 + 2 + 65 = 78) and
// the high nibble 4 gives 'G' (71).
void crypt_letters_from_bytes(const unsigned char* in, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned k = static_cast<unsigned>(i % 8);
        out[2 * i] = static_cast<char>((in[i] & 15u) + k + 'A');
        out[2 * i + 1] = static_cast<char>((in[i] >> 4) + k + 'A');
    }
}

unsigned char crypt_byte_from_letters(char first, char second, std::size_t i) {
    // All arithmetic modulo 256, as the letters may be anything.
    const unsigned k = static_cast<unsigned>(i % 8);
    const unsigned f = static_cast<unsigned char>(first);
    const unsigned s = static_cast<unsigned char>(second);
    // Taking away 1 serves as well as taking away 'A' (65): the two differ by 64, and 64 * 16
    // vanishes modulo 256. For 'G' at i = 10: 71 - 2 - 1 = 68, and 68 * 16 = 1088 leaves 0x40.
    const unsigned high = ((((s - k) & 0xFFu) - 1u) * 16u) & 0xFFu;
    const unsigned low = (f - k - 'A') & 0xFFu;
    return static_cast<unsigned char>(high | low);
}

CryptConf* crypt_get_conf(unsigned int type) {
    if (type != 1) {
        errno = EINVAL;
        return nullptr;
    }
    // Zeroed memory matters here: replace_work frees the previous work pointer, which must be null
    // the first time.
    auto* conf = static_cast<CryptConf*>(calloc(1, sizeof(CryptConf)));
    if (conf == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    conf->type = type;
    if (!crypt_alloc_buffer(conf)) {
        free(conf);
        errno = ENOMEM;
        return nullptr;
    }
    return conf;
}

namespace {

// Gives the context a fresh work buffer of `size` bytes: 1, or 0 with errno 12 (the old one kept).
int replace_work(CryptConf* conf, std::size_t size) {
    // Allocating before freeing keeps work and work_size a matching pair on failure. The old
    // contents are not carried over.
    auto* work = static_cast<unsigned char*>(malloc(size));
    if (work == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    free(conf->work);
    conf->work = work;
    conf->work_size = size;
    return 1;
}

}  // namespace

int crypt_free_conf(CryptConf* conf) {
    if (conf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    free(conf->work);
    free(conf);
    return 1;
}

int crypt_alloc_buffer(CryptConf* conf) {
    if (conf == nullptr) {
        errno = EINVAL;
        return 0;
    }
    return replace_work(conf, kInitialWork);
}

int crypt_encode_pairs(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity) {
    if (conf == nullptr || length == nullptr) {
        errno = EINVAL;
        return 0;
    }
    const std::size_t n = *length;
    // The first test keeps 2 * n from wrapping in the second. With n = 200 and capacity 300, the
    // call fails and *length becomes 400.
    if (n > SIZE_MAX / 2 || 2 * n > capacity) {
        errno = ERANGE;
        // The size needed; a length whose double does not exist cannot be met at all.
        *length = n > SIZE_MAX / 2 ? SIZE_MAX : 2 * n;
        return 0;
    }
    // Empty input succeeds before data is examined, so data may be null then.
    if (n == 0) return 1;
    if (data == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // The buffer holds the input, not the letters, so n bytes are enough.
    if (n > conf->work_size && !replace_work(conf, n)) return 0;
    // Without this copy, the letters of byte 0 would overwrite byte 1 before it was read.
    memcpy(conf->work, data, n);
    crypt_letters_from_bytes(conf->work, n, data);
    *length = 2 * n;
    return 1;
}

int crypt_decode_pairs(CryptConf* conf, char* data, std::size_t* length, std::size_t) {
    if (conf == nullptr || length == nullptr) {
        errno = EINVAL;
        return 0;
    }
    VRK_ASSERT_TEXT_AT(kSrc, (*length & 1) == 0, "(*datasize & 1) == 0");
    const std::size_t m = *length;
    if (m < 2) {
        *length = 0;
        return 1;
    }
    if (data == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Byte i is written at i after its letters at 2i and 2i + 1 were read, so in place is safe.
    for (std::size_t i = 0; i < m / 2; ++i) {
        data[i] = static_cast<char>(crypt_byte_from_letters(data[2 * i], data[2 * i + 1], i));
    }
    *length = m / 2;
    return 1;
}

int crypt_encrypt(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity) {
    if (conf == nullptr || length == nullptr) {
        errno = EINVAL;
        return 0;
    }
    VRK_ASSERT_AT(kSrc, conf->type == 1);
    return crypt_encode_pairs(conf, data, length, capacity);
}

int crypt_decrypt(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity) {
    if (conf == nullptr || length == nullptr) {
        errno = EINVAL;
        return 0;
    }
    VRK_ASSERT_AT(kSrc, conf->type == 1);
    return crypt_decode_pairs(conf, data, length, capacity);
}

void crypt_set_rc_reader(crypt_rc_reader_fn fn) { g_rc_reader = fn; }

int crypt_read_rc_password(const char* host, char* output) {
    if (output == nullptr) {
        errno = EINVAL;
        return 0;
    }
    // Emptied before host is checked, so a failure with a null host also leaves an empty string.
    output[0] = '\0';
    if (host == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (g_rc_reader == nullptr) {
        fputs("unable to read the rc file password: the password helper is not available\n", stderr);
        fflush(stderr);
        errno = ENOSYS;
        return 0;
    }
    // The reader may have written part of a password before failing, hence the second clearing.
    // errno stays as the reader left it.
    if (!g_rc_reader(host, output)) {
        output[0] = '\0';
        return 0;
    }
    return 1;
}

namespace testhooks {
void crypt_reset() { g_rc_reader = nullptr; }
}  // namespace testhooks

// Password scrambling: a reversible, keyless letter form for passwords that the product stores or
// carries in messages, and the read-back of a password kept in the user's rc file.
//
// Letter form: byte b at position i (from 0) becomes the two letters (b & 15) + (i mod 8) + 'A'
// and (b >> 4) + (i mod 8) + 'A', low nibble first; every letter lies between "A" and "W".
#pragma once

#include <cstddef>

// A scrambling context. Type 1 (letter pairs) is the only kind there is.
struct CryptConf {
    unsigned int type;
    unsigned char* work;     // owned work buffer, grown as needed
    std::size_t work_size;
};

// A new context of the type: null with errno 22 for a type other than 1, 12 when out of memory.
CryptConf* crypt_get_conf(unsigned int type);
// Frees buffer and context: 1, or 0 with errno 22 for null.
int crypt_free_conf(CryptConf* conf);
// Gives the context its 256-byte work buffer: 1, or 0 with errno 12.
int crypt_alloc_buffer(CryptConf* conf);

// Scrambles the *length bytes of data in place into 2 * *length letters (no terminator is added)
// and sets *length to that. When the capacity is smaller, gives 0 with errno 34 and sets *length to
// the size needed, leaving the data alone. 0 with errno 22 for a null context or length, 12 when the
// work buffer cannot grow.
int crypt_encrypt(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity);
// Unscrambles *length letters in place into *length / 2 bytes. The length must be even (a
// programming error otherwise); a length below 2 gives length 0. The capacity is not needed (the
// result is shorter) and not used.
int crypt_decrypt(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity);

// The type-1 workers behind crypt_encrypt and crypt_decrypt.
int crypt_encode_pairs(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity);
int crypt_decode_pairs(CryptConf* conf, char* data, std::size_t* length, std::size_t capacity);

// The letter form itself: writes the 2 * n letters of in[0..n) to out (out may not overlap in), as
// the remote-command password table writes them too; decodes the letter pair (first, second) found
// at pair position i, or-ing its two parts (that table adds them, which differs for letters past
// 'P' in the first place).
void crypt_letters_from_bytes(const unsigned char* in, std::size_t n, char* out);
unsigned char crypt_byte_from_letters(char first, char second, std::size_t i);

// Reads the password kept for the host in the user's rc file: 1 and the password (at most 39
// bytes, terminated) in output, which holds at least 40 bytes; 0 on failure. The output is emptied
// first. The exchange with the password helper process belongs to the remote-call layer, which
// registers it; until then the read fails with a line on the standard error stream.
int crypt_read_rc_password(const char* host, char* output);

// The helper-side read of an rc password: (host, output of at least 40 bytes) -> 1 or 0.
using crypt_rc_reader_fn = int (*)(const char* host, char* output);
// Registers the reader (null removes it).
void crypt_set_rc_reader(crypt_rc_reader_fn fn);

namespace testhooks {
// Forgets the registered rc reader.
void crypt_reset();
}  // namespace testhooks

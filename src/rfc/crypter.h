// The password helper: a helper program of the product, run as a child process with its standard
// input and output on pipes, that makes key pairs, encrypts and decrypts the password of an engine
// start, keeps the user's credentials file and computes and checks signed messages.
//
// The helper is "<home>\jre\bin\javaw" under the installation home, started with the argument
// vector: program, "-cp", "<home>\etc;<home>\lib\vrkjava.jar", the class, the debug level text and
// the command words. Both directions carry messages of five decimal length digits ("%05d") and
// that many bytes; the largest is 99,999 bytes. Every read and write of a helper pipe has a
// deadline, so a helper that hangs fails the call instead of holding the engine.
//
// The process's key pair comes from ".vrkpks" in the user's home directory, else "vrkpks" in "etc"
// under the installation home, else the helper makes one. A key file is one block, every byte
// XOR-masked with one fixed byte; unmasked it is "%05u%05u" (public and private key lengths) and the
// two keys, and its size is exactly 10 plus both lengths.
//
// Failures print one line on the standard error stream and return 0 (the launch -1); nothing goes
// on the error stack. With a debug level other than 0 (ESD_DUMP) the steps are printed as well.
// Buffers that held a password or a key are cleared before they are released.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

// Helper classes.
inline constexpr char CRYPTER_CLASS_ACNP[] = "com.morvanthe.cm.util.ACNP";
inline constexpr char CRYPTER_CLASS_RCFILE[] = "com.morvanthe.cm.util.VrkRCFile";
inline constexpr char CRYPTER_CLASS_MAC[] = "com.morvanthe.cm.util.MacUtilities";

inline constexpr int CRYPTER_MAX_MESSAGE = 99999;
// Largest key, encrypted password or decrypted result the exchanges accept.
inline constexpr int CRYPTER_BUFSIZE = 1024;

// Bytes that are cleared when they are released or replaced.
class crypter_secret {
public:
    crypter_secret() = default;
    crypter_secret(const void* data, size_t n) { assign(data, n); }
    ~crypter_secret() { clear(); }
    crypter_secret(const crypter_secret&) = delete;
    crypter_secret& operator=(const crypter_secret&) = delete;
    crypter_secret(crypter_secret&& o) noexcept : bytes_(std::move(o.bytes_)) {}
    crypter_secret& operator=(crypter_secret&& o) noexcept;

    void assign(const void* data, size_t n);
    void resize(size_t n);  // new bytes are 0; the old buffer is cleared when it moves
    void clear();
    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::vector<unsigned char> bytes_;
};

// Clears a buffer so that the compiler cannot drop it.
void crypter_wipe(void* data, size_t n);

// The debug level (0 at start) and its text, the helper's first argument.
void crypter_set_debug(int level);
int crypter_get_debug();

// The two ends of one pipe; -1 when closed.
struct crypter_pipes {
    int rd = -1;
    int wr = -1;
};
// Makes a pipe (both ends close-on-exec; a child gets one end as a standard stream): 1, or 0 after
// "unable to create pipe (%u)".
int crypter_pipe(crypter_pipes* pair);
void crypter_close(crypter_pipes* pair);

// Writes one message: 1, or 0 (a length above 99,999 is refused before anything is written).
int crypter_write(int fd, const void* bytes, int length);
// Reads one message into buffer: *length holds the capacity on entry and the message length on
// return. A message longer than the capacity is refused after its five length digits. The bytes are
// not terminated. 1, or 0.
int crypter_read(int fd, void* buffer, int* length);
// Reads a message of at most 1,024 bytes into out (replacing what it held): 1, or 0.
int crypter_read_alloc(int fd, crypter_secret* out);

// Starts the helper with the class and the command words (after the debug level). The input pair's
// read end becomes the child's standard input and the output pair's write end its standard output
// (those ends are closed here); a null pair leaves the engine's own stream. The child's process id,
// or -1.
pid_t crypter_launch(const char* class_name, const std::vector<std::string>& args, crypter_pipes* in,
                     crypter_pipes* out);
// Waits for a helper to end; one that has not ended after the wait deadline is killed. Its exit
// status, or -1.
int crypter_reap(pid_t pid);

// The key pair of the process.
int crypter_make_keys();    // has the helper make one: 1, or 0
int crypter_keys_loaded();  // 1 when a public key is there
int crypter_load_keys();    // user key file, default key file or a new pair: 1 when loaded afterwards
int crypter_read_key_file(const char* path);  // 1, or 0 (the pair held stays as it was)
int crypter_save_key_file(const char* path);  // 1 when every byte was written (mode 0600)
const crypter_secret& crypter_public_key();
const crypter_secret& crypter_private_key();

// The sending side of a password exchange on a daemon connection: our public key goes out, the
// peer answers with a 4-byte nonce and its public key, and the password goes back encrypted. 1, or 0.
int crypter_send_password(int sock, const char* password);
// The receiving side: reads the peer's public key, answers with a fresh nonce and our public key,
// and decrypts the password that comes back; the nonce inside must match. 1 and the password
// (terminated) in buffer, or 0.
int crypter_receive_password(int sock, char* buffer, int size);

// The credentials file: has the helper write the host's password (waits for it to end), or read it
// back (at most 39 bytes, terminated; buffer of at least 40 bytes). 1, or 0.
int crypter_write_rcfile(const char* host, const char* password);
int crypter_read_rcfile(const char* host, char* buffer);

// Signed messages through two long-lived helpers, restarted when one has died. The compute reply
// is returned transformed (reversed, then each byte b XORed with the byte k at index length / 3
// unless b ^ k is below 32); the verify reply as it came. 1 and the text (terminated) in buffer, or 0.
int crypter_mac_compute(const char* first, const char* second, char* buffer, int size);
int crypter_mac_verify(const char* first, const char* second, char* buffer, int size, unsigned long number);
// The transform of a compute reply, in place.
void crypter_mac_transform(unsigned char* bytes, int length);

// 0 when the four bytes are equal, else -1 or 1 by the first differing byte (unsigned).
int crypter_nonce_cmp(const unsigned char* a, const unsigned char* b);

// Deadline of each helper message, read or written, in milliseconds.
void crypter_set_deadline(int ms);

namespace testhooks {
// The process id of the signing helper (0 compute, 1 verify), -1 when none runs.
pid_t crypter_mac_pid(int which);
// Ends the signing helpers and forgets the key pair and the debug level.
void crypter_reset();
}  // namespace testhooks

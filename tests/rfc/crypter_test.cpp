// The password helper: pipe messages, key files, the password exchange over a socket pair with the
// helper stand-in, the credentials file and the signing helpers.
#include "rfc/crypter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../support/esd_harness.h"
#include "../support/rfc_harness.h"
#include "host/hostfd.h"
#include "host/hostproc.h"
#include "platform/crypt.h"
#include "rfc/rfcesd.h"

namespace cryptertest {

using esdtest::SockPair;

// The test home with the helper installed, a user home of its own and a fresh crypter.
class CrypterTest : public testing::Test {
protected:
    // The helper is installed before anything can start it. The fault and log variables are
    // removed because a helper process inherits the environment, and a leftover value would change
    // its behaviour.
    void SetUp() override {
        esdtest::install_helper(box_.home());
        testhooks::crypter_reset();
        testhooks::rfcesd_reset();
        unsetenv("VRKJAVA_FAULT");
        unsetenv("VRKJAVA_LOG");
        // Sends the credentials file to the test's own user home, so the real one of whoever runs
        // the tests is never touched.
        setenv("VRK_RC_FILE", (user_.dir() + "/.vrkrc").c_str(), 1);
    }
    // Clears the same variables again, so a test that stopped at a fatal assertion does not pass
    // its settings on.
    void TearDown() override {
        testhooks::crypter_reset();
        testhooks::crypt_reset();
        unsetenv("VRKJAVA_FAULT");
        unsetenv("VRKJAVA_LOG");
        unsetenv("VRK_RC_FILE");
    }
    std::string home(const std::string& rel) const { return box_.home() + "/" + rel; }

    // Both homes are built before SetUp runs, which already needs their paths.
    rfctest::Sandbox box_;
    esdtest::UserHome user_;
};

// Owns both ends of a pipe. They are non-blocking, so a read from an empty pipe returns at once
// and a test can check that nothing was written.
struct Pipe {
    int rd = -1;
    int wr = -1;
    Pipe() {
        int fds[2];
        // A fatal gtest assertion cannot be used in a constructor, so a failure ends the process
        // here.
        if (host_pipe(fds) != 0) std::abort();
        rd = fds[0];
        wr = fds[1];
        host_fd_nonblocking(rd);
        host_fd_nonblocking(wr);
    }
    ~Pipe() {
        host_fd_close(rd);
        host_fd_close(wr);
    }
};

// Collects what is in the pipe now. It stops at end of file or at the first error, which for these
// non-blocking pipes includes having no data left. On a blocking descriptor it would wait for the
// writer to close.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST_F(CrypterTest, MessagesUpToTheLimitAreWrittenLongerOnesRefusedBeforeAnyByte) {
    Pipe p;
    // The message is written in full before anybody reads. The usual pipe capacity of 64 KiB is
    // too small for 5 + 99999 bytes, so it is raised to 1 MiB.
    fcntl(p.wr, F_SETPIPE_SZ, 1 << 20);
    const std::string big(CRYPTER_MAX_MESSAGE, 'x');
    ASSERT_EQ(1, crypter_write(p.wr, big.data(), CRYPTER_MAX_MESSAGE));
    const std::string got = drain(p.rd);
    // A message is five decimal digits of length followed by the bytes. 99999 is the largest
    // length that five digits can express, which is where the limit comes from.
    EXPECT_EQ(std::string("99999") + big, got);

    testing::internal::CaptureStderr();
    const std::string bigger(CRYPTER_MAX_MESSAGE + 1, 'y');
    EXPECT_EQ(0, crypter_write(p.wr, bigger.data(), CRYPTER_MAX_MESSAGE + 1));
    EXPECT_EQ("attempt to write message too large to crypter (length=100000)\n",
              testing::internal::GetCapturedStderr());
    // Not even the length went out. A partial message would leave the reader out of step with the
    // stream.
    EXPECT_EQ("", drain(p.rd));
}

TEST_F(CrypterTest, ReaderChecksCapacityDigitsAndDeadline) {
    // The capacity is what the caller offers, and the length is what the reader reports. The
    // length is compared only when the result is 1.
    struct Case {
        std::string bytes;
        int capacity;
        int result;
        int length;
        const char* err;
    };
    const Case cases[] = {
        {"00003abc", 3, 1, 3, ""},
        {"00000", 3, 1, 0, ""},
        {"00004abcd", 3, 0, 0, "message is too long (length=4,max=3)\n"},
        {"0x003abc", 10, 0, 0, "message size from crypter is not a number\n"},
        {"0000", 10, 0, 0, ""},        // the writer went away inside the length
        {"00005ab", 10, 0, 0, ""},     // and inside the bytes
    };
    for (const Case& c : cases) {
        Pipe p;
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()), ::write(p.wr, c.bytes.data(), c.bytes.size()));
        // Closing the writer turns the two cut-off cases into an end of file, so they fail at
        // once. The -1 keeps the destructor from closing the same number again, which might by
        // then belong to another descriptor.
        host_fd_close(p.wr);
        p.wr = -1;
        char buf[16] = {};
        // Used in both directions: the buffer's capacity goes in and the message length comes out.
        int length = c.capacity;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, crypter_read(p.rd, buf, &length)) << c.bytes;
        EXPECT_EQ(c.err, testing::internal::GetCapturedStderr()) << c.bytes;
        if (c.result == 1) {
            EXPECT_EQ(c.length, length);
            // The first five bytes are the length digits and must not appear in the buffer.
            EXPECT_EQ(c.bytes.substr(5), std::string(buf, static_cast<size_t>(length)));
        }
    }
    // A helper that says nothing fails the read at its deadline.
    Pipe quiet;
    // Nothing is written to this pipe and its writer stays open, so only the deadline can end the
    // read.
    crypter_set_deadline(100);
    char buf[8];
    int length = 8;
    // The allowance for a slow machine is worked out before the clock starts, so its own cost is
    // not counted against the read.
    const timebound::Bound late = timebound::probe(4900);
    const auto start = timebound::clock::now();
    EXPECT_EQ(0, crypter_read(quiet.rd, buf, &length));
    EXPECT_LE(timebound::ms_since(start), 100 + late.limit_ms) << "beyond the deadline: " << late;
}

TEST_F(CrypterTest, KeyFiles) {
    // Keys from the generator, saved and read back.
    ASSERT_EQ(1, crypter_make_keys());
    // A copy, because the crypter's own pair is dropped and read again below and the two have to
    // be compared.
    const std::vector<unsigned char> pub(crypter_public_key().data(), crypter_public_key().data() + 32);
    ASSERT_EQ(32u, crypter_public_key().size());
    ASSERT_EQ(32u, crypter_private_key().size());
    const std::string path = home("etc/vrkpks");
    ASSERT_EQ(1, crypter_save_key_file(path.c_str()));
    struct stat st{};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The header holds two five-digit lengths, for the public and the private key, so the file has
    // 10 + 32 + 32 = 74 bytes.
    EXPECT_EQ(10 + 32 + 32, st.st_size);
    const std::string saved = read_file(path);
    // Every byte is masked: the header's digits do not show.
    EXPECT_EQ(std::string::npos, saved.substr(0, 10).find("00032"));

    // Dropping the pair makes sure that the keys compared below come from the file and not from
    // memory.
    testhooks::crypter_reset();
    EXPECT_EQ(0, crypter_keys_loaded());
    ASSERT_EQ(1, crypter_read_key_file(path.c_str()));
    EXPECT_EQ(pub, std::vector<unsigned char>(crypter_public_key().data(), crypter_public_key().data() + 32));

    // The mask byte, from the saved header's first digit.
    const unsigned char mask = static_cast<unsigned char>(saved[0] ^ '0');
    auto masked = [mask](std::string clear) {
        for (char& c : clear) c = static_cast<char>(c ^ mask);
        return clear;
    };
    struct Case {
        std::string name;
        std::string bytes;
        const char* err;
    };
    // The smallest file has 12 bytes: the header and one byte for each key. The first case is one
    // short. In the second, lengths 2 and 2 ask for 14 bytes but only 13 are there. The fourth
    // adds up to 12 but has an empty public key, which is refused too.
    const Case cases[] = {
        {"eleven", masked("00001000001"), "File too small\n"},
        {"sum", masked("0000200002abc"), "Invalid data\n"},
        {"letters", masked("0000x00001ab"), "Invalid data\n"},
        {"nopublic", masked("0000000002ab"), "Invalid data\n"},
        {"missing", "", ""},
    };
    for (const Case& c : cases) {
        const std::string p = home("etc/" + c.name);
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before it is read. The missing case creates nothing.
        if (c.name != "missing") std::ofstream(p, std::ios::binary) << c.bytes;
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, crypter_read_key_file(p.c_str())) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        // The wording comes from the system's error text, so only a part of it is compared.
        if (c.name == "missing") {
            EXPECT_NE(std::string::npos, err.find("No such file")) << err;
        } else {
            EXPECT_EQ(c.err, err) << c.name;
        }
        // The pair held stays.
        EXPECT_EQ(pub, std::vector<unsigned char>(crypter_public_key().data(), crypter_public_key().data() + 32));
    }
    // Twelve bytes that add up make a (short) pair.
    const std::string twelve = home("etc/twelve");
    // Lengths 1 and 1 with the bytes a and b: the public key becomes a. This read succeeds and
    // therefore replaces the pair that the failed reads left alone.
    std::ofstream(twelve, std::ios::binary) << masked("0000100001ab");
    EXPECT_EQ(1, crypter_read_key_file(twelve.c_str()));
    EXPECT_EQ("a", std::string(reinterpret_cast<const char*>(crypter_public_key().data()), 1));
}

// Three sources are tried in order: the user's file, the default file, then generation. The
// helper's log shows whether a generation took place.
TEST_F(CrypterTest, KeysComeFromTheUserFileTheDefaultFileOrOneGeneration) {
    const std::string log = home("helper.log");
    setenv("VRKJAVA_LOG", log.c_str(), 1);
    ASSERT_EQ(0, crypter_keys_loaded());
    ASSERT_EQ(1, crypter_load_keys());
    // One line in the log means that the helper ran exactly once.
    EXPECT_EQ("com.morvanthe.cm.util.ACNP makekey\n", read_file(log));
    ASSERT_EQ(1, crypter_keys_loaded());

    // The default file, then the user's own, win over generating.
    ASSERT_EQ(1, crypter_save_key_file(home("etc/vrkpks").c_str()));
    const std::string default_pub(reinterpret_cast<const char*>(crypter_public_key().data()), 32);
    // A second, different pair goes into the user's file. If both files held the same keys, the
    // order of preference could not be seen.
    ASSERT_EQ(1, crypter_make_keys());
    ASSERT_EQ(1, crypter_save_key_file((user_.dir() + "/.vrkpks").c_str()));
    const std::string user_pub(reinterpret_cast<const char*>(crypter_public_key().data()), 32);
    ASSERT_NE(default_pub, user_pub);
    // With the log removed, any later start of the helper would show up in the check at the end.
    std::filesystem::remove(log);

    testhooks::crypter_reset();
    ASSERT_EQ(1, crypter_load_keys());
    EXPECT_EQ(user_pub, std::string(reinterpret_cast<const char*>(crypter_public_key().data()), 32));
    // With the user's file gone, the same call has to fall back to the default file.
    std::filesystem::remove(user_.dir() + "/.vrkpks");
    testhooks::crypter_reset();
    ASSERT_EQ(1, crypter_load_keys());
    EXPECT_EQ(default_pub, std::string(reinterpret_cast<const char*>(crypter_public_key().data()), 32));
    EXPECT_EQ("", read_file(log));
}

// Runs the receiving side in a child process on fd: its result and password come back through a
// pipe as "<result>:<password>", its standard error into *err.
class Receiver {
public:
    // The two sides of the exchange wait for each other, so the receiver runs in a forked child.
    // The child inherits the keys already loaded and the environment as it is at this moment, so
    // both must be set up before construction.
    Receiver(int fd, int size, const std::string& err_path) {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            // The child's messages go to a file, because the test reads them after the child has
            // ended.
            const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (e >= 0) ::dup2(e, 2);
            // Filled with # and not with zeros, so the terminator found after the password must
            // have been written by the receiving call.
            std::vector<char> buf(static_cast<size_t>(size) + 8, '#');
            const int rc = crypter_receive_password(fd, buf.data(), size);
            // After a failure the buffer's contents are not looked at, and the result is just 0
            // and a colon.
            const std::string out = std::to_string(rc) + ":" + (rc ? std::string(buf.data()) : "");
            // The child leaves through _exit, so it does not run the exit handlers and test
            // reporting it inherited from the parent.
            if (::write(p[1], out.data(), out.size()) < 0) ::_exit(3);
            ::_exit(0);
        }
        ::close(p[1]);
        // The parent has closed its copy of the write end, so reading here ends when the child
        // exits.
        rd_ = p[0];
    }
    // Ends and collects the child when a test stops before asking for the result. Otherwise it
    // could stay blocked on the socket.
    ~Receiver() {
        if (rd_ >= 0) ::close(rd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits for the child to finish and must be called only once.
    std::string result() {
        std::string out;
        char buf[512];
        ssize_t n;
        while ((n = ::read(rd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        ::waitpid(pid_, nullptr, 0);
        // The process id may be reused once the child has been collected, so the destructor must
        // not signal it any more.
        pid_ = -1;
        return out;
    }

private:
    pid_t pid_ = -1;
    int rd_ = -1;
};

TEST_F(CrypterTest, PasswordTravelsEncryptedBetweenTheTwoSides) {
    // Loaded before the fork, so the child has the pair too and does not have to find or make its
    // own.
    ASSERT_EQ(1, crypter_load_keys());
    SockPair s;
    const std::string err = home("receiver.err");
    Receiver receiver(s.b, 64, err);
    ASSERT_EQ(1, crypter_send_password(s.a, "s3cret pw"));
    EXPECT_EQ("1:s3cret pw", receiver.result()) << read_file(err);
}

TEST_F(CrypterTest, PasswordThatDoesNotFitTheReceiverIsRefused) {
    ASSERT_EQ(1, crypter_load_keys());
    SockPair s;
    const std::string err = home("receiver.err");
    // The password has four characters and needs a fifth byte for its terminator, so a size of 4
    // is one too small.
    Receiver receiver(s.b, 4, err);
    // The sender still reports success. The refusal happens on the receiving side after the
    // message has gone out, so a result of 1 does not mean that the password was accepted.
    EXPECT_EQ(1, crypter_send_password(s.a, "four"));
    EXPECT_EQ("0:", receiver.result());
    EXPECT_NE(std::string::npos, read_file(err).find("password is too long")) << read_file(err);
}

// Reads one daemon message from the test's end: tag and payload.
std::pair<std::string, std::string> take(int fd) {
    char tag[32];
    char payload[2048];
    int length = 0;
    if (!esd_recv(fd, tag, payload, sizeof payload, &length, "test")) return {"", ""};
    // Built with its length, since nonces and keys are binary and may contain zero bytes. A failed
    // receive gives two empty strings.
    return {tag, std::string(payload, static_cast<size_t>(length))};
}

// Encrypts nonce + password for a peer key with the helper, as a client would.
std::string seal(const std::string& nonce_and_password, const std::string& peer_pub) {
    crypter_pipes in, out;
    EXPECT_EQ(1, crypter_pipe(&in));
    EXPECT_EQ(1, crypter_pipe(&out));
    // Input and output use separate pipes, so nothing written to the helper can be read back as
    // its answer.
    const pid_t pid = crypter_launch(CRYPTER_CLASS_ACNP, {"encrypt"}, &in, &out);
    EXPECT_GT(pid, 0);
    const crypter_secret& pub = crypter_public_key();
    const crypter_secret& priv = crypter_private_key();
    // The order is part of the helper's protocol: own public key, own private key, peer's public
    // key, then the text. Each goes out as a message with its own length.
    crypter_write(in.wr, pub.data(), static_cast<int>(pub.size()));
    crypter_write(in.wr, priv.data(), static_cast<int>(priv.size()));
    crypter_write(in.wr, peer_pub.data(), static_cast<int>(peer_pub.size()));
    crypter_write(in.wr, nonce_and_password.data(), static_cast<int>(nonce_and_password.size()));
    crypter_secret sealed;
    EXPECT_EQ(1, crypter_read_alloc(out.rd, &sealed));
    // The pipes are closed before the wait, so that a helper still busy with one of them does not
    // hold up the reap.
    crypter_close(&in);
    crypter_close(&out);
    crypter_reap(pid);
    return std::string(reinterpret_cast<const char*>(sealed.data()), sealed.size());
}

TEST_F(CrypterTest, ReceiverRefusesAWrongNonceAndShortMessages) {
    ASSERT_EQ(1, crypter_load_keys());
    const std::string pub(reinterpret_cast<const char*>(crypter_public_key().data()), crypter_public_key().size());
    {
        // A client that answers with another nonce than the one it got.
        SockPair s;
        const std::string err = home("nonce.err");
        Receiver receiver(s.b, 64, err);
        // The test plays the client by hand. The exchange opens with the client's public key.
        ASSERT_EQ(1, esd_send(s.a, ESD_TAG_WEBUIE, pub.data(), static_cast<int>(pub.size())));
        const auto [tag, msg] = take(s.a);
        ASSERT_EQ(ESD_TAG_WEBUIE, tag);
        // The receiver answers with a nonce of four bytes followed by its own public key. That key
        // has the same size because the child inherited the same pair.
        ASSERT_EQ(4 + pub.size(), msg.size());
        std::string wrong = msg.substr(0, 4);
        // Flipping one bit guarantees a different nonce, whatever value was drawn.
        wrong[0] = static_cast<char>(wrong[0] ^ 1);
        // The message is otherwise correctly encrypted for the receiver, so only the nonce
        // comparison can refuse it.
        const std::string sealed = seal(wrong + "pw", msg.substr(4));
        ASSERT_EQ(1, esd_send(s.a, ESD_TAG_WEBUIE, sealed.data(), static_cast<int>(sealed.size())));
        EXPECT_EQ("0:", receiver.result());
        EXPECT_NE(std::string::npos, read_file(err).find("the returned nonce did not match")) << read_file(err);
    }
    {
        // A client key message of three bytes.
        SockPair s;
        const std::string err = home("short.err");
        Receiver receiver(s.b, 64, err);
        ASSERT_EQ(1, esd_send(s.a, ESD_TAG_WEBUIE, "abc", 3));
        EXPECT_EQ("0:", receiver.result());
        EXPECT_NE(std::string::npos, read_file(err).find("too short")) << read_file(err);
    }
    {
        // A decrypted result of two bytes (the helper's fault mode).
        setenv("VRKJAVA_FAULT", "short", 1);
        SockPair s;
        const std::string err = home("shortresult.err");
        Receiver receiver(s.b, 64, err);
        unsetenv("VRKJAVA_FAULT");
        ASSERT_EQ(1, esd_send(s.a, ESD_TAG_WEBUIE, pub.data(), static_cast<int>(pub.size())));
        const auto [tag, msg] = take(s.a);
        // Nonce and encryption are right this time. Only the decrypted result is wrong: two bytes
        // cannot even hold the four of the nonce.
        const std::string sealed = seal(msg.substr(0, 4) + "pw", msg.substr(4));
        ASSERT_EQ(1, esd_send(s.a, ESD_TAG_WEBUIE, sealed.data(), static_cast<int>(sealed.size())));
        EXPECT_EQ("0:", receiver.result());
        EXPECT_NE(std::string::npos, read_file(err).find("the decrypted password is too short")) << read_file(err);
    }
}

TEST_F(CrypterTest, SenderRefusesAShortPeerKeyMessage) {
    ASSERT_EQ(1, crypter_load_keys());
    // The last reply is as long as a nonce but has no key behind it, so it is refused like the
    // shorter ones.
    for (const std::string& reply : {std::string(""), std::string("abc"), std::string("abcd")}) {
        SockPair s;
        // The reply waits in the socket before the sender starts, so no second process is needed.
        ASSERT_EQ(1, esd_send(s.b, ESD_TAG_WEBUIE, reply.data(), static_cast<int>(reply.size())));
        testing::internal::CaptureStderr();
        EXPECT_EQ(0, crypter_send_password(s.a, "pw")) << reply;
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("too short")) << reply;
        // Only our key went out.
        const auto [tag, msg] = take(s.b);
        EXPECT_EQ(ESD_TAG_WEBUIE, tag);
        // The 32 bytes are the public key. The sender stopped before it encrypted or sent the
        // password.
        EXPECT_EQ(32u, msg.size());
    }
}

TEST_F(CrypterTest, SenderGivesUpOnASilentPeerAtTheDeadline) {
    ASSERT_EQ(1, crypter_load_keys());
    esd_deadlines d;
    // Short, so the test ends quickly. The other end of the pair stays open and silent, so the
    // sender sees no end of file and has to stop by itself.
    d.message_ms = 200;
    esd_set_deadlines(d);
    SockPair s;
    testing::internal::CaptureStderr();
    const timebound::Bound late = timebound::measure(4800, esdtest::helper_round);
    const auto start = timebound::clock::now();
    EXPECT_EQ(0, crypter_send_password(s.a, "pw"));
    // The time may exceed the 200 ms by the allowance measured beforehand.
    EXPECT_LE(timebound::ms_since(start), d.message_ms + late.limit_ms) << "beyond the deadline: " << late;
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("unable to read key"));
}

TEST_F(CrypterTest, CredentialsFileWrittenAndReadBack) {
    EXPECT_EQ(1, crypter_write_rcfile("dbhost", "pa55"));
    EXPECT_EQ(1, crypter_write_rcfile("other", "x"));
    // A second password for the same host replaces the first. The entry for the other host has to
    // survive this, which the last check of the test shows.
    EXPECT_EQ(1, crypter_write_rcfile("dbhost", "newer"));
    struct stat st{};
    ASSERT_EQ(0, ::stat((user_.dir() + "/.vrkrc").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The password must not appear in the file in clear text.
    EXPECT_EQ(std::string::npos, read_file(user_.dir() + "/.vrkrc").find("newer"));

    // The reader is given no size, so the caller has to provide a buffer large enough for the
    // stored password.
    char buf[40];
    ASSERT_EQ(1, crypter_read_rcfile("dbhost", buf));
    EXPECT_STREQ("newer", buf);
    // A failed read says so on the standard error stream only with the verbose flag (the debug level).
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, crypter_read_rcfile("nosuch", buf));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    crypter_set_debug(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, crypter_read_rcfile("nosuch", buf));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, said.find("attempting to read decrypted password\n")) << said;
    EXPECT_NE(std::string::npos, said.find("attempt to read decrypted password failed\n")) << said;
    crypter_set_debug(0);

    // The platform's rc password reader goes through the helper once registered.
    crypt_set_rc_reader(crypter_read_rcfile);
    char out[40];
    ASSERT_EQ(1, crypt_read_rc_password("other", out));
    EXPECT_STREQ("x", out);
}

TEST_F(CrypterTest, HelperIsFoundUnderTheNamesOfTheJavaRuntime) {
    // The home is a Windows-style path. The lookup has to translate it and still find the one
    // installed helper under each of the names.
    const std::string h = prod_GetHome();
    for (const char* name : {"\\jre\\bin\\javaw", "\\jre\\bin\\javaw.exe", "\\jre\\bin\\java"}) {
        std::string posix;
        EXPECT_EQ(0, hostproc_find_program((h + name).c_str(), posix)) << name;
    }
}

TEST_F(CrypterTest, MissingHelperFailsTheLaunch) {
    // Removes the whole runtime directory, so that no name of the program can be found.
    std::filesystem::remove_all(home("jre"));
    crypter_pipes out;
    ASSERT_EQ(1, crypter_pipe(&out));
    testing::internal::CaptureStderr();
    // The input pipe may be null for a command that reads nothing.
    EXPECT_EQ(-1, crypter_launch(CRYPTER_CLASS_ACNP, {"makekey"}, nullptr, &out));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("CreateProcess failed"));
    crypter_close(&out);
    testing::internal::CaptureStderr();
    // This home holds no key file, so loading falls through to generation and fails there with a
    // message of its own.
    EXPECT_EQ(0, crypter_load_keys());
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("failed to launch key generator"));
}

TEST_F(CrypterTest, DebugLevelIsTheHelpersFirstArgumentAndPrintsTheSteps) {
    // The variable is read during rfc_init_env and can be removed directly afterwards. The level
    // stays set.
    setenv("ESD_DUMP", "1", 1);
    ASSERT_EQ(1, rfc_init_env(4));
    unsetenv("ESD_DUMP");
    EXPECT_EQ(1, crypter_get_debug());
    testing::internal::CaptureStderr();
    ASSERT_EQ(1, crypter_make_keys());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("Generating public key\n")) << err;
    const std::string h = prod_GetHome();
    // The level stands between the class name and the command, and the two class path entries are
    // separated by a semicolon, as on Windows.
    EXPECT_NE(std::string::npos, err.find("creating process to run command: " + h + "\\jre\\bin\\javaw -cp " + h +
                                          "\\etc;" + h + "\\lib\\vrkjava.jar com.morvanthe.cm.util.ACNP 1 makekey\n"))
        << err;
}

TEST(CrypterTransform, ReversesThenMasksWithTheByteAtAThird) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The mask byte is taken from the reversed text at index length / 3. For a single A the mask
    // is A itself, and the XOR gives 0, which is below 32, so the character stays.
    const Case cases[] = {
        {"A", "A"},
        {"", ""},
        // Reversed "cba"; k = 'b' (index 1); 'c' ^ 'b' = 1 and 'a' ^ 'b' = 3 are below 32: unchanged.
        {"abc", "cba"},
        // Reversed "0A"; k = '0' (index 0): '0' stays, 'A' ^ '0' = 'q'.
        {"A0", "0q"},
    };
    for (const Case& c : cases) {
        std::string b = c.in;
        crypter_mac_transform(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size()));
        EXPECT_EQ(c.out, b) << c.in;
    }
    // The byte at length / 3 stays whatever the text.
    std::string t = "Signed-Text+Z9/=";
    std::string r(t.rbegin(), t.rend());
    crypter_mac_transform(reinterpret_cast<unsigned char*>(t.data()), static_cast<int>(t.size()));
    EXPECT_EQ(r[t.size() / 3], t[t.size() / 3]);
}

TEST(CrypterNonce, ComparesTheFourBytesUnsigned) {
    // The first byte counts most: a is greater than d because 1 > 0, whatever follows. The 0x80 in
    // c would be negative as a signed char and would turn the result round.
    const unsigned char a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 4}, c[4] = {1, 2, 0x80, 0}, d[4] = {0, 0xff, 0xff, 0xff};
    EXPECT_EQ(0, crypter_nonce_cmp(a, b));
    EXPECT_EQ(-1, crypter_nonce_cmp(a, c));
    EXPECT_EQ(1, crypter_nonce_cmp(c, a));
    EXPECT_EQ(1, crypter_nonce_cmp(a, d));
}

TEST_F(CrypterTest, SignedMessagesVerifyAndTheHelpersAreRestartedWhenKilled) {
    char signed_text[4096];
    ASSERT_EQ(1, crypter_mac_compute("hello there", "k3y", signed_text, sizeof signed_text));
    const std::string first = signed_text;
    EXPECT_EQ(std::string::npos, first.find("hello"));
    // Index 0 is the signing helper and index 1 the verifying one. They are separate processes
    // that stay alive between calls.
    const pid_t compute = testhooks::crypter_mac_pid(0);
    ASSERT_GT(compute, 0);

    char out[4096];
    ASSERT_EQ(1, crypter_mac_verify(first.c_str(), "k3y", out, sizeof out, 0));
    EXPECT_STREQ("hello there", out);
    // A wrong key is not a failed call: the result is 1 and the text is empty. Callers have to
    // look at the text to learn whether the signature held.
    ASSERT_EQ(1, crypter_mac_verify(first.c_str(), "other key", out, sizeof out, 0));
    EXPECT_STREQ("", out);
    std::string tampered = first;
    // Picks a letter that differs from the one present, so the message is changed in every run.
    tampered[5] = static_cast<char>(tampered[5] == 'A' ? 'B' : 'A');
    ASSERT_EQ(1, crypter_mac_verify(tampered.c_str(), "k3y", out, sizeof out, 0));
    EXPECT_STREQ("", out);
    const pid_t verify = testhooks::crypter_mac_pid(1);
    ASSERT_GT(verify, 0);

    // The same helpers serve the next calls.
    ASSERT_EQ(1, crypter_mac_compute("second", "k3y", signed_text, sizeof signed_text));
    EXPECT_EQ(compute, testhooks::crypter_mac_pid(0));

    // Killed between calls: a new one takes over.
    ::kill(compute, SIGKILL);
    // Collects the killed process, so that it is really gone before the next call looks for it.
    hostproc_wait(compute);
    ASSERT_EQ(1, crypter_mac_compute("third", "k3y", signed_text, sizeof signed_text));
    EXPECT_NE(compute, testhooks::crypter_mac_pid(0));
    ASSERT_EQ(1, crypter_mac_verify(signed_text, "k3y", out, sizeof out, 3600));
    EXPECT_STREQ("third", out);
    // Replacing the signing helper leaves the verifying one running.
    EXPECT_EQ(verify, testhooks::crypter_mac_pid(1));

    // A reply that does not fit is refused and the helper replaced on the next call.
    EXPECT_EQ(0, crypter_mac_compute("a longer message than fits", "k3y", signed_text, 8));
    // The helper is dropped as soon as its reply is refused, and the next call that needs one
    // starts another.
    EXPECT_EQ(-1, testhooks::crypter_mac_pid(0));
    EXPECT_EQ(0, crypter_mac_compute(nullptr, "k3y", signed_text, sizeof signed_text));
}

TEST_F(CrypterTest, HangingSigningHelperFailsAtTheDeadline) {
    // Measured before the fault is switched on, since a hanging helper would spoil the
    // measurement.
    const timebound::Bound late = timebound::measure(4700, esdtest::helper_round);
    // A helper takes over the environment when it starts, and none is running yet, so the first
    // call below gets one that hangs.
    setenv("VRKJAVA_FAULT", "hang", 1);
    crypter_set_deadline(300);
    char out[256];
    testing::internal::CaptureStderr();
    const auto start = timebound::clock::now();
    EXPECT_EQ(0, crypter_mac_compute("m", "k", out, sizeof out));
    EXPECT_LE(timebound::ms_since(start), 300 + late.limit_ms) << "beyond the deadline: " << late;
    EXPECT_EQ("attempt to read encrypted message failed\n", testing::internal::GetCapturedStderr());
    // The hanging helper must not be kept. The last call would otherwise reach it again instead of
    // a new one started without the fault.
    EXPECT_EQ(-1, testhooks::crypter_mac_pid(0));
    unsetenv("VRKJAVA_FAULT");
    // Goes back to a generous limit, as 300 ms may be too short for a normal helper to start and
    // answer.
    crypter_set_deadline(30 * 1000);
    EXPECT_EQ(1, crypter_mac_compute("m", "k", out, sizeof out));
}

}  // namespace cryptertest

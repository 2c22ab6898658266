#include "rfc/prodadm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/crypt.h"
#include "platform/msgprint.h"
#include "platform/winsvc.h"
#include "rfc/posts.h"

namespace {

constexpr char kAdminRecord[] = "admin_user_info";
constexpr char kChangeRecord[] = "change_user_info2";
constexpr char kDomainsRecord[] = "user_domains_info";
constexpr char kDefaultUser[] = "vrk_root";
// The scrambled texts the readers take: at most 1,024 letters of the administrator's record and
// 511 of a change of user; writers refuse what would not read back.
constexpr int kAdminText = 1024;
constexpr int kChangeText = 511;

char* g_cache = nullptr;  // the process's administrator record

// Overwrites what held a password before it is given back.
void wipe(void* p, size_t n) {
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) *b++ = 0;
}

// Unscrambles the letters in place (terminated): false when they are not letter pairs or memory
// runs out.
bool unscramble(char* text) {
    size_t length = std::strlen(text);
    if (length % 2 != 0) {
        // Letter pairs only: an odd text was not written by a writer of these records.
        errno = EINVAL;
        return false;
    }
    CryptConf* conf = crypt_get_conf(1);
    if (conf == nullptr) return false;
    const int ok = crypt_decrypt(conf, text, &length, length + 1);
    crypt_free_conf(conf);
    if (!ok) return false;
    text[length] = '\0';
    return true;
}

// Scrambles a text and posts it under the name with flag 3: 1 or 0.
int post_scrambled(const char* name, std::vector<char>& plain) {
    const size_t n = plain.size();
    // Room for the letters (twice the text) and more, as the writers have always allowed.
    std::vector<char> buffer(3 * n + 1, '\0');
    std::memcpy(buffer.data(), plain.data(), n);
    wipe(plain.data(), n);
    CryptConf* conf = crypt_get_conf(1);
    if (conf == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    size_t length = n;
    const int ok = crypt_encrypt(conf, buffer.data(), &length, buffer.size() - 1);
    crypt_free_conf(conf);
    int result = 0;
    if (ok) {
        buffer[length] = '\0';
        result = posts_PostMessage(name, buffer.data(), 3);
    } else {
        errno = ENOMEM;
    }
    wipe(buffer.data(), buffer.size());
    return result;
}

void append(std::vector<char>& out, const char* text) {
    if (text != nullptr) out.insert(out.end(), text, text + std::strlen(text));
}

// Field n (0 domain, 1 user name, 2 password) of a packed record.
const char* field(const char* record, int n) {
    for (int k = 0; k < n; ++k) record += std::strlen(record) + 1;
    return record;
}

// The cached record, fetched on first use: null when it cannot be had.
const char* cached_record() {
    if (g_cache != nullptr) return g_cache;
    const int need = prodadm_FetchAdminUserInfo(nullptr, 0);
    if (need <= 0) return nullptr;
    char* record = static_cast<char*>(std::malloc(static_cast<size_t>(need)));
    if (record == nullptr) {
        message_print(3, "Malloc failed - size (%d)\n", need);
        errno = ENOMEM;
        return nullptr;
    }
    // The record may have changed between the two reads: then it no longer fits and is not kept.
    if (prodadm_FetchAdminUserInfo(record, need) != 0) {
        std::free(record);
        return nullptr;
    }
    g_cache = record;
    return g_cache;
}

}  // namespace

int prodadm_FetchAdminUserInfo(char* buffer, int size) {
    char text[kAdminText + 1];
    int text_size = sizeof text;
    if (!posts_GetMessage(kAdminRecord, text, &text_size, 1)) {
        errno = ENOENT;
        return -1;
    }
    if (!unscramble(text)) {
        wipe(text, sizeof text);
        return -1;
    }
    // Split: a domain before the first "\" unless the text begins with ".\" or "\"; the user part
    // after it (the whole text without one), cut at its first blank into user name and password.
    const char* domain = "";
    size_t domain_length = 0;
    const char* user_part = text;
    if (char* bs = std::strchr(text, '\\'); bs != nullptr) {
        if (bs != text && !(text[0] == '.' && bs == text + 1)) {
            domain = text;
            domain_length = static_cast<size_t>(bs - text);
        }
        user_part = bs + 1;
    }
    const char* user = "";
    size_t user_length = 0;
    const char* password = "";
    if (const char* blank = std::strchr(user_part, ' '); blank != nullptr) {
        user = user_part;
        user_length = static_cast<size_t>(blank - user_part);
        password = blank + 1;
    }
    const size_t password_length = std::strlen(password);
    const int need = static_cast<int>(domain_length + user_length + password_length + 3);
    if (buffer == nullptr || need > size) {
        wipe(text, sizeof text);
        return need;
    }
    char* p = buffer;
    const std::pair<const char*, size_t> parts[] = {
        {domain, domain_length}, {user, user_length}, {password, password_length}};
    for (const auto& [t, n] : parts) {
        std::memcpy(p, t, n);
        p[n] = '\0';
        p += n + 1;
    }
    wipe(text, sizeof text);
    errno = 0;
    return 0;
}

int prodadm_GetAdminUserInfo() {
    char record[512];
    const int rc = prodadm_FetchAdminUserInfo(record, sizeof record);
    if (rc > 0) {
        message_print(3, "data buffer for admin user info is too small\n");
        return 0;
    }
    if (rc < 0) {
        message_print(3, "admin user info lookup failed. Check if the router is running\n");
        return 0;
    }
    const int answer = OS_CheckUser(field(record, 0), field(record, 1));
    wipe(record, sizeof record);
    return answer;
}

int prodadm_StoreField(const char* record, const char** out) {
    if (record == nullptr || out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    *out = field(record, 0);
    return 1;
}

int prodadm_ParseUserInfo(const char* record, const char** out) {
    if (out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    if (record == nullptr) record = cached_record();
    if (record == nullptr) return 0;
    *out = field(record, 1);
    return 1;
}

int prodadm_GetThirdField(const char* record, const char** out) {
    if (record == nullptr || out == nullptr) {
        errno = EINVAL;
        return 0;
    }
    *out = field(record, 2);
    return 1;
}

const char* prodadm_GetAdminUserName() {
    const char* name = nullptr;
    return prodadm_ParseUserInfo(nullptr, &name) ? name : nullptr;
}

int prodadm_GetQualifiedAdminUserName(char* buffer, int size) {
    const char* record = cached_record();
    if (record == nullptr) return -1;
    const char* domain = field(record, 0);
    const char* user = field(record, 1);
    const size_t domain_length = std::strlen(domain);
    const size_t user_length = std::strlen(user);
    const int need = static_cast<int>(domain_length + user_length + 2);
    if (buffer == nullptr || need > size) return need;
    char* p = buffer;
    if (domain_length > 0) {
        std::memcpy(p, domain, domain_length);
        p += domain_length;
        *p++ = '\\';
    }
    std::memcpy(p, user, user_length + 1);
    return 0;
}

void prodadm_FreeAdminUserInfo() {
    if (g_cache == nullptr) return;
    const char* password = field(g_cache, 2);
    wipe(g_cache, static_cast<size_t>(password + std::strlen(password) + 1 - g_cache));
    std::free(g_cache);
    g_cache = nullptr;
}

int prodadm_FormatUserInfo(const char* domain, const char* user, const char* password) {
    if (user == nullptr || *user == '\0') user = kDefaultUser;
    // A text the reader would split elsewhere would hand back another account than was stored.
    if ((domain != nullptr && std::strchr(domain, '\\') != nullptr) || std::strpbrk(user, " \\") != nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::vector<char> text;
    append(text, domain);
    text.push_back('\\');
    append(text, user);
    text.push_back(' ');
    append(text, password);
    if (text.size() * 2 > static_cast<size_t>(kAdminText)) {
        wipe(text.data(), text.size());
        errno = EINVAL;
        return 0;
    }
    return post_scrambled(kAdminRecord, text);
}

int prodadm_SaveChangeUserInfo(const char* first, const char* second) {
    if (first != nullptr && std::strchr(first, ' ') != nullptr) {
        errno = EINVAL;
        return 0;
    }
    std::vector<char> text;
    append(text, first);
    text.push_back(' ');
    append(text, second);
    if (text.size() * 2 > static_cast<size_t>(kChangeText)) {
        wipe(text.data(), text.size());
        errno = EINVAL;
        return 0;
    }
    return post_scrambled(kChangeRecord, text);
}

int prodadm_ClearChangeUserInfo() { return posts_DelMessage(kChangeRecord, 1); }

int prodadm_GetChangeUserInfo(char* first, int* first_size, char* second, int* second_size) {
    char text[kChangeText + 1];
    int text_size = sizeof text;
    if (!posts_GetMessage(kChangeRecord, text, &text_size, 1) || text[0] == '\0') {
        errno = ENOENT;
        return 0;
    }
    if (!unscramble(text)) {
        wipe(text, sizeof text);
        return 0;
    }
    char* blank = std::strchr(text, ' ');
    if (blank == nullptr) {
        wipe(text, sizeof text);
        errno = EINVAL;
        return 0;
    }
    *blank = '\0';
    const char* parts[2] = {text, blank + 1};
    char* buffers[2] = {first, second};
    int* sizes[2] = {first_size, second_size};
    bool fitted = true;
    for (int i = 0; i < 2; ++i) {
        const int need = static_cast<int>(std::strlen(parts[i])) + 1;
        const bool fits = buffers[i] != nullptr && sizes[i] != nullptr && *sizes[i] >= need;
        if (fits) std::memcpy(buffers[i], parts[i], static_cast<size_t>(need));
        if (sizes[i] != nullptr) *sizes[i] = need;
        fitted = fitted && fits;
    }
    wipe(text, sizeof text);
    if (!fitted) {
        errno = ERANGE;
        return 0;
    }
    errno = 0;
    return 1;
}

const char* prodadm_GetChangeUserName() {
    static char first[128];
    static char second[128];
    int first_size = sizeof first;
    int second_size = sizeof second;
    const int ok = prodadm_GetChangeUserInfo(first, &first_size, second, &second_size);
    wipe(second, sizeof second);  // the second text is a password: nothing here reads it
    return ok ? first : nullptr;
}

int prodadm_GetUserDomainsInfo(char* buffer, int* size) {
    if (posts_GetMessage(kDomainsRecord, buffer, size, 1)) return 0;
    errno = ENOENT;
    return -1;
}
